"""The robust fit: minimising the pseudo-Huber objective over a data set.

    f(model) = sum_i weight[i] * (sqrt(1 + |r_i|^2 / (sigma*scale[i])^2) - 1)

``fit`` takes the data in the layout of the native functions, (N, m, n): N items of m rows,
each row n - 1 regressors and then the observed value; the model holds the m x n matrix
[A | b] row by row.  The solver sees the data only through full passes (``_passes``), one
native call each in memory.

The iteration
-------------
It starts from weighted least squares: for a sigma far above every residual, the native
A + lambda_b*B with lambda_b = 0 is the weighted normal matrix times a power of two, so one
pass gives the least-squares model without a dense solve over the items.

Large data in memory (at least 16 * 16384 items) start instead from a fit to every 16th
item, made by the same rules to a loose tolerance: the iterations far from the minimum, and
sigma's first moves, then cost a sixteenth.  The fit is then made on all the items.

Each iteration takes a Newton step on the Hessian (lambda_b = 1).  If it does not lower the
objective, the step with lambda_b = 0 is taken instead: A alone bounds the curvature from
above (the loss is concave in |r|^2), so that step minimises a quadratic lying over the
objective and lowers it.  No step that raises the objective is accepted.  Near the minimum
the objective's own rounding hides the decreases (they fall below about
8 * eps * sqrt(N) * f); there a Newton step is accepted when it does not raise the computed
objective beyond that rounding, and ``history`` repeats the previous value.

The stopping rule is Newton's decrement: the iteration ends after a Newton step whose
predicted decrease g^T H^-1 g is at most tol^2 * sum(weight).  Since g^T H^-1 g is about
sum_i weight_i * |change of the fitted values of item i|^2 / (sigma*scale_i)^2, this says
that the step moved the fitted values by at most ``tol`` noise scales in weighted RMS: the
rule does not depend on the units of the data or of the weights.  Newton's quadratic
convergence leaves the model after that step far closer still.  For data in memory, a
Newton step that moved the fitted values by less than 1% of a noise scale is followed by
the gradient at the new model (in NumPy, cheaper than the second-order sums): if its
decrement on the same Hessian meets the rule, that last step is taken on the same Hessian
and the fit ends there.  Where the residuals are
at the rounding of the observations themselves (an exact fit), ``tol`` is raised to that
resolution, 64 * eps * max_i |y_i| / (sigma*scale_i).

sigma
-----
With ``sigma=None`` it is estimated with the model: sigma^2 is the fixed point of

    sigma^2 = sum_{i in I} w_i v_i / (kappa * sum_{i in I} w_i),   I = {i : v_i <= c^2 sigma^2}

where v_i = |r_i|^2 / scale_i^2, c^2 is the 99% point of the chi-square law with m degrees of
freedom and kappa = E[X | X <= c^2] for that law, so that the estimate is consistent for
Gaussian noise.  Items beyond c noise scales are the ones the loss itself has down-weighted
the most (weight below 1/sqrt(1 + c^2)): leaving them out keeps gross outliers from
inflating sigma.  The v_i are counted on a fixed grid of 64 bins an octave, so the rule is
the same whether the items are in memory or streamed.  It starts from the weighted median of
v at the least-squares model and is updated after every step until it no longer changes;
the fit then ends at a model fitted with the final sigma.

Standard errors
---------------
The sandwich H^-1 (sum_i g_i g_i^T) H^-1 at the solution, H the Hessian and g_i item i's
gradient, accumulated in blocks of bounded size (for data in memory both sums are formed
at the final model, in the final pass that also gives the weights).
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np

from . import _stats
from ._passes import ArrayPasses, Passes, Sketch
from ._progress import Progress

__all__ = ["fit", "FitResult", "ConvergenceWarning", "OUTLIER_QUANTILE"]

# An item is an outlier when its residual norm lies beyond this quantile of the chi law of
# m degrees of freedom, in noise scales; the same cut leaves items out of sigma's estimate.
OUTLIER_QUANTILE = 0.99
_EPS = float(np.finfo(float).eps)
# Singular values of the equilibrated P x P systems below this share of the largest are
# treated as zero: their directions are not determined by the data.
_RCOND = 64 * _EPS
# sigma is updated after every step until it moves by less than SIGMA_NEAR, and at the end
# until it moves by less than SIGMA_RTOL: well below its own statistical spread (about
# 1/sqrt(2 N) relative) at any N the fit is meant for.
SIGMA_RTOL = 1e-4
SIGMA_NEAR = 1e-2
# Large data in memory start from a fit to every WARM_START_STRIDE-th item, made to a
# loose WARM_START_TOL, when there are at least WARM_START_ITEMS of those.
WARM_START_STRIDE = 16
WARM_START_ITEMS = 16384
WARM_START_TOL = 1e-3
# A Newton step whose decrement is below this share of the total weight (a move of 1% of
# a noise scale) is checked for being the last one.
NEAR_DECREMENT = 1e-4


class ConvergenceWarning(UserWarning):
    """The fit stopped before its stopping rule was met."""


# --------------------------------------------------------------------------------------
# The result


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
        Each item's final weight relative to least squares,
        ``1/sqrt(1 + |r_i|^2 / (sigma*scale_i)^2)``, in (0, 1]; None where it was not kept.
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

    def summary(self, names: Sequence[str] | None = None) -> str:
        """A table of the coefficients, with their standard errors and intervals.

        Each coefficient has its estimate, standard error, z, two-sided p-value and 95%
        interval (normal law), under the fit's sigma, N, iterations and outlier count.

        Parameters
        ----------
        names : sequence of str, optional
            A name per coefficient, in the order of ``model``; default ``a[j,k]`` for
            A[j, k] and ``b[j]`` for b[j].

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
        se = self.stderr
        width = max(12, *(len(x) for x in names)) + 2
        rows = []
        for name, est, s in zip(names, self.model, se):
            z = est / s if s > 0 else math.copysign(math.inf, est) if est else math.nan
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


# --------------------------------------------------------------------------------------
# Input checks


def _as_float_array(value: Any, name: str) -> np.ndarray:
    try:
        arr = np.asarray(value)
    except Exception as err:  # ragged lists and the like
        raise ValueError(f"{name} must be an array of real numbers: {err}") from None
    if arr.dtype.kind not in "fiub" or arr.dtype == np.bool_:
        if arr.dtype == np.bool_:
            raise ValueError(f"{name} must hold real numbers, not booleans")
        raise ValueError(f"{name} must hold real numbers, not {arr.dtype}")
    return arr


def _writable_float64(arr: np.ndarray) -> np.ndarray:
    # The native functions want writable float64 buffers, also for what they only read:
    # a read-only or other-typed array is copied, once.
    if arr.dtype == np.float64 and arr.flags.writeable and arr.dtype.isnative:
        return arr
    return np.array(arr, dtype=np.float64)


def _check_finite_blocks(arr: np.ndarray, name: str) -> None:
    step = max(1, (1 << 20) // max(1, arr[0].size if arr.ndim > 1 and arr.shape[0] else 1))
    for a in range(0, arr.shape[0], step):
        block = arr[a : a + step]
        if not np.isfinite(block).all():
            bad = a + int(np.argwhere(~np.isfinite(block))[0][0])
            raise ValueError(f"{name} must be finite: item {bad} holds NaN or infinity")


def check_sigma(sigma: Any, name: str = "sigma") -> float | None:
    if sigma is None:
        return None
    if isinstance(sigma, (bool, np.bool_)) or not isinstance(sigma, numbers.Real):
        raise ValueError(f"{name} must be a positive finite number or None, got {sigma!r}")
    value = float(sigma)
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"{name} must be a positive finite number or None, got {sigma!r}")
    return value


def check_options(tol: Any, max_iter: Any) -> tuple[float, int]:
    if isinstance(tol, (bool, np.bool_)) or not isinstance(tol, numbers.Real) \
            or not (math.isfinite(float(tol)) and float(tol) > 0):
        raise ValueError(f"tol must be a positive finite number, got {tol!r}")
    if isinstance(max_iter, (bool, np.bool_)) or not isinstance(max_iter, numbers.Integral) or max_iter < 1:
        raise ValueError(f"max_iter must be a positive integer, got {max_iter!r}")
    return float(tol), int(max_iter)


def check_data(data: Any, *, finite: bool = True, name: str = "data") -> np.ndarray:
    arr = _as_float_array(data, name)
    if arr.ndim != 3:
        raise ValueError(f"{name} must have shape (N, m, n): N items of m rows of n - 1 regressors "
                         f"and the observed value; got an array of shape {arr.shape}")
    n_items, m, n = arr.shape
    if n_items < 1 or m < 1 or n < 1:
        raise ValueError(f"{name} must have at least one item, one row and one column, got shape {arr.shape}")
    arr = _writable_float64(arr)
    if finite:
        _check_finite_blocks(arr, name)
    return arr


def check_item_vector(value: Any, n_items: int, name: str, *, positive: bool) -> np.ndarray:
    arr = _as_float_array(value, name)
    if arr.shape != (n_items,):
        raise ValueError(f"{name} must have shape ({n_items},), one entry per item, got {arr.shape}")
    arr = _writable_float64(arr)
    if not np.isfinite(arr).all():
        raise ValueError(f"{name} must be finite: entry {int(np.argwhere(~np.isfinite(arr))[0][0])} is not")
    if positive:
        if not (arr > 0).all():
            i = int(np.argwhere(~(arr > 0))[0][0])
            raise ValueError(f"{name} must be positive: entry {i} is {arr[i]!r}")
    else:
        if not (arr >= 0).all():
            i = int(np.argwhere(~(arr >= 0))[0][0])
            raise ValueError(f"{name} must be non-negative: entry {i} is {arr[i]!r}")
        if not arr.any():
            raise ValueError(f"{name} must not be all zero")
    return arr


def check_model(model: Any, p: int, name: str = "model") -> np.ndarray | None:
    if model is None:
        return None
    arr = _as_float_array(model, name)
    if arr.shape != (p,):
        raise ValueError(f"{name} must have shape ({p},), the m*n entries of [A | b] row by row, got {arr.shape}")
    arr = np.array(arr, dtype=np.float64)
    if not np.isfinite(arr).all():
        raise ValueError(f"{name} must be finite")
    return arr


# --------------------------------------------------------------------------------------
# Linear algebra of the small systems


def solve(H: np.ndarray, g: np.ndarray, free: np.ndarray | None = None) -> np.ndarray:
    """x with H x = g over the free parameters (zero elsewhere), robustly.

    The system is equilibrated by its diagonal and solved by Cholesky; a singular or
    indefinite matrix (collinear columns, fewer items than parameters) gets the
    minimum-norm least-squares solution instead, which stays finite.
    """
    p = g.shape[0]
    idx = np.arange(p) if free is None else np.flatnonzero(free)
    out = np.zeros(g.shape)
    if idx.size == 0:
        return out
    h = H[np.ix_(idx, idx)]
    rhs = g[idx]
    d = np.sqrt(np.abs(np.diag(h)))
    d[~(d > 0) | ~np.isfinite(d)] = 1.0
    hs = h / d[:, None] / d[None, :]
    rs = rhs / (d[:, None] if rhs.ndim == 2 else d)
    x = None
    if np.isfinite(hs).all():
        try:
            L = np.linalg.cholesky(hs)
        except np.linalg.LinAlgError:
            L = None
        if L is not None:
            diag = np.diag(L)
            if diag.min() ** 2 >= _RCOND * diag.max() ** 2:
                x = np.linalg.solve(L.T, np.linalg.solve(L, rs))
        if x is None:
            x = np.linalg.lstsq(hs, rs, rcond=_RCOND)[0]
    else:
        x = np.zeros(rs.shape)
    out[idx] = x / (d[:, None] if rs.ndim == 2 else d)
    return out


def inverse(H: np.ndarray, free: np.ndarray | None = None) -> np.ndarray:
    return solve(H, np.eye(H.shape[0]), free)


# --------------------------------------------------------------------------------------
# sigma


@dataclasses.dataclass(frozen=True)
class _ScaleRule:
    dof: int
    cut: float  # c^2
    kappa: float  # E[X | X <= c^2], X chi-square with dof degrees of freedom
    median: float

    @classmethod
    def for_rows(cls, m: int) -> _ScaleRule:
        cut = _stats.chi2_quantile(OUTLIER_QUANTILE, m)
        kappa = m * _stats.chi2_cdf(cut, m + 2) / _stats.chi2_cdf(cut, m)
        return cls(m, cut, kappa, _stats.chi2_quantile(0.5, m))

    @property
    def outlier_threshold(self) -> float:
        return 1.0 / math.sqrt(1.0 + self.cut)


def estimate_sigma(sketch: Sketch, rule: _ScaleRule, start: float | None, floor: float = 1e-150) -> float:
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


# --------------------------------------------------------------------------------------
# The iteration


def least_squares_start(passes: Passes, free: np.ndarray | None, reach: float) -> np.ndarray:
    """Weighted least squares in one pass, from model 0 with a sigma far above every
    observation: then every 1 + |r|^2 inv_var rounds to 1, rhop is inv_var exactly and
    A (lambda_b = 0) is the normal matrix sum w_i/scale_i^2 J_i^T J_i over sigma^2.
    ``reach`` is the largest |y_i|^2/scale_i^2."""
    m, n = passes.shape
    # A power of two keeps the scaling exact; 2^-60 relative leaves 1 + |r|^2 inv_var at 1.
    octave = math.ceil(0.5 * math.log2(reach)) + 31 if reach > 0 else 0
    sigma = math.ldexp(1.0, min(octave, 480))
    model = np.zeros(m * n)
    atot, AlBtot = passes.derivs(model, sigma, 0.0)
    return -solve(AlBtot, atot, free)


@dataclasses.dataclass
class _State:
    model: np.ndarray
    sigma: float
    objective: float
    history: list[float]
    hessian: np.ndarray | None = None
    n_iter: int = 0


def _step(passes: Passes, model: np.ndarray, sigma: float, lambda_b: float,
          free: np.ndarray | None) -> tuple[np.ndarray, float, np.ndarray]:
    g, H = passes.derivs(model, sigma, lambda_b)
    delta = -solve(H, g, free)
    dec = float(-(g @ delta))
    return delta, dec, H


def _warm_start(passes: Passes, sigma: float | None, free: np.ndarray | None,
                max_iter: int) -> tuple[np.ndarray | None, float | None]:
    """A start from every k-th item, for large data in memory: the iterations far from the
    minimum, and sigma's first moves, cost a k-th there.  The fit itself is then made on
    all the items from this start, by the same rules."""
    subsample = getattr(passes, "subsample", None)
    if subsample is None or passes.n_items < WARM_START_STRIDE * WARM_START_ITEMS:
        return None, None
    sub = subsample(WARM_START_STRIDE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        res = run(sub, sigma=sigma, model=None, tol=WARM_START_TOL, max_iter=max_iter, free=free, finish=False)
    if not np.isfinite(res.model).all():
        return None, None
    return res.model, res.sigma


def run(passes: Passes, *, sigma: float | None, model: np.ndarray | None, tol: float, max_iter: int,
        free: np.ndarray | None = None, progress: Progress | None = None,
        keep_weights: bool = True, warning_category: type[Warning] = ConvergenceWarning,
        finish: bool = True) -> FitResult:
    """Fits the data behind ``passes``; see the module's notes for the rules.  With
    ``finish=False`` only the model, sigma and the iterations are filled in."""
    m, n = passes.shape
    rule = _ScaleRule.for_rows(m)
    estimate = sigma is None
    reach = passes.largest_target()
    sigma_start = None
    if model is None and finish:
        model, sigma_start = _warm_start(passes, sigma, free, max_iter)
    from_least_squares = model is None
    if model is None:
        model = least_squares_start(passes, free, reach)
    else:
        model = np.array(model, dtype=np.float64)
        if free is not None:
            model[~free] = 0.0
    if estimate:
        # The probe sigma only sets the units in which the norms are read back: far below
        # the observations, so that even small residuals are resolved.
        probe = sigma_start or (math.ldexp(math.sqrt(reach), -40) if reach > 0 else 1.0)
        # Residuals within a few hundred roundings of the largest observation are the
        # arithmetic's, not the data's: sigma stays above that (and (sigma*scale)^2 normal).
        floor = max(math.ldexp(math.sqrt(reach), -44), 1e-150)
        sigma = estimate_sigma(passes.scan(model, probe, meat=False, keep_weights=False).sketch, rule,
                               sigma_start, floor)
    assert sigma is not None
    f = passes.objective(model, sigma)
    state = _State(model, sigma, f, [f])
    W = passes.total_weight
    # The rounding of a computed objective: a few roundings of the sum's size per sqrt(N)
    # additions, and of each term's own 1 + u^2 (which dominates when u^2 is tiny).
    noise_rel = 8.0 * _EPS * math.sqrt(passes.n_items)
    noise_abs = 8.0 * _EPS * W
    sigma_tracking_done = not estimate

    converged = False
    stop_reason = ""
    final_scan = None
    while True:
        if state.n_iter >= max_iter:
            stop_reason = f"the stopping rule was not met within max_iter={max_iter} iterations"
            break
        state.n_iter += 1
        accepted = False
        if from_least_squares and state.n_iter == 1:
            # From least squares, where outliers pull hardest, Newton's step overshoots as a
            # rule: the first step is the lambda_b = 0 one, which cannot raise the objective.
            dec, small, hidden, newton = math.inf, False, False, False
        else:
            delta, dec, H = _step(passes, state.model, state.sigma, 1.0, free)
            state.hessian = H
            # A step below the rounding of the residuals themselves (the observations'
            # size in noise scales, times a few roundings) is no step either.
            resolution = max(tol, 64.0 * _EPS * math.sqrt(reach) / state.sigma)
            small = 0.0 <= dec <= resolution * resolution * W
            newton = True
            hidden = dec >= 0 and 0.5 * dec <= noise_rel * abs(state.objective) + noise_abs
        if newton and dec >= 0 and np.isfinite(delta).all():
            cand = state.model + delta
            fc = passes.objective(cand, state.sigma)
            accepted = fc < state.objective or (hidden and fc <= state.objective + 2 * (
                noise_rel * abs(state.objective) + noise_abs))
        if not accepted:
            newton = False
            delta, dec0, H0 = _step(passes, state.model, state.sigma, 0.0, free)
            if state.hessian is None:
                state.hessian = H0
            if np.isfinite(delta).all():
                cand = state.model + delta
                fc = passes.objective(cand, state.sigma)
                hidden0 = 0.0 <= 0.5 * dec0 <= noise_rel * abs(state.objective) + noise_abs
                accepted = fc < state.objective or (hidden0 and fc <= state.objective + 2 * (
                    noise_rel * abs(state.objective) + noise_abs))
        if not accepted:
            # Neither step lowers the objective.  Within rounding of the minimum that is
            # convergence; otherwise the fit is stuck, and says so.
            if small or hidden:
                converged = True
            else:
                stop_reason = "no step lowers the objective any more"
            state.history.append(state.objective)
        else:
            state.model = cand
            state.objective = fc
            # a decrease hidden by rounding is recorded as none
            state.history.append(min(fc, state.history[-1]))
        if progress is not None:
            progress.end_iteration(state.n_iter, state.objective)
        if accepted and newton and not small and dec <= NEAR_DECREMENT * W and not (
                estimate and not sigma_tracking_done):
            # Close to the minimum the step is all but certainly the last one: where the
            # source gives the gradient cheaply, its decrement at the new model (on this
            # Hessian) ends the fit without another pass of second-order sums.
            gradient = getattr(passes, "gradient", None)
            if gradient is not None and state.hessian is not None:
                g_new = gradient(state.model, state.sigma)
                chord = -solve(state.hessian, g_new, free)
                dec_new = float(-(g_new @ chord))
                small = 0.0 <= dec_new <= resolution * resolution * W
                if small and np.isfinite(chord).all():
                    # The last step on the same Hessian (its error is of the step's order,
                    # so the model's error ends of the order of the step squared).
                    cand = state.model + chord
                    fc = passes.objective(cand, state.sigma)
                    if fc <= state.objective + 2 * (noise_rel * abs(state.objective) + noise_abs):
                        state.model, state.objective = cand, fc
                        state.history[-1] = min(fc, state.history[-1])
        done = converged or (accepted and newton and small)
        if not accepted and not converged:
            break
        if estimate and (done or not sigma_tracking_done):
            # sigma follows the model: after every step while it moves by more than
            # SIGMA_NEAR, then once more at the end, where the final pass also gives the
            # weights and the middle of the sandwich.
            scan = passes.scan(state.model, state.sigma, meat=done and finish,
                               keep_weights=done and finish and keep_weights)
            new_sigma = estimate_sigma(scan.sketch, rule, state.sigma, floor)
            change = abs(new_sigma - state.sigma)
            ending = not sigma_tracking_done and change <= SIGMA_NEAR * state.sigma
            sigma_tracking_done = sigma_tracking_done or ending
            if change > SIGMA_RTOL * state.sigma or ending:
                converged = False
                if change > SIGMA_RTOL * state.sigma:
                    state.sigma = new_sigma
                state.objective = passes.objective(state.model, state.sigma)
                state.history = [state.objective]
                continue
            if done:
                final_scan = scan
                converged = True
                break
        if done:
            converged = True
            break
    if not finish:
        return FitResult(model=state.model, sigma=float(state.sigma), objective=float(state.objective),
                         n_iter=state.n_iter, converged=converged, history=np.array(state.history),
                         covariance=np.zeros((m * n, m * n)), weights=None, n_items=passes.n_items,
                         shape=(m, n), outlier_threshold=rule.outlier_threshold)
    if final_scan is None:
        final_scan = passes.scan(state.model, state.sigma, meat=True, keep_weights=keep_weights)
    if not converged:
        warnings.warn(f"vantrel: the fit did not converge: {stop_reason}; the result is the last "
                      "accepted model", warning_category, stacklevel=3)
    assert state.hessian is not None and final_scan.meat is not None
    hessian = final_scan.hessian if final_scan.hessian is not None else state.hessian
    h_inv = inverse(hessian, free)
    covariance = h_inv @ final_scan.meat @ h_inv
    covariance = 0.5 * (covariance + covariance.T)
    return FitResult(
        model=state.model, sigma=float(state.sigma), objective=float(state.objective), n_iter=state.n_iter,
        converged=converged, history=np.array(state.history), covariance=covariance,
        weights=final_scan.weights, n_items=passes.n_items, shape=(m, n),
        outlier_threshold=rule.outlier_threshold,
    )


def run_with_progress(passes: Passes, progress: bool, **options: Any) -> FitResult:
    """``run``, with a progress bar over the passes where ``progress`` asks for one."""
    bar = Progress(passes.n_items, progress)
    try:
        if progress:
            passes.progress = bar
        return run(passes, progress=bar if progress else None, **options)
    finally:
        bar.close()
        passes.progress = None


def fit(data: Any, weight: Any = None, scale: Any = None, sigma: float | None = None, *,
        model: Any = None, tol: float = 1e-8, max_iter: int = 100, progress: bool = False) -> FitResult:
    """Fit a linear model to ``data`` by minimising the pseudo-Huber objective.

    Parameters
    ----------
    data : array_like of shape (N, m, n)
        N items of m rows; row j of an item holds n - 1 regressor values and then the
        observed value.  A writable float64 array is used in place, never changed;
        anything else is copied once.
    weight : array_like of shape (N,), optional
        Non-negative weight of each item (default 1).  An integer weight gives the fit of
        the item repeated that many times.
    scale : array_like of shape (N,), optional
        Positive noise scale of each item, relative to ``sigma`` (default 1).
    sigma : float, optional
        The loss's noise scale: residual norms well below sigma*scale[i] count as in least
        squares, those above it linearly.  None (the default) estimates it robustly, see
        the notes of ``vantrel.fit``'s module.
    model : array_like of shape (m*n,), optional
        A start ([A | b] row by row); default: weighted least squares.
    tol : float, default 1e-8
        The fit ends after a Newton step that moves the fitted values by at most ``tol``
        noise scales (weighted RMS).
    max_iter : int, default 100
        The most iterations; the fit warns (``vantrel.ConvergenceWarning``) and reports
        ``converged=False`` when they run out.
    progress : bool, default False
        Show a progress bar of the passes (tqdm where installed, else a line per
        iteration on stderr).

    Returns
    -------
    FitResult
        The model, its standard errors, sigma, the iterations and each item's weight.

    Raises
    ------
    ValueError
        For data of the wrong shape, non-finite values, negative or all-zero weights,
        non-positive scales, or a sigma that is not a positive finite number; before any
        work is done.

    Examples
    --------
    >>> import numpy as np, vantrel
    >>> rng = np.random.default_rng(0)
    >>> x = rng.uniform(0, 10, 1000)
    >>> y = 2 * x + 1 + rng.normal(0, 0.5, 1000)
    >>> y[::20] += 30                                   # gross outliers, both ways
    >>> y[10::20] -= 30
    >>> res = vantrel.fit(np.stack([x, y], axis=1).reshape(1000, 1, 2))
    >>> np.round(res.model, 1)
    array([2., 1.])
    """
    sigma_value = check_sigma(sigma)
    tol, max_iter = check_options(tol, max_iter)
    arr = check_data(data)
    n_items, m, n = arr.shape
    w = check_item_vector(weight, n_items, "weight", positive=False) if weight is not None else None
    s = check_item_vector(scale, n_items, "scale", positive=True) if scale is not None else None
    start = check_model(model, m * n)
    # One array of ones serves as every default (the passes only read it).
    unit = np.ones(n_items)
    passes = ArrayPasses(arr, w if w is not None else unit, s if s is not None else unit, unit)
    return run_with_progress(passes, progress, sigma=sigma_value, model=start, tol=tol, max_iter=max_iter)
