#pragma once
// The weighted derivatives' scratch rows, filled for the second-order sums.

#include <Python.h>

#include "blocked/kernel_table.hpp"
#include "boundary/double_view.hpp"

namespace vantrel {

// As gather_rows (rsqr, g and xt of items [i0, i0 + nb), P entries per item) and
// gather_scale_weight in one pass, with a vector path for items whose columns lie
// next to each other.
inline void gather_panel_rows(const DoubleView<1>& model, const DoubleView<3>& data, const DoubleView<1>& weight,
                              const DoubleView<1>& scale, Py_ssize_t i0, Py_ssize_t nb, const double* mv,
                              Py_ssize_t P) noexcept
{
    kernels.panel_rows(model, data, weight, scale, i0, nb, mv, P);
}

}  // namespace vantrel
