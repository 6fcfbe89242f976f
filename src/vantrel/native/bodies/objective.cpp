// linear_regressor_pseudo_huber_objective_func: the weighted pseudo-Huber objective,
// the sum over the items, in index order, of weight[i] * rho(rsqr_i, 1 / (sigma * scale[i])^2).

#include "bodies/objective.hpp"

#include <algorithm>

#include "blocked/applies.hpp"
#include "blocked/gather.hpp"
#include "blocked/scratch.hpp"
#include "blocked/stream.hpp"
#include "blocked/terms.hpp"
#include "bodies/checked_items.hpp"
#include "bodies/fast_status.hpp"
#include "boundary/call.hpp"
#include "descriptions.hpp"
#include "kernels/ordered_ops.hpp"
#include "kernels/pseudo_huber_influence_func.hpp"

namespace vantrel {
namespace {

using View1 = DoubleView<1>;
using View3 = DoubleView<3>;
using Step = ObjectiveStep;

constexpr const Site& site = signature_of<objective_description>.site;

// Failure converts to the PyObject* that the functions below return, so one return statement both
// adds the step's entry and ends the call.
[[nodiscard]] Failure fail(Step step) noexcept { return fail_at(site, step_line(step)); }

[[nodiscard]] PyObject* box_sum(double tot) noexcept
{
    PyObject* result = PyFloat_FromDouble(tot);
    if (result == nullptr) {
        return fail(Step::result);
    }
    return result;
}

// The reference path: one item at a time with every index checked, stopping at the first failure
// and dropping the partial sum. Each item overwrites residual, so it ends holding the residuals of
// the last item reached. With no items the result is 0.0.
PyObject* objective_checked(double sigma, const View1& model, const View3& data, const View1& weight,
                            const View1& scale, const View1& residual) noexcept
{
    double tot = 0.0;
    for (Py_ssize_t i = 0; i < data.extent[0]; ++i) {
        ItemValues v;
        if (!read_checked_item<Step>(site, sigma, model, data, weight, scale, residual, i, v)) {
            return nullptr;
        }
        tot = ordered_add(tot, ordered_mul(v.w, pseudo_huber_rho<true>(v.rsqr, v.inv_var)));
    }
    return box_sum(tot);
}

// Calls no Python API; a zero divisor is reported as a step and an item for the body to raise.
// Needs at least one item, since a completed run reports N - 1 as the item whose residuals are
// stored afterwards.
FastStatus<Step> objective_fast(double sigma, const View1& model, const View3& data, const View1& weight,
                                const View1& scale) noexcept
{
    count_fast_path();
    const Py_ssize_t N = data.extent[0];
    const double* mv = preload_model(model, data.extent[1] * data.extent[2]);
    // A taken stream run has done the whole job: stop is the index of the first zero divisor, or N
    // on completion. If it is not taken, the block loop below starts from item 0.
    if (const StreamRun s = stream_objective(sigma, mv, data, weight, scale); s.taken) {
        if (s.stop < N) {
            return {.failed = Step::zero_division, .item = s.stop};
        }
        return {.failed = std::nullopt, .item = N - 1, .sum = s.sum};
    }
    double tot = 0.0;
    Py_ssize_t pending = 0;  // terms of the previous block not yet in the sum
    for (Py_ssize_t i0 = 0; i0 < N; i0 += block_items) {
        const Py_ssize_t nb = std::min(block_items, N - i0);
        // Also adds the previous block's pending terms to tot, so it must run before
        // objective_terms overwrites scratch.term. With N = block_items + 1, the second call adds
        // the first block_items terms and the return below adds the last one.
        gather_items(model, data, weight, scale, i0, nb, mv, &tot, pending);
        const Py_ssize_t end = first_zero_divisor(sigma, nb);
        if (end < nb) {
            return {.failed = Step::zero_division, .item = i0 + end};  // the partial sum is discarded
        }
        objective_terms(sigma, nb);
        pending = nb;
    }
    // No gather follows the final block, so its terms are added here, still in item order.
    return {.failed = std::nullopt, .item = N - 1, .sum = add_terms(tot, pending)};
}

// The fast run never touches residual; finish_fast_run fills it for the last item reached before
// raising or returning, so callers find the array as the checked loop leaves it. The sum is boxed
// only after that succeeds.
PyObject* objective_body(double sigma, const View1& model, const View3& data, const View1& weight,
                         const View1& scale, const View1& residual) noexcept
{
    if (!objective_fast_applies(model, data, weight, scale, residual)) {
        return objective_checked(sigma, model, data, weight, scale, residual);
    }
    const FastStatus<Step> run = objective_fast(sigma, model, data, weight, scale);
    if (!finish_fast_run(site, run, model, data, residual)) {
        return nullptr;
    }
    return box_sum(run.sum);
}

}  // namespace

PyObject* objective_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept
{
    return run_call<objective_description>(objective_body, args, nargsf, kwnames);
}

}  // namespace vantrel
