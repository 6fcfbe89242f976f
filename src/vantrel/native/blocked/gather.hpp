#pragma once
// Gathering a block of items into the scratch area: each item's squared residual
// norm (and for the derivatives its gradient row and extended regressors), its scale
// and its weight.  The same operations in the same order as the checked kernels.

#include <Python.h>

#include "boundary/double_view.hpp"

namespace vantrel {

// The model's first P entries, read once, or null when they do not fit.  No written
// array overlaps the model on a fast path, so one read serves the whole call.
[[nodiscard]] const double* preload_model(const DoubleView<1>& model, Py_ssize_t P) noexcept;

// rsqr, scale and weight of items [i0, i0 + nb); `mv` is the preloaded model or null.
// Also adds scratch.term[0, sum_count) to *tot, in order: the previous block's terms.
void gather_items(const DoubleView<1>& model, const DoubleView<3>& data, const DoubleView<1>& weight,
                  const DoubleView<1>& scale, Py_ssize_t i0, Py_ssize_t nb, const double* mv, double* tot = nullptr,
                  Py_ssize_t sum_count = 0) noexcept;

// rsqr, the gradient rows g and the extended regressors xt of items [i0, i0 + nb),
// P entries per item.
void gather_rows(const DoubleView<1>& model, const DoubleView<3>& data, Py_ssize_t i0, Py_ssize_t nb,
                 const double* mv, Py_ssize_t P) noexcept;

// scale and weight of items [i0, i0 + nb).
void gather_scale_weight(const DoubleView<1>& weight, const DoubleView<1>& scale, Py_ssize_t i0,
                         Py_ssize_t nb) noexcept;

}  // namespace vantrel
