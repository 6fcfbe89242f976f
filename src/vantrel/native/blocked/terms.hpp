#pragma once
// The per-item term passes over a gathered block: each reads the scratch rows that
// the gathering filled and writes the terms that the sums or the stores take.

#include <Python.h>

#include "boundary/double_view.hpp"

namespace vantrel {

// Index of the first item whose divisor (sigma * scale)^2 is zero, or nb.
[[nodiscard]] Py_ssize_t first_zero_divisor(double sigma, Py_ssize_t nb) noexcept;

// term[t] = weight[t] * rho for the items t < nb.
void objective_terms(double sigma, Py_ssize_t nb) noexcept;

// term[t] = weight[t] * rhop for the items t < nb.
void update_terms(double sigma, Py_ssize_t nb) noexcept;

// inv_var, rhop and w * rhop of the items t < nb.
void derivative_terms(double sigma, Py_ssize_t nb) noexcept;

// Bterm, lambda_b * Bterm and c = (lambda_b * w) * Bterm of the items t < nb, after
// derivative_terms.
void bterm_terms(double lambda_b, Py_ssize_t nb) noexcept;

// tot plus term[0, count), added in order: the sum stays one chain in item order.
[[nodiscard]] double add_terms(double tot, Py_ssize_t count) noexcept;

// new_weight[i0 + t] = term[t] for t < count.
void store_terms(const DoubleView<1>& new_weight, Py_ssize_t i0, Py_ssize_t count) noexcept;

}  // namespace vantrel
