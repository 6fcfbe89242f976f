#!/usr/bin/env python3
"""Robust linear regression with the pseudo-Huber loss, end to end.

With no arguments this builds two synthetic data sets of 100,000 items each, a
tenth of them gross outliers, every item with its own weight and noise scale:

* m = 1 row per item:  y = a*x + b, a straight line (the plotted one);
* m = 2 rows per item: y_j = a_j0*x_j0 + a_j1*x_j1 + b_j for rows j = 0, 1, the
  two rows of an item being one observation (an outlier spoils both).

Each set is fitted twice: by weighted least squares, which the outliers drag
away, and by minimising the pseudo-Huber objective

    f(model) = sum_i weight[i] * (sqrt(1 + |r_i|**2 / (sigma*scale[i])**2) - 1)

with the three native functions.  It prints the true, least squares and
pseudo-Huber coefficients side by side, the objective after every iteration and
the times, and writes a PNG plot when matplotlib is installed.  Where SciPy is
installed, the unweighted problem of the straight-line set is also solved by
scipy.optimize.least_squares(loss="soft_l1") for comparison.

Array layout (also of --input files).  ``data`` has shape (N, m, n): N items of
m rows; row j of an item holds n - 1 regressor values and then the observed
value.  The model vector holds the m x n matrix [A | b] row by row, so that
model[j*n + k] multiplies x[j, k] and model[j*n + n - 1] is the intercept of row
j.  An --input file is a ``.npy`` file holding ``data`` alone (weights and
scales are then 1), or a ``.npz`` file with the array ``data`` and optionally
``weight`` (N,), ``scale`` (N,), ``model`` (m*n,: the true coefficients, if
known) and ``outlier`` (N,: a boolean mask, if known).

Run it as ``./scripts/run [options]``; ``--help`` lists the options.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import math
import pathlib
import sys
import time
from collections.abc import Callable, Sequence

import numpy as np

from vantrel.native import linear_regressor_pseudo_huber_fast as native

# An item whose pseudo-Huber factor 1/sqrt(1 + |r|^2/(sigma*scale)^2) falls below
# this keeps less than a fifth of its least-squares weight (|r| > ~4.9 sigma*scale):
# the report counts such items as "rejected".
REJECTED_FACTOR = 0.2


@dataclasses.dataclass
class Problem:
    """One data set in the module's layout, with what is known about it."""

    name: str
    data: np.ndarray  # (N, m, n)
    weight: np.ndarray  # (N,)
    scale: np.ndarray  # (N,)
    sigma: float
    true_model: np.ndarray | None = None  # (m*n,)
    outlier: np.ndarray | None = None  # (N,) bool

    @property
    def rows(self) -> int:
        return self.data.shape[1]

    @property
    def cols(self) -> int:
        return self.data.shape[2]

    @property
    def params(self) -> int:
        return self.rows * self.cols

    @functools.cached_property
    def design(self) -> np.ndarray:
        """The regressors with the observed column replaced by ones (the intercepts')."""
        design = self.data.copy()
        design[:, :, -1] = 1.0
        return design


@dataclasses.dataclass
class Fit:
    """The result of one fit: the model and how the iterations went."""

    model: np.ndarray
    objective: float
    history: list[tuple[str, float, float]]  # (step, objective after it, seconds since the start)
    seconds: float
    stop: str  # why the iterations ended
    note: str = ""  # how the fallback step was chosen, if it was needed


# ----------------------------------------------------------------------------
# Data


def make_problem(n_items: int, rows: int, outlier_fraction: float, seed: int) -> Problem:
    """A synthetic data set with ``rows`` rows per item (1 or 2).

    Regressors are uniform on [0, 10]; the noise of item i is normal with
    standard deviation sigma*scale[i]; the outliers are pushed up by 10 to 30
    units, more so at large x, which drags least squares in slope and intercept.
    """
    rng = np.random.default_rng([seed, rows])
    if rows == 1:
        true_model = np.array([2.5, -1.0])
    elif rows == 2:
        true_model = np.array([1.5, -0.5, 2.0, 0.3, 2.0, -1.0])
    else:
        raise ValueError("the synthetic data sets have 1 or 2 rows per item")
    cols = true_model.size // rows
    dim = cols - 1
    sigma = 0.5
    coef = true_model.reshape(rows, cols)

    x = rng.uniform(0.0, 10.0, size=(n_items, rows, dim))
    scale = rng.uniform(0.5, 2.0, size=n_items)
    weight = rng.uniform(0.5, 2.0, size=n_items)
    y = np.einsum("irk,rk->ir", x, coef[:, :dim]) + coef[:, dim]
    y += rng.standard_normal((n_items, rows)) * (sigma * scale)[:, None]
    outlier = rng.random(n_items) < outlier_fraction
    k = int(outlier.sum())
    y[outlier] += rng.uniform(10.0, 30.0, size=(k, 1)) * (0.5 + x[outlier, :, 0] / 10.0)

    data = np.concatenate([x, y[:, :, None]], axis=2)
    if rows == 1:
        name = "straight line (m = 1, n = 2)"
    else:
        name = "two rows per item (m = 2, n = 3)"
    return Problem(name, data, weight, scale, sigma, true_model, outlier)


def load_problem(path: pathlib.Path, sigma: float | None) -> Problem:
    """Read a ``.npy`` or ``.npz`` file in the layout of the module docstring."""
    extras: dict[str, np.ndarray] = {}
    if path.suffix == ".npz":
        with np.load(path) as archive:
            if "data" not in archive:
                raise ValueError(f"{path}: an .npz input needs an array named 'data'")
            extras = {key: archive[key] for key in archive.files}
        data = extras.pop("data")
    elif path.suffix == ".npy":
        data = np.load(path)
    else:
        raise ValueError(f"{path}: expected a .npy or .npz file")
    # The module reads and writes float64 buffers only, and asks for writable ones.
    data = np.require(data, dtype=np.float64, requirements="W")
    if data.ndim != 3 or data.shape[0] < 1 or data.shape[2] < 1:
        raise ValueError(f"{path}: data must have shape (N, m, n) with N, n >= 1, not {data.shape}")
    n_items = data.shape[0]

    def vector(key: str, size: int, default: float | None) -> np.ndarray | None:
        if key not in extras:
            return None if default is None else np.full(size, default)
        value = np.require(extras[key], dtype=np.float64, requirements="W").reshape(-1)
        if value.size != size:
            raise ValueError(f"{path}: '{key}' must have {size} entries, not {value.size}")
        return value

    weight = vector("weight", n_items, 1.0)
    scale = vector("scale", n_items, 1.0)
    assert weight is not None and scale is not None
    true_model = vector("model", data.shape[1] * data.shape[2], None)
    outlier = extras["outlier"].astype(bool).reshape(-1) if "outlier" in extras else None
    if outlier is not None and outlier.size != n_items:
        raise ValueError(f"{path}: 'outlier' must have {n_items} entries")
    m, n = data.shape[1:]
    problem = Problem(f"{path.name} (m = {m}, n = {n})", data, weight, scale, 1.0, true_model, outlier)
    problem.sigma = sigma if sigma is not None else estimate_sigma(problem, least_squares(problem))
    return problem


def estimate_sigma(problem: Problem, model: np.ndarray) -> float:
    """A robust noise scale from the residuals of ``model``.

    With normal noise of standard deviation sigma*scale[i] per row,
    |r_i|^2 / (sigma*scale[i])^2 follows a chi-square law with m degrees of
    freedom; the median keeps the outliers from inflating the estimate.
    """
    m = problem.rows
    norm2 = residuals(problem, model) ** 2
    ratio = np.median(norm2.sum(axis=1) / problem.scale**2)
    chi2_median = m * (1.0 - 2.0 / (9.0 * m)) ** 3  # Wilson-Hilferty
    return max(math.sqrt(ratio / chi2_median), np.finfo(float).tiny**0.25)


def residuals(problem: Problem, model: np.ndarray) -> np.ndarray:
    """Prediction minus observation, shape (N, m), computed with NumPy."""
    m, n = problem.rows, problem.cols
    coef = model.reshape(m, n)
    x = problem.data[:, :, : n - 1]
    return np.einsum("irk,rk->ir", x, coef[:, : n - 1]) + (coef[:, n - 1] - problem.data[:, :, n - 1])


# ----------------------------------------------------------------------------
# Least squares


def least_squares(problem: Problem) -> np.ndarray:
    """Weighted least squares with the same weights and noise scales: the model
    that minimises sum_i weight[i] * |r_i|^2 / (sigma*scale[i])^2, which is the
    limit of the pseudo-Huber objective for small residuals (times 2).

    The rows of an item share its weight but not their coefficients, so the
    problem splits into one weighted regression per row index j.
    """
    m, n = problem.rows, problem.cols
    root = np.sqrt(problem.weight / (problem.sigma * problem.scale) ** 2)[:, None]
    model = np.empty(m * n)
    for j in range(m):
        model[j * n : (j + 1) * n] = np.linalg.lstsq(
            problem.design[:, j, :] * root, problem.data[:, j, n - 1] * root[:, 0], rcond=None
        )[0]
    return model


def reweighted_solve(problem: Problem, item_weight: np.ndarray) -> np.ndarray:
    """The model that minimises sum_i item_weight[i] * |r_i|^2, by the normal
    equations of each row index (the same n x n blocks that A holds)."""
    m, n = problem.rows, problem.cols
    model = np.empty(m * n)
    for j in range(m):
        design = problem.design[:, j, :]
        scaled = design * item_weight[:, None]
        model[j * n : (j + 1) * n] = np.linalg.solve(scaled.T @ design, scaled.T @ problem.data[:, j, n - 1])
    return model


# ----------------------------------------------------------------------------
# The pseudo-Huber fit


class PseudoHuber:
    """The objective of one data set and its derivatives, by the native module.

    The work arrays are allocated once here; the native functions write into
    them and allocate nothing themselves.
    """

    def __init__(self, problem: Problem):
        self.problem = problem
        p = problem.params
        self.residual = np.empty(problem.rows)
        self.grad = np.empty((problem.rows, problem.cols))
        self.atot = np.zeros(p)
        self.AlBtot = np.zeros((p, p))
        self.new_weight = np.empty(problem.data.shape[0])

    def objective(self, model: np.ndarray) -> float:
        pb = self.problem
        return native.linear_regressor_pseudo_huber_objective_func(
            pb.sigma, model, pb.data, pb.weight, pb.scale, self.residual
        )

    def derivs(self, model: np.ndarray, lambda_b: float) -> tuple[np.ndarray, np.ndarray]:
        """Gradient and A + lambda_b*B at ``model`` (the sums accumulate, so clear them first)."""
        pb = self.problem
        self.atot.fill(0.0)
        self.AlBtot.fill(0.0)
        native.linear_regressor_pseudo_huber_weighted_derivs(
            pb.sigma, lambda_b, model, pb.data, pb.weight, pb.scale,
            self.residual, self.grad, self.atot, self.AlBtot,
        )
        return self.atot, self.AlBtot

    def reweighted(self, model: np.ndarray) -> np.ndarray:
        """weight[i] * inv_var[i] / sqrt(1 + |r_i|^2 * inv_var[i]) at ``model``."""
        pb = self.problem
        native.linear_regressor_pseudo_huber_update_weights(
            pb.sigma, model, pb.data, pb.weight, pb.scale, self.residual, self.new_weight
        )
        return self.new_weight


def newton_step(model: np.ndarray, grad: np.ndarray, hess: np.ndarray) -> np.ndarray:
    try:
        return model - np.linalg.solve(hess, grad)
    except np.linalg.LinAlgError:  # a regressor column that never varies, say
        return model - np.linalg.lstsq(hess, grad, rcond=None)[0]


class Fallback:
    """The lambda_b = 0 step, computed whichever way is faster.

    Minimising the quadratic model gᵀd + dᵀAd/2 is the same as one reweighting
    step, weighted least squares with the weights of update_weights, since
    A = sum_i new_weight[i] * J_iᵀJ_i and g = sum_i new_weight[i] * J_iᵀr_i.
    The two cost differently: the derivative sums fill all P*(P + 1)/2 entries
    of AlBtot per item, the reweighting needs P values per item and m small
    regressions in NumPy.  The first time the step is wanted both are computed
    and timed, and the faster one is used from then on; ``note`` tells.
    """

    def __init__(self, ways: dict[str, Callable[[np.ndarray], np.ndarray]]):
        self.ways = ways
        self.choice: str | None = None if len(ways) > 1 else next(iter(ways))
        self.note = ""

    def __call__(self, model: np.ndarray) -> tuple[np.ndarray, str]:
        if self.choice is not None:
            return self.ways[self.choice](model), self.choice
        steps, ms = {}, {}
        for name, way in self.ways.items():
            began = time.perf_counter()
            steps[name] = way(model)
            ms[name] = (time.perf_counter() - began) * 1e3
        self.choice = min(ms, key=ms.__getitem__)
        a, b = steps.values()
        gap = np.abs(a - b).max() / max(np.abs(a).max(), np.finfo(float).tiny)
        self.note = (
            "fallback step: " + ", ".join(f"{name} {t:.1f} ms" for name, t in ms.items())
            + f", the same model to {gap:.1e}: {self.choice} from then on"
        )
        return steps[self.choice], self.choice


def fit_pseudo_huber(
    start: np.ndarray,
    objective: Callable[[np.ndarray], float],
    derivs: Callable[[np.ndarray, float], tuple[np.ndarray, np.ndarray]],
    reweight: Callable[[np.ndarray], np.ndarray] | None = None,
    tol: float = 1e-12,
    max_iter: int = 100,
    start_label: str = "start",
) -> Fit:
    """Minimise the pseudo-Huber objective from ``start``.

    Every iteration first tries a Newton step with lambda_b = 1, for which
    AlBtot is the Hessian of the objective.  Far from the minimum the loss is
    nearly linear in |r| for many items, the Hessian is too flat and the step
    overshoots; when the step does not lower the objective, the iteration falls
    back to lambda_b = 0.  B is negative semi-definite, so A alone bounds the
    curvature from above (the loss is concave in |r|^2), and its step minimises
    a quadratic that lies above the objective: it lowers the objective unless
    the gradient is zero.  ``reweight``, if given, maps a model to the model of
    one reweighting step, the same step by another road (see Fallback).

    Stops when the decrease that the Newton step predicts, g·H⁻¹g/2, or the
    decrease of an accepted step is no more than ``tol`` times the objective,
    or when no step lowers the objective any more.

    ``objective`` and ``derivs`` are the two sums over the data; passing them in
    lets the same loop run over chunks on other processes (examples/dask_chunks.py).
    """
    began = time.perf_counter()

    def lambda_b_0(model: np.ndarray) -> np.ndarray:
        grad, hess = derivs(model, 0.0)
        return newton_step(model, grad, hess)

    ways = {"lambda_b = 0": lambda_b_0}
    if reweight is not None:
        ways["reweighting"] = reweight
    fallback = Fallback(ways)

    model = np.array(start, dtype=np.float64)
    value = objective(model)
    history: list[tuple[str, float, float]] = [(start_label, value, time.perf_counter() - began)]
    stop = f"no convergence in {max_iter} iterations"
    for _ in range(max_iter):
        grad, hess = derivs(model, 1.0)
        candidate, step = newton_step(model, grad, hess), "newton"
        predicted = 0.5 * float(grad @ (model - candidate))
        if 0.0 <= predicted <= tol * abs(value):
            # So small a decrease is lost in the rounding of the objective, which
            # cannot judge the step any more; near the minimum Newton's step is
            # right, and it gains the last digits of the model.
            model, value = candidate, objective(candidate)
            history.append((step, value, time.perf_counter() - began))
            stop = f"converged: Newton's predicted decrease {predicted:.1e} is below {tol:g} * objective"
            break
        trial = objective(candidate)
        if not trial < value:
            candidate, step = fallback(model)
            trial = objective(candidate)
            if not trial < value:
                stop = "converged: no step lowers the objective any more"
                break
        decrease = value - trial
        model, value = candidate, trial
        history.append((step, value, time.perf_counter() - began))
        if decrease <= tol * abs(value):
            stop = f"converged: the last decrease is below {tol:g} * objective"
            break
    return Fit(model, value, history, time.perf_counter() - began, stop, fallback.note)


def fit_problem(problem: Problem, start: np.ndarray, tol: float, start_label: str = "least squares") -> Fit:
    ph = PseudoHuber(problem)
    return fit_pseudo_huber(
        start, ph.objective, ph.derivs,
        lambda model: reweighted_solve(problem, ph.reweighted(model)), tol=tol, start_label=start_label,
    )


def rejected(problem: Problem, model: np.ndarray) -> np.ndarray:
    """Items that the fitted loss weighs at less than REJECTED_FACTOR of least squares.

    update_weights gives weight * inv_var * factor, least squares weighs an item
    by weight * inv_var, so their ratio is the factor 1/sqrt(1 + |r|^2 inv_var).
    """
    pb = problem
    new_weight = PseudoHuber(pb).reweighted(model)
    ls_weight = pb.weight / (pb.sigma * pb.scale) ** 2
    with np.errstate(divide="ignore", invalid="ignore"):
        factor = np.where(ls_weight > 0, new_weight / ls_weight, 1.0)
    return factor < REJECTED_FACTOR


# ----------------------------------------------------------------------------
# SciPy


def importable(name: str) -> bool:
    try:
        __import__(name)
    except ImportError:
        return False
    return True


def scipy_comparison(problem: Problem, tol: float) -> dict[str, object] | None:
    """Fit the unweighted straight-line problem both here and by SciPy.

    least_squares minimises 0.5 * sum C^2 * rho(f^2/C^2) with soft_l1's
    rho(z) = 2*(sqrt(1 + z) - 1) and C = f_scale; with f_scale = sigma that is
    sigma^2 times the pseudo-Huber objective with unit weights and scales.  (For
    m > 1 SciPy's loss would act on each row alone, not on the item's norm.)
    """
    if problem.rows != 1:
        return None
    from scipy.optimize import least_squares as scipy_least_squares
    n_items, _, n = problem.data.shape
    unit = Problem(problem.name, problem.data, np.ones(n_items), np.ones(n_items), problem.sigma)
    start = least_squares(unit)
    ours = fit_problem(unit, start, tol)

    design = problem.data[:, 0, :].copy()
    observed = design[:, n - 1].copy()
    design[:, n - 1] = 1.0
    began = time.perf_counter()
    result = scipy_least_squares(
        lambda model: design @ model - observed, start, jac=lambda model: design,
        loss="soft_l1", f_scale=problem.sigma, ftol=tol, xtol=tol, gtol=tol,
    )
    seconds = time.perf_counter() - began
    objective = PseudoHuber(unit).objective
    return {
        "vantrel": ours.model, "vantrel_seconds": ours.seconds, "vantrel_objective": ours.objective,
        "scipy": result.x, "scipy_seconds": seconds, "scipy_objective": objective(result.x),
        "scipy_cost_over_sigma2": result.cost / problem.sigma**2, "scipy_evaluations": result.nfev,
    }


# ----------------------------------------------------------------------------
# Report


def coefficient_names(rows: int, cols: int) -> list[str]:
    names = []
    for j in range(rows):
        names += [f"a[{j},{k}]" for k in range(cols - 1)] + [f"b[{j}]"]
    return names


def print_report(problem: Problem, ls: np.ndarray, fit: Fit, out: Callable[[str], None]) -> None:
    n_items = problem.data.shape[0]
    out(f"{problem.name}: {n_items:,} items, sigma = {problem.sigma:.6g}")
    out(f"  {'iteration':>9}  {'step':<13}  {'objective':>20}  {'decrease':>9}  {'time':>9}")
    previous = None
    for it, (step, value, seconds) in enumerate(fit.history):
        if previous is None:
            decrease = ""
        elif abs(previous - value) <= 1e-13 * abs(value):
            decrease = "rounding"  # below what a sum of this size can resolve
        else:
            decrease = f"{previous - value:9.3g}"
        out(f"  {it:9d}  {step:<13}  {value:20.15g}  {decrease:>9}  {seconds * 1e3:6.1f} ms")
        previous = value
    if fit.note:
        out(f"  {fit.note}")
    out(f"  {fit.stop}; {len(fit.history) - 1} iterations in {fit.seconds * 1e3:.1f} ms")
    out("")
    true = problem.true_model
    header = f"  {'coefficient':<12}{'true':>12}{'least squares':>16}{'pseudo-Huber':>16}"
    out(header)
    for p, name in enumerate(coefficient_names(problem.rows, problem.cols)):
        t = f"{true[p]:12.4f}" if true is not None else f"{'':12}"
        out(f"  {name:<12}{t}{ls[p]:16.4f}{fit.model[p]:16.4f}")
    if true is not None:
        out(f"  {'max |error|':<12}{'':12}{np.abs(ls - true).max():16.4f}{np.abs(fit.model - true).max():16.4f}")
    flagged = rejected(problem, fit.model)
    line = (f"  the fitted loss keeps < {REJECTED_FACTOR:.0%} of the least-squares weight "
            f"of {int(flagged.sum()):,} items")
    if problem.outlier is not None:
        hit = int((flagged & problem.outlier).sum())
        line += f": {hit:,} of the {int(problem.outlier.sum()):,} outliers and {int(flagged.sum()) - hit:,} others"
    out(line)


def print_scipy(cmp: dict[str, object], problem: Problem, out: Callable[[str], None]) -> None:
    out("  unit weights and scales: vantrel against scipy.optimize.least_squares(loss=\"soft_l1\", "
        f"f_scale={problem.sigma:g})")
    out(f"  {'coefficient':<12}{'vantrel':>20}{'SciPy':>20}")
    ours, theirs = np.asarray(cmp["vantrel"]), np.asarray(cmp["scipy"])
    for p, name in enumerate(coefficient_names(problem.rows, problem.cols)):
        out(f"  {name:<12}{ours[p]:20.12f}{theirs[p]:20.12f}")
    out(f"  {'objective':<12}{cmp['vantrel_objective']:20.16g}{cmp['scipy_objective']:20.16g}"
        f"   (SciPy's cost / sigma^2 = {cmp['scipy_cost_over_sigma2']:.16g})")
    out(f"  {'time':<12}{cmp['vantrel_seconds'] * 1e3:17.1f} ms{cmp['scipy_seconds'] * 1e3:17.1f} ms"
        f"   ({cmp['scipy_evaluations']} SciPy evaluations)")


def plot(results: Sequence[tuple[Problem, np.ndarray, Fit]], path: pathlib.Path, seed: int) -> bool:
    """Data, outliers and both fits per data set, and the convergence; False without matplotlib."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(results) + 1, figsize=(5.5 * (len(results) + 1), 4.8))
    rng = np.random.default_rng(seed)
    for ax, (pb, ls, fit) in zip(axes, results):
        n_items, _, n = pb.data.shape
        shown = rng.permutation(n_items)[: min(n_items, 4000)]
        outlier = pb.outlier[shown] if pb.outlier is not None else np.zeros(shown.size, bool)
        if pb.rows == 1 and n == 2:
            x, y = pb.data[shown, 0, 0], pb.data[shown, 0, 1]
            ax.scatter(x[~outlier], y[~outlier], s=4, alpha=0.4, color="tab:blue", label="data")
            ax.scatter(x[outlier], y[outlier], s=6, alpha=0.6, color="tab:red", label="outliers")
            grid = np.linspace(pb.data[:, 0, 0].min(), pb.data[:, 0, 0].max(), 2)
            if pb.true_model is not None:
                ax.plot(grid, pb.true_model[0] * grid + pb.true_model[1], "k:", lw=2, label="true")
            ax.plot(grid, ls[0] * grid + ls[1], color="tab:orange", lw=2, label="least squares")
            ax.plot(grid, fit.model[0] * grid + fit.model[1], color="tab:green", lw=2, label="pseudo-Huber")
            ax.set_xlabel("x")
            ax.set_ylabel("y")
        else:
            # Observed against predicted, row 0: a good fit puts the inliers on the diagonal.
            y = pb.data[shown, 0, n - 1]
            pred_ls = y + residuals(pb, ls)[shown, 0]
            pred_ph = y + residuals(pb, fit.model)[shown, 0]
            ax.scatter(pred_ls[~outlier], y[~outlier], s=4, alpha=0.3, color="tab:orange",
                       label="data, least squares")
            ax.scatter(pred_ph[~outlier], y[~outlier], s=4, alpha=0.3, color="tab:green",
                       label="data, pseudo-Huber")
            ax.scatter(pred_ph[outlier], y[outlier], s=6, alpha=0.6, color="tab:red",
                       label="outliers, pseudo-Huber")
            lo, hi = float(pred_ph.min()), float(pred_ph.max())
            ax.plot([lo, hi], [lo, hi], "k:", lw=2, label="observed = predicted")
            ax.set_xlabel("predicted y, row 0")
            ax.set_ylabel("observed y, row 0")
        ax.set_title(pb.name)
        ax.legend(loc="upper left", fontsize=8, markerscale=2)
    ax = axes[-1]
    floor = 1e-16  # about the rounding of a sum of this size, relative to it
    for pb, _, fit in results:
        values = np.array([v for _, v, _ in fit.history])
        gap = (values - values.min()) / abs(values.min())
        ax.semilogy(np.arange(len(values)), np.maximum(gap, floor), "o-", label=pb.name)
    ax.axhline(floor, color="grey", ls="--", lw=1)
    ax.text(0, floor * 3, "rounding", color="grey", fontsize=8)
    ax.xaxis.get_major_locator().set_params(integer=True)
    ax.set_xlabel("iteration")
    ax.set_ylabel("(objective - lowest) / lowest")
    ax.set_title("convergence")
    ax.legend(fontsize=8)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# ----------------------------------------------------------------------------


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Robust linear regression with the pseudo-Huber loss on synthetic or given data.",
        epilog="An --input file is a .npy file holding data (N, m, n) or a .npz file with 'data' and "
        "optionally 'weight' (N,), 'scale' (N,), 'model' (m*n,, the true coefficients) and "
        "'outlier' (N,, a boolean mask).",
    )
    parser.add_argument("--items", type=int, default=100_000, help="items per synthetic data set (default 100000)")
    parser.add_argument("--outliers", type=float, default=0.1, help="fraction of gross outliers (default 0.1)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic data (default 0)")
    parser.add_argument("--input", type=pathlib.Path, help="fit this .npy/.npz file instead of the synthetic sets")
    parser.add_argument("--sigma", type=float, help="loss scale sigma (default: the noise level of the "
                        "synthetic sets; estimated from the residuals for --input)")
    parser.add_argument("--tol", type=float, default=1e-12, help="relative decrease that ends the fit (default 1e-12)")
    parser.add_argument("--plot", type=pathlib.Path, default=pathlib.Path("robust_fit.png"),
                        help="where to write the plot (default robust_fit.png)")
    parser.add_argument("--no-plot", action="store_true", help="do not write the plot")
    parser.add_argument("--no-scipy", action="store_true", help="skip the SciPy comparison")
    args = parser.parse_args(argv)
    if args.input is None and args.items < 1:
        parser.error("--items must be at least 1")
    if not 0.0 <= args.outliers < 1.0:
        parser.error("--outliers must lie in [0, 1)")
    if args.sigma is not None and not (math.isfinite(args.sigma) and args.sigma > 0):
        parser.error("--sigma must be positive")
    return args


def main(argv: Sequence[str] | None = None, out: Callable[[str], None] = print) -> dict[str, object]:
    """Run the example; returns what it printed, as numbers, for scripts and tests."""
    args = parse_args(argv)
    began = time.perf_counter()
    if args.input is not None:
        try:
            problems = [load_problem(args.input, args.sigma)]
        except (OSError, ValueError) as err:
            sys.exit(f"error: {err}")
        out(f"Pseudo-Huber fit of {args.input}")
    else:
        problems = [make_problem(args.items, rows, args.outliers, args.seed) for rows in (1, 2)]
        if args.sigma is not None:
            for pb in problems:
                pb.sigma = args.sigma
        out(f"Pseudo-Huber fits of synthetic data: {args.items:,} items per set, "
            f"{args.outliers:.0%} gross outliers, seed {args.seed}")
    out("")

    entries: list[dict[str, object]] = []
    results = []
    for pb in problems:
        ls = least_squares(pb)
        fit = fit_problem(pb, ls, args.tol)
        if args.input is not None and args.sigma is None:
            # Estimated from the least-squares residuals, sigma is inflated by
            # the outliers' pull; once more from the robust residuals, and refit.
            first_sigma = pb.sigma
            pb.sigma = estimate_sigma(pb, fit.model)
            fit = fit_problem(pb, fit.model, args.tol, start_label="first fit")
            fit.note = "; ".join(filter(None, [
                f"sigma {first_sigma:.6g} from the least-squares residuals, {pb.sigma:.6g} from those "
                "of a first robust fit, which this refit starts from", fit.note]))
        results.append((pb, ls, fit))
        print_report(pb, ls, fit, out)
        entry: dict[str, object] = {
            "name": pb.name, "sigma": pb.sigma, "true": pb.true_model, "least_squares": ls,
            "pseudo_huber": fit.model, "objective": fit.objective, "iterations": len(fit.history) - 1,
            "steps": [s for s, _, _ in fit.history[1:]], "seconds": fit.seconds,
        }
        if not args.no_scipy and importable("scipy"):
            cmp = scipy_comparison(pb, args.tol)
            if cmp is not None:
                out("")
                print_scipy(cmp, pb, out)
                entry["scipy"] = cmp
        entries.append(entry)
        out("")
    report: dict[str, object] = {"problems": entries}

    if not args.no_scipy and not importable("scipy"):
        out("SciPy is not installed: no comparison with scipy.optimize.least_squares "
            "(pip install 'vantrel[scipy]').")
    if not args.no_plot:
        if plot(results, args.plot, args.seed):
            report["plot"] = args.plot
            out(f"Plot written to {args.plot}")
        else:
            out("matplotlib is not installed: no plot (pip install 'vantrel[plot]').")
    report["seconds"] = time.perf_counter() - began
    out(f"Total time {report['seconds']:.2f} s")
    return report


if __name__ == "__main__":
    main()
