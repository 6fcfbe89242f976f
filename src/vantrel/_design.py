"""The fit of a design matrix X against targets Y, for the estimator and the CSV command.

The engine reads X and Y through their own pointers and strides: no working copy.  The fit
is the one of ``vantrel.fit`` on the native layout of [X | Y] (its centring a shift the
engine subtracts as it reads), the same bits.  Only values beyond the double range's reach
of the fit's squares are read from a copy in units of powers of two (an exact change of
parametrisation, mapped back with the covariance).
"""

from __future__ import annotations

import dataclasses
import math
import os
import warnings
from typing import Any

import numpy as np

from . import _solver
from ._checks import LARGEST, SMALLEST_REACH, check_item_vector, check_options, check_sigma, check_xy
from ._covariance import check_cov_type, check_use_t, check_weight_type, item_groups
from ._engine_passes import EnginePasses, check_threads, first_pass, unit_vector
from ._linalg import covariance_map, mapped_stderr
from ._penalty import check_alpha
from ._result import ConvergenceWarning, FitResult, ItemValues, UndeterminedWarning, check_names

# Warnings point at the caller's line, outside the package.
_PACKAGE = os.path.dirname(__file__)

__all__ = ["DesignFit", "fit_xy"]


@dataclasses.dataclass(frozen=True, eq=False)
class DesignFit:
    """A fit of Y (N, t) on X (N, d), in the caller's units."""

    coef: np.ndarray  # (t, d)
    intercept: np.ndarray  # (t,)
    coef_stderr: np.ndarray  # (t, d)
    intercept_stderr: np.ndarray  # (t,)
    sigma: float
    objective: float
    n_iter: int
    converged: bool
    weights: np.ndarray  # (N,)
    result: FitResult  # the same fit in the native layout of [X | Y]

    @property
    def outliers(self) -> np.ndarray:
        """(N,) bool: the items weighted below the result's outlier threshold."""
        flagged: np.ndarray = self.weights < self.result.outlier_threshold
        return flagged


# A column whose values reach beyond these powers of two is read in units of a power of
# two near its largest value (exactly: the factors are powers of two), so that no sum,
# square or product of the fit leaves the double range; values within them are read as
# they are, and the fit is the one of ``vantrel.fit`` on the same items, bit for bit.
_X_RANGE = (2.0**-500, LARGEST)
_Y_RANGE = (SMALLEST_REACH, LARGEST)


def _octaves(top: np.ndarray, lo: float, hi: float) -> np.ndarray:
    """The power of two near each ``top`` outside [lo, hi] (1 for the others, and for 0)."""
    out = np.ones(top.shape)
    outside = (top > 0) & ((top < lo) | (top > hi))
    if outside.any():
        out[outside] = np.ldexp(1.0, np.frexp(top[outside])[1])
    return out


def fit_xy(X: Any, Y: Any, sample_weight: Any = None, sample_scale: Any = None, sigma: float | None = None, *,
           fit_intercept: bool = True, tol: float = 1e-8, max_iter: int = 100, coef: Any = None,
           intercept: Any = None, progress: bool = False, warning_category: type[Warning] | None = None,
           check_finite: bool = True, cov_type: str = "HC0", groups: Any = None,
           n_threads: int | None = 1, feature_names: Any = None, target_names: Any = None,
           squeeze: bool = False, weight_type: str = "analytic", use_t: bool = False,
           alpha: float = 0.0, hold_items: bool = True) -> DesignFit:
    """Fit Y (N, t) on X (N, d): one item per row of X, of t rows sharing it.

    The engine reads X and Y where they are (any strides; other dtypes are converted once):
    the fit is ``vantrel.fit``'s on the native layout of [X | Y], with its centring, and
    gives the same bits.  See ``vantrel.fit`` for the loss, sigma, tol, max_iter, cov_type,
    groups, n_threads, weight_type, use_t and alpha (the penalty, on the coefficients in
    the caller's units).  ``coef`` (t, d) and ``intercept`` (t,) give
    a start.  ``feature_names`` (d) and ``target_names`` (t) name the result and its
    warnings; ``squeeze`` (one target, given as a vector) makes its per-item values
    vectors.  With ``hold_items`` (X and Y the caller's own arrays), the result keeps a
    reference to them and forms its fitted values and residuals from them on first access;
    else (or where a copy was read) it holds the values.  Raises ValueError on bad input,
    before any work.
    """
    sigma_value = check_sigma(sigma)
    tol, max_iter = check_options(tol, max_iter)
    threads = check_threads(n_threads)
    X, Y = check_xy(X, Y, finite=False)
    cov_type = check_cov_type(cov_type, groups)
    weight_type, use_t = check_weight_type(weight_type), check_use_t(use_t)
    alpha = check_alpha(alpha, cov_type)
    n_items, d = X.shape
    names = None
    if feature_names is not None or target_names is not None:
        # checked here, before any work, by the result's own rules
        names = (None if feature_names is None else check_names(feature_names, d, "features"),
                 None if target_names is None else check_names(target_names, Y.shape[1], "targets"))
    if squeeze and Y.shape[1] != 1:
        raise ValueError(f"squeeze: a fit of {Y.shape[1]} targets has no vector form")
    t = Y.shape[1]
    n = d + 1
    unit = unit_vector(n_items)
    weight = None if sample_weight is None else \
        check_item_vector(sample_weight, n_items, "sample_weight", positive=False)
    w = unit if weight is None else weight
    codes = None if groups is None else item_groups(groups, n_items, weight=weight, multiway=True)
    scale = unit if sample_scale is None else \
        check_item_vector(sample_scale, n_items, "sample_scale", positive=True)

    # The first pass: finiteness, counts, reach, extremes and moments in one read.
    facts = first_pass((X, Y), w, scale, n_threads=threads, limit=float(np.finfo(float).max))
    if check_finite and facts.first_bad >= 0:
        row = facts.first_bad
        name = "X" if not np.isfinite(X[row]).all() else "y"
        raise ValueError(f"{name} must be finite: row {row} holds NaN or infinity")
    top_x, top_y = facts.top[0, :d], float(facts.top[:, d].max())
    if weight is not None and facts.n_positive < n_items:
        # an item of weight zero is out of every sum: its values set no unit
        positive = X[w > 0]
        top_x = np.abs(positive).max(axis=0) if positive.shape[0] else np.zeros(d)
        top_y = max(float(np.maximum(facts.highest, facts.lowest).max()), 0.0)
    unit_x = _octaves(top_x, *_X_RANGE)
    # the targets: beyond LARGEST anywhere, or all below SMALLEST_REACH (in noise scales,
    # over the items of positive weight)
    unit_y = 1.0
    if top_y > _Y_RANGE[1] or 0 < facts.reach < _Y_RANGE[0]:
        unit_y = float(np.ldexp(1.0, np.frexp(top_y)[1]))
    scaled = bool(np.any(unit_x != 1.0) or unit_y != 1.0)
    if scaled:
        # values beyond the fit's range: a copy in units of powers of two (exact)
        X, Y = X / unit_x, Y / unit_y
        facts = first_pass((X, Y), w, scale, n_threads=threads, limit=float(np.finfo(float).max))
    # (in the copy's units from here)
    moments = facts.moments
    mean_x, spread_x = moments.mean[0, :d], moments.spread[0, :d]
    # only an exactly constant column is constant (over the items of positive weight): a
    # spread at the rounding of the mean (nanosecond timestamps) is data all the same
    constant = ~(spread_x > 0)
    for k in np.flatnonzero(~constant & (spread_x <= 64 * np.finfo(float).eps * np.abs(mean_x))):
        column = X[w > 0, k]
        constant[k] = column.size == 0 or bool(column.min() == column.max())
    spread_y = 0.0
    if scaled and moments.total > 0:
        spread_y = float(np.sqrt(np.mean(moments.squares[:, d]) / moments.total))
    if scaled and spread_y > 0:
        octaves = (math.log2(spread_y) + math.log2(unit_y)) \
            - (np.log2(spread_x[~constant]) + np.log2(unit_x[~constant]))
        if octaves.size and np.abs(octaves).max() > 1000:
            worst = float(octaves[np.argmax(np.abs(octaves))])
            raise ValueError(f"X and y: the coefficients of X's columns on y would be about "
                             f"1e{worst * math.log10(2):.0f} (y's spread over X's), beyond the range of double "
                             "precision; rescale X or y")

    free: np.ndarray | None = None
    if not fit_intercept or constant.any():
        mask = np.ones((t, n), dtype=bool)
        if fit_intercept:
            # a constant column is the intercept's double: held at zero
            mask[:, :d][:, constant] = False
        else:
            mask[:, d] = False
        free = mask.reshape(-1)

    # the caller's parameters from the copy's: a = a' unit_y / unit_x, b = b' unit_y
    to_raw = np.tile(np.concatenate([1.0 / unit_x, [1.0]]) * unit_y, t) if scaled or coef is not None else None
    start = None
    if coef is not None:
        coef0 = np.asarray(coef, dtype=np.float64).reshape(t, d)
        icpt0 = np.zeros(t) if intercept is None else np.asarray(intercept, dtype=np.float64).reshape(t)
        if np.isfinite(coef0).all() and np.isfinite(icpt0).all():
            raw0 = np.concatenate([coef0, (icpt0 if fit_intercept else np.zeros(t))[:, None]], axis=1).reshape(-1)
            assert to_raw is not None
            start = raw0 / to_raw

    # alpha a_k^2 on the caller's coefficient a_k = a'_k unit_y / unit_x is alpha (unit_y / unit_x)^2 a'_k^2
    penalty = None
    if alpha > 0:
        penalty_rows = np.zeros((t, n))
        penalty_rows[:, :d] = alpha * (unit_y / unit_x) ** 2
        penalty = penalty_rows.reshape(-1)
    passes = EnginePasses((X, Y), w, scale, unit, groups=codes, n_threads=threads, facts=facts)
    values = None
    if hold_items and not scaled:
        values = ItemValues((X, Y), threads)
        passes.defer = values.record
    res = _solver.run_with_progress(passes, progress, sigma=None if sigma_value is None else sigma_value / unit_y,
                                    model=start, tol=tol, max_iter=max_iter, free=free,
                                    warning_category=warning_category or ConvergenceWarning, cov_type=cov_type,
                                    names=names, weight_type=weight_type, use_t=use_t, sigma_unit=unit_y,
                                    penalty=penalty)
    del passes

    if scaled:
        # Back to the caller's units: powers of two, exact (a covariance beyond 1e308
        # holds inf, and the standard errors come from the scaled rows of L).
        assert to_raw is not None
        L = np.diag(to_raw)
        with np.errstate(over="ignore", invalid="ignore"):
            covariance = covariance_map(L, res.covariance)
        se = mapped_stderr(L, res.covariance).reshape(t, n)
        resid, fitted = res.resid, res.fittedvalues
        if resid is not None:
            resid *= unit_y  # the solver's own arrays: scaled in place, no second copy
        if fitted is not None:
            fitted *= unit_y
        raw = dataclasses.replace(res, model=res.model * to_raw, covariance=covariance, sigma=res.sigma * unit_y,
                                  history_sigma=None if res.history_sigma is None else res.history_sigma * unit_y)
    else:
        raw = res
        se = res.stderr.reshape(t, n)
    if fit_intercept and constant.any():
        # a constant column is the intercept's twin (or all zeros): the data do not
        # determine its coefficient, which is held at 0 (without an intercept it stands in
        # for one, and is fitted)
        lost = np.zeros((t, n), dtype=bool)
        lost[:, :d] = constant
        covariance, se = raw.covariance.copy(), se.copy()
        covariance[lost.reshape(-1), :] = np.nan
        covariance[:, lost.reshape(-1)] = np.nan
        se[lost] = np.nan
        raw = dataclasses.replace(raw, covariance=covariance)
        labels = (res.feature_names or tuple(f"x{k}" for k in range(d)))
        which = ", ".join(labels[k] for k in np.flatnonzero(constant))
        warnings.warn(f"vantrel: the data do not determine the coefficients of {which} (constant over the items"
                      f"{' of positive weight' if weight is not None else ''}): held at 0, their standard errors "
                      "are NaN", UndeterminedWarning, skip_file_prefixes=(_PACKAGE,))
    deferred = values is not None and values.model is not None
    if squeeze and raw.resid is not None and raw.fittedvalues is not None:
        raw = dataclasses.replace(raw, resid=raw.resid[:, 0], fittedvalues=raw.fittedvalues[:, 0], squeeze=True)
    elif squeeze and deferred:
        raw = dataclasses.replace(raw, squeeze=True)
    raw = raw if values is None else values.attach(raw, squeeze)
    coefs = raw.model.reshape(t, n)
    weights = res.weights if res.weights is not None else np.ones(n_items)
    return DesignFit(
        coef=coefs[:, :d].copy(), intercept=coefs[:, d].copy(), coef_stderr=se[:, :d].copy(),
        intercept_stderr=se[:, d].copy(), sigma=raw.sigma, objective=res.objective, n_iter=res.n_iter,
        converged=res.converged, weights=weights, result=raw,
    )
