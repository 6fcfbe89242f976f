#pragma once
// How the blocked code picks its variants: by processor when the module is loaded,
// and by a width known only at run time.

#include <Python.h>

#include <utility>

// The hot loops are built twice, for AVX2 and for any x86-64, and the loader picks
// one per processor.  A test build can keep only the baseline.
#ifdef VANTREL_BASELINE_ONLY
#define VANTREL_CLONES
#else
#define VANTREL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace vantrel {

// Runs f.template operator()<K>() for K == k, 1 <= K <= Max, and says whether k was
// in that range.  Inlined whole, so that a variant called from a cloned loop is
// compiled for the clone's processor.
template <int Max, class F>
[[gnu::always_inline]] inline bool with_width(Py_ssize_t k, F&& f)
{
    return [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
        return ((k == I + 1 && (f.template operator()<I + 1>(), true)) || ...);
    }(std::make_integer_sequence<int, Max>{});
}

}  // namespace vantrel
