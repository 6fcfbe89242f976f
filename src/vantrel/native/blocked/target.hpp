#pragma once
// The CPU target of a kernel translation unit (VANTREL_KERNELS_AVX2, set by the unit that
// meson.build makes from kernel_unit.cpp.in) and the lanes its loops take.  Every header
// the kernels need is included here, before VANTREL_KERNELS_BEGIN, so that only the
// kernels' own code is built for the target; that code sits in an unnamed namespace, so
// no function built for AVX2 can stand in for another unit's.

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "blocked/gather.hpp"
#include "blocked/kernel_table.hpp"
#include "blocked/lanes.hpp"
#include "blocked/scratch.hpp"
#include "kernels/inverse_variance.hpp"
#include "kernels/linear_regressor_fast.hpp"
#include "kernels/ordered_ops.hpp"

#if VANTREL_KERNELS_AVX2
#define VANTREL_KERNELS_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define VANTREL_KERNELS_END _Pragma("GCC pop_options")
#else
#define VANTREL_KERNELS_BEGIN
#define VANTREL_KERNELS_END
#endif

namespace vantrel {
namespace {

#if VANTREL_KERNELS_AVX2
constexpr KernelTarget kernel_target = KernelTarget::avx2;
using Wide = Avx2;       // the streaming passes' and the terms' vectors
using TileLanes = Avx2;  // the tiles' four lanes
#else
constexpr KernelTarget kernel_target = KernelTarget::baseline;
using Wide = Sse2;
using TileLanes = Sse2Pair;
#endif

}  // namespace
}  // namespace vantrel
