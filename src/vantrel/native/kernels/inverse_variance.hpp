#pragma once
// An item's inverse variance 1 / (sigma * scale)^2, written once for the checked
// bodies and the blocked code (T is double or a vector of doubles).  The divisor is
// tested for zero as computed, so an underflow raises too.

#include "kernels/ordered_ops.hpp"

namespace vantrel {

template <class T>
constexpr T variance_divisor(T sigma, T scale) noexcept
{
    const T this_sigma = sigma * scale;
    return this_sigma * this_sigma;
}

// The checked loops' divisor, its product's operands in order (see ordered_ops.hpp);
// the fast code's own vectors reproduce that order where it matters.
inline double ordered_variance_divisor(double sigma, double scale) noexcept
{
    const double this_sigma = ordered_mul(sigma, scale);
    return this_sigma * this_sigma;
}

template <class T>
constexpr T inverse_variance(T divisor) noexcept
{
    return 1.0 / divisor;
}

}  // namespace vantrel
