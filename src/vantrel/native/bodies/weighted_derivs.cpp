// linear_regressor_pseudo_huber_weighted_derivs: adds the weighted first derivatives
// into atot and A + lambda_b * B into the upper triangle of AlBtot, then mirrors that
// triangle into the lower one (also for N = 0).

#include "bodies/weighted_derivs.hpp"

#include <algorithm>

#include "blocked/applies.hpp"
#include "blocked/gather.hpp"
#include "blocked/panels.hpp"
#include "blocked/scratch.hpp"
#include "blocked/terms.hpp"
#include "blocked/tiles.hpp"
#include "bodies/checked_items.hpp"
#include "bodies/fast_status.hpp"
#include "boundary/call.hpp"
#include "descriptions.hpp"
#include "kernels/pseudo_huber_influence_func.hpp"

namespace vantrel {
namespace {

using View1 = DoubleView<1>;
using View2 = DoubleView<2>;
using View3 = DoubleView<3>;
using Step = WeightedDerivsStep;

// The reference binds at compile time, so each failure below reports against the same function
// record without passing it around.
constexpr const Site& site = signature_of<weighted_derivs_description>.site;

// Turns a step into its traceback line and reports it; the returned Failure converts to false, so
// callers can return it directly.
[[nodiscard]] Failure fail(Step step) noexcept { return fail_at(site, step_line(step)); }

// P = m * n, saturated: an index is always below some extent, so a P beyond the
// largest extent behaves exactly as the true product would.
Py_ssize_t parameter_count(Py_ssize_t m, Py_ssize_t n) noexcept
{
    Py_ssize_t p;
    // With 64-bit sizes, m = n = 2^32 would wrap to 0 and the mirror would do nothing; saturated,
    // its first index past an extent of AlBtot raises instead.
    return __builtin_mul_overflow(m, n, &p) ? PY_SSIZE_T_MAX : p;
}

// Takes the items one at a time and stops at the first failure. Sums of earlier items stay in atot
// and AlBtot, and residual and grad are reused as work arrays for each item.
[[nodiscard]] bool weighted_derivs_checked(double sigma, double lambda_b, const View1& model, const View3& data,
                                           const View1& weight, const View1& scale, const View1& residual,
                                           const View2& grad, const View1& atot, const View2& AlBtot) noexcept
{
    for (Py_ssize_t i = 0; i < data.extent[0]; ++i) {
        const View2 item = data.item(i);
        // Must come before the gradient, which reads the residual array filled here.
        const double rsqr = linear_regressor_calc_residual(model, item, residual);
        if (failed(rsqr)) {
            return fail(Step::residual);
        }
        if (!linear_regressor_calc_grad(item, residual, grad)) {
            return fail(Step::grad);
        }
        double inv_var, w;
        // The call is given the site and the step type, so its failure is passed on as it stands,
        // without a second fail().
        if (!checked_inverse_variance<Step>(site, sigma, scale, i, inv_var)) {
            return false;
        }
        const double rhop = pseudo_huber_rhop(rsqr, inv_var);
        if (failed(rhop)) {
            return fail(Step::rhop);
        }
        const double Bterm = pseudo_huber_Bterm(rsqr, inv_var);
        if (failed(Bterm)) {
            return fail(Step::Bterm);
        }
        // The weight is read only after both derivative terms, so an item with several faults
        // reports the earlier step.
        if (!read_item(weight, i, w)) {
            return fail(Step::weight);
        }
        if (!increment_weighted_deriv_sums(lambda_b, item, grad, rhop, Bterm, w, atot, AlBtot)) {
            return fail(Step::sums);
        }
    }
    return true;
}

// The item loop in blocks; the caller mirrors AlBtot afterwards.
FastStatus<Step> weighted_derivs_fast(double sigma, double lambda_b, const View1& model, const View3& data,
                                      const View1& weight, const View1& scale, const View1& atot,
                                      const View2& AlBtot) noexcept
{
    // Blocks stop at the first zero divisor, and the status tells finish_fast which item was
    // reached and why. The residual and grad arrays are not touched here.
    count_fast_path();
    const Py_ssize_t N = data.extent[0], n = data.extent[2];
    const Py_ssize_t P = data.extent[1] * n;
    // As many items as the scratch space holds, capped at block_items. Were scratch_cells 1000 and
    // P 300, a block would take at most 3. P = 0 divides by 1 instead, and a P above scratch_cells
    // still gives 1, so the loop advances.
    const Py_ssize_t per_block = std::min(block_items, std::max<Py_ssize_t>(1, scratch_cells / std::max<Py_ssize_t>(P, 1)));
    const double* mv = preload_model(model, P);
    for (Py_ssize_t i0 = 0; i0 < N; i0 += per_block) {
        const Py_ssize_t nb = std::min(per_block, N - i0);
        gather_panel_rows(model, data, weight, scale, i0, nb, mv, P);
        // end counts the usable items of the block and equals nb when no divisor is zero. With i0
        // = 128 and end = 5, items 128 to 132 are still summed and item 133 is reported, which
        // leaves the sums as the checked loop would.
        const Py_ssize_t end = first_zero_divisor(sigma, nb);
        derivative_terms(sigma, end);
        bterm_terms(lambda_b, end);
        // Without parameters there is nothing to add, yet the divisors above are still checked.
        if (P > 0) {
            accumulate_block(end, n, P, atot, AlBtot);
        }
        if (end < nb) {
            return {.failed = Step::zero_division, .item = i0 + end};
        }
    }
    // finish_fast uses this item as an index into data, so the fast path relies on N >= 1.
    return {.failed = std::nullopt, .item = N - 1};
}

// The work arrays end holding the last item reached, as in the checked loop.
[[nodiscard]] bool finish_fast(const FastStatus<Step>& run, const View1& model, const View3& data,
                               const View1& residual, const View2& grad) noexcept
{
    // Recomputes residual and gradient for the last item only. This precedes the zero-division
    // report because the checked loop also fills both arrays before it divides.
    const View2 item = data.item(run.item);
    if (failed(linear_regressor_calc_residual(model, item, residual))) {
        return fail(Step::residual);
    }
    if (!linear_regressor_calc_grad(item, residual, grad)) {
        return fail(Step::grad);
    }
    if (run.failed) {  // a run stops only at a zero divisor
        return raise_zero_division(site, step_line(*run.failed));
    }
    return true;
}

// Copies the upper triangle of the leading P x P block into the lower one.
[[nodiscard]] bool mirror_upper_triangle(Py_ssize_t P, const View2& AlBtot) noexcept
{
    // The diagonal is skipped: for P = 3 the copies are (0,1) to (1,0), (0,2) to (2,0) and (1,2)
    // to (2,1). For P below 2 AlBtot is not accessed.
    for (Py_ssize_t k = 0; k < P; ++k) {
        for (Py_ssize_t l = k + 1; l < P; ++l) {
            char *upper, *lower;
            // Access is checked because with N = 0 no item has tested AlBtot against P. Both
            // addresses are resolved before the store, so a failing pair writes nothing.
            if (!AlBtot.at(upper, k, l) || !AlBtot.at(lower, l, k)) {
                return fail(Step::mirror);
            }
            store(lower, load(upper));
        }
    }
    return true;
}

// The parameters stand in the order run_call passes them: the doubles, then the views. Returns
// None, or null with an exception set.
PyObject* weighted_derivs_body(double sigma, double lambda_b, const View1& model, const View3& data,
                               const View1& weight, const View1& scale, const View1& residual, const View2& grad,
                               const View1& atot, const View2& AlBtot) noexcept
{
    const bool fast = weighted_derivs_fast_applies(model, data, weight, scale, residual, grad, atot, AlBtot);
    const bool ok = fast ? finish_fast(weighted_derivs_fast(sigma, lambda_b, model, data, weight, scale, atot, AlBtot),
                                       model, data, residual, grad)
                         : weighted_derivs_checked(sigma, lambda_b, model, data, weight, scale, residual, grad, atot,
                                                   AlBtot);
    // A failed item loop short-circuits past the mirror, so the lower triangle is not updated from
    // partial sums.
    if (!ok || !mirror_upper_triangle(parameter_count(data.extent[1], data.extent[2]), AlBtot)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* weighted_derivs_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept
{
    return run_call<weighted_derivs_description>(weighted_derivs_body, args, nargsf, kwnames);
}

}  // namespace vantrel
