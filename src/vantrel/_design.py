"""The fit of a design matrix X against targets Y, for the estimator and the CSV command.

The items are copied into the native layout once, with every regressor centred and scaled
and the targets scaled by one common factor: a pure change of parametrisation, which keeps
the small systems well conditioned whatever the units (calendar years, timestamps near
1.7e9 seconds, near-collinear columns).  The result is mapped back to the caller's units,
covariance included.
"""

from __future__ import annotations

import dataclasses
import math
from concurrent.futures import ThreadPoolExecutor
from collections.abc import Callable
from typing import Any

import numpy as np

from . import _solver
from ._checks import check_item_vector, check_options, check_sigma, check_xy
from ._checks import LARGEST
from ._covariance import check_cov_type, item_groups
from ._engine_passes import EnginePasses, check_threads
from ._linalg import covariance_map, mapped_stderr
from ._result import ConvergenceWarning, FitResult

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
    outliers: np.ndarray  # (N,) bool
    result: FitResult  # the same fit in the native layout of [X | Y]


# Items per block of the copy's centring and scaling.
_BLOCK = 1 << 14


# The median and the median deviation come from at most this many items.
_ROBUST_SAMPLE = 1 << 12
# They replace the mean and the spread of y where those lie beyond this many median
# deviations (a gross outlier sets them).
_ROBUST_RATIO = 2.0**10


def _blocks(work: Callable[[int], Any], starts: range, threads: int) -> list[Any]:
    """``work`` on every block start, on ``threads`` threads (NumPy releases the interpreter
    lock over a block), the results in the blocks' order."""
    if threads == 1 or len(starts) < 2:
        return [work(a) for a in starts]
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(work, starts))


def _weighted_median(values: np.ndarray, weight: np.ndarray) -> float:
    order = np.argsort(values)
    cum = np.cumsum(weight[order])
    return float(values[order][int(np.searchsorted(cum, 0.5 * cum[-1]))])


def _robust_centre(Y: np.ndarray, unit: float, c: np.ndarray, mean: np.ndarray) -> tuple[float, float] | None:
    """(median, 1.4826 * median deviation) of y over a sample of its items, in units of
    ``unit`` (all targets together), where the weighted mean or the RMS spread lies beyond
    _ROBUST_RATIO of those; else None."""
    stride = max(1, -(-Y.shape[0] // _ROBUST_SAMPLE))
    y = (Y[::stride] / unit).reshape(-1)  # (a copy: Y itself is never changed)
    w = np.repeat(c[::stride], Y.shape[1])
    if not w.sum() > 0:
        return None
    centre = _weighted_median(y, w)
    deviation = 1.4826 * _weighted_median(np.abs(y - centre), w)
    if not deviation > 0:
        return None
    rms = float(np.sqrt((w * (y - mean.mean()) ** 2).sum() / w.sum()))
    if abs(float(mean.mean()) - centre) <= _ROBUST_RATIO * deviation and rms <= _ROBUST_RATIO * deviation:
        return None
    return centre, deviation


def _octave(top: np.ndarray) -> np.ndarray:
    """The power of two at or above each ``top`` beyond 2^+-500, where sums and squares
    could leave the double range; 1 for the others (so that ordinary data are read as
    they are)."""
    exponent = np.frexp(np.where(top > 0, top, 1.0))[1]
    exponent[np.abs(exponent) <= 500] = 0
    out: np.ndarray = np.ldexp(1.0, exponent)
    return out


def fit_xy(X: Any, Y: Any, sample_weight: Any = None, sample_scale: Any = None, sigma: float | None = None, *,
           fit_intercept: bool = True, tol: float = 1e-8, max_iter: int = 100, coef: Any = None,
           intercept: Any = None, progress: bool = False, warning_category: type[Warning] | None = None,
           check_finite: bool = True, cov_type: str = "HC0", groups: Any = None,
           n_threads: int | None = 1) -> DesignFit:
    """Fit Y (N, t) on X (N, d): one item per row of X, of t rows sharing it.

    See ``vantrel.fit`` for the loss, sigma, tol, max_iter, cov_type, groups and
    n_threads.  ``coef`` (t, d) and ``intercept`` (t,) give a start.  Raises ValueError on
    bad input, before any work.
    """
    sigma_value = check_sigma(sigma)
    tol, max_iter = check_options(tol, max_iter)
    threads = check_threads(n_threads)
    X, Y = check_xy(X, Y, finite=check_finite)
    cov_type = check_cov_type(cov_type, groups)
    n_items, d = X.shape
    codes = None if groups is None else item_groups(groups, n_items)
    t = Y.shape[1]
    n = d + 1
    if sample_weight is None:
        weight = None
    else:
        weight = check_item_vector(sample_weight, n_items, "sample_weight", positive=False)
    unit = np.ones(n_items)
    scale = unit if sample_scale is None else \
        check_item_vector(sample_scale, n_items, "sample_scale", positive=True)
    w = unit if weight is None else weight

    # The weights of least squares, for the centring: the intercept is then orthogonal
    # to the regressors in the metric of the start.
    c = w if scale is unit else w / (scale * scale)
    total = c.sum()
    data = np.empty((n_items, t, n))
    # Centred into the copy block by block, summing the squares of the centred values as
    # they pass (no cancellation); then scaled in place, block by block again, so that each
    # block is worked on while it is in cache.
    # A column beyond 2^+-500 is read in units of a power of two near its largest value,
    # so that no sum or square overflows whatever the range of the values (exactly: the
    # factors are powers of two).
    # (whole-array extremes first: a reduction along the items per column is slow)
    top = max(float(X.max()), -float(X.min()))
    if 2.0**-500 <= top <= 2.0**500:
        unit_x = np.ones(d)
    else:
        unit_x = _octave(np.maximum(X.max(axis=0), -X.min(axis=0)))
    unit_y = float(_octave(np.array([max(float(Y.max()), -float(Y.min()))]))[0])
    mean_x, mean_y = np.zeros(d), np.zeros(t)
    scaled = bool(np.any(unit_x != 1.0) or unit_y != 1.0)
    if fit_intercept and not scaled:
        mean_x = (c @ X) / total
        mean_y = (c @ Y) / total
    elif fit_intercept:
        for a in range(0, n_items, _BLOCK):
            b = a + _BLOCK
            mean_x += c[a:b] @ (X[a:b] / unit_x)
            mean_y += c[a:b] @ (Y[a:b] / unit_y)
        mean_x /= total
        mean_y /= total
    # A target of gross outliers far beyond the rest would set the mean and the spread: the
    # copy then centres and scales by the median and the median deviation instead.
    robust = _robust_centre(Y, unit_y, c, mean_y if fit_intercept else np.zeros(t))
    if robust is not None and fit_intercept:
        mean_y = np.full(t, robust[0])
    first = data[:, 0, :d]
    targets = data[:, :, d]
    # The centred values are formed in a contiguous block first (the copy's rows are
    # strided, where NumPy's loops are slow): once for their squares, once more to be
    # scaled and written; both times the same values.
    centre_x, centre_y = mean_x, mean_y  # in the copy's units
    starts = range(0, n_items, _BLOCK)

    def centred(a: int, b: int) -> tuple[np.ndarray, np.ndarray]:
        xb, yb = np.empty((b - a, d)), np.empty((b - a, t))
        if scaled:
            np.divide(X[a:b], unit_x, out=xb)
            xb -= centre_x
            np.divide(Y[a:b], unit_y, out=yb)
            yb -= centre_y
        else:
            np.subtract(X[a:b], centre_x, out=xb)
            np.subtract(Y[a:b], centre_y, out=yb)
        return xb, yb

    def squares(a: int) -> tuple[np.ndarray, float]:
        b = min(n_items, a + _BLOCK)
        xb, yb = centred(a, b)
        xb *= xb
        return c[a:b] @ xb, float(c[a:b] @ np.einsum("ij,ij->i", yb, yb))

    # added in the blocks' order: the same bits on any number of threads
    parts = _blocks(squares, starts, threads)
    sq_x, sq_y = np.zeros(d), 0.0
    for part_x, part_y in parts:
        sq_x += part_x
        sq_y += part_y
    spread_x = np.sqrt(sq_x / total)
    # only an exactly constant column is constant (over the items of positive weight): a
    # spread at the rounding of the mean (nanosecond timestamps) is data all the same
    constant = ~(spread_x > 0)
    for k in np.flatnonzero(~constant & (spread_x <= 64 * np.finfo(float).eps * np.abs(mean_x))):
        column = X[c > 0, k]
        constant[k] = column.size == 0 or bool(column.min() == column.max())
    spread_x[constant] = 1.0
    scale_x = np.where(constant, 0.0, 1.0 / spread_x)
    spread_y = float(np.sqrt(sq_y / (t * total)))
    if robust is not None:
        spread_y = robust[1]
    if not (spread_y > 0 and np.isfinite(spread_y)):
        spread_y = 1.0
    # back to the caller's units (the copy holds the centred values over these spreads)
    mean_x, spread_x, mean_y, spread_y = mean_x * unit_x, spread_x * unit_x, mean_y * unit_y, spread_y * unit_y
    scaled_y = spread_y / unit_y
    octaves = math.log2(spread_y) - np.log2(spread_x[~constant])
    if octaves.size and np.abs(octaves).max() > 1000:
        worst = float(octaves[np.argmax(np.abs(octaves))])
        raise ValueError(f"X and y: the coefficients of X's columns on y would be about 1e{worst * math.log10(2):.0f} "
                         "(y's spread over X's), beyond the range of double precision; rescale X or y")
    def write(a: int) -> None:
        b = min(n_items, a + _BLOCK)
        xb, yb = centred(a, b)
        xb *= scale_x
        yb /= scaled_y
        first[a:b] = xb
        targets[a:b] = yb
        for j in range(1, t):
            data[a:b, j, :d] = xb

    _blocks(write, starts, threads)
    reach = max(float(targets.max()), -float(targets.min()))
    if reach > LARGEST:
        raise ValueError(f"y spans more than the fit's arithmetic allows: a value {reach:.3g} times its typical "
                         "spread from its centre; rescale or clip it")

    free = np.ones((t, n), dtype=bool)
    free[:, :d][:, constant] = False
    if not fit_intercept:
        free[:, d] = False
    free = free.reshape(-1)

    # scaled = L^-1 (raw - shift) per row: a'_k = a_k s_k / s_y, b' = (b - mu_y + a.mu) / s_y
    start = None
    if coef is not None:
        coef0 = np.asarray(coef, dtype=np.float64).reshape(t, d)
        icpt0 = np.zeros(t) if intercept is None else np.asarray(intercept, dtype=np.float64).reshape(t)
        if np.isfinite(coef0).all() and np.isfinite(icpt0).all():
            start = np.empty((t, n))
            start[:, :d] = coef0 * (spread_x / spread_y)
            start[:, d] = (icpt0 - mean_y + coef0 @ mean_x) / spread_y if fit_intercept else 0.0
            start = start.reshape(-1)

    scaled_sigma = None if sigma_value is None else sigma_value / spread_y
    passes = EnginePasses(data, w, scale, unit, groups=codes, n_threads=threads)
    res = _solver.run_with_progress(passes, progress, sigma=scaled_sigma, model=start, tol=tol, max_iter=max_iter,
                                    free=free, warning_category=warning_category or ConvergenceWarning,
                                    cov_type=cov_type)
    del data, passes

    # Back to the caller's units: raw = L scaled + shift.
    L = np.zeros((t * n, t * n))
    for j in range(t):
        o = j * n
        L[o : o + d, o : o + d] = np.diag(spread_y / spread_x)
        L[o + d, o : o + d] = -spread_y * (mean_x / spread_x)
        L[o + d, o + d] = spread_y if fit_intercept else 0.0
    shift = np.zeros((t, n))
    shift[:, d] = mean_y
    model = L @ res.model + shift.reshape(-1)
    # in units beyond 1e154 a variance overflows: the covariance holds inf there, and the
    # standard errors come from the scaled rows of L
    with np.errstate(over="ignore", invalid="ignore"):
        covariance = covariance_map(L, res.covariance)
    resid = res.resid
    if resid is not None:
        resid *= spread_y  # the solver's own array: scaled in place, no second copy
    raw = dataclasses.replace(res, model=model, covariance=covariance, sigma=res.sigma * spread_y, resid=resid,
                              fittedvalues=None if resid is None else Y - resid,
                              history_sigma=None if res.history_sigma is None else res.history_sigma * spread_y)
    se = mapped_stderr(L, res.covariance).reshape(t, n)
    coefs = model.reshape(t, n)
    weights = res.weights if res.weights is not None else np.ones(n_items)
    return DesignFit(
        coef=coefs[:, :d].copy(), intercept=coefs[:, d].copy(), coef_stderr=se[:, :d].copy(),
        intercept_stderr=se[:, d].copy(), sigma=raw.sigma, objective=res.objective, n_iter=res.n_iter,
        converged=res.converged, weights=weights, outliers=weights < res.outlier_threshold, result=raw,
    )
