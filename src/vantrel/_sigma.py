"""The noise scale sigma: its robust estimate from a sketch of the squared residual norms.

sigma^2 is the fixed point of

    sigma^2 = sum_{i in I} w_i v_i / (kappa * sum_{i in I} w_i),   I = {i : v_i <= c^2 sigma^2}

where v_i = |r_i|^2 / scale_i^2, c^2 is the 99% point of the chi-square law with m degrees of
freedom and kappa = E[X | X <= c^2] for that law, so that the estimate is consistent for
Gaussian noise.  Items beyond c noise scales are the ones the loss itself has down-weighted
the most (weight below 1/sqrt(1 + c^2)): leaving them out keeps gross outliers from
inflating sigma.  The v_i are counted on a fixed grid of 64 bins an octave (``Sketch``), so
the rule is the same whether the items are in memory or streamed.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from . import _stats
from ._passes import Sketch

__all__ = ["OUTLIER_QUANTILE", "SIGMA_RTOL", "SIGMA_NEAR", "ScaleRule", "estimate_sigma", "sigma_tolerance"]

# An item is an outlier when its residual norm lies beyond this quantile of the chi law of
# m degrees of freedom, in noise scales; the same cut leaves items out of sigma's estimate.
OUTLIER_QUANTILE = 0.99
# sigma is updated after every step until it moves by less than SIGMA_NEAR, and at the end
# until it moves by less than SIGMA_RTOL: well below its own statistical spread (about
# 1/sqrt(2 N) relative) at any N the fit is meant for.
SIGMA_RTOL = 1e-4
SIGMA_NEAR = 1e-2


def sigma_tolerance(tol: float) -> float:
    """The relative move of sigma below which its updates stop, for a fit to ``tol``: the
    model's own tolerance (a sigma off by more moves the model by about as much), at most
    SIGMA_RTOL and no finer than a few roundings."""
    return min(SIGMA_RTOL, max(tol, 4.0 * float(np.finfo(float).eps)))


@dataclasses.dataclass(frozen=True)
class ScaleRule:
    dof: int
    cut: float  # c^2
    kappa: float  # E[X | X <= c^2], X chi-square with dof degrees of freedom
    median: float

    @classmethod
    def for_rows(cls, m: int) -> ScaleRule:
        cut = _stats.chi2_quantile(OUTLIER_QUANTILE, m)
        kappa = m * _stats.chi2_cdf(cut, m + 2) / _stats.chi2_cdf(cut, m)
        return cls(m, cut, kappa, _stats.chi2_quantile(0.5, m))

    @property
    def outlier_threshold(self) -> float:
        return 1.0 / math.sqrt(1.0 + self.cut)


def estimate_sigma(sketch: Sketch, rule: ScaleRule, start: float | None, floor: float = 1e-150) -> float:
    """The fixed point of the truncated scale on the sketch, from ``start`` (or from the
    weighted median of the norms when None), and at least ``floor``."""
    v, w = sketch.compressed()
    if v.size == 0:
        return 1.0
    if start is None:
        cum = np.cumsum(w)
        median_v = v[int(np.searchsorted(cum, 0.5 * cum[-1]))]
        s2 = median_v / rule.median
    else:
        s2 = start * start
    cw = np.cumsum(w)
    cwv = np.cumsum(w * v)
    seen: set[float] = set()
    for _ in range(200):
        if not s2 > 0:
            break
        k = int(np.searchsorted(v, rule.cut * s2, side="right"))
        if k == 0:
            break
        new = cwv[k - 1] / (rule.kappa * cw[k - 1])
        if new == s2 or new in seen:
            s2 = new
            break
        seen.add(new)
        s2 = new
    if not (s2 > 0 and math.isfinite(s2)):
        # The residuals vanish (or nearly all do): fall back to their mean square, else 1.
        total = cwv[-1] / (rule.dof * cw[-1])
        s2 = total if total > 0 and math.isfinite(total) else 1.0
    return max(math.sqrt(s2), floor)
