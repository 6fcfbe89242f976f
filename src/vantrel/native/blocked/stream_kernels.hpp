#pragma once
// The body of a kernel unit (kernel_unit.cpp.in) of the objective's and the weight
// update's one-pass fast paths: the item loops for items of VANTREL_KERNEL_WIDTH columns.

#include "blocked/lane_terms.hpp"
#include "blocked/target.hpp"

VANTREL_KERNELS_BEGIN
namespace vantrel {
namespace {

constexpr Py_ssize_t lag = 64;  // items the chain of additions runs behind

constexpr std::uintptr_t data_ahead = 3072;  // bytes of data asked for ahead of the items read

// Asks for what items [i, end) will read next: weight and scale 1 KiB ahead, and
// the data `data_ahead` bytes ahead.  With `Lines`, every data line is asked for
// once (`line` is the first not yet asked for); otherwise one line per call, and
// the hardware's own prefetch fills in.  A prefetch never faults, so an address
// past the data's end is harmless; it is formed as an integer, not as a pointer.
template <bool Lines>
[[gnu::always_inline]] inline void prefetch(const StreamInputs& in, Py_ssize_t i, Py_ssize_t end, Py_ssize_t P,
                                            std::uintptr_t& line)
{
    const auto data = reinterpret_cast<std::uintptr_t>(in.data);
    if constexpr (Lines) {
        const std::uintptr_t want = data + std::uintptr_t(end * P) * sizeof(double) + data_ahead;
        for (; line < want; line += 64) {
            __builtin_prefetch(reinterpret_cast<const void*>(line));
        }
    }
    else {
        __builtin_prefetch(reinterpret_cast<const void*>(data + std::uintptr_t(i * P) * sizeof(double) + data_ahead));
    }
    __builtin_prefetch(in.s + i + 128);
    __builtin_prefetch(in.w + i + 128);
}

// One row's residuals of items [i, i + lanes), squared, in the checked loop's
// operations; the row of item i starts at `row`, items are P doubles apart.
template <class O, int NC>
[[gnu::always_inline]] inline typename O::V row_square(const double* row, Py_ssize_t P, const double* a)
{
    using V = typename O::V;
    // The row's columns two at a time from contiguous loads; an odd last column comes
    // from the pair that ends with it, which stays inside the row.
    V col[NC];
    if constexpr (NC == 1) {
        col[0] = O::strided(row, P);
    }
    else {
        for (int k = 0; k + 1 < NC; k += 2) {
            O::pair(row + k, P, col[k], col[k + 1]);
        }
        if constexpr (NC % 2 == 1) {
            V unused;
            O::pair(row + NC - 2, P, unused, col[NC - 1]);
        }
    }
    // The checked loop starts the residual at 0.0 and adds each term to it.  Here it
    // starts at its first term: adding that to +0.0 changes at most the sign of a zero
    // (a NaN passes unchanged, being the one NaN operand), and the square drops that sign.
    const V last = O::sub(O::set1(a[NC - 1]), col[NC - 1]);
    V r;
    if constexpr (NC == 1) {
        r = last;
    }
    else {
        r = O::mul(O::set1(a[0]), col[0]);
        for (int k = 1; k < NC - 1; ++k) {
            r = O::add(r, O::mul(O::set1(a[k]), col[k]));
        }
        r = O::add(r, last);
    }
    return O::mul(r, r);
}

// The squared residual norms of items [i, i + lanes), the rows in order.  The norm,
// too, starts at its first row's square rather than at 0.0 plus it: a square is never
// -0.0, so no bit changes.
template <class O, int NC>
[[gnu::always_inline]] inline typename O::V item_rsqr(const StreamInputs& in, Py_ssize_t i)
{
    const Py_ssize_t P = in.m * NC;
    const double* item = in.data + i * P;
    typename O::V rsqr = row_square<O, NC>(item, P, in.mv);
    for (Py_ssize_t j = 1; j < in.m; ++j) {
        rsqr = O::add(rsqr, row_square<O, NC>(item + j * NC, P, in.mv + j * NC));
    }
    return rsqr;
}

// The lanes' terms for items [i, i + lanes): weight * rho, or weight * rhop when
// Update; the lane mask of zero divisors in `zero`.
template <class O, int NC, bool Update>
[[gnu::always_inline]] inline typename O::V item_terms(const StreamInputs& in, Py_ssize_t i, int& zero)
{
    return rsqr_terms<O, Update>(in.sigma, item_rsqr<O, NC>(in, i), O::load(in.s + i), O::load(in.w + i), zero);
}

// The first `lanes`-aligned stretch of items with vectors, the rest one by one, in
// chunks of `lag` items.  Two things are software-pipelined:
// - a chunk's terms are formed in the same loop as the next chunk's residual norms,
//   so that the divisions and roots of the one overlap the loads and shuffles of the
//   other, where a loop of both for the same items would chain them;
// - the objective's terms go to a ring of two halves of `lag` items: while one half
//   is filled, the other's terms join the sum, so no addition waits on a division.
// Each instance is a function of its own: inlined into the dispatch, the small items'
// loops ran a tenth slower when the larger ones' code around them changed.
template <class O, int NC, bool Update, bool Lines>
[[gnu::noinline]] StreamRun stream_items(const StreamInputs& in, Py_ssize_t N) noexcept
{
    constexpr int L = O::lanes;
    const Py_ssize_t P = in.m * NC;
    alignas(64) double ring[2 * lag];
    alignas(64) double norms[2 * lag];
    double sum = 0.0;
    Py_ssize_t pending = 0;  // terms of the other half not yet added
    const Py_ssize_t vec_end = N - N % L;
    std::uintptr_t line = reinterpret_cast<std::uintptr_t>(in.data) + data_ahead;
    const auto norms_of = [&](double* to, Py_ssize_t from, Py_ssize_t t) __attribute__((always_inline)) {
        prefetch<Lines>(in, from + t, from + t + L, P, line);
        O::store(to + t, item_rsqr<O, NC>(in, from + t));
    };
    for (Py_ssize_t t = 0; t < (vec_end < lag ? vec_end : lag); t += L) {
        norms_of(norms, 0, t);
    }
    Py_ssize_t i = 0;
    while (i < vec_end) {
        const Py_ssize_t chunk = vec_end - i < lag ? vec_end - i : lag;
        const Py_ssize_t next = i + chunk;
        const Py_ssize_t next_chunk = vec_end - next < lag ? vec_end - next : lag;
        const Py_ssize_t h = (i / lag) & 1;
        double* half = ring + h * lag;
        const double* other = ring + (h ^ 1) * lag;
        const double* cur = norms + h * lag;
        double* ahead = norms + (h ^ 1) * lag;
        Py_ssize_t u = 0;
        // The terms of items [i + t, i + t + L); the first item with a zero divisor, or -1.
        const auto terms_of = [&](Py_ssize_t t) __attribute__((always_inline)) -> Py_ssize_t {
            int zero;
            const typename O::V term =
                rsqr_terms<O, Update>(in.sigma, O::load(cur + t), O::load(in.s + i + t), O::load(in.w + i + t), zero);
            if (zero != 0) [[unlikely]] {
                const int first = __builtin_ctz(unsigned(zero));
                if constexpr (Update) {
                    alignas(32) double lanes[L];
                    O::store(lanes, term);
                    for (int e = 0; e < first; ++e) {
                        in.out[i + t + e] = lanes[e];
                    }
                }
                return i + t + first;
            }
            if constexpr (Update) {
                O::store(in.out + i + t, term);
            }
            else {
                O::store(half + t, term);
                for (int e = 0; e < L && u < pending; ++e, ++u) {
                    sum = ordered_add(sum, other[u]);
                }
            }
            return -1;
        };
        if (next_chunk == chunk) {
            for (Py_ssize_t t = 0; t < chunk; t += L) {
                norms_of(ahead, next, t);
                if (const Py_ssize_t stop = terms_of(t); stop >= 0) [[unlikely]] {
                    return {true, stop, 0.0};
                }
            }
        }
        else {
            for (Py_ssize_t t = 0; t < next_chunk; t += L) {
                norms_of(ahead, next, t);
            }
            for (Py_ssize_t t = 0; t < chunk; t += L) {
                if (const Py_ssize_t stop = terms_of(t); stop >= 0) [[unlikely]] {
                    return {true, stop, 0.0};
                }
            }
        }
        if constexpr (!Update) {
            for (; u < pending; ++u) {
                sum = ordered_add(sum, other[u]);
            }
            pending = chunk;
        }
        i = next;
    }
    if constexpr (!Update) {
        const double* last = ring + (((i - 1) / lag) & 1) * lag;
        for (Py_ssize_t u = 0; u < pending; ++u) {
            sum = ordered_add(sum, last[u]);
        }
    }
    for (; i < N; ++i) {
        int zero;
        const double term = item_terms<One, NC, Update>(in, i, zero);
        if (zero != 0) {
            return {true, i, 0.0};
        }
        if constexpr (Update) {
            in.out[i] = term;
        }
        else {
            sum = ordered_add(sum, term);
        }
    }
    return {true, N, sum};
}

}  // namespace
}  // namespace vantrel
VANTREL_KERNELS_END

template <>
void vantrel::fill_stream_kernels<vantrel::kernel_target, VANTREL_KERNEL_WIDTH>(KernelTable& k) noexcept
{
    constexpr int NC = VANTREL_KERNEL_WIDTH;
    k.stream[false][false][NC - 1] = stream_items<Wide, NC, false, false>;
    k.stream[false][true][NC - 1] = stream_items<Wide, NC, false, true>;
    k.stream[true][false][NC - 1] = stream_items<Wide, NC, true, false>;
    k.stream[true][true][NC - 1] = stream_items<Wide, NC, true, true>;
}
