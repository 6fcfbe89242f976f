#pragma once
// Accumulation of a gathered block of items into atot and the upper triangle of
// AlBtot, tile by tile.

#include <Python.h>

#include "blocked/kernel_table.hpp"
#include "boundary/double_view.hpp"

namespace vantrel {

// Adds the terms of the items t < nb (scratch.wr, lbb, rhop, c, g, xt; P parameters in
// diagonal blocks of n) into atot and the upper triangle of AlBtot's P x P block.
inline void accumulate_block(Py_ssize_t nb, Py_ssize_t n, Py_ssize_t P, const DoubleView<1>& atot,
                             const DoubleView<2>& AlBtot) noexcept
{
    kernels.accumulate(nb, n, P, atot, AlBtot);
}

}  // namespace vantrel
