#pragma once
// The objective's and the weight update's one-pass fast paths over contiguous
// arrays: every item's formula done a vector of items at a time, in the checked
// loop's order of operations, the objective's additions in item order behind it.

#include <Python.h>

#include "boundary/double_view.hpp"

namespace vantrel {

struct StreamRun {
    bool taken;       // false: the arrays are not laid out for it, nothing was done
    Py_ssize_t stop;  // the first item with a zero divisor, or N
    double sum;       // the objective's sum, when stop == N
};

// mv is the preloaded model (or null, then not taken).
[[nodiscard]] StreamRun stream_objective(double sigma, const double* mv, const DoubleView<3>& data,
                                         const DoubleView<1>& weight, const DoubleView<1>& scale) noexcept;

// Writes new_weight for the items before stop.
[[nodiscard]] StreamRun stream_update_weights(double sigma, const double* mv, const DoubleView<3>& data,
                                              const DoubleView<1>& weight, const DoubleView<1>& scale,
                                              const DoubleView<1>& new_weight) noexcept;

// term[t] = weight[t] * rho, or weight[t] * rhop when update, for t < nb, from
// gathered rows whose divisors are not zero; the same vector operations.
void vector_terms(bool update, double sigma, Py_ssize_t nb, const double* rsqr, const double* scale,
                  const double* weight, double* term) noexcept;

// inv_var, rhop and w * rhop of the weighted derivatives, for t < nb, from gathered
// rows whose divisors are not zero; the same vector operations.
void vector_derivative_terms(double sigma, Py_ssize_t nb, const double* rsqr, const double* scale,
                             const double* weight, double* inv_var, double* rhop, double* wr) noexcept;

}  // namespace vantrel
