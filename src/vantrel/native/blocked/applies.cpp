/*
 * Decides, before an item loop runs, whether its blocked form may replace the checked one, judging
 * only extents, strides and addresses and reading no element. Each public test first derives the
 * loop's shape, then the byte spans the loop reaches, then compares the written spans with the
 * others. The order matters, because the spans are computed from a shape that must already be
 * known to fit. A false answer at any step is not an error, merely the choice of the checked loop.
 */
#include "blocked/applies.hpp"

#include "blocked/scratch.hpp"
#include "blocked/view_span.hpp"

namespace vantrel {
namespace {

using View1 = DoubleView<1>;
using View2 = DoubleView<2>;
using View3 = DoubleView<3>;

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
    // Every test then fails, so callers stay on the checked loops.
    return false;
#else
    const Py_ssize_t N = data.extent[0], m = data.extent[1], n = data.extent[2];
    Py_ssize_t P;
    // Each row ends in an intercept column that is read even when n is 1, so rows without columns
    // are refused. With m = 0 no row is read, and n = 0 passes with P = 0.
    if (N < min_n || (m > 0 && n < 1) || __builtin_mul_overflow(m, n, &P)) {
        return false;
    }
    // Longer arrays are accepted, since only the leading entries are reached.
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
    // The chain's order fills every span before disjoint reads it. Only residual is written here,
    // so the four inputs may overlap one another freely.
    return reached_span(model, {sh.P}, sp.model) && reached_span(data, {sh.N, sh.m, sh.n}, sp.data) &&
           reached_span(weight, {sh.N}, sp.weight) && reached_span(scale, {sh.N}, sp.scale) &&
           reached_span(residual, {sh.m}, sp.residual) && distinct_elements(residual, {sh.m}) &&
           disjoint(sp.residual, sp.model) && disjoint(sp.residual, sp.data) && disjoint(sp.residual, sp.weight) &&
           disjoint(sp.residual, sp.scale);
}

#ifdef VANTREL_FAST_PATH_PROBE
Py_ssize_t taken = 0;
#endif

}  // namespace

#ifdef VANTREL_FAST_PATH_PROBE
void count_fast_path() noexcept { ++taken; }
Py_ssize_t fast_path_calls() noexcept { return taken; }
#endif

bool objective_fast_applies(const View1& model, const View3& data, const View1& weight, const View1& scale,
                            const View1& residual) noexcept
{
    ItemLoopShape sh;
    Spans sp;
    return item_loop_shape(model, data, weight, scale, residual, min_items, sh) &&
           item_loop_spans(sh, model, data, weight, scale, residual, sp);
}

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
    // Pointer and stride suffice for sameness, as both arrays are reached for N entries. Shifted
    // by one entry, new_weight[0] would be weight[1] and be overwritten before item 1 reads it.
    return disjoint(out, sp.model) && disjoint(out, sp.data) && disjoint(out, sp.scale) &&
           disjoint(out, sp.residual) && (same_as_weight || disjoint(out, sp.weight));
}

bool weighted_derivs_fast_applies(const View1& model, const View3& data, const View1& weight, const View1& scale,
                                  const View1& residual, const View2& grad, const View1& atot,
                                  const View2& AlBtot) noexcept
{
    ItemLoopShape sh;
    Spans sp;
    if (!item_loop_shape(model, data, weight, scale, residual, min_items, sh) ||
        !item_loop_spans(sh, model, data, weight, scale, residual, sp)) {
        return false;
    }
    // The rows are gathered into fixed scratch, hence the cap on P, which the other two tests
    // lack. For m = 2 and n = 3, P is 6: grad needs 2 by 3, atot 6 and AlBtot 6 by 6.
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
    // Starting at 4 leaves out pairs of inputs, which may share memory.
    for (int u = 4; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            if (v != u && !disjoint(spans[u], spans[v])) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace vantrel
