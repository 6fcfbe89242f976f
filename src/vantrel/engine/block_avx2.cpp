// The block code for processors with AVX2: four lanes in one register.
#pragma GCC target("avx2")

#include <immintrin.h>

#include "engine.hpp"

namespace vantrel::engine::avx2 {
namespace {
using Vec4 = __m256d;
inline Vec4 zero4() noexcept { return _mm256_setzero_pd(); }
inline Vec4 load4(const double* p) noexcept { return _mm256_loadu_pd(p); }
inline void store4(double* p, Vec4 a) noexcept { _mm256_storeu_pd(p, a); }
inline Vec4 add4(Vec4 a, Vec4 b) noexcept { return _mm256_add_pd(a, b); }
inline Vec4 mul4(Vec4 a, Vec4 b) noexcept { return _mm256_mul_pd(a, b); }
inline Vec4 sub4(Vec4 a, Vec4 b) noexcept { return _mm256_sub_pd(a, b); }
inline Vec4 div4(Vec4 a, Vec4 b) noexcept { return _mm256_div_pd(a, b); }
inline Vec4 abs4(Vec4 a) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
inline Vec4 set4(double x) noexcept { return _mm256_set1_pd(x); }
inline Vec4 sqrt4(Vec4 a) noexcept { return _mm256_sqrt_pd(a); }
inline int above4(Vec4 a, double x) noexcept { return _mm256_movemask_pd(_mm256_cmp_pd(a, set4(x), _CMP_GT_OQ)); }
// The larger of a and b, lane by lane (b where either is NaN: the facts check NaN apart).
inline Vec4 max4(Vec4 a, Vec4 b) noexcept { return _mm256_max_pd(a, b); }
// v where w > 0, else other.
inline Vec4 select_positive4(Vec4 v, Vec4 w, Vec4 other) noexcept
{
    return _mm256_blendv_pd(other, v, _mm256_cmp_pd(w, _mm256_setzero_pd(), _CMP_GT_OQ));
}
// v where w > 0, else 0.
inline Vec4 where_positive4(Vec4 v, Vec4 w) noexcept
{
    return _mm256_and_pd(v, _mm256_cmp_pd(w, _mm256_setzero_pd(), _CMP_GT_OQ));
}
// The shared kernels' templates take __m256d through GCC's vector operators.
// 3 x 4 accumulators, 3 row vectors and one column vector: all 16 registers.
constexpr Index tile_rows = 3, tile_cols = 4;
}  // namespace
}  // namespace vantrel::engine::avx2

#define VANTREL_ENGINE_TARGET avx2
#define VANTREL_ENGINE_AVX2
#include "block.inc"
