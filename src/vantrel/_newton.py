"""The Newton iteration at fixed rules: steps from a state until the stopping rule is met.

It is given a pass provider, the free parameters, ``tol`` and the state to move (model,
sigma, the objective there and its record); each ``iterate`` takes one step (Newton's,
shorter ones of Newton's direction, or the lambda_b = 0 majoriser's), accepted by the one
rule of ``acceptable``, and says whether the stopping rule is met.  The fit procedure around
it (``_solver``) makes the start, moves sigma, certifies the end and reads the final scan
that the iteration may have made at the model it expected to be the last.  See
``_solver``'s notes for the rules themselves.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from ._engine_passes import BlockPasses, KeptSums
from ._linalg import dropped_directions, quiet, solve, unseen_gradient
from ._passes import ColumnMoments, PassProvider, Scan

__all__ = ["Step", "Iterate", "FinalScan", "Newton", "newton", "solve_step", "acceptable", "meets_rule"]

_EPS = float(np.finfo(float).eps)
# A Newton step whose decrement is below this share of the total weight (a move of 1% of
# a noise scale) is checked for being the last one.
NEAR_DECREMENT = 1e-4
# Where the observations' rounding is coarser than COARSE noise scales (a sigma far below
# it), the Hessian's weights are the arithmetic's: the directions its solve drops are
# measured by the objective along them (``Newton.probe``).
COARSE = 1e-2
GRADIENT_ROUNDING = 64.0
# A model whose next step would move the fitted values by less than SETTLED times the
# resolution is final without it (``settled``).
SETTLED = 1e-3
# After a Newton step predicted to leave the model final, a model whose next step (on the
# final scan's own sums) would move the fitted values by at most AS_IT_STANDS * tol is
# final without it (``final_as_it_stands``): its error is of that step's order, far below
# the stopping rule's, and the read of one more model is saved.
AS_IT_STANDS = 2.0**-8
# The objective's rounding from that of the fitted values: FITTED_ROUNDING roundings of
# each term of x . a + b - y, times the loss's slope there.
FITTED_ROUNDING = 4.0
# A refused Newton step is tried DAMPED_TRIES times more, each DAMPING times shorter.
DAMPING = 4.0
DAMPED_TRIES = 3


@dataclasses.dataclass
class Step:
    """A step proposed from ``model``: ``delta``, its decrement g^T M^-1 g on the matrix
    ``matrix`` it was solved on (M the Hessian for Newton's step, A for the fallback)."""

    delta: np.ndarray
    decrement: float
    matrix: np.ndarray
    newton: bool
    finite: bool | None = dataclasses.field(default=None, repr=False, compare=False)  # (``usable``'s, once read)

    def usable(self) -> bool:
        """A descent direction with finite entries."""
        if self.finite is None:
            self.finite = bool(np.isfinite(self.delta).all())
        return self.decrement >= 0 and self.finite


def solve_step(passes: PassProvider, model: np.ndarray, sigma: float, lambda_b: float,
               free: np.ndarray | None) -> Step:
    """One derivatives pass at ``model`` and the step on A + lambda_b*B (lambda_b = 1:
    Newton's; lambda_b = 0: the majoriser's)."""
    gradient, matrix = passes.derivatives(model, sigma, lambda_b)
    return newton(gradient, matrix, free, lambda_b == 1.0)


def newton(gradient: np.ndarray, matrix: np.ndarray, free: np.ndarray | None, is_newton: bool = True) -> Step:
    """The step -M^-1 g and its decrement g^T M^-1 g (minimum-norm where M is singular)."""
    delta = -solve(matrix, gradient, free)
    with quiet():
        decrement = float(-(gradient @ delta))
    return Step(delta, decrement if math.isfinite(decrement) else math.inf, matrix, is_newton)


def acceptable(candidate: float, current: float, rounding: float, hidden: bool = True) -> bool:
    """The one acceptance rule: a candidate objective is accepted when it is lower, or, for
    a step whose predicted decrease is itself below the objective's rounding (``hidden``),
    when it is not above the objective beyond that rounding (twice the bound: both values
    carry it)."""
    return candidate < current or (hidden and candidate <= current + 2.0 * rounding)


def meets_rule(decrement: float, resolution: float, total_weight: float) -> bool:
    """The stopping rule: a decrement of at most resolution^2 * total weight, that is, a
    step that moves the fitted values by at most ``resolution`` noise scales (weighted
    RMS)."""
    return 0.0 <= decrement <= resolution * resolution * total_weight


@dataclasses.dataclass
class Iterate:
    """Where the iteration stands: the model, sigma, the objective there and its record."""

    model: np.ndarray
    sigma: float
    objective: float
    history: list[float]
    hessian: np.ndarray | None = None
    n_iter: int = 0
    # the sigma of each entry of ``history``
    sigmas: list[float] = dataclasses.field(default_factory=list)

    def move(self, model: np.ndarray, objective: float) -> None:
        """To an accepted ``model``; a decrease hidden by rounding is recorded as none
        (against the previous entry where it was at the same sigma)."""
        self.model, self.objective = model, objective
        same = self.sigmas[-1] == self.sigma
        self.record(min(objective, self.history[-1]) if same else objective)

    def stay(self) -> None:
        """No step accepted: the record repeats the objective."""
        self.record(self.objective)

    def record(self, objective: float) -> None:
        self.history.append(objective)
        self.sigmas.append(self.sigma)

    def resigma(self, sigma: float, objective: float) -> None:
        """sigma updated after the last iteration: its record's entry becomes the objective
        at the new sigma (the model is the same), so that the next decrease is read
        against it."""
        self.sigma, self.objective = sigma, objective
        self.history[-1], self.sigmas[-1] = objective, sigma


@dataclasses.dataclass(frozen=True)
class FinalScan:
    """What a fit's final scan holds besides its sums: the items' weights (and residuals),
    the normal matrix, and the sigma sketch (where sigma's update still reads it)."""

    keep_weights: bool
    normal: bool
    sketch: bool


class Newton:
    """The iteration on ``passes`` at fixed rules: ``free``, ``tol``, and with ``final`` the
    final scan it makes at the model it expects to end at (None: an inner fit, which makes
    none).  The procedure around it sets ``state`` (and may move its sigma between
    iterations), and three facts of its own that the rules read: ``fallback_at`` (the
    iteration whose step is the fallback: the first from least squares), ``sigma_settled``
    (the last steps' checks are made only then) and ``resuming`` (sigma was updated at an
    end, and the iteration resumed from that minimum).

    ``iterate`` is one step; ``run`` iterates to the rule or ``max_iter``."""

    state: Iterate

    def __init__(self, passes: PassProvider, *, free: np.ndarray | None, tol: float,
                 final: FinalScan | None = None) -> None:
        self.passes, self.free, self.tol, self.final = passes, free, tol, final
        self.reach = passes.largest_target()
        self.total_weight = passes.total_weight
        self.n_positive = passes.n_positive
        # The rounding of a computed objective: a few roundings of the sum's size per
        # sqrt(N) additions, and of each term's own 1 + u^2 (which dominates when u^2 is
        # tiny).  Items of weight zero add exact zeros: they do not count.
        self.rounding_rel = 8.0 * _EPS * math.sqrt(passes.n_positive)
        self.rounding_abs = 8.0 * _EPS * self.total_weight
        self.fitted = 0.0  # the last fitted-values rounding read (``fitted_rounding``)
        self.fitted_of: object | None = None  # the kept sums it was read from
        self.column_sizes: np.ndarray | None = None  # (``fitted_resolution``)
        # The resolution at a state's model and sigma, made once for the asks there: where
        # the provider gives its own figures they follow its last sums, and are read anew.
        self.own_figures = getattr(passes, "fitted_resolution", None) is not None
        self.resolution_at: tuple[np.ndarray, float, float] | None = None
        self.typical: float | None = None
        self.final_scan: Scan | None = None
        self.previous_move: float | None = None  # the last Newton step's move (``predicts_final``)
        self.fallback_at: int | None = None
        self.sigma_settled = True
        self.resuming = False
        self.stop_reason = ""

    # ----------------------------------------------------------------------------------
    # Roundings and resolutions at the state

    def rounding(self) -> float:
        """Reads the objective: the rounding of its computed value."""
        return self.rounding_rel * abs(self.state.objective) + self.rounding_abs + self.fitted_rounding()

    def fitted_resolution(self) -> float:
        """Reads the state: the rounding of the fitted values in noise scales, FITTED_ROUNDING
        roundings of sum_k |beta_k| times column k's weighted RMS size (over the noise
        scales), from the columns' moments (a basis's passes give their own): the stopping
        rule cannot see moves below it (large coefficients that cancel in x . a)."""
        own = getattr(self.passes, "fitted_resolution", None)
        if own is not None:
            return float(own)
        if self.column_sizes is None:
            # the moments where the provider holds them already (every source but a
            # sample's or the targets' own): no pass for them
            moments = self.passes.facts.moments if isinstance(self.passes, BlockPasses) else \
                getattr(self.passes, "held_moments", None)
            sizes = np.zeros(self.passes.shape)
            # (a targets provider made as a copy may keep the whole items' moments: not its own)
            if isinstance(moments, ColumnMoments) and moments.mean.shape == self.passes.shape \
                    and moments.total > 0 and self.total_weight > 0:
                with quiet():
                    squares = np.maximum(moments.squares, 0.0) + moments.total * moments.mean * moments.mean
                    sizes = np.sqrt(squares / self.total_weight)
                sizes[:, -1] = math.sqrt(moments.total / self.total_weight)  # the intercept's column of ones
            self.column_sizes = np.where(np.isfinite(sizes), sizes, 0.0).reshape(-1)
        with quiet():
            value = FITTED_ROUNDING * _EPS * float(np.abs(self.state.model) @ self.column_sizes) / self.state.sigma
        return value if math.isfinite(value) else 0.0

    def fitted_rounding(self) -> float:
        """Reads the state: the objective's rounding from that of the fitted values, a few
        roundings of sum_i |d rho_i / d r_i| sum_k |z_ik beta_k|, that is of |beta| times
        the gradient's term sizes (from a provider's kept sums at the state's model: no
        pass; a basis's passes give their own).  Large coefficients that cancel in x . a
        (scaled or nearly collinear columns) make it the largest part."""
        own = getattr(self.passes, "fitted_rounding", None)
        if own is not None:
            return float(own)
        kept = getattr(self.passes, "kept", None)
        state = self.state
        if isinstance(kept, KeptSums):
            # (the same kept sums at the same model give the same figure: read once)
            at = kept.at(state.model, state.sigma)
            if at is not None and at is not self.fitted_of and at.gradient.magnitude is not None:
                with quiet():
                    self.fitted = FITTED_ROUNDING * _EPS * float(np.abs(state.model) @ at.gradient.magnitude)
                if not math.isfinite(self.fitted):
                    self.fitted = 0.0
                self.fitted_of = at
        return self.fitted

    def resolution(self) -> float:
        """Reads sigma: ``tol``, or the rounding of the residuals themselves where that is
        coarser (the typical observation's size in noise scales, times a few roundings)."""
        state, at = self.state, self.resolution_at
        if at is not None and at[0] is state.model and at[1] == state.sigma:
            return at[2]
        fitted = self.fitted_resolution()
        if 64.0 * _EPS * self.reach / state.sigma <= self.tol:
            value = max(self.tol, fitted)
        else:
            value = max(self.tol, fitted, 64.0 * _EPS * self.typical_target() / state.sigma)
        if not self.own_figures:
            self.resolution_at = (state.model, state.sigma, value)
        return value

    def typical_target(self) -> float:
        """The weighted median of |y_i| / scale_i (scans at the zero model, made once): the
        size of the observations whose rounding bounds the residuals' (the largest may be
        a gross outlier, whose loss no longer depends on its rounding).  A scan resolves
        norms down to about 2^-26 of its probe sigma: the probe starts 2^-24 below the
        largest target and steps down by as much while the median is not resolved."""
        if self.typical is None:
            self.typical = 0.0
            zero = np.zeros(self.passes.shape[0] * self.passes.shape[1])
            probe = math.ldexp(self.reach, -24)
            while probe > 1e-150:
                v, w = self.passes.scan(zero, probe, meat=False, keep_weights=False).sketch.compressed()
                if not v.size:
                    break
                cum = np.cumsum(w)
                median = float(v[int(np.searchsorted(cum, 0.5 * cum[-1]))])
                if median > 0:
                    self.typical = math.sqrt(median)
                    break
                probe = math.ldexp(probe, -24)
        return self.typical

    # ----------------------------------------------------------------------------------
    # Steps and their acceptance

    def newton_step(self) -> Step | None:
        """Reads the state; sets its Hessian.  Newton's step, or None on the first step from
        least squares, where the outliers pull hardest and Newton's step overshoots as a
        rule (the fallback, which cannot raise the objective, is taken there)."""
        if self.state.n_iter == self.fallback_at:
            return None
        step = solve_step(self.passes, self.state.model, self.state.sigma, 1.0, self.free)
        self.state.hessian = step.matrix
        return step

    def fallback_step(self) -> Step:
        """Reads the state; sets its Hessian where none is known yet.  The lambda_b = 0
        step: A alone bounds the curvature from above, so the step minimises a quadratic
        lying over the objective and cannot raise it."""
        step = solve_step(self.passes, self.state.model, self.state.sigma, 0.0, self.free)
        if self.state.hessian is None:
            self.state.hessian = step.matrix
        return step

    def hidden(self, step: Step) -> bool:
        """Whether the step's predicted decrease (half its decrement) is below the
        objective's rounding."""
        return step.decrement >= 0 and 0.5 * step.decrement <= self.rounding()

    def try_step(self, step: Step, hidden: bool | None = None) -> bool:
        """Reads the state; moves it to ``model + delta`` where ``acceptable``; one
        objective pass.  ``hidden`` defaults to the step's own."""
        state = self.state
        if not step.usable():
            return False
        candidate = state.model + step.delta
        f = self.passes.objective(candidate, state.sigma)
        if not self.accepts(candidate, step, f, self.hidden(step) if hidden is None else hidden):
            return False
        state.move(candidate, f)
        return True

    def accepts(self, candidate: np.ndarray, step: Step, f: float, hidden: bool) -> bool:
        """``acceptable``, and where only the rounding of the objectives lets the candidate
        pass, the gradients besides: the change of the objective along the step, by the
        trapezoid rule (g(x) + g(x + d)) . d / 2 (exact for a quadratic; g(x) . d is minus
        the step's decrement), must not exceed its own rounding.  Where one item's loss
        dwarfs the others' (a gross outlier at a small sigma) the objective's rounding hides
        every move of the model, and its gradient, whose terms are bounded, still sees
        them.  Reads the state; one gradient pass (none where the provider kept it)."""
        delta = step.delta
        state = self.state
        if f < state.objective:
            return True
        if not acceptable(f, state.objective, self.rounding(), hidden):
            return False
        gradient = self.passes.gradient(candidate, state.sigma)
        if gradient.magnitude is None:
            return True
        with quiet():
            change = 0.5 * (float(gradient.value @ delta) - step.decrement)
            bound = GRADIENT_ROUNDING * _EPS * float(gradient.magnitude @ np.abs(delta))
        return change <= bound

    def damped(self, step: Step) -> bool:
        """Newton's direction at DAMPING-fold shorter steps, DAMPED_TRIES times at most,
        where the full step was refused: near the kinks of a loss whose sigma is small
        beside the residuals the quadratic model holds only close by.  Reads the state;
        moves it to the first accepted one."""
        if not step.usable():
            return False
        for k in range(1, DAMPED_TRIES + 1):
            shorter = Step(step.delta * DAMPING**-k, step.decrement * DAMPING**-k, step.matrix, True)
            # a shorter step is accepted by the objective alone, unless its rounding hides
            # the step's predicted decrease: then by the gradients too (``accepts``)
            if self.try_step(shorter):
                return True
        return False

    # ----------------------------------------------------------------------------------
    # The last steps

    def settled(self) -> bool:
        """After a step with the final scan at its model: whether the gradient there (from
        the scan's read, where the provider kept it) on the step's Hessian gives a step
        below SETTLED times the resolution, so that the model is final as it stands.  Reads
        the state."""
        state = self.state
        if state.hessian is None:
            return False
        chord = newton(self.passes.gradient(state.model, state.sigma).value, state.hessian, self.free)
        return meets_rule(chord.decrement, SETTLED * self.resolution(), self.total_weight)

    def near_finish(self, step: Step) -> bool:
        """After an accepted Newton step that moved the fitted values by less than 1% of a
        noise scale but did not meet the rule: the gradient at the new model (cheaper than
        the second-order sums) and its decrement on the same Hessian.  Where that meets the
        rule, the last step is taken on the same Hessian (its error is of the step's order,
        so the model's error ends of the order of the step squared).  Reads the state and
        its Hessian; may move the model (replacing the record's last value); returns
        whether the rule is met."""
        state = self.state
        if state.hessian is None:
            return False
        chord = newton(self.passes.gradient(state.model, state.sigma).value, state.hessian, self.free)
        if not meets_rule(chord.decrement, self.resolution(), self.total_weight):
            return False
        if chord.usable():
            candidate = state.model + chord.delta
            # the last model, as a rule: its final scan first, whose read of the items a
            # provider may keep the objective of (then the objective costs no pass)
            scan = self.final_scan_at(candidate) if self.final is not None else None
            f = self.passes.objective(candidate, state.sigma)
            if self.accepts(candidate, chord, f, True):
                state.model, state.objective = candidate, f
                state.history[-1] = min(f, state.history[-1])
                self.final_scan = scan
        return True

    def predicts_final(self, step: Step, before: float | None) -> bool:
        """Whether the model after an accepted Newton step ``step`` (one that does not meet
        the rule but moves the fitted values by less than 1% of a noise scale) is predicted
        to be final as it stands, with sigma given: under Newton's quadratic convergence the
        next step moves them by about c s^2, s this step's move and c = s / s_prev^2 from
        the step before (``before`` is s_prev; c = 1 without one), which must be at most
        AS_IT_STANDS * tol.  A prediction only: ``final_as_it_stands`` decides on the sums
        there.  Reads the state."""
        total = self.total_weight
        if not (self.final is not None and not self.final.sketch and step.usable() and total > 0
                and step.decrement <= NEAR_DECREMENT * total):
            return False
        move = math.sqrt(step.decrement / total)
        rate = move / (before * before) if before is not None and before > 0 else 1.0
        return rate * move * move <= AS_IT_STANDS * self.tol

    def final_as_it_stands(self, scan: Scan) -> bool:
        """After a step to the scan's model: whether the Newton step on the scan's own
        gradient and Hessian (the certificate's) would move the fitted values by at most
        AS_IT_STANDS * tol, every direction it drops seen (``seen``): the model is then
        final without it, and the scan is the final one (the certificate takes no step on
        those sums either).  Reads the state; sets the final scan where it holds."""
        assert scan.sums is not None
        step = newton(scan.sums.gradient, scan.sums.hessian, self.free)
        if not (meets_rule(step.decrement, AS_IT_STANDS * self.tol, self.total_weight) and self.seen(scan)):
            return False
        self.final_scan = scan
        return True

    def final_scan_at(self, model: np.ndarray) -> Scan:
        """The final scan at ``model`` and the state's sigma (``final`` says what it holds)."""
        assert self.final is not None
        return self.passes.scan(model, self.state.sigma, meat=True, keep_weights=self.final.keep_weights,
                                normal=self.final.normal, sketch=self.final.sketch)

    # ----------------------------------------------------------------------------------
    # Checks on a scan's sums at the state

    def within_rounding(self, scan: Scan) -> bool:
        """Whether the scan's gradient is zero to its own rounding: GRADIENT_ROUNDING
        roundings of the sum of its terms' sizes, which the middle's diagonal bounds
        (sum_i |g_ik| <= sqrt(N sum_i g_ik^2), N the items of positive weight)."""
        assert scan.sums is not None
        size = np.sqrt(self.n_positive * np.maximum(np.diag(scan.sums.meat), 0.0))
        free = slice(None) if self.free is None else self.free
        return bool(np.all(np.abs(scan.sums.gradient)[free] <= (GRADIENT_ROUNDING * _EPS * size)[free]))

    def seen(self, scan: Scan) -> bool:
        """Whether every direction that the Newton solve on the scan's Hessian drops (as not
        determined) has a gradient within its rounding along it: the decrement does not
        measure those directions, so the gradient must.  Where the observations' rounding
        is coarser than COARSE noise scales the gradient cannot vanish (the residuals'
        signs are the arithmetic's): there the objective is read instead, one resolution's
        move of the fitted values either way along each such direction (``probe``)."""
        assert scan.sums is not None
        unseen = unseen_gradient(scan.sums.hessian, scan.sums.gradient, self.free)
        if not unseen.any():
            return True
        size = np.sqrt(self.n_positive * np.maximum(np.diag(scan.sums.meat), 0.0))
        if bool(np.all(np.abs(unseen) <= GRADIENT_ROUNDING * _EPS * size)):
            return True
        return self.resolution() > COARSE and self.probe(dropped_directions(scan.sums.hessian, self.free))

    def probe(self, directions: np.ndarray) -> bool:
        """Whether no step along the given directions that moves the fitted values by the
        resolution (noise scales, bounded by the columns' RMS sizes) lowers the objective
        beyond its rounding: two objective passes a direction.  Reads the state; False where
        the columns' sizes are unknown."""
        state = self.state
        self.fitted_resolution()  # makes the columns' sizes, where the provider holds its moments
        sizes = self.column_sizes
        if sizes is None or not sizes.any() or directions.shape[1] == 0:
            return bool(directions.shape[1] == 0)
        for v in directions.T:
            reach = float(np.abs(v) @ sizes) / state.sigma
            if not reach > 0:
                return False
            for sign in (1.0, -1.0):
                f = self.passes.objective(state.model + sign * (self.resolution() / reach) * v, state.sigma)
                if not f >= state.objective - 2.0 * self.rounding():
                    return False
        return True

    # ----------------------------------------------------------------------------------
    # The iteration

    def iterate(self) -> str:
        """One iteration: Newton's step, else the fallback; then the stopping rule.  Returns
        "done" (the rule is met, or no step lowers the objective within rounding of the
        minimum), "moved" (a step was taken) or "stuck" (none lowers the objective, with
        ``stop_reason``)."""
        state = self.state
        state.n_iter += 1
        step = self.newton_step()
        small = step is not None and meets_rule(step.decrement, self.resolution(), self.total_weight)
        before = self.previous_move
        if step is not None:
            self.previous_move = math.sqrt(step.decrement / self.total_weight) \
                if self.total_weight > 0 and math.isfinite(step.decrement) and step.decrement >= 0 else None
        hidden = step is not None and self.hidden(step)
        # a step after sigma's update at the end, from the last sigma's minimum: it moves the
        # model by about sigma's change, and the step after it by about its square
        resumed = step is not None and self.resuming and step.decrement <= NEAR_DECREMENT * self.total_weight
        if step is not None and (small or resumed) and self.final is not None and step.usable():
            # the last step, as a rule: the final scan at its model first, whose read of the
            # items a provider may keep the objective, gradient and Hessian of (then the
            # objective costs no pass)
            scan = self.final_scan_at(state.model + step.delta)
            if self.try_step(step):
                self.final_scan = scan
                return "done" if small or self.settled() else "moved"
        elif step is not None and self.predicts_final(step, before):
            # the next model is final as a rule: its final scan first, whose objective,
            # gradient and Hessian serve the step's acceptance and the last check (a
            # provider keeps them); where that check fails the scan is only dropped
            scan = self.final_scan_at(state.model + step.delta)
            if self.try_step(step):
                if self.final_as_it_stands(scan):
                    return "done"
                return "done" if self.near_finish(step) else "moved"
        elif step is not None and self.try_step(step):
            if not small and step.decrement <= NEAR_DECREMENT * self.total_weight and self.sigma_settled:
                small = self.near_finish(step)
            return "done" if small else "moved"
        if step is not None and self.damped(step):
            return "moved"
        if self.try_step(self.fallback_step()):
            return "moved"
        state.stay()
        if small or hidden:
            # Neither step lowers the objective, within rounding of the minimum.
            return "done"
        self.stop_reason = "no step lowers the objective any more"
        return "stuck"

    def run(self, max_iter: int) -> str:
        """Iterations at the state's sigma until the rule is met ("done"), no step lowers
        the objective ("stuck") or the state has made ``max_iter`` ("max_iter")."""
        while self.state.n_iter < max_iter:
            outcome = self.iterate()
            if outcome != "moved":
                return outcome
        return "max_iter"
