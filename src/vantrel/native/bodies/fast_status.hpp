#pragma once
// What a fast driver reports to its body.  The drivers call no Python API; the body
// leaves the work arrays as the checked loop would, then raises or boxes.

#include <Python.h>

#include <optional>

namespace vantrel {

// Below this many items the checked loop is quicker than a fast path's set-up (its
// applies-test, gathering and passes), so the bodies do not try one.
constexpr Py_ssize_t fast_min_items = 8;

template <class Step>
struct FastStatus {
    std::optional<Step> failed;  // the step that stopped the run; none when it completed
    Py_ssize_t item;             // the last item reached: the one that failed, or N - 1
    double sum = 0.0;            // the partial state the body boxes: the objective's sum
};

}  // namespace vantrel
