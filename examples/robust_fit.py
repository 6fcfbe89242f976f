#!/usr/bin/env python3
"""Robust linear regression with the pseudo-Huber loss, end to end, with ``vantrel.fit``.

With no arguments this builds two synthetic data sets of 100,000 items each, a
tenth of them gross outliers, every item with its own random weight and noise
scale (both uniform on [0.5, 2]):

* m = 1 row per item:  y = a*x + b, a straight line (the plotted one);
* m = 2 rows per item: y_j = a_j0*x_j0 + a_j1*x_j1 + b_j for rows j = 0, 1, the
  two rows of an item being one observation (an outlier spoils both).

Each set is fitted twice: by weighted least squares (NumPy), which the
outliers drag away, and with ``vantrel.fit``, which minimises the objective

    f(model) = sum_i weight[i] * (sqrt(1 + |r_i|**2 / (sigma*scale[i])**2) - 1)

with sigma the noise level.  It prints the true, least-squares and
pseudo-Huber coefficients with their standard errors, the objective after
every iteration and the summary of the fit, and writes a PNG plot when
matplotlib is installed.  Where SciPy is installed, the unweighted problem of
the straight-line set is also solved by
scipy.optimize.least_squares(loss="soft_l1") for comparison.

Array layout (also of --input files).  ``data`` has shape (N, m, n): N items of
m rows; row j of an item holds n - 1 regressor values and then the observed
value.  The model vector holds the m x n matrix [A | b] row by row.  An --input
file is a ``.npy`` file holding ``data`` alone (weights and scales are then 1),
or a ``.npz`` file with the array ``data`` and optionally ``weight`` (N,),
``scale`` (N,), ``model`` (m*n,: the true coefficients, if known) and
``outlier`` (N,: a boolean mask, if known).  Without --sigma, ``vantrel.fit``
estimates sigma from the data.

Run it as ``./scripts/run [options]``; ``--help`` lists the options.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import pathlib
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

import vantrel
from vantrel import _plot

@dataclasses.dataclass
class Problem:
    """One data set in the native layout, with what is known about it."""

    name: str
    data: np.ndarray  # (N, m, n)
    weight: np.ndarray | None  # (N,), None for ones
    scale: np.ndarray | None  # (N,), None for ones
    sigma: float | None  # None: estimated by the fit
    true_model: np.ndarray | None = None  # (m*n,)
    outlier: np.ndarray | None = None  # (N,) bool
    about: str = ""  # how the data were made, for the report

    @property
    def rows(self) -> int:
        return int(self.data.shape[1])

    @property
    def cols(self) -> int:
        return int(self.data.shape[2])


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
    about = (f"each item has a random weight and a random noise scale, both uniform on [0.5, 2] (its noise "
             f"is sigma * scale, sigma = {sigma:g}); the outliers are pushed up only, by 10 to 30 units, more at "
             "large x")
    return Problem(name, data, weight, scale, sigma, true_model, outlier, about)


def load_problem(path: pathlib.Path, sigma: float | None) -> Problem:
    """Read a ``.npy`` or ``.npz`` file in the layout of the module docstring.

    The shapes of ``data``, ``weight`` and ``scale`` are checked by ``vantrel.fit``.
    """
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
    data = np.asarray(data, dtype=np.float64)
    weight, scale = (np.asarray(extras[key], dtype=np.float64) if key in extras else None
                     for key in ("weight", "scale"))
    true_model = outlier = None
    if "model" in extras:
        true_model = np.asarray(extras["model"], dtype=np.float64).reshape(-1)
        if data.ndim == 3 and true_model.size != data.shape[1] * data.shape[2]:
            raise ValueError(f"{path}: 'model' must have m*n = {data.shape[1] * data.shape[2]} entries")
    if "outlier" in extras:
        outlier = np.asarray(extras["outlier"]).astype(bool).reshape(-1)
        if outlier.size != data.shape[0]:
            raise ValueError(f"{path}: 'outlier' must have {data.shape[0]} entries")
    shape = " x ".join(map(str, data.shape[1:]))
    return Problem(f"{path.name} ({shape})", data, weight, scale, sigma, true_model, outlier)


# ----------------------------------------------------------------------------
# Fits


@dataclasses.dataclass
class LeastSquares:
    """The comparison column: a model (m*n,) and its standard errors."""

    model: np.ndarray
    stderr: np.ndarray


def least_squares(problem: Problem) -> LeastSquares:
    """Weighted least squares by NumPy, with the weights and noise scales of the problem.

    It minimises sum_i weight[i] * |r_i|^2 / scale[i]^2, the small-residual limit
    of the pseudo-Huber objective, which splits into one weighted regression per
    row.  The standard errors are the sandwich ones, as those of ``vantrel.fit``.
    (``vantrel.fit`` with a huge sigma would give the same model, but its objective
    is then a sum of tiny differences of square roots, and rounding decides its
    stopping rule.)
    """
    n_items, m, n = problem.data.shape
    weight = np.ones(n_items) if problem.weight is None else problem.weight
    scale = np.ones(n_items) if problem.scale is None else problem.scale
    c = weight / scale**2
    model, stderr = np.empty(m * n), np.empty(m * n)
    for j in range(m):
        design = problem.data[:, j, :].copy()
        observed = design[:, n - 1].copy()
        design[:, n - 1] = 1.0
        root = np.sqrt(c)
        coef = np.linalg.lstsq(design * root[:, None], observed * root, rcond=None)[0]
        bread = np.linalg.pinv((design * c[:, None]).T @ design)
        score = design * (c * (design @ coef - observed))[:, None]
        covariance = bread @ (score.T @ score) @ bread
        model[j * n : (j + 1) * n] = coef
        stderr[j * n : (j + 1) * n] = np.sqrt(np.maximum(np.diag(covariance), 0.0))
    return LeastSquares(model, stderr)


def timed_fit(problem: Problem, **options: Any) -> tuple[vantrel.FitResult, float]:
    """``vantrel.fit`` of the problem, and the seconds it took."""
    began = time.perf_counter()
    result = vantrel.fit(problem.data, problem.weight, problem.scale, sigma=problem.sigma, **options)
    return result, time.perf_counter() - began


# ----------------------------------------------------------------------------
# SciPy


def importable(name: str) -> bool:
    try:
        __import__(name)
    except ImportError:
        return False
    return True


def scipy_comparison(problem: Problem, sigma: float, tol: float | None = None) -> dict[str, Any] | None:
    """Fit the unweighted straight-line problem both with vantrel and with SciPy.

    least_squares minimises 0.5 * sum C^2 * rho(f^2/C^2) with soft_l1's
    rho(z) = 2*(sqrt(1 + z) - 1) and C = f_scale; with f_scale = sigma that is
    sigma^2 times the pseudo-Huber objective with unit weights and scales.  (For
    m > 1 SciPy's loss would act on each row alone, not on the item's norm.)
    ``tol`` goes to both; SciPy's own tolerances are tight by default here, so
    that its answer is the minimum to compare with.
    """
    if problem.rows != 1:
        return None
    from scipy.optimize import least_squares as scipy_least_squares  # type: ignore[import-untyped,unused-ignore]

    unit = dataclasses.replace(problem, weight=None, scale=None, sigma=sigma)
    ours, ours_seconds = timed_fit(unit, **({} if tol is None else {"tol": tol}))
    scipy_tol = 1e-12 if tol is None else tol

    n = problem.cols
    design = problem.data[:, 0, :].copy()
    observed = design[:, n - 1].copy()
    design[:, n - 1] = 1.0
    start = np.linalg.lstsq(design, observed, rcond=None)[0]
    began = time.perf_counter()
    result = scipy_least_squares(
        lambda model: design @ model - observed, start, jac=lambda model: design,
        loss="soft_l1", f_scale=sigma, ftol=scipy_tol, xtol=scipy_tol, gtol=scipy_tol,
    )
    seconds = time.perf_counter() - began
    residual = design @ result.x - observed
    scipy_objective = float(np.sum(np.sqrt(1.0 + (residual / sigma) ** 2) - 1.0))
    return {
        "vantrel": ours.model, "vantrel_seconds": ours_seconds, "vantrel_objective": ours.objective,
        "scipy": result.x, "scipy_seconds": seconds, "scipy_objective": scipy_objective,
        "scipy_cost_over_sigma2": result.cost / sigma**2, "scipy_evaluations": result.nfev,
    }


# ----------------------------------------------------------------------------
# Report


def coefficient_names(rows: int, cols: int) -> list[str]:
    names = []
    for j in range(rows):
        names += [f"a[{j},{k}]" for k in range(cols - 1)] + [f"b[{j}]"]
    return names


def print_report(problem: Problem, ls: LeastSquares, fit: vantrel.FitResult, seconds: float,
                 out: Callable[[str], None]) -> None:
    n_items = problem.data.shape[0]
    out(f"{problem.name}: {n_items:,} items, sigma = {fit.sigma:.6g}"
        + ("" if problem.sigma is not None else " (estimated)"))
    if problem.about:
        out(f"  ({problem.about})")
    out(f"  {'iteration':>9}  {'objective':>20}  {'decrease':>9}")
    previous = None
    sigmas = fit.history_sigma if fit.history_sigma is not None else np.full(len(fit.history), fit.sigma)
    for it, (value, sigma) in enumerate(zip(fit.history, sigmas)):  # from the start, before the first iteration
        if previous is not None and sigma != sigmas[it - 1]:
            decrease = "sigma"  # updated after this iteration: the objective is at the new sigma
        elif previous is None:
            decrease = ""
        elif abs(previous - value) <= 1e-13 * abs(value):
            decrease = "rounding"  # below what a sum of this size can resolve
        else:
            decrease = f"{previous - value:9.3g}"
        out(f"  {it:9d}  {value:20.15g}  {decrease:>9}")
        previous = value
    state = "converged" if fit.converged else "did NOT converge"
    out(f"  {state}: {fit.n_iter} iterations in {seconds * 1e3:.1f} ms")
    out("")
    true = problem.true_model
    out(f"  {'coefficient':<12}{'true':>10}{'least squares':>24}{'pseudo-Huber':>24}")
    names = coefficient_names(problem.rows, problem.cols)
    for p, name in enumerate(names):
        t = f"{true[p]:10.4f}" if true is not None else f"{'':10}"
        out(f"  {name:<12}{t}{ls.model[p]:14.4f} ± {ls.stderr[p]:<7.4f}{fit.model[p]:14.4f} ± {fit.stderr[p]:.4f}")
    if true is not None:
        out(f"  {'max |error|':<12}{'':10}{np.abs(ls.model - true).max():14.4f}{'':10}"
            f"{np.abs(fit.model - true).max():14.4f}")
        if problem.outlier is not None and problem.outlier.any():
            off = np.abs(fit.model - true) / np.where(fit.stderr > 0, fit.stderr, np.nan)
            intercept = np.arange(off.size) % problem.cols == problem.cols - 1
            # The standard errors measure the noise, not a bias: outliers on one side pull
            # every M-estimator's intercept towards them, this one's too, only less.
            out(f"  the outliers lie on one side of the {'line' if problem.rows == 1 else 'planes'}: they bias the "
                f"intercept{'s' if problem.rows > 1 else ''} of any robust fit, this one's to "
                f"{np.nanmax(off[intercept]):.0f} standard errors")
            out(f"  from the truth, and, larger at large x, the slopes to {np.nanmax(off[~intercept]):.1f}; the "
                "standard errors count the noise alone, not a bias")
    flagged = fit.outliers if fit.outliers is not None else np.zeros(n_items, bool)
    line = (f"  the fit flags {int(flagged.sum()):,} items as outliers "
            f"(relative weight below {fit.outlier_threshold:g})")
    if problem.outlier is not None:
        hit = int((flagged & problem.outlier).sum())
        line += f": {hit:,} of the {int(problem.outlier.sum()):,} outliers and {int(flagged.sum()) - hit:,} others"
    out(line)
    out("")
    for text in fit.summary(names).splitlines():
        out(f"  {text}")


def print_scipy(cmp: dict[str, Any], sigma: float, problem: Problem, out: Callable[[str], None]) -> None:
    out("  unit weights and scales: vantrel.fit against scipy.optimize.least_squares(loss=\"soft_l1\", "
        f"f_scale={sigma:g})")
    out(f"  {'coefficient':<12}{'vantrel':>20}{'SciPy':>20}")
    ours, theirs = np.asarray(cmp["vantrel"]), np.asarray(cmp["scipy"])
    for p, name in enumerate(coefficient_names(problem.rows, problem.cols)):
        out(f"  {name:<12}{ours[p]:20.12f}{theirs[p]:20.12f}")
    out(f"  {'objective':<12}{cmp['vantrel_objective']:20.16g}{cmp['scipy_objective']:20.16g}"
        f"   (SciPy's cost / sigma^2 = {cmp['scipy_cost_over_sigma2']:.16g})")
    out(f"  {'time':<12}{cmp['vantrel_seconds'] * 1e3:17.1f} ms{cmp['scipy_seconds'] * 1e3:17.1f} ms"
        f"   ({cmp['scipy_evaluations']} SciPy evaluations)")


def plot(results: Sequence[tuple[Problem, LeastSquares, vantrel.FitResult]], path: pathlib.Path,
         seed: int) -> bool:
    """Data, outliers and both fits per data set, and the convergence; False without matplotlib."""
    try:
        fig, axes = _plot.figure(len(results) + 1)
    except ImportError:
        return False
    for ax, (pb, ls, fit) in zip(axes, results):
        lines: list[tuple[str, np.ndarray, dict[str, Any]]] = []
        if pb.true_model is not None and pb.rows == 1 and pb.cols == 2:
            lines.append(("true", pb.true_model, {"color": "black", "ls": ":"}))
        lines += [("least squares", ls.model, {"color": "tab:orange"}),
                  ("pseudo-Huber", fit.model, {"color": "tab:green"})]
        known = pb.outlier is not None
        _plot.fit_panel(ax, pb.data, lines, outliers=pb.outlier if known else fit.outliers,
                        outlier_label="outliers" if known else "flagged as outliers", title=pb.name, seed=seed)
    _plot.convergence_panel(axes[-1], {pb.name: fit.history for pb, _, fit in results})
    path.parent.mkdir(parents=True, exist_ok=True)
    _plot.save(fig, path)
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
                        "synthetic sets; estimated by the fit for --input)")
    parser.add_argument("--tol", type=float, help="relative tolerance of the fit (default: that of vantrel.fit)")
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
    if args.tol is not None and not (math.isfinite(args.tol) and args.tol > 0):
        parser.error("--tol must be positive")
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

    options = {} if args.tol is None else {"tol": args.tol}
    entries: list[dict[str, object]] = []
    results = []
    for pb in problems:
        try:
            fit, seconds = timed_fit(pb, **options)  # first: it checks the arrays
            ls = least_squares(pb)
        except ValueError as err:
            sys.exit(f"error: {err}")
        results.append((pb, ls, fit))
        print_report(pb, ls, fit, seconds, out)
        entry: dict[str, object] = {
            "name": pb.name, "sigma": fit.sigma, "true": pb.true_model,
            "least_squares": ls.model, "least_squares_stderr": ls.stderr,
            "pseudo_huber": fit.model, "pseudo_huber_stderr": fit.stderr, "objective": fit.objective,
            "history": fit.history, "iterations": fit.n_iter, "converged": fit.converged, "seconds": seconds,
            "outliers": fit.outliers,
        }
        if not args.no_scipy and importable("scipy"):
            cmp = scipy_comparison(pb, fit.sigma, args.tol)
            if cmp is not None:
                out("")
                print_scipy(cmp, fit.sigma, pb, out)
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
