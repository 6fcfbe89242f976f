#include "fast_paths.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "linear_regressor_fast.hpp"
#include "pseudo_huber_influence_func.hpp"
#include "view_span.hpp"

namespace vantrel {
namespace {

using View1 = DoubleView<1>;
using View2 = DoubleView<2>;
using View3 = DoubleView<3>;

constexpr Py_ssize_t block_items = 256;
constexpr Py_ssize_t scratch_cells = Py_ssize_t(1) << 15;  // doubles per scratch matrix: 256 KiB
constexpr Py_ssize_t min_items = 4;                        // below this the checked code is as quick

// The bodies hold the interpreter lock from start to end and run no Python code,
// so no two calls are ever inside a body at once and one scratch area serves all.
struct Scratch {
    alignas(64) double rsqr[block_items];
    alignas(64) double scale[block_items];
    alignas(64) double weight[block_items];
    alignas(64) double term[block_items];
    // per item of a block of the weighted derivatives
    alignas(64) double rhop[block_items];
    alignas(64) double lbB[block_items];  // lambda_b * Bterm
    alignas(64) double wr[block_items];   // w * rhop
    alignas(64) double c[block_items];    // (lambda_b * w) * Bterm
    alignas(64) double a[block_items];    // per row of AlBtot: lbB * g[p], rhop * xt[p], c * g[p]
    alignas(64) double b[block_items];
    alignas(64) double s[block_items];
    alignas(64) double g[scratch_cells];   // gradient rows, P per item
    alignas(64) double xt[scratch_cells];  // regressors with 1.0 for each intercept, P per item
};
Scratch scratch;

std::ptrdiff_t off(Py_ssize_t i, Py_ssize_t stride) { return static_cast<std::ptrdiff_t>(byte_offset(i, stride)); }

// ---------------------------------------------------------------------------
// The up-front test

struct ItemLoopShape {
    Py_ssize_t N, m, n, P;
};

// Shape and extents shared by the three item loops; false if any reached extent is
// missing, the items have no columns, or a size overflows.
[[nodiscard]] bool item_loop_shape(const View1& model, const View3& data, const View1& weight, const View1& scale,
                                   const View1& residual, Py_ssize_t min_n, ItemLoopShape& shape)
{
#ifdef VANTREL_REFERENCE_ONLY
    (void)model, (void)data, (void)weight, (void)scale, (void)residual, (void)min_n, (void)shape;
    return false;
#else
    const Py_ssize_t N = data.extent[0], m = data.extent[1], n = data.extent[2];
    Py_ssize_t P;
    if (N < min_n || (m > 0 && n < 1) || __builtin_mul_overflow(m, n, &P)) {
        return false;
    }
    if (scale.extent[0] < N || weight.extent[0] < N || residual.extent[0] < m || model.extent[0] < P) {
        return false;
    }
    shape = {N, m, n, P};
    return true;
#endif
}

struct Spans {
    ByteSpan model, data, weight, scale, residual;
};

[[nodiscard]] bool item_loop_spans(const ItemLoopShape& sh, const View1& model, const View3& data,
                                   const View1& weight, const View1& scale, const View1& residual, Spans& sp)
{
    return reached_span(model, {sh.P}, sp.model) && reached_span(data, {sh.N, sh.m, sh.n}, sp.data) &&
           reached_span(weight, {sh.N}, sp.weight) && reached_span(scale, {sh.N}, sp.scale) &&
           reached_span(residual, {sh.m}, sp.residual) && distinct_elements(residual, {sh.m}) &&
           disjoint(sp.residual, sp.model) && disjoint(sp.residual, sp.data) && disjoint(sp.residual, sp.weight) &&
           disjoint(sp.residual, sp.scale);
}

// ---------------------------------------------------------------------------
// Per-item work

// The squared residual norm of one item, in the residual kernel's order, without
// storing the residuals (the caller's array gets the last item's at the end).
inline double item_rsqr(const View1& model, const View2& x) noexcept
{
    const Py_ssize_t m = x.extent[0], n = x.extent[1], dim = n - 1;
    const Py_ssize_t ms = model.stride[0], xs = x.stride[1];
    double rsqr = 0.0;
    for (Py_ssize_t j = 0; j < m; ++j) {
        const char* xr = x.data + off(j, x.stride[0]);
        const char* mr = model.data + off(j * n, ms);
        double r = 0.0;
        for (Py_ssize_t k = 0; k < dim; ++k) {
            r = residual_step(r, load(mr + off(k, ms)), load(xr + off(k, xs)));
        }
        r = residual_last(r, load(mr + off(dim, ms)), load(xr + off(dim, xs)));
        rsqr = squared_norm_step(rsqr, r);
    }
    return rsqr;
}

// As item_rsqr, also writing the item's gradient row g and extended regressors xt
// (P entries each).
inline double item_rows(const View1& model, const View2& x, double* g, double* xt) noexcept
{
    const Py_ssize_t m = x.extent[0], n = x.extent[1], dim = n - 1;
    const Py_ssize_t ms = model.stride[0], xs = x.stride[1];
    double rsqr = 0.0;
    for (Py_ssize_t j = 0; j < m; ++j) {
        const char* xr = x.data + off(j, x.stride[0]);
        const char* mr = model.data + off(j * n, ms);
        double* gj = g + j * n;
        double* xj = xt + j * n;
        double r = 0.0;
        for (Py_ssize_t k = 0; k < dim; ++k) {
            xj[k] = load(xr + off(k, xs));
            r = residual_step(r, load(mr + off(k, ms)), xj[k]);
        }
        r = residual_last(r, load(mr + off(dim, ms)), load(xr + off(dim, xs)));
        rsqr = squared_norm_step(rsqr, r);
        for (Py_ssize_t k = 0; k < dim; ++k) {
            gj[k] = gradient_term(xj[k], r);
        }
        gj[dim] = r;
        xj[dim] = 1.0;
    }
    return rsqr;
}

// Gathers rsqr, scale and weight of items [i0, i0 + nb).
void gather_items(const View1& model, const View3& data, const View1& weight, const View1& scale, Py_ssize_t i0,
                  Py_ssize_t nb)
{
    for (Py_ssize_t t = 0; t < nb; ++t) {
        scratch.rsqr[t] = item_rsqr(model, data.item(i0 + t));
        scratch.scale[t] = load(scale.ptr(i0 + t));
        scratch.weight[t] = load(weight.ptr(i0 + t));
    }
}

// Index of the first item whose divisor (sigma * scale)^2 is zero, or nb.
__attribute__((target_clones("avx2", "default"))) Py_ssize_t first_zero_divisor(double sigma, const double* scale,
                                                                              Py_ssize_t nb)
{
    bool any = false;
    for (Py_ssize_t t = 0; t < nb; ++t) {
        const double this_sigma = sigma * scale[t];
        any |= this_sigma * this_sigma == 0.0;
    }
    if (any) {
        for (Py_ssize_t t = 0; t < nb; ++t) {
            const double this_sigma = sigma * scale[t];
            if (this_sigma * this_sigma == 0.0) {
                return t;
            }
        }
    }
    return nb;
}

// term[t] = weight[t] * rho for items whose divisor is not zero.
__attribute__((target_clones("avx2", "default"))) void objective_terms(double sigma, Py_ssize_t nb)
{
    for (Py_ssize_t t = 0; t < nb; ++t) {
        const double this_sigma = sigma * scratch.scale[t];
        const double inv_var = 1.0 / (this_sigma * this_sigma);
        scratch.term[t] = scratch.weight[t] * pseudo_huber_rho(scratch.rsqr[t], inv_var);
    }
}

// term[t] = weight[t] * rhop.  rsqr and inv_var are never negative here, so the
// root is at least 1 (or NaN) and rhop's zero test cannot fire.
__attribute__((target_clones("avx2", "default"))) void update_terms(double sigma, Py_ssize_t nb)
{
    for (Py_ssize_t t = 0; t < nb; ++t) {
        const double this_sigma = sigma * scratch.scale[t];
        const double inv_var = 1.0 / (this_sigma * this_sigma);
        scratch.term[t] = scratch.weight[t] * (inv_var / pseudo_huber_root(scratch.rsqr[t], inv_var));
    }
}

// Leaves the caller's residual holding item i's residuals, as the checked loop does.
[[nodiscard]] bool store_residual(const View1& model, const View3& data, const View1& residual, Py_ssize_t i)
{
    return !failed(linear_regressor_calc_residual(model, data.item(i), residual));
}

// ---------------------------------------------------------------------------
// Accumulation of a block of items into atot and AlBtot.  Every element is one
// accumulator that receives its items' terms in item order, exactly as in the
// checked loop; blocking only changes which element is worked on when.

typedef double f64x4 __attribute__((vector_size(32)));

inline f64x4 loadv(const double* p) noexcept
{
    f64x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline f64x4 splat(double x) noexcept { return f64x4{x, x, x, x}; }

// Adds term(t, q) for the items t < nb, in order, to each element q in [q0, q1) of a
// row that starts at `row` with byte stride `cs` between columns.
template <class VecTerm, class ScalarTerm>
[[gnu::always_inline]] inline void accumulate_row(char* row, Py_ssize_t cs, Py_ssize_t q0, Py_ssize_t q1,
                                                  Py_ssize_t nb, VecTerm vterm, ScalarTerm sterm)
{
    constexpr int lanes = 4, unroll = 4, width = lanes * unroll;
    Py_ssize_t q = q0;
    for (; q + width <= q1; q += width) {
        double tile[width];
        for (int e = 0; e < width; ++e) {
            tile[e] = load(row + off(q + e, cs));
        }
        f64x4 acc[unroll];
        std::memcpy(acc, tile, sizeof tile);
        for (Py_ssize_t t = 0; t < nb; ++t) {
            for (int u = 0; u < unroll; ++u) {
                acc[u] = acc[u] + vterm(t, q + u * lanes);
            }
        }
        std::memcpy(tile, acc, sizeof tile);
        for (int e = 0; e < width; ++e) {
            store(row + off(q + e, cs), tile[e]);
        }
    }
    for (; q + lanes <= q1; q += lanes) {
        double tile[lanes];
        for (int e = 0; e < lanes; ++e) {
            tile[e] = load(row + off(q + e, cs));
        }
        f64x4 acc;
        std::memcpy(&acc, tile, sizeof tile);
        for (Py_ssize_t t = 0; t < nb; ++t) {
            acc = acc + vterm(t, q);
        }
        std::memcpy(tile, &acc, sizeof tile);
        for (int e = 0; e < lanes; ++e) {
            store(row + off(q + e, cs), tile[e]);
        }
    }
    for (; q < q1; ++q) {
        double acc = load(row + off(q, cs));
        for (Py_ssize_t t = 0; t < nb; ++t) {
            acc = acc + sterm(t, q);
        }
        store(row + off(q, cs), acc);
    }
}

__attribute__((target_clones("avx2", "default"))) void accumulate_block(Py_ssize_t nb, Py_ssize_t n, Py_ssize_t P,
                                                                      const View1& atot, const View2& AlBtot)
{
    const double* g = scratch.g;
    const double* xt = scratch.xt;
    const double* wr = scratch.wr;

    // atot[p] += (w * rhop) * g[p]: one row of accumulators.
    accumulate_row(
        atot.data, atot.stride[0], 0, P, nb,
        [&](Py_ssize_t t, Py_ssize_t q) { return first_order_term(splat(wr[t]), loadv(g + t * P + q)); },
        [&](Py_ssize_t t, Py_ssize_t q) { return first_order_term(wr[t], g[t * P + q]); });

    double* a = scratch.a;
    double* b = scratch.b;
    double* s = scratch.s;
    const double* w = scratch.weight;
    for (Py_ssize_t p = 0; p < P; ++p) {
        const Py_ssize_t block_end = (p / n + 1) * n;  // end of row p's diagonal block
        for (Py_ssize_t t = 0; t < nb; ++t) {
            a[t] = scratch.lbB[t] * g[t * P + p];
            b[t] = scratch.rhop[t] * xt[t * P + p];
            s[t] = scratch.c[t] * g[t * P + p];
        }
        char* row = AlBtot.data + off(p, AlBtot.stride[0]);
        const Py_ssize_t cs = AlBtot.stride[1];
        accumulate_row(
            row, cs, p, block_end, nb,
            [&](Py_ssize_t t, Py_ssize_t q) {
                return diagonal_term(splat(a[t]), loadv(g + t * P + q), splat(b[t]), loadv(xt + t * P + q),
                                     splat(w[t]));
            },
            [&](Py_ssize_t t, Py_ssize_t q) { return diagonal_term(a[t], g[t * P + q], b[t], xt[t * P + q], w[t]); });
        accumulate_row(
            row, cs, block_end, P, nb,
            [&](Py_ssize_t t, Py_ssize_t q) { return coupling_term(splat(s[t]), loadv(g + t * P + q)); },
            [&](Py_ssize_t t, Py_ssize_t q) { return coupling_term(s[t], g[t * P + q]); });
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Objective

bool objective_fast_applies(const View1& model, const View3& data, const View1& weight, const View1& scale,
                            const View1& residual) noexcept
{
    ItemLoopShape sh;
    Spans sp;
    return item_loop_shape(model, data, weight, scale, residual, min_items, sh) &&
           item_loop_spans(sh, model, data, weight, scale, residual, sp);
}

PyObject* objective_fast(const Site& site, double sigma, const View1& model, const View3& data, const View1& weight,
                         const View1& scale, const View1& residual) noexcept
{
    const Py_ssize_t N = data.extent[0];
    double tot = 0.0;
    for (Py_ssize_t i0 = 0; i0 < N; i0 += block_items) {
        const Py_ssize_t nb = std::min(block_items, N - i0);
        gather_items(model, data, weight, scale, i0, nb);
        const Py_ssize_t end = first_zero_divisor(sigma, scratch.scale, nb);
        objective_terms(sigma, end);
        // The sum stays one chain in item order.
        for (Py_ssize_t t = 0; t < end; ++t) {
            tot = tot + scratch.term[t];
        }
        if (end < nb) {
            if (!store_residual(model, data, residual, i0 + end)) {
                return fail_at(site, 16);
            }
            return raise_zero_division(site, 18);
        }
    }
    if (!store_residual(model, data, residual, N - 1)) {
        return fail_at(site, 16);
    }
    PyObject* result = PyFloat_FromDouble(tot);
    if (result == nullptr) {
        return fail_at(site, 21);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Weight update

bool update_weights_fast_applies(const View1& model, const View3& data, const View1& weight, const View1& scale,
                                 const View1& residual, const View1& new_weight) noexcept
{
    ItemLoopShape sh;
    Spans sp;
    ByteSpan out;
    if (!item_loop_shape(model, data, weight, scale, residual, min_items, sh) ||
        !item_loop_spans(sh, model, data, weight, scale, residual, sp) || new_weight.extent[0] < sh.N ||
        !reached_span(new_weight, {sh.N}, out) || !distinct_elements(new_weight, {sh.N})) {
        return false;
    }
    // weight[i] is read before new_weight[i] is written, so the very same array may
    // serve as both; any other overlap takes the checked loop.
    const bool same_as_weight = new_weight.data == weight.data && new_weight.stride[0] == weight.stride[0];
    return disjoint(out, sp.model) && disjoint(out, sp.data) && disjoint(out, sp.scale) &&
           disjoint(out, sp.residual) && (same_as_weight || disjoint(out, sp.weight));
}

PyObject* update_weights_fast(const Site& site, double sigma, const View1& model, const View3& data,
                              const View1& weight, const View1& scale, const View1& residual,
                              const View1& new_weight) noexcept
{
    const Py_ssize_t N = data.extent[0];
    for (Py_ssize_t i0 = 0; i0 < N; i0 += block_items) {
        const Py_ssize_t nb = std::min(block_items, N - i0);
        gather_items(model, data, weight, scale, i0, nb);
        const Py_ssize_t end = first_zero_divisor(sigma, scratch.scale, nb);
        update_terms(sigma, end);
        for (Py_ssize_t t = 0; t < end; ++t) {
            store(new_weight.ptr(i0 + t), scratch.term[t]);
        }
        if (end < nb) {
            if (!store_residual(model, data, residual, i0 + end)) {
                return fail_at(site, 53);
            }
            return raise_zero_division(site, 55);
        }
    }
    if (!store_residual(model, data, residual, N - 1)) {
        return fail_at(site, 53);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Weighted derivatives

bool weighted_derivs_fast_applies(const View1& model, const View3& data, const View1& weight, const View1& scale,
                                  const View1& residual, const View2& grad, const View1& atot,
                                  const View2& AlBtot) noexcept
{
    ItemLoopShape sh;
    Spans sp;
    if (!item_loop_shape(model, data, weight, scale, residual, 2, sh) ||
        !item_loop_spans(sh, model, data, weight, scale, residual, sp)) {
        return false;
    }
    if (sh.P > scratch_cells || grad.extent[0] < sh.m || grad.extent[1] < sh.n || atot.extent[0] < sh.P ||
        AlBtot.extent[0] < sh.P || AlBtot.extent[1] < sh.P) {
        return false;
    }
    ByteSpan g, a, A;
    if (!reached_span(grad, {sh.m, sh.n}, g) || !reached_span(atot, {sh.P}, a) ||
        !reached_span(AlBtot, {sh.P, sh.P}, A) || !distinct_elements(grad, {sh.m, sh.n}) ||
        !distinct_elements(atot, {sh.P}) || !distinct_elements(AlBtot, {sh.P, sh.P})) {
        return false;
    }
    // The written arrays (residual, grad, atot, AlBtot: the last four) against every other argument.
    const ByteSpan spans[] = {sp.model, sp.data, sp.weight, sp.scale, sp.residual, g, a, A};
    for (int u = 4; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            if (v != u && !disjoint(spans[u], spans[v])) {
                return false;
            }
        }
    }
    return true;
}

bool weighted_derivs_fast_items(const Site& site, double sigma, double lambda_b, const View1& model,
                                const View3& data, const View1& weight, const View1& scale, const View1& residual,
                                const View2& grad, const View1& atot, const View2& AlBtot) noexcept
{
    const Py_ssize_t N = data.extent[0], n = data.extent[2];
    const Py_ssize_t P = data.extent[1] * n;
    const Py_ssize_t per_block = std::min(block_items, std::max<Py_ssize_t>(1, scratch_cells / std::max<Py_ssize_t>(P, 1)));
    Py_ssize_t last = N - 1;
    bool zero_divisor = false;
    for (Py_ssize_t i0 = 0; i0 < N; i0 += per_block) {
        const Py_ssize_t nb = std::min(per_block, N - i0);
        Py_ssize_t end = nb;
        for (Py_ssize_t t = 0; t < nb; ++t) {
            const Py_ssize_t i = i0 + t;
            const double rsqr = item_rows(model, data.item(i), scratch.g + t * P, scratch.xt + t * P);
            const double this_sigma = sigma * load(scale.ptr(i));
            const double d = this_sigma * this_sigma;
            if (d == 0.0) {
                end = t;
                break;
            }
            const double inv_var = 1.0 / d;
            // rsqr and inv_var are never negative, so rhop's zero test cannot fire.
            const double rhop = inv_var / pseudo_huber_root(rsqr, inv_var);
            const double Bterm = pseudo_huber_Bterm(rsqr, inv_var);
            const double w = load(weight.ptr(i));
            scratch.rhop[t] = rhop;
            scratch.lbB[t] = lambda_b * Bterm;
            scratch.weight[t] = w;
            scratch.wr[t] = w * rhop;
            scratch.c[t] = (lambda_b * w) * Bterm;
        }
        if (P > 0) {
            accumulate_block(end, n, P, atot, AlBtot);
        }
        if (end < nb) {
            last = i0 + end;
            zero_divisor = true;
            break;
        }
    }
    // The work arrays end holding the last item reached, as in the checked loop.
    const View2 item = data.item(last);
    if (failed(linear_regressor_calc_residual(model, item, residual))) {
        return fail_at(site, 31);
    }
    if (!linear_regressor_calc_grad(item, residual, grad)) {
        return fail_at(site, 32);
    }
    if (zero_divisor) {
        return raise_zero_division(site, 34);
    }
    return true;
}

}  // namespace vantrel
