"""The result of a fit: the model, its covariance and the iterations, with a summary table."""

from __future__ import annotations

import dataclasses
import math
import statistics
from collections.abc import Sequence
from typing import Any

import numpy as np

from . import _stats, _table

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

    The names of statsmodels' results are here too: ``params``, ``bse``, ``tvalues``,
    ``pvalues``, ``conf_int()``, ``cov_params()``, ``predict()``, ``fittedvalues``,
    ``resid``, ``nobs``, ``df_model``, ``df_resid``; z statistics and p-values are against
    the normal law.

    Attributes
    ----------
    model : ndarray of shape (P,)
        The fitted [A | b], row by row (P = m * n).
    sigma : float
        The noise scale of the loss: given, or estimated (see ``vantrel.fit``).
    objective : float
        The pseudo-Huber objective at ``model``.
    n_iter : int
        Iterations taken (one Newton step, or its fallback, each).
    converged : bool
        Whether the stopping rule was met within ``max_iter``.
    history : ndarray of shape (n_iter + 1,)
        The objective before the first iteration and after each, at the sigma of that
        iteration (``history_sigma``): it never increases while sigma stays the same.
    covariance : ndarray of shape (P, P)
        The covariance of ``model`` of the kind ``cov_type``.
    weights : ndarray of shape (N,) or None
        Each item's final weight relative to least squares,
        ``1/sqrt(1 + |r_i|^2 / (sigma*scale_i)^2)``, in (0, 1]; None where it was not kept.
    n_items : int
        N, the number of items.
    shape : tuple of int
        (m, n), rows and columns of an item.
    outlier_threshold : float
        Items whose weight is below this count as outliers: 1/sqrt(1 + c^2), c^2 the 99%
        point of the chi-square law with m degrees of freedom.
    cov_type : str
        "HC0" (the sandwich), "HC1", "cluster" or "nonrobust"; see ``vantrel.fit``.
    history_sigma : ndarray of shape (n_iter + 1,)
        The sigma at which each entry of ``history`` was computed.
    free : ndarray of bool, shape (P,), or None
        Which parameters were fitted (None: all); the others are held at zero.
    resid : ndarray of shape (N, m) or None
        Observed minus fitted (statsmodels' sign), where the fit kept the per-item values.
    fittedvalues : ndarray of shape (N, m) or None
        The fitted values, likewise.
    rsquared : float
        A robust measure of fit: 1 - objective / (the objective of the fit of the
        intercepts alone, at the same sigma); without intercepts, of the model 0.
    n_groups : int or None
        The groups of cov_type="cluster" (with several groupings, the fewest of any).
    n_dropped : int
        The rows of ``vantrel.fit_formula``'s data left out for missing values.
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
    cov_type: str = "HC0"
    history_sigma: np.ndarray | None = None
    free: np.ndarray | None = None
    resid: np.ndarray | None = None
    fittedvalues: np.ndarray | None = None
    rsquared: float = math.nan
    n_groups: int | None = None
    n_dropped: int = 0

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
        """Standard errors of ``A``, shape (m, n - 1)."""
        m, n = self.shape
        return self.stderr.reshape(m, n)[:, : n - 1]

    @property
    def stderr_b(self) -> np.ndarray:
        """Standard errors of ``b``, shape (m,)."""
        m, n = self.shape
        return self.stderr.reshape(m, n)[:, n - 1]

    @property
    def outliers(self) -> np.ndarray | None:
        """Items weighted below ``outlier_threshold``, or None without ``weights``."""
        return None if self.weights is None else self.weights < self.outlier_threshold

    # statsmodels' names

    @property
    def params(self) -> np.ndarray:
        """The estimates, ``model``."""
        return self.model

    @property
    def bse(self) -> np.ndarray:
        """The standard errors, ``stderr``."""
        return self.stderr

    @property
    def tvalues(self) -> np.ndarray:
        """The z statistics, params / bse."""
        se = self.stderr
        z: np.ndarray = np.full(se.shape, np.nan)
        np.divide(self.model, se, out=z, where=se > 0)
        # an exact fit (a standard error of 0) is infinitely sure; NaN stays for an
        # undetermined coefficient
        exact = (se == 0) & (self.model != 0)
        z[exact] = np.copysign(np.inf, self.model[exact])
        return z

    @property
    def pvalues(self) -> np.ndarray:
        """Two-sided p-values of the z statistics under the normal law."""
        return np.array([_stats.normal_sf2(z) if math.isfinite(z) else math.nan for z in self.tvalues])

    def conf_int(self, alpha: float = 0.05) -> np.ndarray:
        """The confidence interval of each estimate, under the normal law.

        Parameters
        ----------
        alpha : float, default 0.05
            One minus the interval's level.

        Returns
        -------
        ndarray of shape (P, 2)
            The lower and upper bounds of each estimate's 1 - alpha interval.
        """
        half = _normal_quantile(alpha) * self.stderr
        return np.stack([self.model - half, self.model + half], axis=1)

    def cov_params(self) -> np.ndarray:
        """The covariance of the estimates.

        Returns
        -------
        ndarray of shape (P, P)
            ``covariance``, of the kind ``cov_type``.
        """
        return self.covariance

    @property
    def nobs(self) -> int:
        """The items, N."""
        return self.n_items

    @property
    def df_model(self) -> int:
        """The fitted parameters other than the intercepts."""
        m, n = self.shape
        free = np.ones(m * n, dtype=bool) if self.free is None else self.free
        return int(np.count_nonzero(free.reshape(m, n)[:, : n - 1]))

    @property
    def df_resid(self) -> int:
        """The residual degrees of freedom, m * N minus the fitted parameters."""
        m, n = self.shape
        fitted = m * n if self.free is None else int(np.count_nonzero(self.free))
        return m * self.n_items - fitted

    def predict(self, X: Any) -> np.ndarray:
        """The fitted values of items ``X``.

        Parameters
        ----------
        X : array_like
            Of shape (N, m, n - 1), the regressors; or (N, m, n), items whose last column
            is ignored; or (N, n - 1), regressors that every row shares.

        Returns
        -------
        ndarray of shape (N, m)
            The fitted values, row j of each item from row j of [A | b].

        Raises
        ------
        ValueError
            For ``X`` of another shape.
        """
        m, n = self.shape
        arr = np.asarray(X, dtype=np.float64)
        if arr.ndim == 2 and arr.shape[1] == n - 1:
            arr = arr[:, None, :]
        if arr.ndim != 3 or arr.shape[1] not in (1, m) or arr.shape[2] not in (n - 1, n):
            raise ValueError(f"X must have shape (N, {m}, {n - 1}), (N, {m}, {n}) or (N, {n - 1}), "
                             f"got {arr.shape}")
        fitted: np.ndarray = np.einsum("ijk,jk->ij", arr[:, :, : n - 1], self.A) + self.b
        return fitted

    def summary(self, names: Sequence[str] | None = None, alpha: float = 0.05) -> str:
        """A table of the coefficients, with their standard errors and intervals.

        Each coefficient has its estimate, standard error, z, two-sided p-value and
        1 - alpha interval, under the fit's sigma, N, measure of fit and iterations.

        Parameters
        ----------
        names : sequence of str, optional
            A name per coefficient, in the order of ``model``; default ``a[j,k]`` for
            A[j, k] and ``b[j]`` for b[j].
        alpha : float, default 0.05
            One minus the intervals' level.

        Returns
        -------
        str
            The table, lines separated by newlines.

        Raises
        ------
        ValueError
            When ``names`` does not have one entry per coefficient.
        """
        m, n = self.shape
        if names is None:
            names = coefficient_names(m, n)
        names = [str(x) for x in names]
        if len(names) != self.model.size:
            raise ValueError(f"names must have {self.model.size} entries, not {len(names)}")
        flagged = self.outliers
        facts = [("Items:", f"{self.n_items:,}" + (f" ({self.n_dropped:,} dropped: missing values)"
                                                   if self.n_dropped else "")), ("Rows per item:", f"{m}"),
                 ("Parameters:", f"{m * n if self.free is None else int(np.count_nonzero(self.free))}"),
                 ("Converged:", str(self.converged)),
                 ("Outliers:", "not kept" if flagged is None else f"{int(flagged.sum()):,}"),
                 ("Covariance:", self.cov_type + ("" if self.n_groups is None else f", {self.n_groups:,} groups")),
                 ("sigma:", _table.number(self.sigma)), ("Objective:", f"{self.objective:.10g}"),
                 ("Iterations:", f"{self.n_iter}"), ("Robust R^2:", _table.number(self.rsquared, 4, fixed=4)),
                 ("Df model:", f"{self.df_model}"), ("Df residuals:", f"{self.df_resid:,}")]
        from ._covariance import describe

        notes = [f"Standard errors: {describe(self.cov_type)}; z against 0, normal law.",
                 "Robust R^2: 1 - objective / objective of the intercepts alone, at the same sigma."]
        interval = [(float(lo), float(hi)) for lo, hi in self.conf_int(alpha)]
        return _table.coefficient_summary("Pseudo-Huber regression results", facts, names, self.model.tolist(),
                                          self.stderr.tolist(), self.tvalues.tolist(), self.pvalues.tolist(),
                                          interval, alpha, notes)

    def to_frame(self, names: Sequence[str] | None = None, alpha: float = 0.05) -> Any:
        """The coefficient table as a pandas DataFrame (pandas must be installed).

        Parameters
        ----------
        names : sequence of str, optional
            The index, a name per coefficient; default as in ``summary``.
        alpha : float, default 0.05
            One minus the intervals' level.

        Returns
        -------
        pandas.DataFrame
            Columns coef, std err, z, P>|z| and the interval's bounds, indexed by ``names``.

        Raises
        ------
        ImportError
            Without pandas.
        ValueError
            When ``names`` does not have one entry per coefficient.
        """
        try:
            import pandas as pd  # type: ignore[import-untyped,unused-ignore]
        except ImportError:
            raise ImportError("to_frame needs pandas (pip install pandas)") from None
        m, n = self.shape
        index = list(coefficient_names(m, n) if names is None else names)
        if len(index) != self.model.size:
            raise ValueError(f"names must have {self.model.size} entries, not {len(index)}")
        lo, hi = self.conf_int(alpha).T
        return pd.DataFrame({"coef": self.model, "std err": self.stderr, "z": self.tvalues, "P>|z|": self.pvalues,
                             f"[{alpha / 2:g}": lo, f"{1 - alpha / 2:g}]": hi}, index=index)

    def __repr__(self) -> str:
        return (f"FitResult(A={self.A.tolist()!r}, b={self.b.tolist()!r}, sigma={self.sigma:.6g}, "
                f"objective={self.objective:.10g}, n_iter={self.n_iter}, converged={self.converged})")


def _normal_quantile(alpha: float) -> float:
    """The half-width, in standard errors, of a two-sided 1 - alpha interval."""
    if not (isinstance(alpha, (int, float)) and 0 < alpha < 1):
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
    return statistics.NormalDist().inv_cdf(1 - alpha / 2)
