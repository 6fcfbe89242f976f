#pragma once
// Additions and multiplications whose operand order is pinned.  When both operands
// are NaN, x86 returns the first source's NaN; the compiler may swap the operands
// of a commutative operation, differently in each loop, so the checked loops and
// the fast paths could disagree in a NaN's payload and sign.  The asm keeps a as the
// first source.  Other operand types (the tiles' vectors) keep the plain operators; the streaming
// passes' vectors have their own names, so that no vector type picks one by accident.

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

template <class T>
[[gnu::always_inline]] inline T ordered_add(T a, T b) noexcept { return a + b; }

template <class T>
[[gnu::always_inline]] inline T ordered_mul(T a, T b) noexcept { return a * b; }

// Pinned in the checked loops' kernels, free in the blocked code that shares them.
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

// Two lanes, for the baseline build of the streaming passes.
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

}  // namespace vantrel
