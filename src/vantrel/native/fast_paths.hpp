#pragma once
// Blocked evaluations of the three bodies that give exactly the bits, errors and
// partial states of the checked element-by-element code.  A body takes its fast path
// only when the up-front test says that nothing can tell the two apart: every extent
// the call reaches is present, and no written array overlaps another argument or
// itself.  Otherwise the checked code runs and fails where it must.

#include <Python.h>

#include "double_view.hpp"
#include "traceback.hpp"

namespace vantrel {

[[nodiscard]] bool objective_fast_applies(const DoubleView<1>& model, const DoubleView<3>& data,
                                          const DoubleView<1>& weight, const DoubleView<1>& scale,
                                          const DoubleView<1>& residual) noexcept;

[[nodiscard]] PyObject* objective_fast(const Site& site, double sigma, const DoubleView<1>& model,
                                       const DoubleView<3>& data, const DoubleView<1>& weight,
                                       const DoubleView<1>& scale, const DoubleView<1>& residual) noexcept;

[[nodiscard]] bool update_weights_fast_applies(const DoubleView<1>& model, const DoubleView<3>& data,
                                               const DoubleView<1>& weight, const DoubleView<1>& scale,
                                               const DoubleView<1>& residual,
                                               const DoubleView<1>& new_weight) noexcept;

[[nodiscard]] PyObject* update_weights_fast(const Site& site, double sigma, const DoubleView<1>& model,
                                            const DoubleView<3>& data, const DoubleView<1>& weight,
                                            const DoubleView<1>& scale, const DoubleView<1>& residual,
                                            const DoubleView<1>& new_weight) noexcept;

[[nodiscard]] bool weighted_derivs_fast_applies(const DoubleView<1>& model, const DoubleView<3>& data,
                                                const DoubleView<1>& weight, const DoubleView<1>& scale,
                                                const DoubleView<1>& residual, const DoubleView<2>& grad,
                                                const DoubleView<1>& atot, const DoubleView<2>& AlBtot) noexcept;

// Runs the item loop; the caller mirrors AlBtot afterwards.  Returns false after a
// failure, with the exception and this function's traceback entry in place.
[[nodiscard]] bool weighted_derivs_fast_items(const Site& site, double sigma, double lambda_b,
                                              const DoubleView<1>& model, const DoubleView<3>& data,
                                              const DoubleView<1>& weight, const DoubleView<1>& scale,
                                              const DoubleView<1>& residual, const DoubleView<2>& grad,
                                              const DoubleView<1>& atot, const DoubleView<2>& AlBtot) noexcept;

#ifdef VANTREL_FAST_PATH_PROBE
// Test builds only: how many calls took a fast path.
Py_ssize_t fast_path_calls() noexcept;
#endif

}  // namespace vantrel
