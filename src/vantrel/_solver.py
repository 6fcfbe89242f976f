"""The robust fit: minimising the pseudo-Huber objective over a data set.

    f(model) = sum_i weight[i] * (sqrt(1 + |r_i|^2 / (sigma*scale[i])^2) - 1)

The solver sees the data only through a pass provider (``_passes.PassProvider``): N items
of m rows, each row n - 1 regressors and then the observed value; the model holds the
m x n matrix [A | b] row by row.

The shape
---------
``run`` (the caller) prepares the provider (the items of positive weight, centring, a
basis), has ``FitProcedure`` fit it and builds the result from its ``Outcome``
(``result_of``: the covariance, R^2, the ``FitResult``).  The procedure makes the start,
the continuation and the sigma loop, the certificate and the measure of fit's baseline;
it takes its steps through ``_newton.Newton``, the iteration at fixed rules, which the
inner fits of a continuation's stages and of the baseline run alone (``iterate_at``); the
inner fits with a start of their own (a warm start, a robust start) are procedures
without an end (``inner_fit``).

The iteration
-------------
It starts from weighted least squares: for a sigma far above every residual, the native
A + lambda_b*B with lambda_b = 0 is the weighted normal matrix times a power of two, so one
pass gives the least-squares model without a dense solve over the items.

Large data in memory (at least 16 * 16384 items) start instead from a fit to every 16th
item (past 16 * 2^18 items, every ``warm_start_stride``-th: at most 2^18 of them), made by
the same rules to a loose tolerance: the iterations far from the minimum, and sigma's first
moves, then cost a sixteenth or less.  The fit is then made on all the items.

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
and the fit ends there.  With sigma given, where quadratic convergence predicts that the
step after such a step would move the fitted values by at most tol / 256
(``_newton.AS_IT_STANDS``), the pass at the new model is its final scan instead
(objective, gradient and Hessian from the same read): where the Newton step on those sums
is indeed that small, the model is final as it stands and no further model is read; else
the fit goes on as above, the scan dropped.  Where the residuals are at the rounding of
the observations themselves (an exact fit), ``tol`` is raised to that
resolution, 64 * eps * max_i |y_i| / (sigma*scale_i), and it is never finer than the
rounding of the fitted values themselves (a few roundings of sum_k |a_k x_k| + |b|, in noise
scales), which large coefficients that cancel make the coarser.  Where only the objective's
rounding lets a step pass (one gross outlier's loss can hide every move of the others), the
gradients at both ends of the step must show no rise along it either.

Conditioning
------------
Where the design's normal matrix (the least-squares start's pass) has a condition number
beyond ``_linalg.POOR_CONDITION``, the fit is made in the parameters theta of beta = T theta,
T from the design's R factor (a tall-skinny QR over the blocks, ``_engine.design_factor``):
the engine forms the gradient, the Hessian and the sandwich's middle from each item's z T, so
that the Newton system is conditioned like the weights rather than like the square of the
design.  Directions below the factor's resolution are left out of theta; the coefficients
with a share of them are the undetermined ones.  The certificate measures every direction
its solve drops: by the gradient along it, or where the data's rounding is coarser than a
hundredth of a noise scale, by the objective along it.

Items of weight zero
--------------------
They are absent from every sum: for arrays in memory the others are copied together once
(the result still gives every item's residual and relative weight), chunks and Dask blocks
leave them out of each pass.

sigma
-----
With ``sigma=None`` it is estimated with the model, by the rule of ``_sigma``.  It starts
from the weighted median of the squared norms at the least-squares model and is updated
after every step until it no longer changes (by more than ``tol`` relative, the model's own
tolerance); the fit then ends at a model fitted with the final sigma.  A given sigma far
below the residuals is reached in stages from the robust fit's sigma, whatever an outlier's
size.

Standard errors
---------------
The covariance of ``cov_type`` (``_covariance``: by default the sandwich H^-1 (sum_i g_i
g_i^T) H^-1 at the solution, H the Hessian and g_i item i's gradient), from sums
accumulated in blocks of bounded size in the final pass, which also gives the weights.

The measure of fit
------------------
``rsquared`` = 1 - f / f0, f0 the objective of the intercepts alone fitted at the final
sigma (of the model 0 without intercepts): like R^2, the share of the objective that the
regressors explain.  That fit reads the targets alone (m numbers an item), from its fit to
every 16th of them where there are enough.
"""

from __future__ import annotations

import dataclasses
import functools
import math
import os
import warnings
from collections.abc import Callable
from typing import Any, Protocol

import numpy as np

from . import _engine
from ._checks import check_reach, writable_float64
from ._covariance import covariance, group_count, leverage_power, n_observations
from ._engine_passes import EnginePasses, items_shape, native_block, unit_vector
from ._linalg import (POOR_CONDITION, Basis, basis_from_factor, covariance_map, inverse, merge_factors, quiet,
                      solve, undetermined, within_condition)
from ._newton import FITTED_ROUNDING, FinalScan, Iterate, Newton, Step, acceptable, meets_rule, newton, solve_step
from ._passes import (ColumnMoments, Gradient, PassProvider, Reweighted, Scan, Sketch,
                      chunk_relative_weights, chunk_residuals, leverage_weights, leverages)
from ._penalty import Penalised, unpenalised
from ._progress import Progress
from ._result import ConvergenceWarning, FitResult, UndeterminedWarning
from ._sigma import SIGMA_NEAR, SIGMA_RTOL, ScaleRule, estimate_sigma, sigma_tolerance

__all__ = ["run", "run_with_progress", "least_squares_start", "WARM_START_STRIDE", "WARM_START_ITEMS", "warm_start_stride",
           "BasisPasses",
           "design_basis", "SIGMA_REACH", "FitProcedure", "Outcome", "Step", "newton", "meets_rule", "acceptable",
           "baseline_start"]

_EPS = float(np.finfo(float).eps)
# Warnings point at the caller's line, outside the package.
_PACKAGE = os.path.dirname(__file__)
# Large data in memory start from a fit to every warm_start_stride(N)-th item, made to a
# loose WARM_START_TOL, when there are at least WARM_START_ITEMS of those.
WARM_START_STRIDE = 16
WARM_START_ITEMS = 16384
# A sample of WARM_START_MOST items already starts the fit within Newton's reach of its
# minimum: beyond that the stride grows, so that the sample's fit (and, beyond memory, its
# travel) stays small.
WARM_START_MOST = 1 << 18
WARM_START_TOL = 1e-3


def warm_start_stride(n_positive: int) -> int:
    """The warm start's stride over ``n_positive`` items of positive weight, the one rule of
    every source: WARM_START_STRIDE, or the least power of two above it whose sample (every
    stride-th of those items) holds at most WARM_START_MOST."""
    stride = WARM_START_STRIDE
    while -(-n_positive // stride) > WARM_START_MOST:
        stride *= 2
    return stride


# The fit of the intercepts alone, for the measure of fit: a move of 1e-4 noise scales
# leaves its objective within about 1e-8 relative of its minimum.
BASELINE_TOL = 1e-4
# From within BASELINE_NEAR noise scales of its minimum, one Newton step takes it within
# about BASELINE_NEAR^2 (Newton's quadratic convergence).
BASELINE_NEAR = 1e-2
# Columns whose mean exceeds CENTRE_RATIO times their spread are centred: beyond it the
# raw sums of the Hessian lose more digits than the stopping rule can spare.
CENTRE_RATIO = 2.0**10
# A fit is certified when the decrement of the final scan's gradient on its Hessian meets
# the stopping rule with CERTIFY_SLACK times its resolution, or when the gradient is
# within its own rounding (``_newton.GRADIENT_ROUNDING`` roundings of a bound on its terms'
# sizes).  REPAIRS Newton steps on those repair a fit that fails.
CERTIFY_SLACK = 4.0
# A certified fit whose next step on the certificate's sums would still move the fitted
# values by more than POLISH times the resolution takes that step (one objective pass and
# one more final scan).
POLISH = 0.125
REPAIRS = 2
# A given sigma below the typical residual by more than CONTINUATION_RATIO is reached by
# fits at sigmas CONTINUATION_STEP apart, each from the last (the loss is then nearly the
# sum of the absolute residuals, whose Newton steps are good only within sigma of the
# minimum).
CONTINUATION_RATIO = 64.0
CONTINUATION_STEP = 16.0
# The robust fit that starts a given sigma's stages is a start only: at most this many
# iterations (where the robust scale itself runs away with many gross outliers, its fit
# can take many more).
ROBUST_START_ITER = 16
# A largest target beyond OUTLYING_TARGET times the typical one is a gross outlier: the
# start is then a reweighted step from 0 in which no item pulls beyond the typical size.
OUTLYING_TARGET = 2.0**20
# A given sigma must exceed 2^-SIGMA_REACH times the largest |y_i| / scale_i: beyond it a
# residual's square in noise scales overflows, and no objective can be compared.
SIGMA_REACH = 500
# A leverage within this of 1 is 1: the item's term of HC2 and HC3 has no finite weight.
LEVERAGE_ONE = 1e-10


@functools.lru_cache(maxsize=8)
def _scale_rule(m: int) -> ScaleRule:
    """sigma's rule for m rows, made once (its quantiles are iterated)."""
    return ScaleRule.for_rows(m)


def least_squares_sigma(reach: float) -> float:
    """The sigma of the least-squares start: a power of two (exact scaling) 2^31 above
    ``reach``, where 1 + |r|^2 inv_var rounds to 1, and at most 2^480."""
    octave = math.ceil(math.log2(reach)) + 31 if reach > 0 else 0
    return math.ldexp(1.0, min(octave, 480))


def least_squares_start(passes: PassProvider, free: np.ndarray | None, reach: float,
                        sums: tuple[np.ndarray, np.ndarray] | None = None) -> np.ndarray:
    """Weighted least squares in one pass, from model 0 with a sigma far above every
    observation: then every 1 + |r|^2 inv_var rounds to 1, rhop is inv_var exactly and
    A (lambda_b = 0) is the normal matrix sum w_i/scale_i^2 J_i^T J_i over sigma^2.
    ``reach`` is the largest |y_i|/scale_i (beyond 2^449 the sigma stays at 2^480, and the
    start is a reweighted least-squares step instead, still finite).  Given the typical
    target instead, far below the largest, the same pass is one reweighted step from 0 in
    which the gross outliers pull with at most the typical size."""
    passes = unpenalised(passes)
    m, n = passes.shape
    gradient, normal = sums if sums is not None else passes.derivatives(np.zeros(m * n), least_squares_sigma(reach),
                                                                        0.0)
    return -solve(normal, gradient, free)


@dataclasses.dataclass(frozen=True)
class StartSums:
    """Least-squares sums that the conditioning check formed (``design_basis``), kept for
    the start that would form them again: at model 0 and ``sigma`` over ``passes``, the
    fit's own provider (``stride`` 1) or its warm start's sample of every ``stride``-th
    item, which the warm start then fits."""

    passes: PassProvider
    stride: int
    sigma: float
    sums: tuple[np.ndarray, np.ndarray]


@dataclasses.dataclass
class Outcome:
    """Where a fit procedure ended: its state (model, sigma, objective, iterations, record),
    whether it converged (and why not), and for a fit that finishes, the final scan at the
    state's model and the measure of fit's baseline f0."""

    state: Iterate
    converged: bool
    stop_reason: str
    scan: Scan | None = None
    baseline: float = math.nan


class FitProcedure:
    """The fit of the data behind a pass provider around the Newton iteration
    (``_newton.Newton``); see the module's notes for the rules.

    The order of calls (``solve``)::

        setup                       start model, sigma, objective (continuation for a small sigma);
                                    the measure of fit's sums ride on the passes to come (sigma given)
        while iterations remain:
            Newton.iterate          one step, and the stopping rule
            sigma_update            sigma re-estimated while it moves, once more at the end
        certify                     the accurate gradient and Hessian at the final model
        baseline                    the measure of fit's f0

    With ``final`` (what the final scan holds) the procedure ends a fit: the start from a
    sample, the certificate, the final scan and the baseline; without, it is an inner fit
    (a warm start, a robust start): the state alone.  ``stages=False`` leaves out the
    continuation.  The caller builds the covariance and the result (``result_of``).
    """

    def __init__(self, passes: PassProvider, *, sigma: float | None, model: np.ndarray | None, tol: float,
                 max_iter: int, free: np.ndarray | None = None, progress: Progress | None = None,
                 final: FinalScan | None = None, stages: bool = True, intercepts: np.ndarray | None = None,
                 start_sums: StartSums | None = None) -> None:
        self.passes, self.tol, self.max_iter, self.free = passes, tol, max_iter, free
        self.progress, self.final, self.stages = progress, final, stages
        self.given_sigma, self.given_model = sigma, model
        # the intercepts that the measure of fit's baseline frees (the parameters may be
        # a basis's, whose last entries are no intercepts)
        self.intercepts = intercepts
        self.start_sums = start_sums
        # sigma's fixed point is followed to the model's own tolerance
        self.sigma_tol = sigma_tolerance(tol)
        self.end_sigmas: set[float] = set()
        m, _ = passes.shape
        self.rule = _scale_rule(m)
        self.estimate = sigma is None
        self.reach = passes.largest_target()
        self.total_weight = passes.total_weight
        # Residuals within a few hundred roundings of the largest observation are the
        # arithmetic's, not the data's: sigma stays above that (and (sigma*scale)^2 normal).
        self.floor = max(math.ldexp(self.reach, -44), 1e-150)
        self.spent = 0  # iterations of the continuation stages
        self.stuck = False
        self.sample: PassProvider | None = None  # the warm start's, kept for the baseline's
        self.baseline_at: tuple[float, np.ndarray | None] | None = None  # (sigma, its sample start)
        self._sample_targets: PassProvider | None = None
        self.baseline_sums: StartSums | None = None  # the least-squares sums of the sample's targets
        self.it = Newton(passes, free=free, tol=tol, final=final)
        self.it.sigma_settled = not self.estimate

    # ----------------------------------------------------------------------------------
    # The start

    def typical_target(self) -> float:
        """The typical target (``Newton.typical_target``, read once)."""
        return self.it.typical_target()

    def estimate_sigma(self, sketch: Sketch, start: float | None) -> float:
        """sigma's rule on the sketch, above the floor of the residuals' rounding.  That
        floor is set by the largest target, unless the estimate meets it: then by the
        typical one (a gross outlier may be far larger than the observations whose
        rounding matters)."""
        sigma = estimate_sigma(sketch, self.rule, start, self.floor)
        if sigma <= self.floor:
            floor = max(math.ldexp(self.typical_target(), -44), 1e-150)
            if floor < self.floor:
                self.floor = floor
                sigma = estimate_sigma(sketch, self.rule, start, floor)
        return sigma

    def setup(self) -> None:
        """Sets the start: the given model, the warm start from a sample, or weighted least
        squares (``start``); sigma given or estimated there; the iteration's state at the
        objective of both.  A given sigma far below the residuals is reached through
        ``continuation``."""
        model, sigma_start = self.given_model, None
        if model is None and self.final is not None:
            model, sigma_start, self.sample = _warm_start(self.passes, self.given_sigma, self.free, self.max_iter,
                                                          self.start_sums)
            # from the start's own objective pass on: one more pass to ride on
            self.ride_baseline()
        from_least_squares = model is None
        if model is None:
            model, sigma, f = self.start(self.reach)
            if self.outlying(sigma, f):
                # the largest target is a gross outlier far beyond the typical one: least
                # squares started the fit where that outlier put it
                model, sigma, f = self.start(math.ldexp(self.typical_target(), -27))
        else:
            model = np.array(model, dtype=np.float64)
            if self.free is not None:
                model[~self.free] = 0.0
            sigma, f = self.sigma_at(model, sigma_start)
        if self.stages and self.given_sigma is not None and not (f <= CONTINUATION_RATIO * self.total_weight):
            model, top = self.robust_start(model) if from_least_squares else (model, sigma * f / self.total_weight)
            model = self.continuation(model, sigma, top)
            from_least_squares = False
            f = self.passes.objective(model, sigma)
        self.it.state = Iterate(model, sigma, f, [f], n_iter=self.spent, sigmas=[sigma])
        # the first step from least squares is the fallback
        self.it.fallback_at = self.spent + 1 if from_least_squares else None

    def start(self, reach: float) -> tuple[np.ndarray, float, float]:
        """The least-squares start for targets reaching ``reach`` (one reweighted step
        from 0 where that is the typical target, 2^-27 of it), with sigma and the objective
        there."""
        kept, sigma = self.start_sums, least_squares_sigma(reach)
        # (the sums at model 0 depend on sigma alone: kept ones at this start's sigma serve)
        if kept is None or kept.passes is not self.passes or kept.sigma != sigma:
            m, n = self.passes.shape
            kept = StartSums(self.passes, 1, sigma, unpenalised(self.passes).derivatives(np.zeros(m * n), sigma, 0.0))
        self.start_sums = kept  # for another fit over the same provider (``InnerFit.start_sums``)
        model = least_squares_start(self.passes, self.free, reach, kept.sums)
        return (model, *self.sigma_at(model, None))

    def sigma_at(self, model: np.ndarray, sigma_start: float | None) -> tuple[float, float]:
        """sigma (given, or estimated at ``model`` from ``sigma_start`` or the median) and
        the objective there."""
        sigma = self.given_sigma
        if sigma is None:
            # The probe sigma only sets the units in which the norms are read back: far
            # below the observations, so that even small residuals are resolved.
            size = self.it.typical or self.reach  # the typical target, where it was read
            probe = sigma_start or (math.ldexp(size, -40) if size > 0 else 1.0)
            sketch = self.passes.scan(model, probe, meat=False, keep_weights=False).sketch
            sigma = self.estimate_sigma(sketch, sigma_start)
        return sigma, self.passes.objective(model, sigma)

    def outlying(self, sigma: float, objective: float) -> bool:
        """Whether the least-squares start stands where a gross outlier put it: only where
        its residuals look large (an estimated sigma within 2^20 of the largest target, or
        a given one far below them, by ``continuation``'s rule) is the typical target read
        (one scan), and compared with the largest."""
        if self.reach <= 0:
            return False
        large = sigma > self.reach / OUTLYING_TARGET if self.estimate else \
            objective > CONTINUATION_RATIO * self.total_weight
        return large and self.reach > OUTLYING_TARGET * self.typical_target()

    def robust_start(self, model: np.ndarray) -> tuple[np.ndarray, float]:
        """For a given sigma far below the residuals of the least-squares start: the fit
        with sigma estimated (whose start and iterations no outlier's size can slow), to a
        loose tolerance.  Reads the start; sets ``spent``; returns that fit's model and
        sigma (the start and sigma's typical size where the fit is not finite)."""
        res = inner_fit(self.passes, sigma=None, model=None, tol=WARM_START_TOL, free=self.free,
                        max_iter=min(self.max_iter, ROBUST_START_ITER), stages=False)
        self.spent += res.n_iter
        if np.isfinite(res.model).all() and math.isfinite(res.sigma):
            return res.model, res.sigma
        return model, max(self.typical_target(), self.given_sigma or 0.0)

    def continuation(self, model: np.ndarray, sigma: float, top: float) -> np.ndarray:
        """For a given sigma far below the typical residual: fits at sigmas about
        CONTINUATION_STEP apart, from ``top`` (the robust fit's sigma, or the typical
        residual) down to sigma, each to a loose tolerance from the last (the iteration
        alone, at each stage's sigma).  Reads the start; sets ``spent``; returns the last
        stage's model."""
        # no stage below the rounding of the typical observation: there the minimum is the
        # arithmetic's, and the stages only move within it
        lowest = max(sigma, math.ldexp(self.typical_target(), -44))
        ratio_log = math.log(top / lowest) if math.isfinite(top) and top > lowest else 0.0
        # at most one stage a factor of CONTINUATION_STEP within the double range: no
        # conversion can overflow
        count = max(1, min(int(ratio_log / math.log(CONTINUATION_STEP)) + 1, 2048))
        ratio = math.exp(ratio_log / count)
        for k in range(count - 1, 0, -1):
            if self.spent >= self.max_iter:
                break
            res = iterate_at(self.passes, model, lowest * ratio**k, tol=WARM_START_TOL, free=self.free,
                             max_iter=self.max_iter - self.spent)
            if np.isfinite(res.model).all():
                model = res.model
            self.spent += res.n_iter
        return model

    # ----------------------------------------------------------------------------------
    # sigma

    def sigma_update(self, done: bool) -> bool:
        """sigma follows the model: after every step while it moves by more than
        SIGMA_NEAR, then once more at the end, where the final pass also gives the weights
        and the middle of the sandwich (kept as the iteration's ``final_scan``).  Reads and
        may set the state's sigma; returns whether the iteration goes on (sigma moved, or it
        has just settled: then the record's last entry is the objective under the new
        sigma)."""
        it = self.it
        state = it.state
        ending = done and self.final is not None
        if ending and it.final_scan is not None:
            scan = it.final_scan  # made at the last step's model (near_finish)
        elif ending:
            scan = it.final_scan_at(state.model)
        else:
            scan = self.passes.scan(state.model, state.sigma, meat=False, keep_weights=False)
        new_sigma = self.estimate_sigma(scan.sketch, state.sigma)
        change = abs(new_sigma - state.sigma)
        settling = not it.sigma_settled and change <= SIGMA_NEAR * state.sigma
        it.sigma_settled = it.sigma_settled or settling
        moving = change > self.sigma_tol * state.sigma
        if done and moving:
            # at the end, a sigma met before is a cycle of the sketch's bins: it stops there
            moving = new_sigma not in self.end_sigmas
            self.end_sigmas.add(state.sigma)
            it.resuming = True
        if moving or settling:
            it.final_scan = None
            sigma = new_sigma if moving else state.sigma
            if it.sigma_settled:
                self.ride_baseline(sigma)  # as a rule the final sigma, or near it
            state.resigma(sigma, self.passes.objective(state.model, sigma))
            return True
        if done:
            it.final_scan = scan
        return False

    # ----------------------------------------------------------------------------------
    # The measure of fit's baseline

    def baseline(self) -> float:
        """Reads the state.  f0 of the measure of fit: the objective of the intercepts alone,
        fitted at the final sigma over the targets alone (``targets``: passes of m numbers
        an item, from their fit to every warm_start_stride(N)-th target where there are
        enough), or of the model 0 where no intercept is free."""
        state = self.it.state
        m, _ = self.passes.shape
        intercepts = self.baseline_intercepts()
        targets = self.passes.targets()
        if not intercepts.any():
            return targets.objective(np.zeros(m), state.sigma)
        # the warm start's sample holds the same items: its targets cost no pass
        if self.sample is not None:
            sample: PassProvider | None = self.sample_targets()
        elif targets.n_positive >= WARM_START_STRIDE * WARM_START_ITEMS:
            sample = targets.subsample(warm_start_stride(targets.n_positive))
        else:
            sample = None
        start = None
        if sample is not None:
            start = self.baseline_start(sample, state.sigma, intercepts)
        if start is not None:
            # the sample's fit is a few sampling errors off, well within BASELINE_NEAR of a
            # noise scale as a rule: one Newton step from there reaches BASELINE_TOL
            f = targets.objective(start, state.sigma)
            step = solve_step(targets, start, state.sigma, 1.0, intercepts)
            if step.usable() and meets_rule(step.decrement, BASELINE_NEAR, targets.total_weight):
                return min(f, targets.objective(start + step.delta, state.sigma))
            return iterate_at(targets, start, state.sigma, tol=BASELINE_TOL, max_iter=self.max_iter,
                              free=intercepts).objective
        return inner_fit(targets, sigma=state.sigma, model=None, tol=BASELINE_TOL, max_iter=self.max_iter,
                         free=intercepts, stages=False).objective

    def baseline_intercepts(self) -> np.ndarray:
        """The intercepts that the measure of fit's baseline frees (m,): given where the
        parameters are a basis's, whose last entries are no intercepts."""
        if self.intercepts is None:
            m, n = self.passes.shape
            self.intercepts = np.ones(m, dtype=bool) if self.free is None else self.free.reshape(m, n)[:, n - 1].copy()
        return self.intercepts

    def sample_targets(self) -> PassProvider:
        """The warm start's sample's targets, one provider for every baseline start."""
        assert self.sample is not None
        if self._sample_targets is None:
            self._sample_targets = self.sample.targets()
        return self._sample_targets

    def baseline_start(self, sample: PassProvider, sigma: float, intercepts: np.ndarray) -> np.ndarray | None:
        """The intercepts' fit to the sample's targets at ``sigma`` (made once a sigma, each
        from the least-squares sums of the first), or None where it is not finite."""
        if self.baseline_at is None or self.baseline_at[0] != sigma:
            start, self.baseline_sums = _baseline_fit(sample, sigma, intercepts, self.max_iter, self.baseline_sums)
            self.baseline_at = (sigma, start)
        return self.baseline_at[1]

    def ride_baseline(self, sigma: float | None = None) -> None:
        """At the given sigma (or at ``sigma``, the estimate once it has settled), the sums of
        the measure of fit's intercepts (at the sample's start, then Newton step after step)
        ride on the fit's own passes where the provider can form them in the same read
        (``ride``): ``baseline`` at that sigma then reads no item again."""
        ride = getattr(self.passes, "ride", None)
        sigma = self.given_sigma if sigma is None else sigma
        if ride is None or self.final is None or self.sample is None or sigma is None:
            return
        intercepts = self.baseline_intercepts()
        if not intercepts.any():
            return
        start = self.baseline_start(self.sample_targets(), sigma, intercepts)
        if start is None:
            return
        total = self.passes.total_weight
        near = [False]

        def advance(model: np.ndarray, gradient: np.ndarray, hessian: np.ndarray) -> np.ndarray | None:
            # the Newton steps that ``baseline`` (or its solve from the start) takes next:
            # one from the start, where it meets BASELINE_NEAR, else on while passes come
            if model is not start and near[0]:
                return None
            step = newton(gradient, hessian, intercepts)
            if model is start:
                near[0] = step.usable() and meets_rule(step.decrement, BASELINE_NEAR, total)
            return model + step.delta if step.usable() else None

        ride(start, sigma, advance)

    # ----------------------------------------------------------------------------------
    # The certificate

    def final_scan(self) -> Scan:
        """The final scan at the state's model (the one of sigma's last update, where that
        was made there)."""
        if self.it.final_scan is None:
            self.it.final_scan = self.it.final_scan_at(self.it.state.model)
        return self.it.final_scan

    def restate(self) -> None:
        """After a step of the certificate: it is no iteration of its own, so its objective
        replaces the record's last value; the final scan is to be made anew."""
        state = self.it.state
        last = state.history.pop()
        state.sigmas.pop()  # the same sigma as the entry it folds into
        state.history[-1] = min(state.history[-1], last)
        self.it.final_scan = None

    def certify(self) -> str:
        """The certificate of a converged fit, from the final scan's gradient and Hessian
        (summed in blocks, at the final model): their decrement meets the stopping rule
        (with CERTIFY_SLACK times its resolution), or the gradient lies within its own
        rounding (``within_rounding``).  Where neither holds, up to REPAIRS Newton steps on
        those sums, each accepted by the one rule and followed by a new final scan (and one
        such step where the fit is certified but that step would still move the fitted
        values by more than POLISH * tol).  Reads and may move the state; returns "" for a
        certified fit, else why not."""
        it = self.it
        for attempt in range(REPAIRS + 1):
            scan = self.final_scan()
            assert scan.sums is not None
            step = newton(scan.sums.gradient, scan.sums.hessian, self.free)
            certified = (meets_rule(step.decrement, CERTIFY_SLACK * it.resolution(), self.total_weight)
                         and it.seen(scan)) or it.within_rounding(scan)
            if certified and (attempt == REPAIRS or meets_rule(step.decrement, POLISH * it.resolution(),
                                                                self.total_weight)):
                return ""
            if certified:
                # certified, but a step on these sums would still move the fitted values by
                # more than POLISH * tol: taken where the objective allows it
                if it.try_step(step, hidden=True):
                    self.restate()
                    continue
                return ""
            if attempt == REPAIRS or not (it.try_step(step, hidden=True) or it.damped(step)):
                break
            self.restate()
        moved = math.sqrt(max(step.decrement, 0.0) / self.total_weight) if math.isfinite(step.decrement) else math.inf
        return (f"the gradient at the final model is not zero to working accuracy: a Newton step on it would move "
                f"the fitted values by {moved:.3g} noise scales (weighted RMS), more than tol={self.tol:g}")

    # ----------------------------------------------------------------------------------

    def solve(self) -> Outcome:
        """The order of calls; for a fit that finishes, the certificate (of a converged or
        stuck fit), the final scan and the baseline."""
        self.setup()
        it = self.it
        converged, stop_reason = False, ""
        while True:
            if it.state.n_iter >= self.max_iter:
                stop_reason = f"the stopping rule was not met within max_iter={self.max_iter} iterations"
                break
            outcome = it.iterate()
            done = outcome == "done"
            going_on = outcome != "stuck" and self.estimate and (done or not it.sigma_settled) \
                and self.sigma_update(done)
            if self.progress is not None:
                # after sigma's update: the objective shown is at the sigma now in force
                self.progress.end_iteration(it.state.n_iter, it.state.objective, it.state.sigma)
            if outcome == "stuck":
                self.stuck = True
                stop_reason = it.stop_reason
                break
            if going_on:
                continue
            if done:
                converged = True
                break
        if self.final is None:
            return Outcome(it.state, converged, stop_reason)
        if converged or self.stuck:
            # a fit that no native step improves may still pass (or be repaired to pass)
            # the certificate, whose sums are formed apart from the native ones
            reason = self.certify()
            if reason and converged:
                stop_reason = reason
            converged = not reason
        if not math.isfinite(it.state.objective):
            converged = False
            stop_reason = ("the objective is not finite (some item's loss overflows at this sigma, or a value is not "
                           "finite)")
        scan = self.final_scan()
        return Outcome(it.state, converged, stop_reason, scan, self.baseline())


@dataclasses.dataclass
class InnerFit:
    """An inner fit's end: its model, sigma, objective and iterations, and the
    least-squares sums of its start, where it made one (for another fit of the same
    provider)."""

    model: np.ndarray
    sigma: float
    objective: float
    n_iter: int
    start_sums: StartSums | None = None


def inner_fit(passes: PassProvider, *, sigma: float | None, model: np.ndarray | None, tol: float, max_iter: int,
              free: np.ndarray | None, stages: bool = True, start_sums: StartSums | None = None) -> InnerFit:
    """A fit that only starts another (a warm start, a robust start, a baseline's): the
    procedure without its end (no sample, no certificate, no final scan, and no warning:
    only a result that is given out warns)."""
    procedure = FitProcedure(passes, sigma=sigma, model=model, tol=tol, max_iter=max_iter, free=free,
                             stages=stages, start_sums=start_sums)
    state = procedure.solve().state
    return InnerFit(state.model, float(state.sigma), float(state.objective), state.n_iter, procedure.start_sums)


def iterate_at(passes: PassProvider, model: np.ndarray, sigma: float, *, tol: float, max_iter: int,
               free: np.ndarray | None) -> InnerFit:
    """The iteration alone from ``model`` at a given ``sigma`` (a continuation's stage, the
    baseline from its start): one objective pass there, then Newton's steps to the rule or
    ``max_iter``."""
    start = np.array(model, dtype=np.float64)
    if free is not None:
        start[~free] = 0.0
    it = Newton(passes, free=free, tol=tol)
    f = passes.objective(start, sigma)
    it.state = Iterate(start, sigma, f, [f], sigmas=[sigma])
    it.run(max_iter)
    return InnerFit(it.state.model, float(sigma), float(it.state.objective), it.state.n_iter)


def baseline_start(sample: PassProvider, sigma: float, intercepts: np.ndarray, max_iter: int) -> np.ndarray | None:
    """The baseline's start: the intercepts alone fitted to a sample's targets at ``sigma``
    to BASELINE_TOL (None where not finite)."""
    return _baseline_fit(sample, sigma, intercepts, max_iter)[0]


def _baseline_fit(sample: PassProvider, sigma: float, intercepts: np.ndarray, max_iter: int,
                  start_sums: StartSums | None = None) -> tuple[np.ndarray | None, StartSums | None]:
    """``baseline_start``, from ``start_sums`` where they are the sample's, with the
    least-squares sums of its start."""
    res = inner_fit(sample, sigma=sigma, model=None, tol=BASELINE_TOL, max_iter=max_iter, free=intercepts,
                    stages=False, start_sums=start_sums)
    return (res.model if np.isfinite(res.model).all() else None), res.start_sums


def _warm_start(passes: PassProvider, sigma: float | None, free: np.ndarray | None, max_iter: int,
                kept: StartSums | None = None) -> tuple[np.ndarray | None, float | None, PassProvider | None]:
    """A start from every k-th item, for large data in memory: the iterations far from the
    minimum, and sigma's first moves, cost a k-th there.  The fit itself is then made on
    all the items from this start, by the same rules.  The sample is ``kept``'s where the
    conditioning check made it (with its least-squares sums).  Returns the start (or None),
    its sigma and the sample's provider."""
    if passes.n_positive < WARM_START_STRIDE * WARM_START_ITEMS:
        return None, None, None
    stride = warm_start_stride(passes.n_positive)
    given = kept is not None and kept.passes is not passes and kept.stride == stride
    sub = kept.passes if kept is not None and given else passes.subsample(stride)
    if sub is None:
        return None, None, None
    res = inner_fit(sub, sigma=sigma, model=None, tol=WARM_START_TOL, max_iter=max_iter, free=free,
                    start_sums=kept if given else None)
    if not np.isfinite(res.model).all():
        return None, None, sub
    return res.model, res.sigma, sub


def result_of(passes: PassProvider, outcome: Outcome, *, free: np.ndarray | None, cov_type: str = "HC0",
              weight_type: str = "analytic", use_t: bool = False,
              warning_category: type[Warning] = ConvergenceWarning) -> FitResult:
    """The caller's end of a fit: from the procedure's outcome, the covariance of
    ``cov_type`` (NaN for the coefficients that the data do not determine), R^2 and the
    result; warns where not converged."""
    state, scan = outcome.state, outcome.scan
    assert scan is not None and scan.sums is not None
    m, n = passes.shape
    if not outcome.converged:
        warnings.warn(f"vantrel: the fit did not converge: {outcome.stop_reason}; the result is the last "
                      "accepted model", warning_category, skip_file_prefixes=(_PACKAGE,))
    cov = covariance(cov_type, scan.sums, m, free, weight_type,
                     reweighted(passes, state, scan, free, cov_type, weight_type))
    lost = undetermined(scan.sums.hessian, free)
    if lost.any():
        cov[lost, :] = np.nan
        cov[:, lost] = np.nan
    f0 = outcome.baseline
    return FitResult(
        model=state.model, sigma=float(state.sigma), objective=float(state.objective), n_iter=state.n_iter,
        converged=outcome.converged, covariance=cov,
        weights=scan.weights, n_items=passes.n_items, shape=(m, n),
        outlier_threshold=_scale_rule(m).outlier_threshold, cov_type=cov_type, free=free,
        resid=scan.residuals, fittedvalues=scan.fitted, rsquared=1.0 - state.objective / f0 if f0 > 0 else math.nan,
        n_groups=group_count(scan.sums), weight_type=weight_type, use_t=use_t,
        n_obs=n_observations(scan.sums, weight_type), history=np.array(state.history),
        history_sigma=np.array(state.sigmas),
    )


def reweighted(passes: PassProvider, state: Iterate, scan: Scan, free: np.ndarray | None, cov_type: str,
               weight_type: str) -> np.ndarray | None:
    """The middle of HC2 and HC3 (items reweighted by their leverages) and of the
    sandwiches under frequency weights, from one more pass at the final model; None
    where the final scan's middle serves.  Warns where an item's leverage is 1."""
    power = leverage_power(cov_type)
    frequency = weight_type == "frequency" and cov_type in ("HC0", "HC1", "HC2", "HC3")
    if not (power or frequency):
        return None
    assert scan.sums is not None
    h_inv = inverse(scan.sums.hessian, free) if power else np.zeros(scan.sums.hessian.shape)
    out = passes.reweighted_meat(state.model, state.sigma, h_inv, power, frequency)
    if power and not out.top < 1.0 - LEVERAGE_ONE:
        warnings.warn(f"vantrel: an item has leverage {min(out.top, 1.0):.6g}, 1 to working accuracy: the "
                      f"data fit it exactly whatever its value, and {cov_type} is not defined (NaN); "
                      "HC0 or HC1 are", UndeterminedWarning, skip_file_prefixes=(_PACKAGE,))
        return np.full(out.meat.shape, np.nan)
    return out.meat


def fit_passes(passes: PassProvider, *, sigma: float | None, model: np.ndarray | None, tol: float, max_iter: int,
               free: np.ndarray | None = None, progress: Progress | None = None, keep_weights: bool = True,
               warning_category: type[Warning] = ConvergenceWarning, cov_type: str = "HC0",
               weight_type: str = "analytic", use_t: bool = False, intercepts: np.ndarray | None = None,
               start_sums: StartSums | None = None) -> FitResult:
    """The fit procedure on ``passes`` and the result built from its outcome."""
    final = FinalScan(keep_weights=keep_weights, normal=cov_type == "nonrobust", sketch=sigma is None)
    outcome = FitProcedure(passes, sigma=sigma, model=model, tol=tol, max_iter=max_iter, free=free,
                           progress=progress, final=final, intercepts=intercepts, start_sums=start_sums).solve()
    return result_of(passes, outcome, free=free, cov_type=cov_type, weight_type=weight_type, use_t=use_t,
                     warning_category=warning_category)


@dataclasses.dataclass(frozen=True)
class Centring:
    """The change of parametrisation of a centred fit: the items less ``shift`` (m, n) are
    fitted by [A | b'] with b' = b + A mu_x - mu_y per row, mu = the row's shift."""

    shift: np.ndarray

    @classmethod
    def wanted(cls, passes: PassProvider, free: np.ndarray | None) -> Centring | None:
        """A centring where some column's mean exceeds CENTRE_RATIO times its spread (and
        the intercepts are free, so that b' can absorb the shift); else None."""
        if free is not None and not free.reshape(passes.shape)[:, -1].all():
            return None
        moments = passes.column_moments()
        if not moments.total > 0:
            return None
        mean, spread = moments.mean, moments.spread
        if not np.any(np.abs(mean) > CENTRE_RATIO * spread):
            return None
        return cls(moments.shift())

    def jacobian(self) -> np.ndarray:
        """L with raw = L centred + offset: b = b' - A mu_x + mu_y per row."""
        m, n = self.shift.shape
        L = np.eye(m * n)
        for j in range(m):
            L[j * n + n - 1, j * n : j * n + n - 1] = -self.shift[j, : n - 1]
        return L

    def offset(self) -> np.ndarray:
        out = np.zeros(self.shift.shape)
        out[:, -1] = self.shift[:, -1]
        return out.reshape(-1)

    def to_centred(self, model: np.ndarray | None) -> np.ndarray | None:
        if model is None:
            return None
        return np.linalg.solve(self.jacobian(), model - self.offset())

    def to_raw(self, res: FitResult) -> FitResult:
        L = self.jacobian()
        return dataclasses.replace(res, model=L @ res.model + self.offset(),
                                   covariance=covariance_map(L, res.covariance))


Part = Callable[[np.ndarray, np.ndarray, np.ndarray], Any]
Combine = Callable[[list[Any]], Any]


class BlockSource(Protocol):
    """A provider whose items a basis's sums read block by block (chunks, Dask blocks):
    ``fn(data, weight, scale)`` on each non-empty block (its items of weight zero left
    out), the values combined by ``combine`` in the blocks' order (in a fixed tree where
    the blocks are many; ``combine`` ignores None)."""

    def reduce_blocks(self, what: str, fn: Part, combine: Combine) -> Any: ...


# The items of a basis's block in memory: the engine's sums over each are added in order.
BASIS_BLOCK = 1 << 16


def reduce_blocks(passes: Any, what: str, fn: Part, combine: Combine) -> Any:
    """``BlockSource.reduce_blocks`` of the provider.  Arrays in memory: the native layout
    read in place where it is neither shifted nor split as (X, Y), else native-layout
    blocks of BASIS_BLOCK items less the shift (a block-sized temporary each), combined in
    their order (a fixed split: the same bits on any thread count)."""
    if isinstance(passes, EnginePasses):
        weight, scale = np.asarray(passes.weight), np.asarray(passes.scale)
        if not isinstance(passes.data, tuple) and passes.shift is None:
            return combine([fn(passes.data, weight, scale)])
        values = []
        for a in range(0, passes.n_items, BASIS_BLOCK):
            b = min(passes.n_items, a + BASIS_BLOCK)
            values.append(fn(native_block(passes.data, a, b, passes.shift), weight[a:b], scale[a:b]))
        return combine(values)
    return passes.reduce_blocks(what, fn, combine)


def can_whiten(passes: Any) -> bool:
    """Whether a basis's sums can read the provider's items (arrays in memory, chunks,
    Dask blocks)."""
    return isinstance(passes, EnginePasses) or callable(getattr(passes, "reduce_blocks", None))


def add_parts(values: list[Any]) -> Any:
    """Tuples of arrays added entry by entry, in order (None: a block without items)."""
    present = [v for v in values if v is not None]
    if not present:
        return None
    total = [np.array(a, dtype=np.float64, copy=True) for a in present[0]]
    for v in present[1:]:
        for into, a in zip(total, v):
            into += a
    return tuple(total)


def merged_factors(values: list[Any]) -> Any:
    """``merge_factors`` of the blocks' factors (None: a block without items)."""
    present = [v for v in values if v is not None]
    return merge_factors(present) if present else None


@dataclasses.dataclass(frozen=True)
class BasisPart:
    """One block's sums in a basis: (totals, gradient, magnitude, hessian[, meat]), the
    totals being basis_sums' three numbers.  A plain object, so that it travels to Dask's
    workers."""

    sigma: float
    beta: np.ndarray
    basis: np.ndarray
    lambda_b: float
    meat: bool
    n_threads: int

    def __call__(self, data: np.ndarray, weight: np.ndarray, scale: np.ndarray) -> tuple[np.ndarray, ...]:
        p = self.beta.shape[0]
        g, size, h = np.empty(p), np.empty(p), np.empty((p, p))
        mid, normal = (np.empty((p, p)), np.empty((p, p))) if self.meat else (None, None)
        totals = np.array(_engine.basis_sums(self.sigma, self.beta, data, weight, scale, self.basis,
                                             lambda_b=self.lambda_b, gradient=g, magnitude=size, hessian=h,
                                             meat=mid, normal=normal, n_threads=self.n_threads))
        if mid is None or normal is None:
            return totals, g, size, h
        return totals, g, size, h, mid, normal


@dataclasses.dataclass(frozen=True)
class FactorPart:
    """One block's R factor (m, n, n)."""

    m: int
    n: int
    n_threads: int

    def __call__(self, data: np.ndarray, weight: np.ndarray, scale: np.ndarray) -> np.ndarray:
        out = np.empty((self.m, self.n, self.n))
        _engine.design_factor(data, weight, scale, out, n_threads=self.n_threads)
        return out


@dataclasses.dataclass(frozen=True)
class ReweightedPart:
    """One block's middle in a basis at the leverage-reweighted weights (HC2, HC3, and the
    sandwiches under frequency weights; ``PassProvider.reweighted_meat``), with its largest
    leverage: the leverages from the inverse Hessian in theta, the middle from the basis's
    sums at those weights, so that neither passes through the ill-conditioned beta."""

    sigma: float
    beta: np.ndarray
    basis: np.ndarray
    h_inv: np.ndarray
    power: int
    frequency: bool
    n_threads: int

    def __call__(self, data: np.ndarray, weight: np.ndarray, scale: np.ndarray) -> tuple[np.ndarray, float]:
        k, p = data.shape[0], self.beta.shape[0]
        if self.power:
            relative = np.empty(k)
            # (the native core reads writable buffers only)
            chunk_relative_weights(writable_float64(data), np.ones(k), writable_float64(scale), self.beta,
                                   self.sigma, relative)
            h = leverages(data, weight, scale, self.beta, self.sigma, relative, self.h_inv, self.n_threads,
                          basis=self.basis)
        else:
            h = np.zeros(k)
        w, top = leverage_weights(np.asarray(weight), h, self.power, self.frequency)
        g, size, hessian, meat = np.empty(p), np.empty(p), np.empty((p, p)), np.empty((p, p))
        _engine.basis_sums(self.sigma, self.beta, data, w, scale, self.basis, gradient=g, magnitude=size,
                           hessian=hessian, meat=meat, n_threads=self.n_threads)
        return meat, top


def merged_meats(values: list[Any]) -> Any:
    """The blocks' (middle, largest leverage) added in order (None: a block without items)."""
    present = [v for v in values if v is not None]
    if not present:
        return None
    total = np.array(present[0][0], dtype=np.float64, copy=True)
    for meat, _ in present[1:]:
        total += meat
    return total, max(float(top) for _, top in present)


class BasisPasses:
    """The passes of an ill-conditioned design's fit in the parameters theta of a basis
    (beta = T theta, ``_linalg.Basis``): the objective, the scans' weights and residuals
    at beta from the provider's own passes; the gradient, the Hessian and the sandwich's
    middle from the engine's sums over each item's z_ij T_j, so that the Newton system is
    conditioned like the weights, not like the square of the design.  The data are read in
    place: a change of parameters, no copy."""

    def __init__(self, base: PassProvider, basis: Basis, sample: tuple[int, PassProvider] | None = None) -> None:
        self.base, self.basis = base, basis
        # (stride, the base's sample of every stride-th item), where it was made already
        self.sample = sample
        self.matrix = basis.matrix
        self.n_threads = int(getattr(base, "n_threads", 1))
        self.n_items, self.shape = base.n_items, base.shape
        self.total_weight, self.n_positive = base.total_weight, base.n_positive
        # the objective's rounding from that of the fitted values, at the last sums' model:
        # the coefficients of nearly collinear columns are large and cancel in x . a
        self.fitted_rounding = 0.0
        # the fitted values' rounding in noise scales (weighted RMS): the stopping rule's
        # resolution cannot be finer
        self.fitted_resolution = 0.0

    @property
    def progress(self) -> Progress | None:
        return self.base.progress

    @progress.setter
    def progress(self, bar: Progress | None) -> None:
        self.base.progress = bar

    def beta(self, theta: np.ndarray) -> np.ndarray:
        out: np.ndarray = self.matrix @ theta
        return out

    def sums(self, theta: np.ndarray, sigma: float, lambda_b: float,
             meat: bool = False) -> tuple[float, Gradient, np.ndarray, tuple[np.ndarray, np.ndarray] | None]:
        """The objective, the gradient (with its terms' sizes), A + lambda_b*B and, with
        ``meat``, the sandwich's middle and the normal matrix, all in theta, from one read
        of the items."""
        part = BasisPart(float(sigma), self.beta(theta), self.basis.basis, float(lambda_b), meat, self.n_threads)
        # blocks added in their order, each whole: an in-memory provider's one block gives
        # its sums' bits as they are
        summed = reduce_blocks(self.base, "basis", part, add_parts)
        totals, g, size, hessian = summed[:4]
        middle = (summed[4], summed[5]) if meat else None
        gradient = Gradient(g, size)
        value, sensitivity, spread = (float(v) for v in totals)
        self.fitted_rounding = FITTED_ROUNDING * _EPS * sensitivity
        self.fitted_resolution = FITTED_ROUNDING * _EPS * math.sqrt(max(spread, 0.0) / self.total_weight)
        return value, gradient, hessian, middle

    def objective(self, model: np.ndarray, sigma: float) -> float:
        return self.base.objective(self.beta(model), sigma)

    def derivatives(self, model: np.ndarray, sigma: float, lambda_b: float) -> tuple[np.ndarray, np.ndarray]:
        _, gradient, hessian, _ = self.sums(model, sigma, lambda_b)
        return gradient.value, hessian

    def gradient(self, model: np.ndarray, sigma: float) -> Gradient:
        return self.sums(model, sigma, 1.0)[1]

    def scan(self, model: np.ndarray, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        result = self.base.scan(self.beta(model), sigma, meat=meat, keep_weights=keep_weights, normal=normal,
                                sketch=sketch)
        sums = result.sums
        if sums is not None:
            _, gradient, hessian, both = self.sums(model, sigma, 1.0, meat=True)
            assert both is not None
            T = self.matrix
            sums.gradient, sums.hessian, sums.meat = gradient.value, hessian, both[0]
            if normal:
                sums.normal = both[1]
            if sums.groups is not None:
                p = T.shape[0]
                sums.groups[:, :p] = sums.groups[:, :p] @ T
        return result

    def reweighted_meat(self, model: np.ndarray, sigma: float, h_inv: np.ndarray, power: int,
                        frequency: bool) -> Reweighted:
        """The middle at the leverage-reweighted weights, in theta, from one read of the
        items (``ReweightedPart``)."""
        part = ReweightedPart(float(sigma), self.beta(model), self.basis.basis, h_inv, power, frequency,
                              self.n_threads)
        summed = reduce_blocks(self.base, "reweighted", part, merged_meats)
        p = model.shape[0]
        return Reweighted(np.zeros((p, p)), 0.0) if summed is None else Reweighted(summed[0], summed[1])

    def largest_target(self) -> float:
        return self.base.largest_target()

    def subsample(self, stride: int) -> PassProvider | None:
        sub = self.sample[1] if self.sample is not None and self.sample[0] == stride else self.base.subsample(stride)
        return None if sub is None else BasisPasses(sub, self.basis)

    def column_moments(self) -> ColumnMoments:
        return self.base.column_moments()

    def centred(self, shift: np.ndarray) -> PassProvider:
        """Not asked for: a basis's fit is centred before (``run``)."""
        raise NotImplementedError("a basis's passes are made on centred items")

    def targets(self) -> PassProvider:
        return self.base.targets()


def design_basis(passes: PassProvider, free: np.ndarray | None,
                 start: bool) -> tuple[Basis | None, StartSums | None]:
    """The basis of the design's R factor (one pass) where its normal matrix is
    ill-conditioned beyond POOR_CONDITION, for a provider over arrays in memory; else
    None.  The normal matrix is the least-squares start's pass, or for data that the warm
    start fits from a sample, that of every warm_start_stride(N)-th item: where ``start``
    says that start is made, over the warm start's own sample, which the sums are returned
    with (``StartSums``: the start then forms them no more; with a basis, its sample only)."""
    if not can_whiten(passes):
        return None, None
    m, n = passes.shape
    sigma = least_squares_sigma(passes.largest_target())
    in_memory = isinstance(passes, EnginePasses)
    large = passes.n_positive >= WARM_START_STRIDE * WARM_START_ITEMS
    stride = warm_start_stride(passes.n_positive) if large else 1
    probe: PassProvider | None = passes
    if large and start and (in_memory or getattr(passes, "sample_at_hand", lambda: False)()):
        # the warm start's sample (in memory: the strided items, all of positive weight here;
        # beyond it, one already in this process): no pass over the blocks
        probe = passes.subsample(stride)
    elif in_memory and (large or not start):
        probe = _strided(passes, stride)
    elif large and getattr(passes, "sample_at_hand", lambda: False)():
        probe = passes.subsample(stride)
    if probe is None:
        probe, stride = passes, 1
    sums = probe.derivatives(np.zeros(m * n), sigma, 0.0)
    kept = StartSums(probe, stride, sigma, sums) if probe is passes or start else None
    if within_condition(sums[1], POOR_CONDITION, free):
        return None, kept
    R = reduce_blocks(passes, "factor", FactorPart(m, n, int(getattr(passes, "n_threads", 1))), merged_factors)
    if R is None or not np.isfinite(R).all():
        return None, kept
    return basis_from_factor(R, free), kept


def _in_basis(passes: PassProvider, basis: Basis, model: np.ndarray | None, free: np.ndarray | None,
              options: dict[str, Any], kept: StartSums | None = None) -> FitResult:
    """The fit in the basis's parameters, mapped back to beta: the coefficients that the
    design does not determine get NaN standard errors.  ``kept``'s sample, where it is
    one, is the warm start's."""
    m, n = passes.shape
    intercepts = np.ones(m, dtype=bool) if free is None else free.reshape(m, n)[:, n - 1].copy()
    theta = None if model is None else basis.to_theta(np.asarray(model, dtype=np.float64))
    sample = None if kept is None or kept.passes is passes else (kept.stride, kept.passes)
    res = fit_passes(BasisPasses(passes, basis, sample), model=theta, free=basis.free, intercepts=intercepts,
                     **options)
    T = basis.matrix
    cov = covariance_map(T, res.covariance)
    cov[basis.undetermined, :] = np.nan
    cov[:, basis.undetermined] = np.nan
    return dataclasses.replace(res, model=T @ res.model, covariance=cov, free=free)


def _strided(passes: PassProvider, stride: int) -> PassProvider:
    """Every ``stride``-th item of arrays in memory, read in place (views), for the
    conditioning check's one pass (which reads no facts: the whole source's stand in)."""
    take = slice(None, None, stride)
    if isinstance(passes, EnginePasses):
        data = passes.data
        view = (data[0][take], data[1][take]) if isinstance(data, tuple) else data[take]
        unit = unit_vector(items_shape(view)[0])
        weight = unit if passes.unit_weights else passes.weight[take]
        scale = unit if passes.unit_scale else passes.scale[take]
        return EnginePasses(view, weight, scale, unit, n_threads=passes.n_threads, shift=passes.shift,
                            facts=passes.facts)
    raise AssertionError("a strided view of arrays in memory only")


def _positive_items(passes: PassProvider) -> tuple[PassProvider, np.ndarray | None]:
    """The items of positive weight alone, where some weigh zero (for arrays in memory, a
    copy of those items): an item of weight zero is absent from every sum, and its value,
    however large, can change no bit of the fit.  Returns the provider and the kept
    items' indices (None where all are kept)."""
    if isinstance(passes, EnginePasses):
        if passes.unit_weights or passes.n_positive == passes.n_items:
            return passes, None
        keep = np.flatnonzero(np.asarray(passes.weight) > 0)
        unit = unit_vector(keep.size)
        scale = unit if passes.unit_scale else np.asarray(passes.scale)[keep]
        groups = None if passes.groups is None else \
            dataclasses.replace(passes.groups, codes=passes.groups.codes[keep])
        data = passes.data
        kept_data = (data[0][keep], data[1][keep]) if isinstance(data, tuple) else np.ascontiguousarray(data[keep])
        # the facts are those of the items of positive weight already (the first pass
        # leaves the others out): no second read
        return EnginePasses(kept_data, np.asarray(passes.weight)[keep], scale, unit, passes.progress, groups,
                            n_threads=passes.n_threads, shift=passes.shift, facts=passes.facts), keep
    return passes, None


def _with_all_items(passes: PassProvider, keep: np.ndarray, res: FitResult) -> FitResult:
    """The result of a fit to the items of positive weight, with every item's residual,
    fitted value and relative weight (those of weight zero at the final model, read from
    their own values)."""
    n_items = passes.n_items
    m, _ = passes.shape
    gone = np.ones(n_items, dtype=bool)
    gone[keep] = False
    changes: dict[str, Any] = {"n_items": n_items}
    # their fitted values x . a + b first (the targets read as 0), then the residuals: a
    # residual far larger than the fitted value would leave no digit of it in y - r
    if isinstance(passes, EnginePasses):
        data = passes.data
        items = (data[0][gone], data[1][gone]) if isinstance(data, tuple) else data[gone]
        block = np.array(native_block(items, 0, items_shape(items)[0], passes.shift), dtype=np.float64)
        scale_gone = np.asarray(passes.scale)[gone]
        offset = 0.0 if passes.shift is None else passes.shift[:, -1]
    else:
        raise AssertionError("items of weight zero are left out of arrays in memory only")
    observed = block[:, :, -1].copy()
    block[:, :, -1] = 0.0
    fitted_gone = np.empty(observed.shape)
    with np.errstate(over="ignore", invalid="ignore"):
        chunk_residuals(block, res.model, fitted_gone)
        fitted_gone *= -1.0
        resid_gone = observed - fitted_gone
        fitted_gone += offset
    if res.resid is not None:
        resid = np.empty((n_items, m))
        resid[keep] = res.resid
        resid[gone] = resid_gone
        changes["resid"] = resid
    if res.fittedvalues is not None:
        fitted = np.empty((n_items, m))
        fitted[keep] = res.fittedvalues
        fitted[gone] = fitted_gone
        changes["fittedvalues"] = fitted
    if res.weights is not None:
        weights = np.empty(n_items)
        weights[keep] = res.weights
        with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
            top = np.abs(resid_gone).max(axis=1) / (res.sigma * scale_gone)
            rest = np.abs(resid_gone) / np.where(top > 0, top * res.sigma * scale_gone, 1.0)[:, None]
            u = top * np.sqrt((rest * rest).sum(axis=1))
            weights[gone] = np.minimum(1.0, 1.0 / np.sqrt(1.0 + u * u))
        changes["weights"] = weights
    return dataclasses.replace(res, **changes)


def check_sigma_reach(passes: PassProvider, sigma: float | None) -> None:
    """A given sigma within 2^-SIGMA_REACH of the largest |y_i| / scale_i: below it a
    residual's square in noise scales overflows."""
    reach = passes.largest_target()
    if sigma is not None and reach > math.ldexp(sigma, SIGMA_REACH):
        raise ValueError(f"sigma={sigma:g} is too small for the data: the largest |y| / scale, {reach:.3g}, is more "
                         f"than 2^{SIGMA_REACH} times sigma, beyond which squared residuals in noise scales overflow; "
                         "give a larger sigma, or rescale the targets")


def run(passes: PassProvider, *, model: np.ndarray | None = None, free: np.ndarray | None = None,
        names: tuple[Any, Any] | None = None, penalty: np.ndarray | None = None, **options: Any) -> FitResult:
    """Fits the data behind ``passes`` (the options of ``fit_passes``): the items of
    positive weight alone, centred where their columns' offsets dwarf their spreads, and in
    the basis of the design's R factor where it is ill-conditioned and unpenalised; the
    result is in the items' own parametrisation, for every item, named by ``names``
    (features, targets) where given.  ``penalty`` (P,) adds sum_k penalty[k] model[k]^2
    to the objective (``_penalty``).  The fit's numerics run under one ``quiet`` context."""
    with quiet():
        return _run(passes, model=model, free=free, names=names, penalty=penalty, **options)


def _run(passes: PassProvider, *, model: np.ndarray | None, free: np.ndarray | None, names: tuple[Any, Any] | None,
         penalty: np.ndarray | None, **options: Any) -> FitResult:
    """``run``'s fit."""
    check_reach(passes.largest_target())
    check_sigma_reach(passes, options.get("sigma"))
    full, (passes, keep) = passes, _positive_items(passes)
    if penalty is not None and np.any(penalty > 0):
        # (the penalty is no sum over the items: a basis's passes do not form it)
        passes = Penalised(passes, penalty)
    centring = Centring.wanted(passes, free)
    inner = passes if centring is None else passes.centred(centring.shift)
    start = model if centring is None else centring.to_centred(model)
    basis, sums = design_basis(inner, free, start is None)
    if basis is None:
        result = fit_passes(inner, model=start, free=free, start_sums=sums, **options)
    else:
        result = _in_basis(inner, basis, start, free, options, sums)
    if centring is not None:
        result = centring.to_raw(result)
    if keep is not None:
        result = _with_all_items(full, keep, result)
    if names is not None:
        result = result.with_names(*names)
    if not _exhausted(result, passes.n_positive):
        _warn_undetermined(result)
    return result


def _exhausted(result: FitResult, n_positive: int) -> bool:
    """Whether no residual degrees of freedom are left (m*N observations of positive
    weight for at least as many parameters): the residuals then carry no information on
    the noise, and every standard error is NaN, with a warning that says so."""
    m, n = result.shape
    fitted = m * n if result.free is None else int(np.count_nonzero(result.free))
    if m * n_positive > fitted:
        return False
    lost = np.isnan(np.diag(result.covariance))
    names = [name for name, gone in zip(result.param_names, lost) if gone]
    which = f"; the data do not determine {', '.join(names)}" if names else ""
    result.covariance[...] = np.nan
    warnings.warn(f"vantrel: {m * n_positive} observations (m*N, items of positive weight) for {fitted} parameters: "
                  f"no degrees of freedom are left for the standard errors, which are NaN{which}",
                  UndeterminedWarning, skip_file_prefixes=(_PACKAGE,))
    return True


def _warn_undetermined(result: FitResult) -> None:
    """Names the coefficients whose standard errors are NaN: the data do not determine them."""
    lost = np.isnan(np.diag(result.covariance))
    if lost.all() and result.cov_type in ("HC2", "HC3"):
        return  # an item of leverage 1: its own warning said so
    if lost.any():
        names = [name for name, gone in zip(result.param_names, lost) if gone]
        warnings.warn(f"vantrel: the data do not determine {', '.join(names)} (collinear columns, or fewer "
                      "items than parameters): their standard errors are NaN", UndeterminedWarning,
                      skip_file_prefixes=(_PACKAGE,))


def run_with_progress(passes: PassProvider, progress: bool, *, sigma_unit: float = 1.0, **options: Any) -> FitResult:
    """``run``, with a progress bar over the passes where ``progress`` asks for one; the bar
    shows sigma times ``sigma_unit``, in the caller's units where the passes read scaled data."""
    bar = Progress(passes.n_items, progress, sigma_unit=sigma_unit)
    try:
        if progress:
            passes.progress = bar
        return run(passes, progress=bar if progress else None, **options)
    finally:
        bar.close()
        passes.progress = None
