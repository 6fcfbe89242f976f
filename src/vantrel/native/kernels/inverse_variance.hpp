#pragma once
// An item's inverse variance 1 / (sigma * scale)^2, written once for the checked
// bodies and the blocked code (T is double or a vector of doubles).  The divisor is
// tested for zero as computed, so an underflow raises too.

#include "kernels/ordered_ops.hpp"

namespace vantrel {

template <class T>
inline T variance_divisor(T sigma, T scale) noexcept
{
    const T this_sigma = ordered_mul(sigma, scale);
    return this_sigma * this_sigma;
}

template <class T>
constexpr T inverse_variance(T divisor) noexcept
{
    return 1.0 / divisor;
}

}  // namespace vantrel
