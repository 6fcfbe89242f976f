#include "blocked/tiles.hpp"

#include <algorithm>
#include <cstring>

#include "blocked/lanes.hpp"
#include "blocked/scratch.hpp"
#include "kernels/linear_regressor_fast.hpp"

namespace vantrel {
namespace {

using View1 = DoubleView<1>;
using View2 = DoubleView<2>;

std::ptrdiff_t off(Py_ssize_t i, Py_ssize_t stride) { return static_cast<std::ptrdiff_t>(byte_offset(i, stride)); }

// Accumulation of a block of items into atot and AlBtot.  Every element is one
// accumulator that receives its items' terms in item order, exactly as in the
// checked loop; blocking only changes which element is worked on when.  Every
// operation keeps the checked loop's operand order, so NaNs agree too.

namespace avx2 {
#pragma GCC push_options
#pragma GCC target("avx2")
#include "blocked/tiles_items.inc"
#pragma GCC pop_options
}  // namespace avx2

namespace baseline {
#include "blocked/tiles_items.inc"
}  // namespace baseline

}  // namespace

void accumulate_block(Py_ssize_t nb, Py_ssize_t n, Py_ssize_t P, const View1& atot, const View2& AlBtot) noexcept
{
#ifndef VANTREL_BASELINE_ONLY
    if (__builtin_cpu_supports("avx2")) {
        return avx2::accumulate_items<Avx2>(nb, n, P, atot, AlBtot);
    }
#endif
    return baseline::accumulate_items<Sse2Pair>(nb, n, P, atot, AlBtot);
}

}  // namespace vantrel
