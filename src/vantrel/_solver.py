"""The robust fit: minimising the pseudo-Huber objective over a data set.

    f(model) = sum_i weight[i] * (sqrt(1 + |r_i|^2 / (sigma*scale[i])^2) - 1)

The solver sees the data only through a pass provider (``_passes.PassProvider``): N items
of m rows, each row n - 1 regressors and then the observed value; the model holds the
m x n matrix [A | b] row by row.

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
With ``sigma=None`` it is estimated with the model, by the rule of ``_sigma``.  It starts
from the weighted median of the squared norms at the least-squares model and is updated
after every step until it no longer changes; the fit then ends at a model fitted with the
final sigma.

Standard errors
---------------
The sandwich H^-1 (sum_i g_i g_i^T) H^-1 at the solution, H the Hessian and g_i item i's
gradient, accumulated in blocks of bounded size (for data in memory both sums are formed
at the final model, in the final pass that also gives the weights).
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from typing import Any

import numpy as np

from ._linalg import inverse, solve
from ._passes import PassProvider
from ._progress import Progress
from ._result import ConvergenceWarning, FitResult
from ._sigma import SIGMA_NEAR, SIGMA_RTOL, ScaleRule, estimate_sigma

__all__ = ["run", "run_with_progress", "least_squares_start", "WARM_START_STRIDE", "WARM_START_ITEMS"]

_EPS = float(np.finfo(float).eps)
# Large data in memory start from a fit to every WARM_START_STRIDE-th item, made to a
# loose WARM_START_TOL, when there are at least WARM_START_ITEMS of those.
WARM_START_STRIDE = 16
WARM_START_ITEMS = 16384
WARM_START_TOL = 1e-3
# A Newton step whose decrement is below this share of the total weight (a move of 1% of
# a noise scale) is checked for being the last one.
NEAR_DECREMENT = 1e-4


def least_squares_start(passes: PassProvider, free: np.ndarray | None, reach: float) -> np.ndarray:
    """Weighted least squares in one pass, from model 0 with a sigma far above every
    observation: then every 1 + |r|^2 inv_var rounds to 1, rhop is inv_var exactly and
    A (lambda_b = 0) is the normal matrix sum w_i/scale_i^2 J_i^T J_i over sigma^2.
    ``reach`` is the largest |y_i|^2/scale_i^2."""
    m, n = passes.shape
    # A power of two keeps the scaling exact; 2^-60 relative leaves 1 + |r|^2 inv_var at 1.
    octave = math.ceil(0.5 * math.log2(reach)) + 31 if reach > 0 else 0
    sigma = math.ldexp(1.0, min(octave, 480))
    model = np.zeros(m * n)
    atot, AlBtot = passes.derivatives(model, sigma, 0.0)
    return -solve(AlBtot, atot, free)


@dataclasses.dataclass
class _State:
    model: np.ndarray
    sigma: float
    objective: float
    history: list[float]
    hessian: np.ndarray | None = None
    n_iter: int = 0


def _step(passes: PassProvider, model: np.ndarray, sigma: float, lambda_b: float,
          free: np.ndarray | None) -> tuple[np.ndarray, float, np.ndarray]:
    g, H = passes.derivatives(model, sigma, lambda_b)
    delta = -solve(H, g, free)
    dec = float(-(g @ delta))
    return delta, dec, H


def _warm_start(passes: PassProvider, sigma: float | None, free: np.ndarray | None,
                max_iter: int) -> tuple[np.ndarray | None, float | None]:
    """A start from every k-th item, for large data in memory: the iterations far from the
    minimum, and sigma's first moves, cost a k-th there.  The fit itself is then made on
    all the items from this start, by the same rules."""
    if passes.n_items < WARM_START_STRIDE * WARM_START_ITEMS:
        return None, None
    sub = passes.subsample(WARM_START_STRIDE)
    if sub is None:
        return None, None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        res = run(sub, sigma=sigma, model=None, tol=WARM_START_TOL, max_iter=max_iter, free=free, finish=False)
    if not np.isfinite(res.model).all():
        return None, None
    return res.model, res.sigma


def run(passes: PassProvider, *, sigma: float | None, model: np.ndarray | None, tol: float, max_iter: int,
        free: np.ndarray | None = None, progress: Progress | None = None,
        keep_weights: bool = True, warning_category: type[Warning] = ConvergenceWarning,
        finish: bool = True) -> FitResult:
    """Fits the data behind ``passes``; see the module's notes for the rules.  With
    ``finish=False`` only the model, sigma and the iterations are filled in."""
    m, n = passes.shape
    rule = ScaleRule.for_rows(m)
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
            if state.hessian is not None:
                g_new = passes.gradient(state.model, state.sigma).value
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


def run_with_progress(passes: PassProvider, progress: bool, **options: Any) -> FitResult:
    """``run``, with a progress bar over the passes where ``progress`` asks for one."""
    bar = Progress(passes.n_items, progress)
    try:
        if progress:
            passes.progress = bar
        return run(passes, progress=bar if progress else None, **options)
    finally:
        bar.close()
        passes.progress = None
