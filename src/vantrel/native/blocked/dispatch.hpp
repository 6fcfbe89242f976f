#pragma once
// Variants picked by a width known only at run time.

#include <Python.h>

#include <utility>

namespace vantrel {

// Runs f.template operator()<K>() for K == k, 1 <= K <= Max, and says whether k was
// in that range.  Inlined whole, so that the variants are compiled for the caller's
// CPU target (a kernel unit includes this inside its target's options for that).
template <int Max, class F>
[[gnu::always_inline]] inline bool with_width(Py_ssize_t k, F&& f)
{
    return [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
        return ((k == I + 1 && (f.template operator()<I + 1>(), true)) || ...);
    }(std::make_integer_sequence<int, Max>{});
}

}  // namespace vantrel
