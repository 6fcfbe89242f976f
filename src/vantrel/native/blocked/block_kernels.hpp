#pragma once
// The body of a kernel unit (kernel_unit.cpp.in) of the gathered blocks: the weighted
// derivatives' panel rows, the first zero divisor and the items' terms.

#include "blocked/lane_terms.hpp"
#include "blocked/target.hpp"

VANTREL_KERNELS_BEGIN
#include "blocked/dispatch.hpp"  // here, so that with_width is built for the target
namespace vantrel {
namespace {

// A gathered block's terms, whose divisors are known not to be zero.
template <class O, bool Update>
void block_terms(double sigma, Py_ssize_t nb, const double* rsqr, const double* s, const double* w, double* term) noexcept
{
    constexpr int L = O::lanes;
    Py_ssize_t t = 0;
    int zero;
    for (; t + L <= nb; t += L) {
        O::store(term + t, rsqr_terms<O, Update>(sigma, O::load(rsqr + t), O::load(s + t), O::load(w + t), zero));
    }
    for (; t < nb; ++t) {
        term[t] = rsqr_terms<One, Update>(sigma, rsqr[t], s[t], w[t], zero);
    }
}

// Item t's inv_var, rhop and w * rhop for the weighted derivatives, lanes items at once.
template <class O>
[[gnu::always_inline]] inline void derivative_lanes(double sigma, Py_ssize_t t, const double* rsqr, const double* s,
                                                    const double* w, double* inv_var, double* rhop, double* wr)
{
    int zero;
    typename O::V iv;
    const typename O::V root = rsqr_root<O>(sigma, O::load(rsqr + t), O::load(s + t), iv, zero);
    const typename O::V r = O::div(iv, root);
    O::store(inv_var + t, iv);
    O::store(rhop + t, r);
    O::store(wr + t, O::mul(O::load(w + t), r));
}

// The same for a gathered block's items, whose divisors are known not to be zero.
template <class O>
void block_derivative_terms(double sigma, Py_ssize_t nb, const double* rsqr, const double* s, const double* w,
                            double* inv_var, double* rhop, double* wr) noexcept
{
    Py_ssize_t t = 0;
    for (; t + O::lanes <= nb; t += O::lanes) {
        derivative_lanes<O>(sigma, t, rsqr, s, w, inv_var, rhop, wr);
    }
    for (; t < nb; ++t) {
        derivative_lanes<One>(sigma, t, rsqr, s, w, inv_var, rhop, wr);
    }
}

// Index of the first item whose divisor (sigma * scale)^2 is zero, or nb.
Py_ssize_t zero_divisor(double sigma, Py_ssize_t nb) noexcept
{
    const double* scale = scratch.scale;
    long zeros = 0;  // counted, not or-ed: a sum vectorises
    for (Py_ssize_t t = 0; t < nb; ++t) {
        zeros += variance_divisor(sigma, scale[t]) == 0.0;
    }
    if (zeros != 0) {
        for (Py_ssize_t t = 0; t < nb; ++t) {
            if (variance_divisor(sigma, scale[t]) == 0.0) {
                return t;
            }
        }
    }
    return nb;
}

using Addr = std::uintptr_t;

inline Addr addr(const char* p) noexcept { return reinterpret_cast<Addr>(p); }

// How far ahead of the item being read its successors are asked for: far enough
// to cover the memory latency at the loop's pace, near enough to stay in L1.
constexpr Addr prefetch_bytes = 3072;

// Rows, scales and weights of items [0, nb) whose NC columns lie next to each other: each item row is
// read whole, its residual summed in the residual kernel's order, and the
// gradient row formed as the kernel's products x * r, every operation's operands
// pinned in the kernel's order.
template <int NC>
[[gnu::always_inline]] inline void gather_contiguous(const double* mv, Py_ssize_t m, Addr item, Addr item_step,
                                                     Addr row_step, Addr s, Addr s_step, Addr w, Addr w_step,
                                                     Py_ssize_t nb, Py_ssize_t P) noexcept
{
    // Items that follow each other forwards are prefetched line by line; a
    // prefetch never faults, so one past the data's end is harmless.
    const Addr ahead = Py_ssize_t(item_step) > 0 && item_step <= 2048 ? item_step : 0;
    for (Py_ssize_t t = 0; t < nb; ++t, item += item_step, s += s_step, w += w_step) {
        scratch.scale[t] = load(reinterpret_cast<const char*>(s));
        scratch.weight[t] = load(reinterpret_cast<const char*>(w));
        for (Addr o = 0; o < ahead; o += 64) {
            __builtin_prefetch(reinterpret_cast<const void*>(item + prefetch_bytes + o));
        }
        double* g = scratch.g + t * P;
        double* xt = scratch.xt + t * P;
        const double* mj = mv;
        Addr row = item;
        double rsqr = 0.0;
        for (Py_ssize_t j = 0; j < m; ++j, row += row_step, mj += NC, g += NC, xt += NC) {
            // Element loads, since a row need not be aligned to 8 bytes.
            double x[NC];
            for (int k = 0; k < NC; ++k) {
                x[k] = load(reinterpret_cast<const char*>(row + Addr(k) * sizeof(double)));
            }
            double r = 0.0;
            for (int k = 0; k < NC - 1; ++k) {
                r = residual_step<true>(r, mj[k], x[k]);
            }
            r = residual_last<true>(r, mj[NC - 1], x[NC - 1]);
            rsqr = squared_norm_step<true>(rsqr, r);
            // The products two at a time: pinned scalars would leave them one by one.
            double gr[NC], xr[NC];
            const __m128d rr = _mm_set1_pd(r);
            int k = 0;
            for (; k + 2 < NC; k += 2) {
                _mm_storeu_pd(gr + k, gradient_term<true>(_mm_loadu_pd(x + k), rr));
            }
            for (; k < NC - 1; ++k) {
                gr[k] = gradient_term<true>(x[k], r);
            }
            for (k = 0; k < NC; ++k) {
                xr[k] = x[k];
            }
            gr[NC - 1] = r;
            xr[NC - 1] = 1.0;
            std::memcpy(g, gr, sizeof gr);
            std::memcpy(xt, xr, sizeof xr);
        }
        scratch.rsqr[t] = rsqr;
    }
}

void panel_rows(const DoubleView<1>& model, const DoubleView<3>& data, const DoubleView<1>& weight,
                const DoubleView<1>& scale, Py_ssize_t i0, Py_ssize_t nb, const double* mv, Py_ssize_t P) noexcept
{
    const Addr s = addr(scale.ptr(i0)), w = addr(weight.ptr(i0));
    const Addr s_step = Addr(scale.stride[0]), w_step = Addr(weight.stride[0]);
    const Addr item = addr(data.ptr(i0, 0, 0));
    const Addr item_step = Addr(data.stride[0]), row_step = Addr(data.stride[1]);
    const Py_ssize_t m = data.extent[1];
    if (mv != nullptr && data.stride[2] == Py_ssize_t(sizeof(double)) &&
        with_width<16>(data.extent[2], [&]<int NC>() __attribute__((always_inline)) {
            gather_contiguous<NC>(mv, m, item, item_step, row_step, s, s_step, w, w_step, nb, P);
        })) {
        return;
    }
    gather_rows(model, data, i0, nb, mv, P);
    gather_scale_weight(weight, scale, i0, nb);
}

}  // namespace
}  // namespace vantrel
VANTREL_KERNELS_END

template <>
void vantrel::fill_block_kernels<vantrel::kernel_target>(KernelTable& k) noexcept
{
    k.terms[false] = block_terms<Wide, false>;
    k.terms[true] = block_terms<Wide, true>;
    k.derivative_terms = block_derivative_terms<Wide>;
    k.first_zero_divisor = zero_divisor;
    k.panel_rows = panel_rows;
}
