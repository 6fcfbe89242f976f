#include "blocked/stream.hpp"

#include <cstdint>

#include <immintrin.h>

#include "kernels/ordered_ops.hpp"

namespace vantrel {
namespace {

#define VANTREL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Four items a vector.
struct Avx2 {
    using V = __m256d;
    static constexpr int lanes = 4;
    static VANTREL_AVX2_INLINE V set1(double x) { return _mm256_set1_pd(x); }
    static VANTREL_AVX2_INLINE V add(V a, V b) { return ordered_add4(a, b); }
    static VANTREL_AVX2_INLINE V mul(V a, V b) { return ordered_mul4(a, b); }
    static VANTREL_AVX2_INLINE V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static VANTREL_AVX2_INLINE V div(V a, V b) { return _mm256_div_pd(a, b); }
    static VANTREL_AVX2_INLINE V sqrt(V a) { return _mm256_sqrt_pd(a); }
    static VANTREL_AVX2_INLINE int zeros(V a)
    {
        return _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ));
    }
    static VANTREL_AVX2_INLINE V load(const double* p) { return _mm256_loadu_pd(p); }
    static VANTREL_AVX2_INLINE void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static VANTREL_AVX2_INLINE V strided(const double* p, Py_ssize_t s)
    {
        return _mm256_set_pd(p[3 * s], p[2 * s], p[s], p[0]);
    }
    // Columns p[0] and p[1] of four items s apart, from four 16-byte loads: items 0 and
    // 2 share one vector, 1 and 3 the other, and the two unpacks pair them up.
    static VANTREL_AVX2_INLINE void pair(const double* p, Py_ssize_t s, V& lo, V& hi)
    {
        const V a = _mm256_loadu2_m128d(p + 2 * s, p);
        const V b = _mm256_loadu2_m128d(p + 3 * s, p + s);
        lo = _mm256_unpacklo_pd(a, b);
        hi = _mm256_unpackhi_pd(a, b);
    }
};

// Two items a vector, for any x86-64.
struct Sse2 {
    using V = __m128d;
    static constexpr int lanes = 2;
    [[gnu::always_inline]] static V set1(double x) { return _mm_set1_pd(x); }
    [[gnu::always_inline]] static V add(V a, V b) { return ordered_add2(a, b); }
    [[gnu::always_inline]] static V mul(V a, V b) { return ordered_mul2(a, b); }
    [[gnu::always_inline]] static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    [[gnu::always_inline]] static V div(V a, V b) { return _mm_div_pd(a, b); }
    [[gnu::always_inline]] static V sqrt(V a) { return _mm_sqrt_pd(a); }
    [[gnu::always_inline]] static int zeros(V a) { return _mm_movemask_pd(_mm_cmpeq_pd(a, _mm_setzero_pd())); }
    [[gnu::always_inline]] static V load(const double* p) { return _mm_loadu_pd(p); }
    [[gnu::always_inline]] static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    [[gnu::always_inline]] static V strided(const double* p, Py_ssize_t s) { return _mm_set_pd(p[s], p[0]); }
    [[gnu::always_inline]] static void pair(const double* p, Py_ssize_t s, V& lo, V& hi)
    {
        const V a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + s);
        lo = _mm_unpacklo_pd(a, b);
        hi = _mm_unpackhi_pd(a, b);
    }
};

// One item, the same operations.
struct One {
    using V = double;
    static constexpr int lanes = 1;
    [[gnu::always_inline]] static V set1(double x) { return x; }
    [[gnu::always_inline]] static V add(V a, V b) { return ordered_add(a, b); }
    [[gnu::always_inline]] static V mul(V a, V b) { return ordered_mul(a, b); }
    [[gnu::always_inline]] static V sub(V a, V b) { return a - b; }
    [[gnu::always_inline]] static V div(V a, V b) { return a / b; }
    [[gnu::always_inline]] static V sqrt(V a) { return __builtin_sqrt(a); }
    [[gnu::always_inline]] static int zeros(V a) { return a == 0.0; }
    [[gnu::always_inline]] static V load(const double* p) { return *p; }
    [[gnu::always_inline]] static void store(double* p, V v) { *p = v; }
    [[gnu::always_inline]] static V strided(const double* p, Py_ssize_t) { return *p; }
    [[gnu::always_inline]] static void pair(const double* p, Py_ssize_t, V& lo, V& hi)
    {
        lo = p[0];
        hi = p[1];
    }
};

struct Inputs {
    double sigma;
    const double* mv;
    const double* data;  // item i at data + i * m * NC
    Py_ssize_t m;
    const double* w;
    const double* s;
    double* out;  // new_weight, or null for the objective
};

constexpr Py_ssize_t lag = 64;  // items the chain of additions runs behind

namespace avx2 {
#pragma GCC push_options
#pragma GCC target("avx2")
#include "blocked/stream_items.inc"
#pragma GCC pop_options
}  // namespace avx2

namespace baseline {
#include "blocked/stream_items.inc"
}  // namespace baseline

constexpr Py_ssize_t d8 = sizeof(double);

// Whether the doubles at p may be read and written as doubles: a buffer need not be
// aligned (a memory-mapped file, an odd offset), and then the block path serves.
inline bool aligned(const char* p) noexcept { return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0; }

// Contiguous and aligned item rows, weight and scale; at most 12 columns.
bool laid_out(const double* mv, const DoubleView<3>& data, const DoubleView<1>& weight,
              const DoubleView<1>& scale) noexcept
{
    const Py_ssize_t m = data.extent[1], n = data.extent[2];
    return mv != nullptr && m >= 1 && n >= 1 && n <= 12 && data.stride[2] == d8 && data.stride[1] == n * d8 &&
           data.stride[0] == m * n * d8 && weight.stride[0] == d8 && scale.stride[0] == d8 && aligned(data.data) &&
           aligned(weight.data) && aligned(scale.data);
}

template <bool Update>
StreamRun run(double sigma, const double* mv, const DoubleView<3>& data, const DoubleView<1>& weight,
              const DoubleView<1>& scale, double* out) noexcept
{
    const Inputs in{sigma,
                    mv,
                    reinterpret_cast<const double*>(data.data),
                    data.extent[1],
                    reinterpret_cast<const double*>(weight.data),
                    reinterpret_cast<const double*>(scale.data),
                    out};
#ifndef VANTREL_BASELINE_ONLY
    if (__builtin_cpu_supports("avx2")) {
        return avx2::run_items<Avx2, Update>(in, data.extent[0], data.extent[2]);
    }
#endif
    return baseline::run_items<Sse2, Update>(in, data.extent[0], data.extent[2]);
}

}  // namespace

void vector_terms(bool update, double sigma, Py_ssize_t nb, const double* rsqr, const double* scale,
                  const double* weight, double* term) noexcept
{
#ifndef VANTREL_BASELINE_ONLY
    if (__builtin_cpu_supports("avx2")) {
        return update ? avx2::block_terms<Avx2, true>(sigma, nb, rsqr, scale, weight, term)
                      : avx2::block_terms<Avx2, false>(sigma, nb, rsqr, scale, weight, term);
    }
#endif
    return update ? baseline::block_terms<Sse2, true>(sigma, nb, rsqr, scale, weight, term)
                  : baseline::block_terms<Sse2, false>(sigma, nb, rsqr, scale, weight, term);
}

StreamRun stream_objective(double sigma, const double* mv, const DoubleView<3>& data, const DoubleView<1>& weight,
                           const DoubleView<1>& scale) noexcept
{
    if (!laid_out(mv, data, weight, scale)) {
        return {false, 0, 0.0};
    }
    return run<false>(sigma, mv, data, weight, scale, nullptr);
}

StreamRun stream_update_weights(double sigma, const double* mv, const DoubleView<3>& data,
                                const DoubleView<1>& weight, const DoubleView<1>& scale,
                                const DoubleView<1>& new_weight) noexcept
{
    if (!laid_out(mv, data, weight, scale) || new_weight.stride[0] != d8 || !aligned(new_weight.data)) {
        return {false, 0, 0.0};
    }
    return run<true>(sigma, mv, data, weight, scale, reinterpret_cast<double*>(new_weight.data));
}

}  // namespace vantrel
