// linear_regressor_pseudo_huber_update_weights:
// new_weight[i] = weight[i] * rhop(rsqr_i, 1 / (sigma * scale[i])^2).  weight[i] is
// read before new_weight[i] is written, so both may be one array.

#include "bodies/update_weights.hpp"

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
using Step = UpdateWeightsStep;

constexpr const Site& site = signature_of<update_weights_description>.site;

[[nodiscard]] Failure fail(Step step) noexcept { return fail_at(site, step_line(step)); }

// Stores each result before going on to the next item, so a failure at item i leaves new_weight[0,
// i) updated and the rest untouched. The fast path has to reproduce this partial state.
PyObject* update_weights_checked(double sigma, const View1& model, const View3& data, const View1& weight,
                                 const View1& scale, const View1& residual, const View1& new_weight) noexcept
{
    for (Py_ssize_t i = 0; i < data.extent[0]; ++i) {
        ItemValues v;
        if (!read_checked_item<Step>(site, sigma, model, data, weight, scale, residual, i, v)) {
            return nullptr;
        }
        const double r = pseudo_huber_rhop(v.rsqr, v.inv_var);
        // Unlike rho in the objective, rhop can itself fail, on a zero test of its own, so its
        // result is checked before use.
        if (failed(r)) {
            return fail(Step::rhop);
        }
        char* out;
        // Checked only after the item's reads and rhop, so a new_weight that is too short fails at
        // its first missing index, with the earlier entries already written.
        if (!new_weight.at(out, i)) {
            return fail(Step::new_weight);
        }
        store(out, ordered_mul(v.w, r));
    }
    Py_RETURN_NONE;
}

// Same contract as the objective's fast run: no Python API, at least one item, and a zero divisor
// reported by index. The results go straight into new_weight, so the status carries no sum.
FastStatus<Step> update_weights_fast(double sigma, const View1& model, const View3& data, const View1& weight,
                                     const View1& scale, const View1& new_weight) noexcept
{
    count_fast_path();
    const Py_ssize_t N = data.extent[0];
    const double* mv = preload_model(model, data.extent[1] * data.extent[2]);
    if (const StreamRun s = stream_update_weights(sigma, mv, data, weight, scale, new_weight); s.taken) {
        if (s.stop < N) {
            return {.failed = Step::zero_division, .item = s.stop};
        }
        return {.failed = std::nullopt, .item = N - 1};
    }
    for (Py_ssize_t i0 = 0; i0 < N; i0 += block_items) {
        const Py_ssize_t nb = std::min(block_items, N - i0);
        // Copies the block's weights to scratch before store_terms writes anything, which keeps
        // the result right when new_weight and weight are one array.
        gather_items(model, data, weight, scale, i0, nb, mv);
        const Py_ssize_t end = first_zero_divisor(sigma, nb);
        // Runs on end rather than nb: the items before a zero divisor must still be stored, as the
        // checked loop would have done. If the block's third item has the zero divisor, end is 2,
        // items i0 and i0 + 1 are written, and the failure names i0 + 2. Without a zero divisor
        // end equals nb.
        update_terms(sigma, end);
        store_terms(new_weight, i0, end);
        if (end < nb) {
            return {.failed = Step::zero_division, .item = i0 + end};
        }
    }
    return {.failed = std::nullopt, .item = N - 1};
}

// The choice of path is made once, before anything is written, so the checked loop never starts on
// arrays that a fast run has partly updated. After a fast run, residual is filled for the last
// item reached, even when a zero divisor is then raised.
PyObject* update_weights_body(double sigma, const View1& model, const View3& data, const View1& weight,
                              const View1& scale, const View1& residual, const View1& new_weight) noexcept
{
    if (!update_weights_fast_applies(model, data, weight, scale, residual, new_weight)) {
        return update_weights_checked(sigma, model, data, weight, scale, residual, new_weight);
    }
    const FastStatus<Step> run = update_weights_fast(sigma, model, data, weight, scale, new_weight);
    if (!finish_fast_run(site, run, model, data, residual)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* update_weights_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept
{
    return run_call<update_weights_description>(update_weights_body, args, nargsf, kwnames);
}

}  // namespace vantrel
