"""The result of a fit: the model, its covariance and the iterations, with a summary table."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Sequence

import numpy as np

from . import _stats

__all__ = ["FitResult", "ConvergenceWarning", "UndeterminedWarning", "coefficient_names"]


class ConvergenceWarning(UserWarning):
    """The fit stopped before its stopping rule was met, or failed its certificate."""


class UndeterminedWarning(UserWarning):
    """Some coefficients are not determined by the data: their standard errors are NaN."""


def coefficient_names(m: int, n: int) -> list[str]:
    """a[j,k] for A[j, k] and b[j] for b[j], in the order of the model vector."""
    names: list[str] = []
    for j in range(m):
        names += [f"a[{j},{k}]" for k in range(n - 1)] + [f"b[{j}]"]
    return names


@dataclasses.dataclass(frozen=True, eq=False)
class FitResult:
    """The result of a pseudo-Huber fit.

    Attributes
    ----------
    model : ndarray of shape (P,)
        The fitted [A | b], row by row (P = m * n).
    sigma : float
        The noise scale of the loss: given, or estimated (see the module's notes).
    objective : float
        The pseudo-Huber objective at ``model``.
    n_iter : int
        Iterations taken (one Newton step, or its fallback, each).
    converged : bool
        Whether the stopping rule was met within ``max_iter``.
    history : ndarray
        The objective after each iteration at the final sigma, starting with the value
        before the first of them; it never increases.
    covariance : ndarray of shape (P, P)
        The sandwich covariance of ``model``.
    weights : ndarray of shape (N,) or None
        Each item's final weight relative to least squares, 1/sqrt(1 + |r_i|^2 /
        (sigma*scale_i)^2), in (0, 1]; None where it was not kept.
    n_items : int
        N, the number of items.
    shape : tuple of int
        (m, n), rows and columns of an item.
    outlier_threshold : float
        Items whose weight is below this count as outliers: 1/sqrt(1 + c^2), c^2 the 99%
        point of the chi-square law with m degrees of freedom.
    """

    model: np.ndarray
    sigma: float
    objective: float
    n_iter: int
    converged: bool
    history: np.ndarray
    covariance: np.ndarray
    weights: np.ndarray | None
    n_items: int
    shape: tuple[int, int]
    outlier_threshold: float

    @property
    def A(self) -> np.ndarray:
        """The coefficients, shape (m, n - 1)."""
        m, n = self.shape
        return self.model.reshape(m, n)[:, : n - 1]

    @property
    def b(self) -> np.ndarray:
        """The intercepts, shape (m,)."""
        m, n = self.shape
        return self.model.reshape(m, n)[:, n - 1]

    @property
    def stderr(self) -> np.ndarray:
        """Standard errors of ``model``, shape (P,)."""
        stderr: np.ndarray = np.sqrt(np.maximum(np.diag(self.covariance), 0.0))
        return stderr

    @property
    def stderr_A(self) -> np.ndarray:
        m, n = self.shape
        return self.stderr.reshape(m, n)[:, : n - 1]

    @property
    def stderr_b(self) -> np.ndarray:
        m, n = self.shape
        return self.stderr.reshape(m, n)[:, n - 1]

    @property
    def outliers(self) -> np.ndarray | None:
        """Items weighted below ``outlier_threshold``, or None without ``weights``."""
        return None if self.weights is None else self.weights < self.outlier_threshold

    def summary(self, names: Sequence[str] | None = None) -> str:
        """A table of the coefficients: estimate, standard error, z, two-sided p-value and
        95% interval, under the fit's sigma, N and iterations."""
        m, n = self.shape
        if names is None:
            names = coefficient_names(m, n)
        names = [str(x) for x in names]
        if len(names) != self.model.size:
            raise ValueError(f"names must have {self.model.size} entries, not {len(names)}")
        se = self.stderr
        width = max(12, *(len(x) for x in names)) + 2
        rows = []
        for name, est, s in zip(names, self.model, se):
            # NaN for an undetermined coefficient; an exact fit (s = 0) is infinitely sure
            z = est / s if s > 0 else math.copysign(math.inf, est) if est and s == 0 else math.nan
            p = _stats.normal_sf2(z) if not math.isnan(z) else math.nan
            half = _stats.NORMAL_975 * s
            rows.append(f"{name:<{width}}{est:>12.6g}{s:>12.4g}{z:>10.3f}{p:>9.3f}"
                        f"{est - half:>12.6g}{est + half:>12.6g}")
        line_width = width + 67
        flagged = self.outliers
        outliers = "" if flagged is None else f"{int(flagged.sum()):,}"
        left = [("Items:", f"{self.n_items:,}"), ("Rows per item:", f"{m}"), ("Parameters:", f"{m * n}"),
                ("Converged:", str(self.converged))]
        right = [("sigma:", f"{self.sigma:.6g}"), ("Objective:", f"{self.objective:.10g}"),
                 ("Iterations:", f"{self.n_iter}"), ("Outliers:", outliers or "not kept")]
        half_width = line_width // 2
        head = [f"{'Pseudo-Huber regression results':^{line_width}}", "=" * line_width]
        for (a, x), (b, y) in zip(left, right):
            head.append(f"{a:<16}{x:>{half_width - 18}}  {b:<14}{y:>{line_width - half_width - 14}}")
        head.append("=" * line_width)
        head.append(f"{'':<{width}}{'coef':>12}{'std err':>12}{'z':>10}{'P>|z|':>9}{'[0.025':>12}{'0.975]':>12}")
        head.append("-" * line_width)
        tail = ["=" * line_width,
                "Standard errors: sandwich H^-1 (sum_i g_i g_i^T) H^-1; z against 0, normal law."]
        return "\n".join(head + rows + tail)

    def __repr__(self) -> str:
        return (f"FitResult(A={self.A.tolist()!r}, b={self.b.tolist()!r}, sigma={self.sigma:.6g}, "
                f"objective={self.objective:.10g}, n_iter={self.n_iter}, converged={self.converged})")
