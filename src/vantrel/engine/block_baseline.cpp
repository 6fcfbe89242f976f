// The block code for any x86-64: each four-lane value is two SSE2 registers.
#include <emmintrin.h>

#include "engine.hpp"

namespace vantrel::engine::baseline {
namespace {
// lo carries lanes 0 and 1, hi lanes 2 and 3. load4 and store4 fix that order, so lane k here is
// the same array entry as lane k of an AVX2 register, and every helper must keep the halves apart.
struct Vec4 {
    __m128d lo, hi;
};
inline Vec4 zero4() noexcept { return {_mm_setzero_pd(), _mm_setzero_pd()}; }
inline Vec4 load4(const double* p) noexcept { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
inline void store4(double* p, Vec4 a) noexcept
{
    _mm_storeu_pd(p, a.lo);
    _mm_storeu_pd(p + 2, a.hi);
}
inline Vec4 add4(Vec4 a, Vec4 b) noexcept { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
inline Vec4 mul4(Vec4 a, Vec4 b) noexcept { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
inline Vec4 sub4(Vec4 a, Vec4 b) noexcept { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
inline Vec4 div4(Vec4 a, Vec4 b) noexcept { return {_mm_div_pd(a.lo, b.lo), _mm_div_pd(a.hi, b.hi)}; }
inline Vec4 abs4(Vec4 a) noexcept
{
    // -0.0 has only its sign bit set, so and-not clears the sign and leaves the other bits alone:
    // -2.5 becomes 2.5, and a NaN stays a NaN.
    const __m128d sign = _mm_set1_pd(-0.0);
    return {_mm_andnot_pd(sign, a.lo), _mm_andnot_pd(sign, a.hi)};
}
inline Vec4 set4(double x) noexcept { return {_mm_set1_pd(x), _mm_set1_pd(x)}; }
inline Vec4 sqrt4(Vec4 a) noexcept { return {_mm_sqrt_pd(a.lo), _mm_sqrt_pd(a.hi)}; }
inline int above4(Vec4 a, double x) noexcept
{
    // The two-bit masks are ORed, so a nonzero result says that some lane exceeds x but not which
    // one: lanes {5, 0, 0, 0} and {0, 0, 5, 0} with x = 1 both give 1. A NaN lane does not count
    // as above.
    return _mm_movemask_pd(_mm_cmpgt_pd(a.lo, _mm_set1_pd(x))) | _mm_movemask_pd(_mm_cmpgt_pd(a.hi, _mm_set1_pd(x)));
}
inline Vec4 max4(Vec4 a, Vec4 b) noexcept { return {_mm_max_pd(a.lo, b.lo), _mm_max_pd(a.hi, b.hi)}; }
inline Vec4 select_positive4(Vec4 v, Vec4 w, Vec4 other) noexcept
{
    // SSE2 has no blend instruction, so each half is merged from masks. A lane whose w is zero,
    // negative or NaN compares false and takes other.
    const __m128d z = _mm_setzero_pd();
    const __m128d lo = _mm_cmpgt_pd(w.lo, z), hi = _mm_cmpgt_pd(w.hi, z);
    return {_mm_or_pd(_mm_and_pd(lo, v.lo), _mm_andnot_pd(lo, other.lo)),
            _mm_or_pd(_mm_and_pd(hi, v.hi), _mm_andnot_pd(hi, other.hi))};
}
inline Vec4 where_positive4(Vec4 v, Vec4 w) noexcept
{
    // The mask is applied to the bits of v, so a lane without positive w becomes +0.0 even where v
    // is infinite or NaN; multiplying by zero would leave NaN there.
    const __m128d z = _mm_setzero_pd();
    return {_mm_and_pd(v.lo, _mm_cmpgt_pd(w.lo, z)), _mm_and_pd(v.hi, _mm_cmpgt_pd(w.hi, z))};
}
// What the shared kernels' templates use.
inline Vec4 operator+(Vec4 a, Vec4 b) noexcept { return add4(a, b); }
inline Vec4 operator-(Vec4 a, Vec4 b) noexcept { return sub4(a, b); }
inline Vec4 operator*(Vec4 a, Vec4 b) noexcept { return mul4(a, b); }
inline Vec4 operator/(Vec4 a, Vec4 b) noexcept { return div4(a, b); }
inline Vec4 operator+(double a, Vec4 b) noexcept { return add4(set4(a), b); }
inline Vec4 operator-(double a, Vec4 b) noexcept { return sub4(set4(a), b); }
inline Vec4 operator/(double a, Vec4 b) noexcept { return div4(set4(a), b); }
// 2 x 2 accumulators of two registers each, and their operands: within 16 registers.
constexpr Index tile_rows = 2, tile_cols = 2;
}  // namespace
}  // namespace vantrel::engine::baseline

#define VANTREL_ENGINE_TARGET baseline
#include "block.inc"
