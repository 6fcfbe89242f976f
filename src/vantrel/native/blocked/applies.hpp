#pragma once
// The up-front tests of the blocked evaluations.  A body takes its fast path only
// when the test says that nothing can tell it apart from the checked element-by-
// element code: every extent the call reaches is present, and no written array
// overlaps another argument or itself.  Otherwise the checked code runs and fails
// where it must.

#include <Python.h>

#include "boundary/double_view.hpp"

namespace vantrel {

[[nodiscard]] bool objective_fast_applies(const DoubleView<1>& model, const DoubleView<3>& data,
                                          const DoubleView<1>& weight, const DoubleView<1>& scale,
                                          const DoubleView<1>& residual) noexcept;

[[nodiscard]] bool update_weights_fast_applies(const DoubleView<1>& model, const DoubleView<3>& data,
                                               const DoubleView<1>& weight, const DoubleView<1>& scale,
                                               const DoubleView<1>& residual,
                                               const DoubleView<1>& new_weight) noexcept;

[[nodiscard]] bool weighted_derivs_fast_applies(const DoubleView<1>& model, const DoubleView<3>& data,
                                                const DoubleView<1>& weight, const DoubleView<1>& scale,
                                                const DoubleView<1>& residual, const DoubleView<2>& grad,
                                                const DoubleView<1>& atot, const DoubleView<2>& AlBtot) noexcept;

// Each fast path counts itself, for the tests that must know it was taken.
#ifdef VANTREL_FAST_PATH_PROBE
void count_fast_path() noexcept;
Py_ssize_t fast_path_calls() noexcept;
#else
inline void count_fast_path() noexcept {}
#endif

}  // namespace vantrel
