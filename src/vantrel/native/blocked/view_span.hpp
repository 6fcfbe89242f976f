#pragma once
// Where a view's elements lie in memory, for deciding that a fast path cannot be
// told apart from the element-by-element definition: written arrays must neither
// overlap another argument nor map two indices onto one element.

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "boundary/double_view.hpp"

namespace vantrel {

// Bytes [lo, hi) touched by the elements below `reach` on every axis; empty when lo == hi.
struct ByteSpan {
    std::intptr_t lo = 0;
    std::intptr_t hi = 0;
    bool empty() const noexcept { return lo == hi; }
};

inline bool disjoint(const ByteSpan& a, const ByteSpan& b) noexcept
{
    return a.empty() || b.empty() || a.hi <= b.lo || b.hi <= a.lo;
}

// False when the span cannot be formed without overflow (then no fast path).
template <int Rank>
[[nodiscard]] bool reached_span(const DoubleView<Rank>& v, const std::array<Py_ssize_t, Rank>& reach,
                                ByteSpan& out) noexcept
{
    out = {};
    for (int a = 0; a < Rank; ++a) {
        if (reach[a] <= 0) {
            return true;
        }
    }
    std::intptr_t lo = reinterpret_cast<std::intptr_t>(v.data);
    std::intptr_t hi = lo;
    for (int a = 0; a < Rank; ++a) {
        std::intptr_t d;
        if (__builtin_mul_overflow(static_cast<std::intptr_t>(reach[a] - 1), static_cast<std::intptr_t>(v.stride[a]), &d)) {
            return false;
        }
        if (d < 0 ? __builtin_add_overflow(lo, d, &lo) : __builtin_add_overflow(hi, d, &hi)) {
            return false;
        }
    }
    if (__builtin_add_overflow(hi, static_cast<std::intptr_t>(sizeof(double)), &hi)) {
        return false;
    }
    out = {lo, hi};
    return true;
}

// Whether distinct indices below `reach` address distinct, non-overlapping elements:
// ordered by stride, each axis must step over everything the smaller ones span.
template <int Rank>
[[nodiscard]] bool distinct_elements(const DoubleView<Rank>& v, const std::array<Py_ssize_t, Rank>& reach) noexcept
{
    std::array<std::pair<Py_ssize_t, Py_ssize_t>, Rank> axes{};  // (|stride|, reach) of the axes that move
    int count = 0;
    for (int a = 0; a < Rank; ++a) {
        if (reach[a] > 1) {
            const Py_ssize_t s = v.stride[a];
            if (s == PY_SSIZE_T_MIN) {
                return false;
            }
            axes[count++] = {s < 0 ? -s : s, reach[a]};
        }
    }
    std::sort(axes.begin(), axes.begin() + count);
    Py_ssize_t covered = sizeof(double);  // bytes spanned by the smaller axes
    for (int a = 0; a < count; ++a) {
        const auto [stride, n] = axes[a];
        if (stride < covered) {
            return false;
        }
        Py_ssize_t span;
        if (__builtin_mul_overflow(stride, n - 1, &span) || __builtin_add_overflow(span, covered, &covered)) {
            return false;
        }
    }
    return true;
}

}  // namespace vantrel
