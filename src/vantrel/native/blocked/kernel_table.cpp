/*
 * Runs each target's fill functions over one global table of function pointers, all null until
 * choose_kernels has run.
 */
#include "blocked/kernel_table.hpp"

#include <utility>

namespace vantrel {

KernelTable kernels;

namespace {

template <KernelTarget T>
void fill(KernelTable& k) noexcept
{
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (fill_stream_kernels<T, I + 1>(k), ...);
    }(std::make_integer_sequence<int, stream_widths>{});
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (fill_tile_kernels<T, I + 1>(k), ...);
    }(std::make_integer_sequence<int, tile_rows_max>{});
    fill_block_kernels<T>(k);
}

}  // namespace

// A test build can keep only the baseline.
void choose_kernels() noexcept
{
    // Must come first: run after the AVX2 fill, it would overwrite those entries.
    fill<KernelTarget::baseline>(kernels);
#ifndef VANTREL_BASELINE_ONLY
    if (__builtin_cpu_supports("avx2")) {
        fill<KernelTarget::avx2>(kernels);
    }
#endif
}

}  // namespace vantrel
