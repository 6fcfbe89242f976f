"""The result of a fit: the model, its covariance and the iterations, with a summary table."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Sequence
from typing import Any, cast, overload

import numpy as np

from . import _stats, _table

__all__ = ["FitResult", "ContrastResult", "Prediction", "ConvergenceWarning", "UndeterminedWarning",
           "coefficient_names"]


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


# The items a fingerprint of the data compares, at most: evenly spaced, so that a change to
# a whole column or to the data as a whole is seen at once (a change to a few items may not be).
_FINGERPRINT_ITEMS = 1024


class ItemValues:
    """The fitted values and residuals of an in-memory fit, formed from the items on first
    access: the final scan's engine read at the model the scan read them with (the same
    bits as that scan would have written), where the fit holds only a reference to the
    caller's arrays.

    ``record`` is given to the pass provider (``EnginePasses.defer``): each final scan
    records its model and shift there, the last one standing."""

    def __init__(self, items: Any, n_threads: int) -> None:
        self.items, self.n_threads = items, n_threads
        self.model: np.ndarray | None = None
        self.shift: np.ndarray | None = None
        self.sigma = 1.0
        self.squeeze = False
        self.print: tuple[np.ndarray, ...] = ()

    def record(self, model: np.ndarray, sigma: float, shift: np.ndarray | None) -> None:
        self.model, self.sigma, self.shift = model, float(sigma), shift

    def _fingerprint(self) -> tuple[np.ndarray, ...]:
        arrays = self.items if isinstance(self.items, tuple) else (self.items,)
        step = max(1, arrays[0].shape[0] // _FINGERPRINT_ITEMS)
        return tuple(np.array(a[::step]) for a in arrays)

    def seal(self, squeeze: bool) -> None:
        """After the fit: the values' shape, and the fingerprint of the items they come from."""
        self.squeeze = squeeze
        self.print = self._fingerprint()

    def attach(self, result: FitResult, squeeze: bool = False) -> FitResult:
        """``result`` (just built, not yet given out) with its fitted values and residuals
        left to these values, formed on first access, where the final scan recorded its
        model here and left them unwritten; else as it is."""
        state = result.__dict__
        if self.model is None or state.get("_resid") is not None or state.get("_fittedvalues") is not None:
            return result
        self.seal(squeeze)
        state["_resid"] = state["_fittedvalues"] = self
        return result

    def values(self, what: str) -> np.ndarray:
        """"fitted" or "residuals" of every item, (N, m), or (N,) where squeezed."""
        from ._engine_passes import item_values, items_shape, unit_vector

        assert self.model is not None
        if not all(np.array_equal(a, b, equal_nan=True) for a, b in zip(self._fingerprint(), self.print)):
            raise ValueError("the fit's data changed after the fit: its fitted values and residuals are formed from "
                             "them on first access (as statsmodels' are); read them before changing X or y, or fit "
                             "again")
        # (an item's residual reads its values and the model alone: not its weight or scale)
        unit = unit_vector(items_shape(self.items)[0])
        out = item_values(self.items, unit, unit, self.model, self.sigma, self.shift, what, n_threads=self.n_threads)
        return out[:, 0] if self.squeeze else out


class _PerItem:
    """A result's per-item field: an array, None, or (``ItemValues``) values formed on
    first access and kept."""

    def __set_name__(self, owner: type, name: str) -> None:
        self.slot, self.what = "_" + name, "residuals" if name == "resid" else "fitted"

    @overload
    def __get__(self, obj: None, owner: type | None = None) -> None: ...

    @overload
    def __get__(self, obj: FitResult, owner: type | None = None) -> np.ndarray | None: ...

    def __get__(self, obj: FitResult | None, owner: type | None = None) -> np.ndarray | None:
        if obj is None:
            return None  # the field's default
        value = obj.__dict__.get(self.slot)
        if isinstance(value, ItemValues):
            value = obj.__dict__[self.slot] = value.values(self.what)
        return value

    def __set__(self, obj: FitResult, value: np.ndarray | None) -> None:
        obj.__dict__[self.slot] = value


@dataclasses.dataclass(frozen=True, eq=False)
class FitResult:
    """The result of a pseudo-Huber fit.

    The names of statsmodels' results are here too: ``params``, ``bse``, ``tvalues``,
    ``pvalues``, ``conf_int()``, ``cov_params()``, ``predict()``, ``fittedvalues``,
    ``resid``, ``nobs``, ``df_model``, ``df_resid``; z statistics and p-values are against
    the normal law (Student's t with ``use_t``).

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
        A fit of arrays in memory (``vantrel.fit``, the estimator) keeps a reference to
        them and forms ``resid`` and ``fittedvalues`` from them on first access, as
        statsmodels does: read them before changing the arrays in place (a change seen by
        a sample of the items raises ValueError).  A pickle or copy of the result holds
        the values, not the data.
    fittedvalues : ndarray of shape (N, m) or None
        The fitted values, likewise.
    rsquared : float
        A robust measure of fit: 1 - objective / (the objective of the fit of the
        intercepts alone, at the same sigma); without intercepts, of the model 0.
    n_groups : int or None
        The groups of cov_type="cluster" (with several groupings, the fewest of any).
    feature_names : tuple of str or None
        The regressors' names, in the order of an item's columns (see ``with_names``).
    target_names : tuple of str or None
        A name per row of an item (a target of the estimator).
    squeeze : bool
        Whether the fit had one target given as a vector (the estimator's ``y`` of shape
        (N,)): ``resid``, ``fittedvalues`` and ``predict`` are then of shape (N,).
    weight_type : str
        "analytic" or "frequency": how the weights were read (see ``vantrel.fit``).
    use_t : bool
        Whether p-values and intervals are from Student's t with ``df_resid`` degrees of
        freedom (else the normal law).
    n_obs : float or None
        N of the covariance's factors and of ``nobs``: the items of positive weight, or
        the sum of the weights for frequency weights; None: ``n_items``.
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
    # (descriptors: an array, None, or values formed on first access; see ``_PerItem``)
    resid: np.ndarray | None = cast(Any, _PerItem())
    fittedvalues: np.ndarray | None = cast(Any, _PerItem())
    rsquared: float = math.nan
    n_groups: int | None = None
    feature_names: tuple[str, ...] | None = None
    target_names: tuple[str, ...] | None = None
    squeeze: bool = False
    weight_type: str = "analytic"
    use_t: bool = False
    n_obs: float | None = None
    n_dropped: int = 0

    def __getstate__(self) -> dict[str, Any]:
        # a pickle or copy holds the values themselves, never the fit's data
        state = dict(self.__dict__)
        for slot, name in (("_resid", "resid"), ("_fittedvalues", "fittedvalues")):
            if isinstance(state.get(slot), ItemValues):
                state[slot] = getattr(self, name)
        return state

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
        """The z (or, with ``use_t``, t) statistics, params / bse."""
        return _ratios(self.model, self.stderr)

    @property
    def pvalues(self) -> np.ndarray:
        """Two-sided p-values of ``tvalues``, under the normal law or (``use_t``) t(df_resid)."""
        return np.array([self._tail(z) for z in self.tvalues])

    def _tail(self, z: float) -> float:
        if not math.isfinite(z):
            return 0.0 if math.isinf(z) else math.nan
        return _stats.t_sf2(z, float(self.df_resid)) if self.use_t else _stats.normal_sf2(z)

    def _half_width(self, alpha: float) -> float:
        """The half-width, in standard errors, of a two-sided 1 - alpha interval."""
        _check_alpha(alpha)
        return _stats.t_quantile2(alpha, float(self.df_resid)) if self.use_t else _stats.normal_quantile2(alpha)

    def conf_int(self, alpha: float = 0.05) -> np.ndarray:
        """The confidence interval of each estimate (normal law, or t where ``use_t``).

        Parameters
        ----------
        alpha : float, default 0.05
            One minus the interval's level.

        Returns
        -------
        ndarray of shape (P, 2)
            The lower and upper bounds of each estimate's 1 - alpha interval.
        """
        half = self._half_width(alpha) * self.stderr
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
    def nobs(self) -> float:
        """N: the items of positive weight, or with frequency weights the sum of the weights."""
        return _count(self.n_items if self.n_obs is None else self.n_obs)

    @property
    def df_model(self) -> int:
        """The fitted parameters other than the intercepts."""
        m, n = self.shape
        free = np.ones(m * n, dtype=bool) if self.free is None else self.free
        return int(np.count_nonzero(free.reshape(m, n)[:, : n - 1]))

    @property
    def df_resid(self) -> float:
        """The residual degrees of freedom, m * N minus the fitted parameters."""
        m, n = self.shape
        fitted = m * n if self.free is None else int(np.count_nonzero(self.free))
        return _count(m * self.nobs - fitted)

    def _items(self, X: Any) -> np.ndarray:
        """``X`` as predict reads it, (N, m or 1, n - 1 or n)."""
        m, n = self.shape
        arr = np.asarray(X, dtype=np.float64)
        if arr.ndim == 2 and arr.shape[1] == n - 1:
            arr = arr[:, None, :]
        if arr.ndim != 3 or arr.shape[1] not in (1, m) or arr.shape[2] not in (n - 1, n):
            raise ValueError(f"X must have shape (N, {m}, {n - 1}), (N, {m}, {n}) or (N, {n - 1}), "
                             f"got {arr.shape}")
        return arr[:, :, : n - 1]

    def _shaped(self, values: np.ndarray) -> np.ndarray:
        return values[:, 0] if self.squeeze else values

    def predict(self, X: Any) -> np.ndarray:
        """The fitted values of items ``X``.

        Parameters
        ----------
        X : array_like
            Of shape (N, m, n - 1), the regressors; or (N, m, n), items whose last column
            is ignored; or (N, n - 1), regressors that every row shares.

        Returns
        -------
        ndarray of shape (N, m), or (N,) for a fit of one target given as a vector
            The fitted values, row j of each item from row j of [A | b].

        Raises
        ------
        ValueError
            For ``X`` of another shape.
        """
        fitted: np.ndarray = np.einsum("ijk,jk->ij", self._items(X), self.A) + self.b
        return self._shaped(fitted)

    def get_prediction(self, X: Any) -> Prediction:
        """The fitted values of items ``X`` with their standard errors and intervals.

        Parameters
        ----------
        X : array_like
            The items, as ``predict`` takes them.

        Returns
        -------
        Prediction
            ``predicted_mean``, ``se_mean``, ``conf_int(alpha)`` and ``summary_frame(alpha)``.

        Raises
        ------
        ValueError
            For ``X`` of another shape.
        """
        m, n = self.shape
        x = self._items(X)
        x = np.broadcast_to(x, (x.shape[0], m, n - 1))
        mean: np.ndarray = np.einsum("ijk,jk->ij", x, self.A) + self.b
        cov = self._fitted_covariance()
        z = np.concatenate([x, np.ones(x.shape[:2] + (1,))], axis=2)
        var = np.empty(mean.shape)
        for j in range(m):
            block = cov[j * n : (j + 1) * n, j * n : (j + 1) * n]
            var[:, j] = np.einsum("ik,kl,il->i", z[:, j], block, z[:, j])
        se = np.sqrt(np.maximum(var, 0.0))
        return Prediction(self._shaped(mean), self._shaped(se), self, self._target_labels())

    def _fitted_covariance(self) -> np.ndarray:
        """The covariance with the parameters held at zero (not fitted) as the constants
        they are: they add nothing to a prediction's variance."""
        cov = self.covariance.copy()
        if self.free is not None:
            cov[~self.free, :] = 0.0
            cov[:, ~self.free] = 0.0
        return cov

    def _contrast(self, R: Any, q: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """R (k, P) and q (k,) checked; returns R, R params - q and R cov R^T."""
        p = self.model.size
        r = np.asarray(R, dtype=np.float64)
        if r.ndim == 1:
            r = r[None, :]
        if r.ndim != 2 or r.shape[1] != p or r.shape[0] < 1 or not np.isfinite(r).all():
            raise ValueError(f"R must be a finite matrix of shape (k, {p}), a row per hypothesis over the params, "
                             f"got shape {np.shape(R)}")
        if q is None:
            qv = np.zeros(r.shape[0])
        else:
            qv = np.asarray(q, dtype=np.float64).reshape(-1)
            if qv.shape != (r.shape[0],) or not np.isfinite(qv).all():
                raise ValueError(f"q must hold {r.shape[0]} finite values, one per row of R, got shape {np.shape(q)}")
        cov = self._fitted_covariance()
        return r, r @ self.model - qv, r @ cov @ r.T

    def t_test(self, R: Any, q: Any = None) -> ContrastResult:
        """A test of R params = q for each row of R alone (z, or t where ``use_t``).

        Parameters
        ----------
        R : array_like of shape (k, P) or (P,)
            Each row a linear combination of the parameters, in ``params`` order.
        q : array_like of shape (k,), optional
            The hypothesised values; default zeros.

        Returns
        -------
        ContrastResult
            ``effect`` (R params), ``sd``, ``statistic``, two-sided ``pvalue`` and ``df``
            (``df_resid`` where ``use_t``, else None), with ``conf_int(alpha)``.

        Raises
        ------
        ValueError
            For an ``R`` or ``q`` of the wrong shape, or not finite.
        """
        r, diff, var = self._contrast(R, q)
        sd = np.sqrt(np.maximum(np.diag(var), 0.0))
        stat = _ratios(diff, sd)
        pvalue = np.array([self._tail(z) for z in stat])
        effect = r @ self.model
        return ContrastResult(statistic=stat, pvalue=pvalue, df=self.df_resid if self.use_t else None,
                              distribution="t" if self.use_t else "norm", effect=effect, sd=sd, result=self)

    def wald_test(self, R: Any, q: Any = None) -> ContrastResult:
        """The joint test of R params = q: chi-square, or F where ``use_t``.

        The statistic is W = (R b - q)^T (R V R^T)^-1 (R b - q), V = ``cov_params()``;
        against chi-square with k = rank(R V R^T) degrees of freedom, or W / k against F
        with (k, ``df_resid``) where ``use_t``.

        Parameters
        ----------
        R : array_like of shape (k, P) or (P,)
            Each row a linear combination of the parameters, in ``params`` order.
        q : array_like of shape (k,), optional
            The hypothesised values; default zeros.

        Returns
        -------
        ContrastResult
            ``statistic``, ``pvalue`` and ``df`` (k, or (k, df_resid) for F).

        Raises
        ------
        ValueError
            For an ``R`` or ``q`` of the wrong shape, or not finite.
        """
        r, diff, var = self._contrast(R, q)
        if not np.isfinite(var).all():
            stat, rank = math.nan, r.shape[0]
        else:
            # a pseudo-inverse on the rank: a redundant row (twice the same hypothesis) adds nothing
            vals, vecs = np.linalg.eigh(0.5 * (var + var.T))
            keep = vals > max(vals.max(initial=0.0), 0.0) * var.shape[0] * 1e-12
            rank = int(np.count_nonzero(keep))
            proj = vecs[:, keep].T @ diff
            stat = float(proj @ (proj / vals[keep])) if rank else math.nan
        if self.use_t:
            f = stat / rank if rank else math.nan
            return ContrastResult(statistic=np.float64(f), pvalue=np.float64(_stats.f_sf(f, rank, float(self.df_resid))),
                                  df=(rank, self.df_resid), distribution="F", effect=r @ self.model, result=self)
        pvalue = _stats.chi2_sf(stat, rank) if math.isfinite(stat) else math.nan
        return ContrastResult(statistic=np.float64(stat), pvalue=np.float64(pvalue), df=rank, distribution="chi2",
                              effect=r @ self.model, result=self)

    # names

    def with_names(self, features: Sequence[str] | None = None, targets: Sequence[str] | None = None) -> FitResult:
        """A copy of the result whose tables, later warnings and ``param_names`` use these names.

        Parameters
        ----------
        features : sequence of str, optional
            The regressors' names, in the order of an item's columns (the intercept
            excluded: n - 1 names); default the result's own, or ``x0``, ``x1``, ...
        targets : sequence of str, optional
            A name per row of an item (m names); default the result's own, or ``y``
            (``y0``, ``y1``, ... for several rows).

        Returns
        -------
        FitResult
            The same fit, named.

        Raises
        ------
        ValueError
            When a sequence does not have one name per column or row.
        """
        m, n = self.shape
        feats = self.feature_names if features is None else check_names(features, n - 1, "features")
        targs = self.target_names if targets is None else check_names(targets, m, "targets")
        if feats is None:
            feats = tuple(f"x{k}" for k in range(n - 1))
        if targs is None:
            targs = ("y",) if m == 1 else tuple(f"y{j}" for j in range(m))
        out = dataclasses.replace(self, resid=None, fittedvalues=None, feature_names=feats, target_names=targs)
        # the per-item values as they stand: arrays, or still to be formed on access
        out.__dict__.update(_resid=self.__dict__.get("_resid"), _fittedvalues=self.__dict__.get("_fittedvalues"))
        return out

    def _target_labels(self) -> list[str]:
        """A name per row of an item: the given targets, else ``y`` or ``y0``, ``y1``, ..."""
        m, _ = self.shape
        if self.target_names is not None:
            return list(self.target_names)
        return ["y"] if m == 1 else [f"y{j}" for j in range(m)]

    def _terms(self) -> list[str]:
        """The term of each parameter within its row: a feature, or the intercept."""
        m, n = self.shape
        if self.feature_names is None and self.target_names is None:
            return coefficient_names(m, n)
        features = list(self.feature_names) if self.feature_names is not None else [f"x{k}" for k in range(n - 1)]
        intercept = "intercept" if "intercept" not in features else "(intercept)"
        return [name for _ in range(m) for name in (*features, intercept)]

    @property
    def param_names(self) -> list[str]:
        """A name per parameter, in ``params`` order.

        ``target:feature`` and ``target:intercept`` for a named result, else ``a[j,k]`` and
        ``b[j]``.
        """
        m, n = self.shape
        terms = self._terms()
        if self.feature_names is None and self.target_names is None:
            return terms
        targets = self._target_labels()
        return [f"{targets[i // n]}:{term}" for i, term in enumerate(terms)]

    def _shown(self) -> np.ndarray:
        """The parameters a table shows: all but the intercepts that were not fitted."""
        m, n = self.shape
        shown = np.ones(m * n, dtype=bool)
        if self.free is not None:
            shown.reshape(m, n)[:, n - 1] = self.free.reshape(m, n)[:, n - 1]
        return shown

    def _law(self) -> tuple[str, str]:
        """The statistic's column head and the note on its law."""
        if self.use_t:
            return "t", f"t against 0, Student's t with {_number(self.df_resid)} degrees of freedom"
        return "z", "z against 0, normal law"

    def summary(self, names: Sequence[str] | None = None, alpha: float = 0.05) -> str:
        """A table of the coefficients, with their standard errors and intervals.

        Each coefficient has its estimate, standard error, z (t where ``use_t``),
        two-sided p-value and 1 - alpha interval, under the fit's sigma, N, measure of
        fit and iterations.  Intercepts that were not fitted are not shown.

        Parameters
        ----------
        names : sequence of str, optional
            A name per coefficient, in the order of ``model``; default ``param_names``.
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
        labels = self.param_names if names is None else [str(x) for x in names]
        if len(labels) != self.model.size:
            raise ValueError(f"names must have {self.model.size} entries, not {len(labels)}")
        shown = self._shown()
        flagged = self.outliers
        se = self.stderr
        lost = int(np.count_nonzero(np.isnan(se[shown])))
        facts = [("Items:", f"{self.n_items:,}" + (f" ({self.n_dropped:,} dropped: missing values)"
                                                   if self.n_dropped else "")), ("Rows per item:", f"{m}"),
                 ("Parameters:", f"{int(np.count_nonzero(shown))}" + (f", {lost} not determined" if lost else "")),
                 ("Converged:", str(self.converged)),
                 ("Outliers:", "not kept" if flagged is None else f"{int(flagged.sum()):,}"),
                 ("Covariance:", self.cov_type + ("" if self.n_groups is None else f", {self.n_groups:,} groups")),
                 ("sigma:", _table.number(self.sigma)), ("Objective:", f"{self.objective:.10g}"),
                 ("Iterations:", f"{self.n_iter}"), ("Robust R^2:", _table.number(self.rsquared, 4, fixed=4)),
                 ("Df model:", f"{self.df_model}"), ("Df residuals:", _number(self.df_resid)),
                 ("Weights:", self.weight_type), ("N:", _number(self.nobs))]
        from ._covariance import describe

        law, note = self._law()
        notes = [f"Standard errors: {describe(self.cov_type)}; {note}.",
                 "Robust R^2: 1 - objective / objective of the intercepts alone, at the same sigma."]
        if lost:
            notes.append("nan: a coefficient the data do not determine (a constant or collinear column).")
        interval = [(float(lo), float(hi)) for lo, hi in self.conf_int(alpha)[shown]]
        return _table.coefficient_summary("Pseudo-Huber regression results", facts,
                                          [x for x, s in zip(labels, shown) if s], self.model[shown].tolist(),
                                          se[shown].tolist(), self.tvalues[shown].tolist(),
                                          self.pvalues[shown].tolist(), interval, alpha, notes, law=law)

    def to_frame(self, names: Sequence[str] | None = None, alpha: float = 0.05) -> Any:
        """The coefficient table as a pandas DataFrame (pandas must be installed).

        Parameters
        ----------
        names : sequence of str, optional
            A flat index, a name per coefficient (every one, in ``params`` order); default
            a MultiIndex (target, term) of the rows ``summary`` shows.
        alpha : float, default 0.05
            One minus the intervals' level.

        Returns
        -------
        pandas.DataFrame
            Columns coef, std err, z (or t), P>|z| (or P>|t|) and the interval's bounds.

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
        lo, hi = self.conf_int(alpha).T
        law, _ = self._law()
        columns = {"coef": self.model, "std err": self.stderr, law: self.tvalues, f"P>|{law}|": self.pvalues,
                   f"[{alpha / 2:g}": lo, f"{1 - alpha / 2:g}]": hi}
        if names is not None:
            index = [str(x) for x in names]
            if len(index) != self.model.size:
                raise ValueError(f"names must have {self.model.size} entries, not {len(index)}")
            return pd.DataFrame(columns, index=index)
        shown = self._shown()
        targets = self._target_labels()
        pairs = [(targets[i // n], term) for i, term in enumerate(self._terms()) if shown[i]]
        index = pd.MultiIndex.from_tuples(pairs, names=["target", "term"])
        return pd.DataFrame({k: v[shown] for k, v in columns.items()}, index=index)

    # saving

    def to_dict(self) -> dict[str, Any]:
        """The fit as a JSON-ready dict, NaN and infinities as None.

        Enough to predict with ``from_dict``, and to report.

        Returns
        -------
        dict
            The model, shape, names, cov_params, cov_type, sigma, nobs, df_resid, use_t,
            weight_type and the fit's other facts.
        """
        return {
            "model": _json(self.model), "shape": list(self.shape),
            "feature_names": None if self.feature_names is None else list(self.feature_names),
            "target_names": None if self.target_names is None else list(self.target_names),
            "param_names": self.param_names, "cov_params": _json(self.covariance), "cov_type": self.cov_type,
            "sigma": _json(self.sigma), "nobs": self.nobs, "df_resid": self.df_resid, "use_t": self.use_t,
            "weight_type": self.weight_type, "squeeze": self.squeeze,
            "free": None if self.free is None else [bool(v) for v in self.free],
            "objective": _json(self.objective), "n_iter": int(self.n_iter), "converged": bool(self.converged),
            "n_items": int(self.n_items), "n_groups": self.n_groups, "rsquared": _json(self.rsquared),
            "outlier_threshold": _json(self.outlier_threshold),
        }

    @classmethod
    def from_dict(cls, record: dict[str, Any]) -> FitResult:
        """A result rebuilt from the record of ``to_dict``.

        The model, covariance, names and the facts of inference; no per-item values.

        Parameters
        ----------
        record : dict
            As ``to_dict`` (or JSON read back from it) gives.

        Returns
        -------
        FitResult
            Enough of the fit for ``predict``, ``get_prediction``, the tests and the tables.

        Raises
        ------
        ValueError
            When the record lacks an entry or its sizes do not agree.
        """
        try:
            m, n = (int(v) for v in record["shape"])
            model = _unjson(record["model"]).reshape(-1)
            cov = _unjson(record["cov_params"])
            nobs = float(record["nobs"])
            free = None if record.get("free") is None else np.array(record["free"], dtype=bool)
        except (KeyError, TypeError, ValueError) as err:
            raise ValueError(f"record: not a fit's record ({err!r})") from None
        p = m * n
        if model.shape != (p,) or cov.shape != (p, p) or (free is not None and free.shape != (p,)):
            raise ValueError(f"record: model, cov_params and free must have {p} entries (shape {m} x {n})")
        nan = math.nan
        result = cls(model=model, sigma=float(_num(record.get("sigma"))), objective=float(_num(record.get("objective"))),
                     n_iter=int(record.get("n_iter", 0)), converged=bool(record.get("converged", False)),
                     history=np.array([]), covariance=cov, weights=None,
                     n_items=int(record.get("n_items", round(nobs))), shape=(m, n),
                     outlier_threshold=float(_num(record.get("outlier_threshold", nan))),
                     cov_type=str(record.get("cov_type", "HC0")), free=free,
                     rsquared=float(_num(record.get("rsquared"))), n_groups=record.get("n_groups"),
                     squeeze=bool(record.get("squeeze", False)), weight_type=str(record.get("weight_type", "analytic")),
                     use_t=bool(record.get("use_t", False)), n_obs=nobs)
        features, targets = record.get("feature_names"), record.get("target_names")
        if features is None and targets is None:
            return result
        return result.with_names(features, targets)

    def __repr__(self) -> str:
        return (f"FitResult(A={self.A.tolist()!r}, b={self.b.tolist()!r}, sigma={self.sigma:.6g}, "
                f"objective={self.objective:.10g}, n_iter={self.n_iter}, converged={self.converged})")


@dataclasses.dataclass(frozen=True, eq=False)
class ContrastResult:
    """A test of linear hypotheses R params = q (``FitResult.t_test``, ``wald_test``).

    Attributes
    ----------
    statistic : ndarray or float
        The z or t statistics (one per row of R), or the Wald chi-square or F statistic.
    pvalue : ndarray or float
        Their p-values (two-sided for t_test).
    df : int, float, tuple or None
        The degrees of freedom of the law: ``df_resid`` for t, k for chi-square,
        (k, df_resid) for F, None for the normal law.
    distribution : str
        "norm", "t", "chi2" or "F".
    effect : ndarray
        R params.
    sd : ndarray or None
        The standard errors of ``effect`` (t_test).
    result : FitResult
        The fit tested.
    """

    statistic: Any
    pvalue: Any
    df: Any
    distribution: str
    effect: np.ndarray
    result: FitResult
    sd: np.ndarray | None = None

    def conf_int(self, alpha: float = 0.05) -> np.ndarray:
        """The 1 - alpha intervals of ``effect`` (t_test).

        Parameters
        ----------
        alpha : float, default 0.05
            One minus the intervals' level.

        Returns
        -------
        ndarray of shape (k, 2)
            The lower and upper bounds.

        Raises
        ------
        ValueError
            For a joint (Wald) test, which has no per-row intervals.
        """
        if self.sd is None:
            raise ValueError("conf_int: a joint test has no intervals; use t_test")
        half = self.result._half_width(alpha) * self.sd
        return np.stack([self.effect - half, self.effect + half], axis=1)


class Prediction:
    """The fitted values of new items with their standard errors (``FitResult.get_prediction``).

    Parameters
    ----------
    predicted_mean : ndarray
        The fitted values, shaped as ``predict`` returns them.
    se_mean : ndarray
        Their standard errors, from the covariance of the fit.
    result : FitResult
        The fit.
    targets : sequence of str
        A name per row of an item.
    """

    def __init__(self, predicted_mean: np.ndarray, se_mean: np.ndarray, result: FitResult,
                 targets: Sequence[str]) -> None:
        self.predicted_mean = predicted_mean
        self.se_mean = se_mean
        self._result = result
        self._targets = list(targets)

    def conf_int(self, alpha: float = 0.05) -> np.ndarray:
        """The 1 - alpha interval of each fitted value (t where the fit has ``use_t``).

        Parameters
        ----------
        alpha : float, default 0.05
            One minus the intervals' level.

        Returns
        -------
        ndarray of the shape of ``predicted_mean`` plus a last axis of 2
            The lower and upper bounds.
        """
        half = self._result._half_width(alpha) * self.se_mean
        return np.stack([self.predicted_mean - half, self.predicted_mean + half], axis=-1)

    def summary_frame(self, alpha: float = 0.05) -> Any:
        """The fitted values as a pandas DataFrame, in statsmodels' columns.

        Parameters
        ----------
        alpha : float, default 0.05
            One minus the intervals' level.

        Returns
        -------
        pandas.DataFrame
            Columns mean, mean_se, mean_ci_lower, mean_ci_upper; a row per item, or per
            (item, target) for items of several rows.

        Raises
        ------
        ImportError
            Without pandas.
        """
        try:
            import pandas as pd  # type: ignore[import-untyped,unused-ignore]
        except ImportError:
            raise ImportError("summary_frame needs pandas (pip install pandas)") from None
        ci = self.conf_int(alpha)
        frame = {"mean": self.predicted_mean.reshape(-1), "mean_se": self.se_mean.reshape(-1),
                 "mean_ci_lower": ci[..., 0].reshape(-1), "mean_ci_upper": ci[..., 1].reshape(-1)}
        if self.predicted_mean.ndim == 1 or self.predicted_mean.shape[1] == 1:
            return pd.DataFrame(frame)
        index = pd.MultiIndex.from_product([range(self.predicted_mean.shape[0]), self._targets],
                                           names=["item", "target"])
        return pd.DataFrame(frame, index=index)


def _ratios(value: np.ndarray, se: np.ndarray) -> np.ndarray:
    """value / se; an exact value (se 0) is infinitely sure, NaN stays for an undetermined one."""
    z: np.ndarray = np.full(se.shape, np.nan)
    np.divide(value, se, out=z, where=se > 0)
    exact = (se == 0) & (value != 0)
    z[exact] = np.copysign(np.inf, value[exact])
    return z


def _count(value: float) -> float:
    """An integral count as an int (the usual case), else the float."""
    return int(value) if float(value).is_integer() else float(value)


def _number(value: float) -> str:
    return f"{value:,}" if isinstance(value, int) else _table.number(value)


def check_names(names: Sequence[str], count: int, what: str, each: str | None = None) -> tuple[str, ...]:
    """``names`` as a tuple of ``count`` strings, one per ``each`` (default: a column for
    features, a row for targets); ValueError naming ``what`` otherwise."""
    if isinstance(names, str):
        raise ValueError(f"{what} must be a sequence of {count} names, not one string")
    out = tuple(str(x) for x in names)
    if len(out) != count:
        each = each or ("column" if what == "features" else "row")
        raise ValueError(f"{what} must have {count} names, one per {each}, got {len(out)}")
    return out


def _json(value: Any) -> Any:
    """Floats and nested lists of floats, with None where JSON has no number."""
    arr = np.asarray(value, dtype=np.float64)
    if arr.ndim == 0:
        v = float(arr)
        return v if math.isfinite(v) else None
    return [_json(x) for x in arr]


def _num(value: Any) -> float:
    return math.nan if value is None else float(value)


def _unjson(value: Any) -> np.ndarray:
    def walk(v: Any) -> Any:
        return [walk(x) for x in v] if isinstance(v, list) else _num(v)

    return np.array(walk(value), dtype=np.float64)


def _check_alpha(alpha: float) -> None:
    if not (isinstance(alpha, (int, float)) and 0 < alpha < 1):
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")

