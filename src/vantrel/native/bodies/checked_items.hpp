#pragma once
// The checked per-item reads that the three bodies share.

#include <Python.h>

#include "bodies/fast_status.hpp"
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
    const double d = ordered_variance_divisor(sigma, s);
    if (d == 0.0) {
        return raise_zero_division(site, step_line(Step::zero_division));
    }
    inv_var = inverse_variance(d);
    return true;
}

// What the objective's and the weight update's checked loops read of item i first:
// its squared residual norm, its inverse variance and its weight, checked in that
// order, each failure with the entry of the body's step.
struct ItemValues {
    double rsqr, inv_var, w;
};

template <class Step>
[[nodiscard]] inline bool read_checked_item(const Site& site, double sigma, const DoubleView<1>& model,
                                            const DoubleView<3>& data, const DoubleView<1>& weight,
                                            const DoubleView<1>& scale, const DoubleView<1>& residual, Py_ssize_t i,
                                            ItemValues& out) noexcept
{
    out.rsqr = linear_regressor_calc_residual(model, data.item(i), residual);
    if (failed(out.rsqr)) {
        return fail_at(site, step_line(Step::residual));
    }
    // scale and weight are checked too, so that short ones are refused rather than
    // read past their end.
    if (!checked_inverse_variance<Step>(site, sigma, scale, i, out.inv_var)) {
        return false;
    }
    if (!read_item(weight, i, out.w)) {
        return fail_at(site, step_line(Step::weight));
    }
    return true;
}

// Leaves `residual` holding item i's residuals, as the checked loop does when it
// stops at or ends with item i.
[[nodiscard]] inline bool store_residual(const DoubleView<1>& model, const DoubleView<3>& data,
                                         const DoubleView<1>& residual, Py_ssize_t i) noexcept
{
    return !failed(linear_regressor_calc_residual(model, data.item(i), residual));
}

// After a fast run of the objective or the weight update: the residuals of the last
// item reached, then the run's failure, if any, raised at its step.
template <class Step>
[[nodiscard]] inline bool finish_fast_run(const Site& site, const FastStatus<Step>& run, const DoubleView<1>& model,
                                          const DoubleView<3>& data, const DoubleView<1>& residual) noexcept
{
    if (!store_residual(model, data, residual, run.item)) {
        return fail_at(site, step_line(Step::residual));
    }
    if (run.failed) {  // a run stops only at a zero divisor
        return raise_zero_division(site, step_line(*run.failed));
    }
    return true;
}

}  // namespace vantrel
