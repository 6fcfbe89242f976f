#include "blocked/gather.hpp"

#include <algorithm>
#include <cstdint>

#include "blocked/dispatch.hpp"
#include "blocked/scratch.hpp"
#include "kernels/linear_regressor_fast.hpp"
#include "kernels/ordered_ops.hpp"

namespace vantrel {
namespace {

using View1 = DoubleView<1>;
using View3 = DoubleView<3>;

// Addresses are stepped as integers: a step past the last element may leave the
// buffer, which pointer arithmetic may not.
using Addr = std::uintptr_t;

inline Addr addr(const char* p) noexcept { return reinterpret_cast<Addr>(p); }
inline double load_at(Addr a) noexcept { return load(reinterpret_cast<const char*>(a)); }

// How one item's elements and the model's are reached.
struct ItemWalk {
    Py_ssize_t m, n;
    Addr model;
    Addr model_step, row_step, col_step;  // model entry, item row, item column

    ItemWalk(const View1& model_view, const View3& data) noexcept
        : m(data.extent[1]), n(data.extent[2]), model(addr(model_view.data)),
          model_step(Addr(model_view.stride[0])), row_step(Addr(data.stride[1])), col_step(Addr(data.stride[2]))
    {
    }

    // The squared residual norm of the item at `item`, in the residual kernel's
    // order, its operands pinned so that NaNs agree with the checked loops'; with g
    // and xt, also the item's gradient row and its regressors extended by 1.0 for
    // each intercept (P entries each).  The caller's residual array is left alone:
    // it gets the last item's residuals at the end.
    template <bool Rows>
    double rsqr(Addr item, double* g = nullptr, double* xt = nullptr) const noexcept
    {
        const Py_ssize_t dim = n - 1;
        double rsqr = 0.0;
        Addr a = model;
        Addr row = item;
        for (Py_ssize_t j = 0; j < m; ++j, row += row_step) {
            Addr x = row;
            double r = 0.0;
            for (Py_ssize_t k = 0; k < dim; ++k, a += model_step, x += col_step) {
                r = residual_step<true>(r, load_at(a), load_at(x));
            }
            r = residual_last<true>(r, load_at(a), load_at(x));
            a += model_step;
            rsqr = squared_norm_step<true>(rsqr, r);
            if constexpr (Rows) {
                double* gj = g + j * n;
                double* xj = xt + j * n;
                x = row;
                for (Py_ssize_t k = 0; k < dim; ++k, x += col_step) {
                    xj[k] = load_at(x);
                    gj[k] = gradient_term<true>(xj[k], r);
                }
                gj[dim] = r;
                xj[dim] = 1.0;
            }
        }
        return rsqr;
    }
};

// The squared residual norm of an item with NC columns, the model's entries
// already in `mv`; the same operations in the same order as ItemWalk::rsqr, and
// with Rows also the gradient row g and extended regressors xt.
template <int NC, bool Rows = false>
inline double rsqr_fixed(const double* mv, Addr item, Py_ssize_t m, Addr row_step, Addr col_step,
                         double* g = nullptr, double* xt = nullptr) noexcept
{
    double rsqr = 0.0;
    for (Py_ssize_t j = 0; j < m; ++j, item += row_step, mv += NC) {
        double x[NC];
        for (int k = 0; k < NC; ++k) {
            x[k] = load_at(item + Addr(k) * col_step);
        }
        double r = 0.0;
        for (int k = 0; k < NC - 1; ++k) {
            r = residual_step<true>(r, mv[k], x[k]);
        }
        r = residual_last<true>(r, mv[NC - 1], x[NC - 1]);
        rsqr = squared_norm_step<true>(rsqr, r);
        if constexpr (Rows) {
            for (int k = 0; k < NC - 1; ++k) {
                g[j * NC + k] = gradient_term<true>(x[k], r);
                xt[j * NC + k] = x[k];
            }
            g[j * NC + NC - 1] = r;
            xt[j * NC + NC - 1] = 1.0;
        }
    }
    return rsqr;
}

// Rows of items [i0, i0 + nb) for the weighted derivatives, NC columns.
template <int NC>
void gather_rows_fixed(const double* mv, Py_ssize_t m, Addr item, Addr item_step, Addr row_step, Addr col_step,
                       Py_ssize_t nb, Py_ssize_t P)
{
    for (Py_ssize_t t = 0; t < nb; ++t, item += item_step) {
        scratch.rsqr[t] = rsqr_fixed<NC, true>(mv, item, m, row_step, col_step, scratch.g + t * P, scratch.xt + t * P);
    }
}

// Also adds scratch.term[0, sum_count) to *tot, in order: the previous block's
// terms.  Interleaved with the gathering, the sum's chain of additions runs while
// the next items are loaded.
template <int NC, bool OneRow = false>
void gather_fixed(const double* mv, Py_ssize_t m, Addr item, Addr item_step, Addr row_step, Addr col_step, Addr s,
                  Addr s_step, Addr w, Addr w_step, Py_ssize_t nb, double* tot, Py_ssize_t sum_count)
{
    if constexpr (!OneRow) {
        if (m == 1) {  // one observation per item: the loops unroll whole
            return gather_fixed<NC, true>(mv, 1, item, item_step, row_step, col_step, s, s_step, w, w_step, nb, tot,
                                          sum_count);
        }
    }
    else {
        m = 1;
    }
    double sum = sum_count > 0 ? *tot : 0.0;
    const Py_ssize_t both = std::min(nb, sum_count);
    Py_ssize_t t = 0;
    for (; t < both; ++t, item += item_step, s += s_step, w += w_step) {
        sum = ordered_add(sum, scratch.term[t]);
        scratch.rsqr[t] = rsqr_fixed<NC>(mv, item, m, row_step, col_step);
        scratch.scale[t] = load_at(s);
        scratch.weight[t] = load_at(w);
    }
    for (; t < nb; ++t, item += item_step, s += s_step, w += w_step) {
        scratch.rsqr[t] = rsqr_fixed<NC>(mv, item, m, row_step, col_step);
        scratch.scale[t] = load_at(s);
        scratch.weight[t] = load_at(w);
    }
    for (Py_ssize_t u = both; u < sum_count; ++u) {
        sum = ordered_add(sum, scratch.term[u]);
    }
    if (sum_count > 0) {
        *tot = sum;
    }
}

}  // namespace

void gather_items(const View1& model, const View3& data, const View1& weight, const View1& scale, Py_ssize_t i0,
                  Py_ssize_t nb, const double* mv, double* tot, Py_ssize_t sum_count) noexcept
{
    const ItemWalk walk(model, data);
    Addr item = addr(data.ptr(i0, 0, 0));
    Addr s = addr(scale.ptr(i0));
    Addr w = addr(weight.ptr(i0));
    const Addr item_step = Addr(data.stride[0]), s_step = Addr(scale.stride[0]), w_step = Addr(weight.stride[0]);
    if (mv != nullptr && with_width<8>(walk.n, [&]<int NC>() {
            gather_fixed<NC>(mv, walk.m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot,
                             sum_count);
        })) {
        return;
    }
    for (Py_ssize_t u = 0; u < sum_count; ++u) {
        *tot = ordered_add(*tot, scratch.term[u]);
    }
    for (Py_ssize_t t = 0; t < nb; ++t, item += item_step, s += s_step, w += w_step) {
        scratch.rsqr[t] = walk.rsqr<false>(item);
        scratch.scale[t] = load_at(s);
        scratch.weight[t] = load_at(w);
    }
}

const double* preload_model(const View1& model, Py_ssize_t P) noexcept
{
    if (P > scratch_cells) {
        return nullptr;
    }
    for (Py_ssize_t p = 0; p < P; ++p) {
        scratch.model[p] = load(model.ptr(p));
    }
    return scratch.model;
}

void gather_rows(const View1& model, const View3& data, Py_ssize_t i0, Py_ssize_t nb, const double* mv,
                 Py_ssize_t P) noexcept
{
    const ItemWalk walk(model, data);
    Addr item = addr(data.ptr(i0, 0, 0));
    const Addr item_step = Addr(data.stride[0]);
    const Py_ssize_t m = walk.m;
    const Addr rs = walk.row_step, cs = walk.col_step;
    // Fixed widths up to 16 columns, the widths worth unrolling.
    if (mv != nullptr && with_width<16>(walk.n, [&]<int NC>() { gather_rows_fixed<NC>(mv, m, item, item_step, rs, cs, nb, P); })) {
        return;
    }
    for (Py_ssize_t t = 0; t < nb; ++t, item += item_step) {
        scratch.rsqr[t] = walk.rsqr<true>(item, scratch.g + t * P, scratch.xt + t * P);
    }
}

void gather_scale_weight(const View1& weight, const View1& scale, Py_ssize_t i0, Py_ssize_t nb) noexcept
{
    for (Py_ssize_t t = 0; t < nb; ++t) {
        scratch.scale[t] = load(scale.ptr(i0 + t));
        scratch.weight[t] = load(weight.ptr(i0 + t));
    }
}

}  // namespace vantrel
