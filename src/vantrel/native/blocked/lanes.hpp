#pragma once
// The vector lanes of the blocked passes, each operation the checked loop's with its
// operands pinned: AVX2 code takes Avx2, any x86-64 Sse2, the tails One.  Lanes4 is
// four lanes of baseline code, for loops shaped around AVX2's four.

#include <Python.h>

#include <immintrin.h>

#include "kernels/ordered_ops.hpp"

#define VANTREL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace vantrel {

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

// Four lanes as two SSE halves.
struct Lanes4 {
    __m128d lo, hi;
};

[[gnu::always_inline]] inline Lanes4 ordered_add(Lanes4 a, Lanes4 b) noexcept
{
    return {ordered_add2(a.lo, b.lo), ordered_add2(a.hi, b.hi)};
}

[[gnu::always_inline]] inline Lanes4 ordered_mul(Lanes4 a, Lanes4 b) noexcept
{
    return {ordered_mul2(a.lo, b.lo), ordered_mul2(a.hi, b.hi)};
}

struct Sse2Pair {
    using V = Lanes4;
    static constexpr int lanes = 4;
    [[gnu::always_inline]] static V set1(double x) { return {_mm_set1_pd(x), _mm_set1_pd(x)}; }
    [[gnu::always_inline]] static V add(V a, V b) { return ordered_add(a, b); }
    [[gnu::always_inline]] static V mul(V a, V b) { return ordered_mul(a, b); }
    [[gnu::always_inline]] static V load(const double* p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
};

}  // namespace vantrel
