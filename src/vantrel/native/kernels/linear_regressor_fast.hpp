#pragma once
// Kernels of the linear regressor over one data item: the residuals, the gradient
// rows and the weighted first- and second-order derivative sums.
//
// A data item is an m x n view: row j holds dim = n - 1 regressor values and, in
// column dim, the observed value.  The model holds one block of n entries per row
// (dim coefficients, then the intercept), so parameter p = j * n + k.
//
// Every access is checked.  No index computed here can overflow: the indices of
// each target grow one step at a time and an index is only formed after the one
// before it has passed its check against an extent.

#include <Python.h>

#include "boundary/double_view.hpp"
#include "boundary/traceback.hpp"
#include "kernels/ordered_ops.hpp"

namespace vantrel {

inline constexpr const char* linear_regressor_file = "src/vantrel/native/linear_regressor_fast";
inline constexpr Site linear_regressor_calc_residual_site{
    "src.vantrel.native.linear_regressor_fast.linear_regressor_calc_residual", linear_regressor_file};
inline constexpr Site linear_regressor_calc_grad_site{
    "src.vantrel.native.linear_regressor_fast.linear_regressor_calc_grad", linear_regressor_file};
inline constexpr Site increment_weighted_deriv_sums_site{
    "src.vantrel.native.linear_regressor_fast.increment_weighted_deriv_sums", linear_regressor_file};

// The kernels' failure sites and their traceback lines, in one table.  The sums'
// sites are named by block (diagonal or coupling) and by the parts of the element
// (a coefficient, or the intercept).
enum class RegressorStep {
    residual_row,
    residual_coefficient,
    residual_intercept,
    grad_coefficient,
    grad_intercept,
    sums_first_order,
    sums_diagonal,
    sums_diagonal_intercept,
    sums_intercept_first_order,
    sums_intercept_diagonal,
    sums_coupling,
    sums_coupling_intercept,
    sums_intercept_coupling,
    sums_intercept_coupling_intercept,
};

constexpr int step_line(RegressorStep step) noexcept
{
    switch (step) {
    case RegressorStep::residual_row: return 9;
    case RegressorStep::residual_coefficient: return 11;
    case RegressorStep::residual_intercept: return 13;
    case RegressorStep::grad_coefficient: return 27;
    case RegressorStep::grad_intercept: return 29;
    case RegressorStep::sums_first_order: return 42;
    case RegressorStep::sums_diagonal: return 44;
    case RegressorStep::sums_diagonal_intercept: return 46;
    case RegressorStep::sums_intercept_first_order: return 48;
    case RegressorStep::sums_intercept_diagonal: return 49;
    case RegressorStep::sums_coupling: return 54;
    case RegressorStep::sums_coupling_intercept: return 56;
    case RegressorStep::sums_intercept_coupling: return 59;
    case RegressorStep::sums_intercept_coupling_intercept: return 61;
    }
    return 0;
}

// The per-element formulas, shared by the checked kernels below and by the blocked
// fast paths (T is double or a vector of doubles).  Each keeps its bracketing.

// One coefficient's product added to a row's residual.
// Pinned: operands in order (see ordered_ops.hpp), as the checked loops need.
template <bool Pinned = false, class T>
inline T residual_step(T r, T a, T x) noexcept
{
    return maybe_ordered_add<Pinned>(r, maybe_ordered_mul<Pinned>(a, x));
}

// The intercept minus the observation, added to the accumulated products.
template <bool Pinned = false, class T>
inline T residual_last(T r, T b, T y) noexcept { return maybe_ordered_add<Pinned>(r, b - y); }

// A coefficient's gradient entry: its regressor times the row's residual.
template <bool Pinned = false, class T>
inline T gradient_term(T x, T r) noexcept { return maybe_ordered_mul<Pinned>(x, r); }

template <bool Pinned = false, class T>
inline T squared_norm_step(T rsqr, T v) noexcept { return maybe_ordered_add<Pinned>(rsqr, v * v); }

// atot[p] gains (w * rhop) * g[p]; callers pass wr = w * rhop.
template <bool Pinned = false, class T>
inline T first_order_term(T wr, T g) noexcept { return maybe_ordered_mul<Pinned>(wr, g); }

// A diagonal-block element of row p, column q: ((lbB * g[p]) * g[q] + (rhop * xt[p]) * xt[q]) * w,
// with lbB = lambda_b * Bterm and xt the regressors extended by 1.0 for the intercept.
// Callers pass a = lbB * g[p] and b = rhop * xt[p].  The intercept's derivative is 1,
// and multiplying by 1.0 changes no bit, so one formula serves every element.
template <bool Pinned = false, class T>
inline T diagonal_term(T a, T gq, T b, T xq, T w) noexcept
{
    return maybe_ordered_mul<Pinned>(
        maybe_ordered_add<Pinned>(maybe_ordered_mul<Pinned>(a, gq), maybe_ordered_mul<Pinned>(b, xq)), w);
}

// A coupling-block element: (c * g[p]) * g[q] with c = (lambda_b * w) * Bterm; callers
// pass s = c * g[p].
template <bool Pinned = false, class T>
inline T coupling_term(T s, T gq) noexcept { return maybe_ordered_mul<Pinned>(s, gq); }

// Writes residual[j] = prediction - observation for every row and returns the
// squared norm rsqr, or -1.0 with IndexError pending.
[[nodiscard]] inline double linear_regressor_calc_residual(const DoubleView<1>& model,
                                                           const DoubleView<2>& data_item,
                                                           const DoubleView<1>& residual) noexcept
{
    constexpr const Site& site = linear_regressor_calc_residual_site;
    const Py_ssize_t m = data_item.extent[0];
    const Py_ssize_t n = data_item.extent[1];
    if (m <= 0) {
        return 0.0;
    }
    const Py_ssize_t dim = n - 1;
    for (Py_ssize_t j = 0; j < m; ++j) {
        char* r;
        if (!residual.at(r, j)) {
            return fail_at(site, step_line(RegressorStep::residual_row));
        }
        store(r, 0.0);
        const Py_ssize_t row = j * n;
        for (Py_ssize_t k = 0; k < dim; ++k) {
            char *a, *x;
            if (!model.at(a, row + k) || !data_item.at(x, j, k)) {
                return fail_at(site, step_line(RegressorStep::residual_coefficient));
            }
            store(r, residual_step<true>(load(r), load(a), load(x)));
        }
        char *b, *y;
        if (!model.at(b, row + dim) || !data_item.at(y, j, dim)) {
            return fail_at(site, step_line(RegressorStep::residual_intercept));
        }
        // Intercept minus observation first, then added to the products.
        store(r, residual_last<true>(load(r), load(b), load(y)));
    }
    double rsqr = 0.0;
    for (Py_ssize_t j = 0; j < m; ++j) {
        rsqr = squared_norm_step<true>(rsqr, load(residual.ptr(j)));
    }
    return rsqr;
}

// grad[j, k] = x[j, k] * residual[j] for the coefficients; the intercept's
// derivative is 1, so grad[j, dim] = residual[j].
[[nodiscard]] inline bool linear_regressor_calc_grad(const DoubleView<2>& data_item, const DoubleView<1>& residual,
                                                     const DoubleView<2>& grad) noexcept
{
    constexpr const Site& site = linear_regressor_calc_grad_site;
    const Py_ssize_t m = data_item.extent[0];
    const Py_ssize_t dim = data_item.extent[1] - 1;
    if (m <= 0) {
        return true;
    }
    for (Py_ssize_t j = 0; j < m; ++j) {
        for (Py_ssize_t k = 0; k < dim; ++k) {
            char *x, *r, *g;
            if (!data_item.at(x, j, k) || !residual.at(r, j) || !grad.at(g, j, k)) {
                return fail_at(site, step_line(RegressorStep::grad_coefficient));
            }
            store(g, gradient_term<true>(load(x), load(r)));
        }
        char *r, *g;
        if (!residual.at(r, j) || !grad.at(g, j, dim)) {
            return fail_at(site, step_line(RegressorStep::grad_intercept));
        }
        store(g, load(r));
    }
    return true;
}

// target += term, reading the target after the term's operands.
inline void accumulate(char* target, double term) noexcept { store(target, ordered_add(load(target), term)); }

// Adds the item's weighted terms into atot and into the upper triangle of the
// leading P x P block of AlBtot.  In the diagonal blocks the weight multiplies the
// whole sum last; in the blocks coupling two rows it enters c = (lambda_b * w) * Bterm.
[[nodiscard]] inline bool increment_weighted_deriv_sums(double lambda_b, const DoubleView<2>& data_item,
                                                        const DoubleView<2>& grad, double rhop, double Bterm,
                                                        double w, const DoubleView<1>& atot,
                                                        const DoubleView<2>& AlBtot) noexcept
{
    constexpr const Site& site = increment_weighted_deriv_sums_site;
    const DoubleView<2>& x = data_item;
    const DoubleView<2>& g = grad;
    const Py_ssize_t m = x.extent[0];
    const Py_ssize_t dim = x.extent[1] - 1;
    if (m <= 0) {
        return true;
    }
    for (Py_ssize_t j = 0; j < m; ++j) {
        const Py_ssize_t offset = j * (dim + 1);
        for (Py_ssize_t k = 0; k < dim; ++k) {
            char *gk, *t;
            if (!g.at(gk, j, k) || !atot.at(t, offset + k)) {
                return fail_at(site, step_line(RegressorStep::sums_first_order));
            }
            accumulate(t, first_order_term<true>(ordered_mul(w, rhop), load(gk)));
            for (Py_ssize_t l = k; l < dim; ++l) {
                char *gl, *xk, *xl;
                if (!g.at(gl, j, l) || !x.at(xk, j, k) || !x.at(xl, j, l) ||
                    !AlBtot.at(t, offset + k, offset + l)) {
                    return fail_at(site, step_line(RegressorStep::sums_diagonal));
                }
                accumulate(t, diagonal_term<true>(ordered_mul(ordered_mul(lambda_b, Bterm), load(gk)), load(gl),
                                             ordered_mul(rhop, load(xk)), load(xl), w));
            }
            char *gd, *xk;
            if (!g.at(gd, j, dim) || !x.at(xk, j, k) || !AlBtot.at(t, offset + k, offset + dim)) {
                return fail_at(site, step_line(RegressorStep::sums_diagonal_intercept));
            }
            accumulate(t, diagonal_term<true>(ordered_mul(ordered_mul(lambda_b, Bterm), load(gk)), load(gd),
                                         ordered_mul(rhop, load(xk)), 1.0, w));
        }
        char *gd, *t;
        if (!g.at(gd, j, dim) || !atot.at(t, offset + dim)) {
            return fail_at(site, step_line(RegressorStep::sums_intercept_first_order));
        }
        accumulate(t, first_order_term<true>(ordered_mul(w, rhop), load(gd)));
        if (!AlBtot.at(t, offset + dim, offset + dim)) {
            return fail_at(site, step_line(RegressorStep::sums_intercept_diagonal));
        }
        accumulate(t, diagonal_term<true>(ordered_mul(ordered_mul(lambda_b, Bterm), load(gd)), load(gd), rhop * 1.0, 1.0, w));

        const double c = ordered_mul(ordered_mul(lambda_b, w), Bterm);
        for (Py_ssize_t jp = j + 1; jp < m; ++jp) {
            const Py_ssize_t offsetp = jp * (dim + 1);
            for (Py_ssize_t k = 0; k < dim; ++k) {
                // g[j, k] and g[j, dim] passed their checks in the diagonal block above.
                char* gk = g.ptr(j, k);
                char* gpl;
                for (Py_ssize_t l = 0; l < dim; ++l) {
                    if (!g.at(gpl, jp, l) || !AlBtot.at(t, offset + k, offsetp + l)) {
                        return fail_at(site, step_line(RegressorStep::sums_coupling));
                    }
                    accumulate(t, coupling_term<true>(ordered_mul(c, load(gk)), load(gpl)));
                }
                if (!g.at(gpl, jp, dim) || !AlBtot.at(t, offset + k, offsetp + dim)) {
                    return fail_at(site, step_line(RegressorStep::sums_coupling_intercept));
                }
                accumulate(t, coupling_term<true>(ordered_mul(c, load(gk)), load(gpl)));
            }
            char* gpl;
            for (Py_ssize_t l = 0; l < dim; ++l) {
                if (!g.at(gpl, jp, l) || !AlBtot.at(t, offset + dim, offsetp + l)) {
                    return fail_at(site, step_line(RegressorStep::sums_intercept_coupling));
                }
                accumulate(t, coupling_term<true>(ordered_mul(c, load(gd)), load(gpl)));
            }
            if (!g.at(gpl, jp, dim) || !AlBtot.at(t, offset + dim, offsetp + dim)) {
                return fail_at(site, step_line(RegressorStep::sums_intercept_coupling_intercept));
            }
            accumulate(t, coupling_term<true>(ordered_mul(c, load(gd)), load(gpl)));
        }
    }
    return true;
}

}  // namespace vantrel
