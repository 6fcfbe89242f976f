"""The L2 penalty: the objective plus alpha times the sum of the squared slopes.

    f(model) + sum_k alpha_k * model[k]^2

with alpha_k = alpha on the entries of A and 0 on the intercepts b (scikit-learn
HuberRegressor's form).  ``Penalised`` adds the penalty's terms to a pass provider's sums:
2 alpha_k model[k] to the gradient, 2 alpha_k to the Hessian's diagonal (also to the
majoriser's A, which still bounds the penalised curvature from above), and the penalty to
the objective.  The middle of the sandwich is left to the items: the covariance of a
penalised fit is that of the penalised M-estimator, H_pen^-1 (sum_i g_i g_i^T) H_pen^-1.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
from typing import TYPE_CHECKING, Any

import numpy as np

from ._passes import ColumnMoments, Gradient, PassProvider, Reweighted, Scan

if TYPE_CHECKING:
    from ._progress import Progress

__all__ = ["Penalised", "check_alpha", "slope_penalty", "unpenalised"]

Array = np.ndarray[Any, Any]


def check_alpha(alpha: Any, cov_type: str | None = None) -> float:
    """A finite alpha >= 0; a penalised fit has no model-based covariance."""
    if isinstance(alpha, (bool, np.bool_)) or not isinstance(alpha, numbers.Real) \
            or not (math.isfinite(float(alpha)) and float(alpha) >= 0):
        raise ValueError(f"alpha must be a finite number >= 0, got {alpha!r}")
    if float(alpha) > 0 and cov_type == "nonrobust":
        # statsmodels' H1 is the covariance of an unpenalised M-estimator: with the penalty
        # its factors describe another estimator
        raise ValueError("cov_type='nonrobust' is not defined for a penalised fit (alpha > 0): the model-based "
                         "covariance assumes the unpenalised estimating equations; use 'HC0', 'HC1' or 'cluster'")
    return float(alpha)


def slope_penalty(alpha: float, m: int, n: int) -> Array | None:
    """alpha on every entry of A of the m x n model [A | b], 0 on b; None for alpha = 0."""
    if alpha == 0:
        return None
    out = np.full((m, n), alpha)
    out[:, n - 1] = 0.0
    flat: Array = out.reshape(-1)
    return flat


class Penalised:
    """A pass provider whose sums are those of ``base`` plus the penalty sum_k alpha[k] model[k]^2."""

    def __init__(self, base: PassProvider, alpha: Array) -> None:
        self.base, self.alpha = base, alpha  # alpha (P,), >= 0
        self.n_items, self.n_positive = base.n_items, base.n_positive
        self.shape, self.total_weight = base.shape, base.total_weight

    @property
    def progress(self) -> Progress | None:
        return self.base.progress

    @progress.setter
    def progress(self, value: Progress | None) -> None:
        self.base.progress = value

    def _penalty(self, model: Array) -> float:
        return float(np.sum(self.alpha * model * model))

    def objective(self, model: Array, sigma: float) -> float:
        return self.base.objective(model, sigma) + self._penalty(model)

    def gradient(self, model: Array, sigma: float) -> Gradient:
        g = self.base.gradient(model, sigma)
        extra = 2.0 * self.alpha * model
        return Gradient(g.value + extra, None if g.magnitude is None else g.magnitude + np.abs(extra))

    def derivatives(self, model: Array, sigma: float, lambda_b: float) -> tuple[Array, Array]:
        gradient, matrix = self.base.derivatives(model, sigma, lambda_b)
        matrix = matrix + np.diag(2.0 * self.alpha)
        return gradient + 2.0 * self.alpha * model, matrix

    def scan(self, model: Array, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        scan = self.base.scan(model, sigma, meat=meat, keep_weights=keep_weights, normal=normal, sketch=sketch)
        if scan.sums is not None:
            sums = dataclasses.replace(scan.sums, gradient=scan.sums.gradient + 2.0 * self.alpha * model,
                                       hessian=scan.sums.hessian + np.diag(2.0 * self.alpha))
            scan = dataclasses.replace(scan, sums=sums)
        return scan

    def reweighted_meat(self, model: Array, sigma: float, h_inv: Array, power: int, frequency: bool) -> Reweighted:
        # the middle sums the items' scores: the penalty adds nothing there (h_inv, the
        # penalised Hessian's inverse, gives the leverages)
        return self.base.reweighted_meat(model, sigma, h_inv, power, frequency)

    def largest_target(self) -> float:
        return self.base.largest_target()

    def column_moments(self) -> ColumnMoments:
        return self.base.column_moments()

    def centred(self, shift: Array) -> PassProvider:
        # centring moves the intercepts only (b' = b + A mu_x - mu_y): A keeps its penalty
        return Penalised(self.base.centred(shift), self.alpha)

    def subsample(self, stride: int) -> PassProvider | None:
        sub = self.base.subsample(stride)
        if sub is None:
            return None
        # the sample's loss is about a stride-th of the whole's: so is its penalty
        share = sub.total_weight / self.base.total_weight if self.base.total_weight > 0 else 1.0
        return Penalised(sub, self.alpha * share)

    def targets(self) -> PassProvider:
        # the intercepts alone, unpenalised
        return self.base.targets()


def unpenalised(passes: PassProvider) -> PassProvider:
    """The provider under a penalty (the least-squares start ignores it: at its vast
    sigma the penalty would hold every slope at zero)."""
    return passes.base if isinstance(passes, Penalised) else passes
