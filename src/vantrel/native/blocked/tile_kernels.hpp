#pragma once
// The body of a kernel unit (kernel_unit.cpp.in) of the weighted derivatives' blocks:
// the accumulation of a gathered block into atot and AlBtot, tile by tile, for groups of
// VANTREL_KERNEL_WIDTH rows (the unit of one row also holds the loop over the groups).  Every element
// is one accumulator that receives its items' terms in item order, exactly as in the
// checked loop; blocking only changes which element is worked on when.  Every operation
// keeps the checked loop's operand order, so NaNs agree too.

#include "blocked/target.hpp"

VANTREL_KERNELS_BEGIN
#include "blocked/dispatch.hpp"  // here, so that with_width is built for the target
namespace vantrel {
namespace {

using View1 = DoubleView<1>;
using View2 = DoubleView<2>;

std::ptrdiff_t off(Py_ssize_t i, Py_ssize_t stride) { return static_cast<std::ptrdiff_t>(byte_offset(i, stride)); }

// Adds term(t, q) for the items t < nb, in order, to each element q in [q0, q1) of a
// row that starts at `row` with byte stride `cs` between columns.  The elements are
// taken tile_width at a time into registers; lanes past q1 are computed from the
// scratch rows' tail and dropped.
template <class O, int Vectors, class Term>
[[gnu::always_inline]] inline void accumulate_row_tile(char* row, Py_ssize_t cs, Py_ssize_t q, int valid, Py_ssize_t nb,
                                                   Term term)
{
    double tile[tile_width] = {};
    for (int e = 0; e < valid; ++e) {
        tile[e] = load(row + off(q + e, cs));
    }
    typename O::V acc[Vectors];
    std::memcpy(acc, tile, sizeof acc);
    for (Py_ssize_t t = 0; t < nb; ++t) {
        for (int u = 0; u < Vectors; ++u) {
            acc[u] = ordered_add(acc[u], term(t, q + 4 * u));
        }
    }
    std::memcpy(tile, acc, sizeof acc);
    for (int e = 0; e < valid; ++e) {
        store(row + off(q + e, cs), tile[e]);
    }
}

template <class O, class Term>
[[gnu::always_inline]] inline void accumulate_row(char* row, Py_ssize_t cs, Py_ssize_t q0, Py_ssize_t q1,
                                                  Py_ssize_t nb, Term term)
{
    for (Py_ssize_t q = q0; q < q1; q += tile_width) {
        const int valid = int(std::min<Py_ssize_t>(tile_width, q1 - q));
        with_width<4>((valid + 3) / 4, [&]<int V>() __attribute__((always_inline)) {
            accumulate_row_tile<O, V>(row, cs, q, valid, nb, term);
        });
    }
}

// Adds term(t, r, o), for the items t < nb in order, to the R x 4V tile of AlBtot
// whose first element is [p0, q0]: rows p0 + r, columns q0 + o + lane.  Only
// elements in the upper triangle (q >= p) and before q_end are loaded and stored;
// the other lanes are computed from the scratch rows' tails and dropped.
template <class O, int R, int V, class Term>
[[gnu::always_inline]] inline void accumulate_triangle_tile(const View2& T, Py_ssize_t p0, Py_ssize_t q0, Py_ssize_t q_end,
                                                   Py_ssize_t nb, Term term)
{
    constexpr int W = 4 * V;
    typename O::V acc[R][V];
    // A tile wholly inside the upper triangle of a row-contiguous matrix moves as vectors.
    const bool whole = q0 + W <= q_end && q0 >= p0 + R - 1 && T.stride[1] == Py_ssize_t(sizeof(double));
    double tile[R][W];
    bool keep[R][W] = {};  // read only when !whole; set here to quiet a false warning
    if (whole) {
        for (int r = 0; r < R; ++r) {
            std::memcpy(acc[r], T.ptr(p0 + r, q0), sizeof acc[r]);
        }
    }
    else {
        for (int r = 0; r < R; ++r) {
            for (int e = 0; e < W; ++e) {
                const Py_ssize_t q = q0 + e;
                keep[r][e] = q < q_end && q >= p0 + r;
                tile[r][e] = keep[r][e] ? load(T.ptr(p0 + r, q)) : 0.0;
            }
        }
        std::memcpy(acc, tile, sizeof acc);
    }
    for (Py_ssize_t t = 0; t < nb; ++t) {
        // Unrolled whole, so that the sums stay in registers.
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
            for (int u = 0; u < V; ++u) {
                acc[r][u] = ordered_add(acc[r][u], term(t, r, 4 * u));
            }
        }
    }
    if (whole) {
        for (int r = 0; r < R; ++r) {
            std::memcpy(T.ptr(p0 + r, q0), acc[r], sizeof acc[r]);
        }
        return;
    }
    std::memcpy(tile, acc, sizeof acc);
    for (int r = 0; r < R; ++r) {
        for (int e = 0; e < W; ++e) {
            if (keep[r][e]) {
                store(T.ptr(p0 + r, q0 + e), tile[r][e]);
            }
        }
    }
}

// Rows [p0, p0 + R) of one diagonal block ending at block_end, through to column P,
// in tiles of up to 4 * Vmax columns: enough independent sums to hide the latency
// of the additions, and no wider than the columns left.
template <class O, int R, int V = (R <= 2 ? 4 : 3), class Term>
[[gnu::always_inline]] inline void accumulate_span(const View2& T, Py_ssize_t p0, Py_ssize_t q0, Py_ssize_t q_end,
                                                   Py_ssize_t nb, Term term)
{
    for (; q0 < q_end; q0 += 4 * V) {
        const Py_ssize_t width = q_end - q0;
        if constexpr (V > 1) {
            if (width <= 4 * (V - 1)) {
                return accumulate_span<O, R, V - 1>(T, p0, q0, q_end, nb, term);
            }
        }
        accumulate_triangle_tile<O, R, V>(T, p0, q0, q_end, nb, [&](Py_ssize_t t, int r, int o) { return term(t, r, q0 + o); });
    }
}

template <class O, int R>
[[gnu::always_inline]] inline void accumulate_row_group(const View2& AlBtot, Py_ssize_t p0, Py_ssize_t block_end,
                                                   Py_ssize_t P, Py_ssize_t nb)
{
    const double* g = scratch.g;
    const double* xt = scratch.xt;
    const double* w = scratch.weight;
    const double* lbb = scratch.lbb;
    const double* rhop = scratch.rhop;
    const double* c = scratch.c;
    // Row p's factors lbB * g[p], rhop * xt[p] and c * g[p] are formed here, once per
    // item and row of the tile, rather than stored by a pass of their own.
    accumulate_span<O, R>(AlBtot, p0, p0, block_end, nb, [&](Py_ssize_t t, int r, Py_ssize_t q) {
        const Py_ssize_t row = t * P;
        return diagonal_term<true>(O::set1(ordered_mul(lbb[t], g[row + p0 + r])), O::load(g + row + q),
                                   O::set1(ordered_mul(rhop[t], xt[row + p0 + r])), O::load(xt + row + q),
                                   O::set1(w[t]));
    });
    accumulate_span<O, R>(AlBtot, p0, block_end, P, nb, [&](Py_ssize_t t, int r, Py_ssize_t q) {
        const Py_ssize_t row = t * P;
        return coupling_term<true>(O::set1(ordered_mul(c[t], g[row + p0 + r])), O::load(g + row + q));
    });
}

// The rows [p0, p0 + R) of one diagonal block: a kernel of its own for each R.
template <class O, int R>
void tile_rows(const View2& AlBtot, Py_ssize_t p0, Py_ssize_t block_end, Py_ssize_t P, Py_ssize_t nb) noexcept
{
    accumulate_row_group<O, R>(AlBtot, p0, block_end, P, nb);
}

template <class O>
void accumulate_items(Py_ssize_t nb, Py_ssize_t n, Py_ssize_t P, const View1& atot, const View2& AlBtot) noexcept
{
    const double* g = scratch.g;
    const double* wr = scratch.wr;

    // atot[p] += (w * rhop) * g[p]: one row of accumulators.
    accumulate_row<O>(atot.data, atot.stride[0], 0, P, nb, [&](Py_ssize_t t, Py_ssize_t q) {
        return first_order_term<true>(O::set1(wr[t]), O::load(g + t * P + q));
    });

    // AlBtot, rows in groups of up to four within one diagonal block.
    for (Py_ssize_t block_start = 0; block_start < P; block_start += n) {
        const Py_ssize_t block_end = block_start + n;
        for (Py_ssize_t p0 = block_start; p0 < block_end; p0 += tile_rows_max) {
            kernels.tile_rows[std::min<Py_ssize_t>(tile_rows_max, block_end - p0) - 1](AlBtot, p0, block_end, P, nb);
        }
    }
}

}  // namespace
}  // namespace vantrel
VANTREL_KERNELS_END

template <>
void vantrel::fill_tile_kernels<vantrel::kernel_target, VANTREL_KERNEL_WIDTH>(KernelTable& k) noexcept
{
    constexpr int R = VANTREL_KERNEL_WIDTH;
    k.tile_rows[R - 1] = tile_rows<TileLanes, R>;
    if constexpr (R == 1) {
        k.accumulate = accumulate_items<TileLanes>;
    }
}
