#pragma once
// Additions and multiplications whose operand order is pinned.  When both operands
// are NaN, x86 returns the first source's NaN; the compiler may swap the operands
// of a commutative operation, differently in each loop, so the checked loops and
// the fast paths could disagree in a NaN's payload and sign.  The asm keeps a as the
// first source.  Doubles and SSE/AVX vectors have their pinned forms; there is no
// plain fallback, so that no other type gets the unpinned operators by accident.

#include <immintrin.h>

namespace vantrel {

// %v and %d0 print the VEX form (vaddsd b, a, a) in AVX code and addsd b, a otherwise;
// b may stay in memory (a scalar operand needs no alignment).
[[gnu::always_inline]] inline double ordered_add(double a, double b) noexcept
{
    asm("%vaddsd\t{%1, %d0|%d0, %1}" : "+x"(a) : "xm"(b));
    return a;
}

[[gnu::always_inline]] inline double ordered_mul(double a, double b) noexcept
{
    asm("%vmulsd\t{%1, %d0|%d0, %1}" : "+x"(a) : "xm"(b));
    return a;
}

// Two lanes, for the baseline builds of the streaming passes and the tiles.
[[gnu::always_inline]] inline __m128d ordered_add2(__m128d a, __m128d b) noexcept
{
    asm("%vaddpd\t{%1, %d0|%d0, %1}" : "+x"(a) : "x"(b));
    return a;
}

[[gnu::always_inline]] inline __m128d ordered_mul2(__m128d a, __m128d b) noexcept
{
    asm("%vmulpd\t{%1, %d0|%d0, %1}" : "+x"(a) : "x"(b));
    return a;
}

// Four lanes; only called from code built for AVX.
[[gnu::always_inline]] inline __m256d ordered_add4(__m256d a, __m256d b) noexcept
{
    __m256d r;
    asm("vaddpd\t{%2, %1, %0|%0, %1, %2}" : "=x"(r) : "x"(a), "x"(b));
    return r;
}

[[gnu::always_inline]] inline __m256d ordered_mul4(__m256d a, __m256d b) noexcept
{
    __m256d r;
    asm("vmulpd\t{%2, %1, %0|%0, %1, %2}" : "=x"(r) : "x"(a), "x"(b));
    return r;
}

// The same under the scalar names, for the kernels' shared formulas.
[[gnu::always_inline]] inline __m128d ordered_add(__m128d a, __m128d b) noexcept { return ordered_add2(a, b); }
[[gnu::always_inline]] inline __m128d ordered_mul(__m128d a, __m128d b) noexcept { return ordered_mul2(a, b); }
[[gnu::always_inline]] inline __m256d ordered_add(__m256d a, __m256d b) noexcept { return ordered_add4(a, b); }
[[gnu::always_inline]] inline __m256d ordered_mul(__m256d a, __m256d b) noexcept { return ordered_mul4(a, b); }

// Pinned where a result's NaN must be the checked loop's, else left to the compiler.
template <bool Pinned, class T>
[[gnu::always_inline]] inline T maybe_ordered_add(T a, T b) noexcept
{
    if constexpr (Pinned) {
        return ordered_add(a, b);
    }
    else {
        return a + b;
    }
}

template <bool Pinned, class T>
[[gnu::always_inline]] inline T maybe_ordered_mul(T a, T b) noexcept
{
    if constexpr (Pinned) {
        return ordered_mul(a, b);
    }
    else {
        return a * b;
    }
}

}  // namespace vantrel
