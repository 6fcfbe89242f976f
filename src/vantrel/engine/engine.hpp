#pragma once
// The fit's pass engine: plain structs shared by the Python boundary (module.cpp), the
// driver (passes.cpp) and the per-target block code (block.inc).
//
// One pass reads every item once and forms, as asked, the objective, the gradient, the
// Hessian (A + lambda_b * B), the sandwich's middle sum g_i g_i^T, the normal matrix and
// the score's moments, each item's relative weight, squared norm, residuals and fitted
// values, and beside them the same sums over the targets alone at a second model (the
// measure of fit's intercepts); or, as the fit's first pass, the facts gathered before
// any model (counts, weights, reach, extremes, finiteness, moments).  The items are cut into blocks of block_items; a
// block's sums run in a fixed order (four interleaved lanes, then (l0 + l1) + (l2 + l3));
// the blocks meet in a fixed tree of fan-out tree_fanout.  The order depends on nothing
// but the data's shape, so any thread count and any processor give the same bits.

#include <cstddef>
#include <cstdint>

namespace vantrel::engine {

using Index = std::ptrdiff_t;

inline constexpr Index block_items = 128;
inline constexpr int tree_fanout = 4;
inline constexpr Index lanes = 4;

// The items and what is read with them.  Strides are in bytes, any sign or size.  The
// items are either one array (N, m, n) in the native layout, or a design x (N, n - 1) and
// targets y (N, m) held apart (x non-null): row j of item i is then [x_i, y_ij].
struct Items {
    const char* data = nullptr;
    Index n_items = 0, m = 0, n = 0;
    Index s0 = 0, s1 = 0, s2 = 0;
    const char* x = nullptr;
    Index sx0 = 0, sx1 = 0;
    const char* y = nullptr;
    Index sy0 = 0, sy1 = 0;
    // P entries subtracted from every item's entries as they are read (a centred fit with
    // no centred copy), or null; copied contiguous by the boundary.
    const double* shift = nullptr;
    const char* weight = nullptr;
    Index sw = 0;
    const char* scale = nullptr;
    Index ss = 0;
    const double* model = nullptr;  // P = m * n entries, copied contiguous by the boundary
    double sigma = 1.0;
};

// Per-item outputs; a null pointer means not wanted.
struct ItemOutputs {
    char* relative = nullptr;  // 1 / sqrt(1 + rsqr * inv_var)
    Index sr = 0;
    char* norms = nullptr;  // rsqr / scale^2
    Index sn = 0;
    char* residuals = nullptr;  // (N, m): observed minus fitted, -r
    Index sres0 = 0, sres1 = 0;
    char* fitted = nullptr;  // (N, m): the observation read (unshifted) plus r
    Index sfit0 = 0, sfit1 = 0;
};

struct Want {
    bool gradient = false;
    bool magnitude = false;  // sum_i |g_i|, entry by entry: the gradient's rounding is a few of its roundings
    bool hessian = false;
    bool meat = false;
    bool normal = false;  // sum_i w_i J_i^T J_i / (sigma scale_i)^2
    bool psi = false;     // the score's moments of _passes.CovarianceSums.psi
    // The first pass's facts alone (no model): counts, weights, reach, extremes, moments.
    bool facts = false;
    bool facts_shifted = false;  // the facts of the items less the shift, not about it
    double limit = 0.0;  // with facts: the largest magnitude a value may have
    double lambda_b = 1.0;
};

// Where each sum lives in one partial: a flat run of doubles, the matrices L x L with
// rows ld apart (only k <= l is formed).
//
// The facts (Want::facts): at `facts`, sums [items of positive weight, total weight,
// sum c, sum c (v - pivot) (P), sum c (v - pivot)^2 (P)] with c = weight / scale^2 and the
// pivot the shift; at `maxima`, [reach, first bad, top (P), highest (m), lowest (m)]
// merged by their largest: reach = max |y_i| / scale_i over items of positive weight,
// first bad = N - (the first item holding a value beyond limit or not a number; 0 for
// none), top the largest |v| of each entry, highest and lowest max y_ij and max -y_ij
// over items of positive weight (-inf for none).
struct Layout {
    Index P = 0, ld = 0;
    Index gradient = 0, magnitude = 0, hessian = 0, meat = 0;  // offsets; the objective is at 0
    Index normal = 0, psi = 0;
    Index facts = 0, maxima = 0, n_maxima = 0;
    Index size = 0;
};

[[nodiscard]] Layout layout_for(Index m, Index n, const Want& want) noexcept;

// Doubles of one block's scratch, for items of m rows and n columns.
[[nodiscard]] Index block_scratch_size(Index m, Index n) noexcept;

struct Job {
    Items items;
    ItemOutputs outputs;
    Want want;
    Layout layout;
    // A second job over the same items' targets alone (the intercepts' fit of the measure
    // of fit), summed block by block beside this one while its items are in cache; its
    // partial lives at companion_at of this job's (layout.size counts both).
    const Job* companion = nullptr;
    Index companion_at = 0;
};

// One block: items [first, first + count), count <= block_items.  Writes the block's
// partial into `partial` (layout.size doubles) and returns false when some item's
// divisor (sigma * scale)^2 was zero.
using BlockFn = bool (*)(const Job& job, Index first, Index count, double* scratch, double* partial) noexcept;

namespace baseline {
bool process_block(const Job&, Index, Index, double*, double*) noexcept;
}
namespace avx2 {
bool process_block(const Job&, Index, Index, double*, double*) noexcept;
}

// The block code for this processor, chosen once.
[[nodiscard]] BlockFn block_function() noexcept;
[[nodiscard]] const char* block_target() noexcept;

// Runs a whole pass over `workers` threads (the calling one among them) into `result`
// (layout.size doubles).  Memory is allocated by the caller through plan_pass.
struct PassPlan {
    Index n_blocks = 0;
    Index blocks_per_task = 1;  // tree_fanout^levels
    int task_levels = 0;
    Index n_tasks = 0;
    int top_levels = 0;  // of the tree above the tasks
    int workers = 1;
    Index scratch_doubles = 0;  // per worker: block scratch, leaf, stack
    Index task_doubles = 0;     // all task results
};

[[nodiscard]] PassPlan plan_pass(const Job& job, int n_threads) noexcept;

// Returns false when a divisor was zero.  `worker_memory` holds plan.workers *
// plan.scratch_doubles doubles, `task_memory` plan.task_doubles.  Never throws: a
// thread that cannot be started leaves its share to the others.  The helper threads come
// from a persistent pool, or are started for this pass when another pass holds the pool.
[[nodiscard]] bool run_pass(const Job& job, const PassPlan& plan, BlockFn block, double* worker_memory,
                            double* task_memory, double* result) noexcept;

// The pool's life: start_pool (once, at load) makes a child after fork forget the
// parent's pool; stop_pool joins its threads (at interpreter exit).
[[nodiscard]] bool start_pool() noexcept;
void stop_pool() noexcept;

// The processors this process may run on.
[[nodiscard]] int available_cores() noexcept;

}  // namespace vantrel::engine
