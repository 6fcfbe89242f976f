#include "fast_paths.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "linear_regressor_fast.hpp"
#include "pseudo_huber_influence_func.hpp"
#include "view_span.hpp"

// The hot loops are built twice, for AVX2 and for any x86-64, and the loader picks
// one per processor.  A test build can keep only the baseline.
#ifdef VANTREL_BASELINE_ONLY
#define VANTREL_CLONES
#else
#define VANTREL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace vantrel {
namespace {

using View1 = DoubleView<1>;
using View2 = DoubleView<2>;
using View3 = DoubleView<3>;

constexpr Py_ssize_t block_items = 256;
constexpr Py_ssize_t scratch_cells = Py_ssize_t(1) << 14;  // doubles per scratch matrix: 64 KiB
constexpr Py_ssize_t tile_width = 16;                       // columns of AlBtot worked on at once
constexpr Py_ssize_t min_items = 4;                        // below this the checked code is as quick

// The bodies hold the interpreter lock from start to end and run no Python code,
// so no two calls are ever inside a body at once and one scratch area serves all.
struct Scratch {
    alignas(64) double rsqr[block_items];
    alignas(64) double scale[block_items];
    alignas(64) double weight[block_items];
    alignas(64) double term[block_items];
    // per item of a block of the weighted derivatives
    alignas(64) double inv_var[block_items];
    alignas(64) double rhop[block_items];
    alignas(64) double bterm[block_items];
    alignas(64) double wr[block_items];  // w * rhop
    alignas(64) double model[scratch_cells];
    // Gradient rows and regressors extended by 1.0 for each intercept, P per item; the
    // tail lets a tile read past the last item's row (those lanes are never stored).
    alignas(64) double g[scratch_cells + tile_width];
    alignas(64) double xt[scratch_cells + tile_width];
    // Per item and parameter p, the factors of row p's terms: c * g[p] for the
    // coupling blocks, lbB * g[p] and rhop * xt[p] for the diagonal ones.
    alignas(64) double cg[scratch_cells + tile_width];
    alignas(64) double lg[scratch_cells + tile_width];
    alignas(64) double rx[scratch_cells + tile_width];
};
Scratch scratch;

#ifdef VANTREL_FAST_PATH_PROBE
Py_ssize_t taken = 0;
void count_fast_path() { ++taken; }
#else
void count_fast_path() {}
#endif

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
    // order; with g and xt, also the item's gradient row and its regressors
    // extended by 1.0 for each intercept (P entries each).  The caller's residual
    // array is left alone: it gets the last item's residuals at the end.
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
                r = residual_step(r, load_at(a), load_at(x));
            }
            r = residual_last(r, load_at(a), load_at(x));
            a += model_step;
            rsqr = squared_norm_step(rsqr, r);
            if constexpr (Rows) {
                double* gj = g + j * n;
                double* xj = xt + j * n;
                x = row;
                for (Py_ssize_t k = 0; k < dim; ++k, x += col_step) {
                    xj[k] = load_at(x);
                    gj[k] = gradient_term(xj[k], r);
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
            r = residual_step(r, mv[k], x[k]);
        }
        r = residual_last(r, mv[NC - 1], x[NC - 1]);
        rsqr = squared_norm_step(rsqr, r);
        if constexpr (Rows) {
            for (int k = 0; k < NC - 1; ++k) {
                g[j * NC + k] = gradient_term(x[k], r);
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
        sum = sum + scratch.term[t];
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
        sum = sum + scratch.term[u];
    }
    if (sum_count > 0) {
        *tot = sum;
    }
}

// Gathers rsqr, scale and weight of items [i0, i0 + nb).  No written array overlaps
// the model, so its entries may be read once for the whole call into `mv`.
void gather_items(const View1& model, const View3& data, const View1& weight, const View1& scale, Py_ssize_t i0,
                  Py_ssize_t nb, const double* mv, double* tot = nullptr, Py_ssize_t sum_count = 0)
{
    const ItemWalk walk(model, data);
    Addr item = addr(data.ptr(i0, 0, 0));
    Addr s = addr(scale.ptr(i0));
    Addr w = addr(weight.ptr(i0));
    const Addr item_step = Addr(data.stride[0]), s_step = Addr(scale.stride[0]), w_step = Addr(weight.stride[0]);
    if (mv != nullptr) {
        const Py_ssize_t m = walk.m;
        switch (walk.n) {
        case 1: return gather_fixed<1>(mv, m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot, sum_count);
        case 2: return gather_fixed<2>(mv, m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot, sum_count);
        case 3: return gather_fixed<3>(mv, m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot, sum_count);
        case 4: return gather_fixed<4>(mv, m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot, sum_count);
        case 5: return gather_fixed<5>(mv, m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot, sum_count);
        case 6: return gather_fixed<6>(mv, m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot, sum_count);
        case 7: return gather_fixed<7>(mv, m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot, sum_count);
        case 8: return gather_fixed<8>(mv, m, item, item_step, walk.row_step, walk.col_step, s, s_step, w, w_step, nb, tot, sum_count);
        default: break;
        }
    }
    for (Py_ssize_t u = 0; u < sum_count; ++u) {
        *tot = *tot + scratch.term[u];
    }
    for (Py_ssize_t t = 0; t < nb; ++t, item += item_step, s += s_step, w += w_step) {
        scratch.rsqr[t] = walk.rsqr<false>(item);
        scratch.scale[t] = load_at(s);
        scratch.weight[t] = load_at(w);
    }
}

// The model's first P entries, read once, or null when they do not fit.
const double* preload_model(const View1& model, Py_ssize_t P)
{
    if (P > scratch_cells) {
        return nullptr;
    }
    for (Py_ssize_t p = 0; p < P; ++p) {
        scratch.model[p] = load(model.ptr(p));
    }
    return scratch.model;
}

// Rows of items [i0, i0 + nb) into scratch.rsqr, g and xt.
void gather_rows(const ItemWalk& walk, const double* mv, Addr item, Addr item_step, Py_ssize_t nb, Py_ssize_t P)
{
    const Py_ssize_t m = walk.m;
    const Addr rs = walk.row_step, cs = walk.col_step;
    if (mv != nullptr && walk.n >= 1 && walk.n <= 16) {
        // Fixed widths up to 16 columns, the widths worth unrolling.
        using Gather = void (*)(const double*, Py_ssize_t, Addr, Addr, Addr, Addr, Py_ssize_t, Py_ssize_t);
        static constexpr Gather fixed[] = {
            gather_rows_fixed<1>,  gather_rows_fixed<2>,  gather_rows_fixed<3>,  gather_rows_fixed<4>,
            gather_rows_fixed<5>,  gather_rows_fixed<6>,  gather_rows_fixed<7>,  gather_rows_fixed<8>,
            gather_rows_fixed<9>,  gather_rows_fixed<10>, gather_rows_fixed<11>, gather_rows_fixed<12>,
            gather_rows_fixed<13>, gather_rows_fixed<14>, gather_rows_fixed<15>, gather_rows_fixed<16>,
        };
        return fixed[walk.n - 1](mv, m, item, item_step, rs, cs, nb, P);
    }
    for (Py_ssize_t t = 0; t < nb; ++t, item += item_step) {
        scratch.rsqr[t] = walk.rsqr<true>(item, scratch.g + t * P, scratch.xt + t * P);
    }
}

// Index of the first item whose divisor (sigma * scale)^2 is zero, or nb.
VANTREL_CLONES Py_ssize_t first_zero_divisor(double sigma, const double* scale,
                                                                              Py_ssize_t nb)
{
    long zeros = 0;  // counted, not or-ed: a sum vectorises
    for (Py_ssize_t t = 0; t < nb; ++t) {
        const double this_sigma = sigma * scale[t];
        zeros += this_sigma * this_sigma == 0.0;
    }
    if (zeros != 0) {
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
VANTREL_CLONES void objective_terms(double sigma, Py_ssize_t nb)
{
    for (Py_ssize_t t = 0; t < nb; ++t) {
        const double this_sigma = sigma * scratch.scale[t];
        const double inv_var = 1.0 / (this_sigma * this_sigma);
        scratch.term[t] = scratch.weight[t] * pseudo_huber_rho(scratch.rsqr[t], inv_var);
    }
}

// term[t] = weight[t] * rhop.  rsqr and inv_var are never negative here, so the
// root is at least 1 (or NaN) and rhop's zero test cannot fire.
VANTREL_CLONES void update_terms(double sigma, Py_ssize_t nb)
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

// inv_var and rhop of items whose divisor is not zero.  rsqr and inv_var are never
// negative here, so the root is at least 1 (or NaN) and rhop's zero test cannot fire.
VANTREL_CLONES void derivative_terms(double sigma, Py_ssize_t nb)
{
    for (Py_ssize_t t = 0; t < nb; ++t) {
        const double this_sigma = sigma * scratch.scale[t];
        const double inv_var = 1.0 / (this_sigma * this_sigma);
        scratch.inv_var[t] = inv_var;
        scratch.rhop[t] = inv_var / pseudo_huber_root(scratch.rsqr[t], inv_var);
    }
}

// Per item, w * rhop and the factors of each row's terms (cg, lg, rx).
VANTREL_CLONES void factor_rows(double lambda_b, Py_ssize_t nb, Py_ssize_t P)
{
    for (Py_ssize_t t = 0; t < nb; ++t) {
        const double w = scratch.weight[t];
        const double rhop = scratch.rhop[t];
        const double lbB = lambda_b * scratch.bterm[t];
        const double c = (lambda_b * w) * scratch.bterm[t];
        scratch.wr[t] = w * rhop;
        const double* g = scratch.g + t * P;
        const double* xt = scratch.xt + t * P;
        double* cg = scratch.cg + t * P;
        double* lg = scratch.lg + t * P;
        double* rx = scratch.rx + t * P;
        for (Py_ssize_t p = 0; p < P; ++p) {
            cg[p] = c * g[p];
            lg[p] = lbB * g[p];
            rx[p] = rhop * xt[p];
        }
    }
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
// row that starts at `row` with byte stride `cs` between columns.  The elements are
// taken tile_width at a time into registers; lanes past q1 are computed from the
// scratch rows' tail and dropped.
template <int Vectors, class Term>
[[gnu::always_inline]] inline void accumulate_tile(char* row, Py_ssize_t cs, Py_ssize_t q, int valid, Py_ssize_t nb,
                                                   Term term)
{
    double tile[tile_width] = {};
    for (int e = 0; e < valid; ++e) {
        tile[e] = load(row + off(q + e, cs));
    }
    f64x4 acc[Vectors];
    std::memcpy(acc, tile, sizeof acc);
    for (Py_ssize_t t = 0; t < nb; ++t) {
        for (int u = 0; u < Vectors; ++u) {
            acc[u] = acc[u] + term(t, q + 4 * u);
        }
    }
    std::memcpy(tile, acc, sizeof acc);
    for (int e = 0; e < valid; ++e) {
        store(row + off(q + e, cs), tile[e]);
    }
}

template <class Term>
[[gnu::always_inline]] inline void accumulate_row(char* row, Py_ssize_t cs, Py_ssize_t q0, Py_ssize_t q1,
                                                  Py_ssize_t nb, Term term)
{
    for (Py_ssize_t q = q0; q < q1; q += tile_width) {
        const int valid = int(std::min<Py_ssize_t>(tile_width, q1 - q));
        switch ((valid + 3) / 4) {
        case 1: accumulate_tile<1>(row, cs, q, valid, nb, term); break;
        case 2: accumulate_tile<2>(row, cs, q, valid, nb, term); break;
        case 3: accumulate_tile<3>(row, cs, q, valid, nb, term); break;
        default: accumulate_tile<4>(row, cs, q, valid, nb, term); break;
        }
    }
}

// Adds term(t, r, o), for the items t < nb in order, to the R x 4V tile of AlBtot
// whose first element is [p0, q0]: rows p0 + r, columns q0 + o + lane.  Only
// elements in the upper triangle (q >= p) and before q_end are loaded and stored;
// the other lanes are computed from the scratch rows' tails and dropped.
template <int R, int V, class Term>
[[gnu::always_inline]] inline void accumulate_tile(const View2& T, Py_ssize_t p0, Py_ssize_t q0, Py_ssize_t q_end,
                                                   Py_ssize_t nb, Term term)
{
    constexpr int W = 4 * V;
    f64x4 acc[R][V];
    // A tile wholly inside the upper triangle of a row-contiguous matrix moves as vectors.
    const bool whole = q0 + W <= q_end && q0 >= p0 + R - 1 && T.stride[1] == Py_ssize_t(sizeof(double));
    double tile[R][W];
    bool keep[R][W];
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
                acc[r][u] = acc[r][u] + term(t, r, 4 * u);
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
template <int R, int V = (R <= 2 ? 4 : 3), class Term>
[[gnu::always_inline]] inline void accumulate_span(const View2& T, Py_ssize_t p0, Py_ssize_t q0, Py_ssize_t q_end,
                                                   Py_ssize_t nb, Term term)
{
    for (; q0 < q_end; q0 += 4 * V) {
        const Py_ssize_t width = q_end - q0;
        if constexpr (V > 1) {
            if (width <= 4 * (V - 1)) {
                return accumulate_span<R, V - 1>(T, p0, q0, q_end, nb, term);
            }
        }
        accumulate_tile<R, V>(T, p0, q0, q_end, nb, [&](Py_ssize_t t, int r, int o) { return term(t, r, q0 + o); });
    }
}

template <int R>
[[gnu::always_inline]] inline void accumulate_rows(const View2& AlBtot, Py_ssize_t p0, Py_ssize_t block_end,
                                                   Py_ssize_t P, Py_ssize_t nb)
{
    const double* g = scratch.g;
    const double* xt = scratch.xt;
    const double* w = scratch.weight;
    const double* cg = scratch.cg + p0;
    const double* lg = scratch.lg + p0;
    const double* rx = scratch.rx + p0;
    accumulate_span<R>(AlBtot, p0, p0, block_end, nb, [&](Py_ssize_t t, int r, Py_ssize_t q) {
        const Py_ssize_t row = t * P;
        return diagonal_term(splat(lg[row + r]), loadv(g + row + q), splat(rx[row + r]), loadv(xt + row + q),
                             splat(w[t]));
    });
    accumulate_span<R>(AlBtot, p0, block_end, P, nb, [&](Py_ssize_t t, int r, Py_ssize_t q) {
        const Py_ssize_t row = t * P;
        return coupling_term(splat(cg[row + r]), loadv(g + row + q));
    });
}

VANTREL_CLONES void accumulate_block(Py_ssize_t nb, Py_ssize_t n, Py_ssize_t P,
                                                                      const View1& atot, const View2& AlBtot)
{
    const double* g = scratch.g;
    const double* wr = scratch.wr;

    // atot[p] += (w * rhop) * g[p]: one row of accumulators.
    accumulate_row(atot.data, atot.stride[0], 0, P, nb,
                   [&](Py_ssize_t t, Py_ssize_t q) { return first_order_term(splat(wr[t]), loadv(g + t * P + q)); });

    // AlBtot, rows in groups of up to four within one diagonal block.
    for (Py_ssize_t block_start = 0; block_start < P; block_start += n) {
        const Py_ssize_t block_end = block_start + n;
        for (Py_ssize_t p0 = block_start; p0 < block_end; p0 += 4) {
            switch (std::min<Py_ssize_t>(4, block_end - p0)) {
            case 1: accumulate_rows<1>(AlBtot, p0, block_end, P, nb); break;
            case 2: accumulate_rows<2>(AlBtot, p0, block_end, P, nb); break;
            case 3: accumulate_rows<3>(AlBtot, p0, block_end, P, nb); break;
            default: accumulate_rows<4>(AlBtot, p0, block_end, P, nb); break;
            }
        }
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
    count_fast_path();
    const Py_ssize_t N = data.extent[0];
    const double* mv = preload_model(model, data.extent[1] * data.extent[2]);
    double tot = 0.0;
    Py_ssize_t pending = 0;  // terms of the previous block not yet in the sum
    for (Py_ssize_t i0 = 0; i0 < N; i0 += block_items) {
        const Py_ssize_t nb = std::min(block_items, N - i0);
        gather_items(model, data, weight, scale, i0, nb, mv, &tot, pending);
        const Py_ssize_t end = first_zero_divisor(sigma, scratch.scale, nb);
        if (end < nb) {
            // The partial sum is discarded.
            if (!store_residual(model, data, residual, i0 + end)) {
                return fail_at(site, 16);
            }
            return raise_zero_division(site, 18);
        }
        objective_terms(sigma, nb);
        pending = nb;
    }
    // The sum stays one chain in item order.
    for (Py_ssize_t t = 0; t < pending; ++t) {
        tot = tot + scratch.term[t];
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
    count_fast_path();
    const Py_ssize_t N = data.extent[0];
    const double* mv = preload_model(model, data.extent[1] * data.extent[2]);
    for (Py_ssize_t i0 = 0; i0 < N; i0 += block_items) {
        const Py_ssize_t nb = std::min(block_items, N - i0);
        gather_items(model, data, weight, scale, i0, nb, mv);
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
    count_fast_path();
    const Py_ssize_t N = data.extent[0], n = data.extent[2];
    const Py_ssize_t P = data.extent[1] * n;
    const Py_ssize_t per_block = std::min(block_items, std::max<Py_ssize_t>(1, scratch_cells / std::max<Py_ssize_t>(P, 1)));
    const ItemWalk walk(model, data);
    const double* mv = preload_model(model, P);
    Py_ssize_t last = N - 1;
    bool zero_divisor = false;
    for (Py_ssize_t i0 = 0; i0 < N; i0 += per_block) {
        const Py_ssize_t nb = std::min(per_block, N - i0);
        gather_rows(walk, mv, addr(data.ptr(i0, 0, 0)), Addr(data.stride[0]), nb, P);
        for (Py_ssize_t t = 0; t < nb; ++t) {
            scratch.scale[t] = load(scale.ptr(i0 + t));
            scratch.weight[t] = load(weight.ptr(i0 + t));
        }
        const Py_ssize_t end = first_zero_divisor(sigma, scratch.scale, nb);
        derivative_terms(sigma, end);
        // One pow per item, from the C library.
        for (Py_ssize_t t = 0; t < end; ++t) {
            scratch.bterm[t] = pseudo_huber_Bterm(scratch.rsqr[t], scratch.inv_var[t]);
        }
        factor_rows(lambda_b, end, P);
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

#ifdef VANTREL_FAST_PATH_PROBE
Py_ssize_t fast_path_calls() noexcept { return taken; }
#endif

}  // namespace vantrel
