#pragma once
// The blocked code's sizes and its one scratch area.

#include <Python.h>

namespace vantrel {

constexpr Py_ssize_t block_items = 256;
constexpr Py_ssize_t scratch_cells = Py_ssize_t(1) << 14;  // doubles per scratch matrix: 128 KiB
constexpr Py_ssize_t tile_width = 16;                       // columns of AlBtot worked on at once
// Below this many items the checked loop is quicker than a fast path's set-up (its
// applies-test, gathering and passes).
constexpr Py_ssize_t min_items = 8;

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
    alignas(64) double wr[block_items];  // w * rhop
    alignas(64) double lbb[block_items];  // lambda_b * Bterm
    alignas(64) double c[block_items];    // (lambda_b * w) * Bterm
    alignas(64) double model[scratch_cells];
    // Gradient rows and regressors extended by 1.0 for each intercept, P per item; the
    // tail lets a tile read past the last item's row (those lanes are never stored).
    alignas(64) double g[scratch_cells + tile_width];
    alignas(64) double xt[scratch_cells + tile_width];
};
extern Scratch scratch;

}  // namespace vantrel
