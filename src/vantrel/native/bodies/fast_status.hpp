#pragma once
// What a fast driver reports to its body.  The drivers call no Python API; the body
// leaves the work arrays as the checked loop would, then raises or boxes.

#include <Python.h>

#include <optional>

namespace vantrel {

template <class Step>
struct FastStatus {
    std::optional<Step> failed;  // the step that stopped the run; none when it completed
    Py_ssize_t item;             // the last item reached: the one that failed, or N - 1
    double sum = 0.0;            // the partial state the body boxes: the objective's sum
};

}  // namespace vantrel
