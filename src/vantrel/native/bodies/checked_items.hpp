#pragma once
// The checked per-item reads that the three bodies share.

#include <Python.h>

#include "boundary/double_view.hpp"
#include "boundary/traceback.hpp"
#include "kernels/inverse_variance.hpp"
#include "kernels/linear_regressor_fast.hpp"

namespace vantrel {

// One checked read of entry i of a per-item array.
[[nodiscard]] inline bool read_item(const DoubleView<1>& v, Py_ssize_t i, double& out) noexcept
{
    char* p;
    if (!v.at(p, i)) {
        return false;
    }
    out = load(p);
    return true;
}

// The item's inverse variance, after the checked read of scale[i] and the zero test
// on the divisor; a failure gets the entry of the body's Step::scale or
// Step::zero_division.
template <class Step>
[[nodiscard]] inline bool checked_inverse_variance(const Site& site, double sigma, const DoubleView<1>& scale,
                                                   Py_ssize_t i, double& inv_var) noexcept
{
    double s;
    if (!read_item(scale, i, s)) {
        return fail_at(site, step_line(Step::scale));
    }
    const double d = variance_divisor(sigma, s);
    if (d == 0.0) {
        return raise_zero_division(site, step_line(Step::zero_division));
    }
    inv_var = inverse_variance(d);
    return true;
}

// Leaves `residual` holding item i's residuals, as the checked loop does when it
// stops at or ends with item i.
[[nodiscard]] inline bool store_residual(const DoubleView<1>& model, const DoubleView<3>& data,
                                         const DoubleView<1>& residual, Py_ssize_t i) noexcept
{
    return !failed(linear_regressor_calc_residual(model, data.item(i), residual));
}

}  // namespace vantrel
