"""The cost of an ill-conditioned design's fit in the basis of its R factor:
``python -m benchmarks.conditioning [--items N] [--dims d] [--rounds R]``.

Each round times, taking turns, ``vantrel.fit`` (sigma given) on two problems that differ
only in the design: well conditioned (x uniform on [-1, 1]) and nearly collinear (the last
column the first plus 1e-7 times noise, fitted in the basis), on one thread and on
``--threads``; the estimator on the same two, as (X, y) (a basis's passes then read
native-layout blocks copied from X and y); and one pass of each kind: the engine's sums (gradient and Hessian), the
basis's sums and the design's factor.  It prints the medians and the per-round ratios.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vantrel  # noqa: E402
from vantrel import _engine  # noqa: E402
from vantrel.sklearn import PseudoHuberRegressor  # noqa: E402


def problem(n_items: int, dims: int, collinear: bool) -> np.ndarray:
    rng = np.random.default_rng(20240611)
    x = rng.uniform(-1, 1, (n_items, dims))
    if collinear:
        x[:, -1] = x[:, 0] + 1e-7 * rng.normal(size=n_items)
    y = x @ rng.normal(size=dims) + 1.5 + rng.normal(0, 0.5, n_items)
    bad = rng.random(n_items) < 0.1
    y[bad] += rng.uniform(10, 30, int(bad.sum()))
    return np.concatenate([x, y[:, None]], axis=1).reshape(n_items, 1, dims + 1)


def main() -> None:
    ap = argparse.ArgumentParser(prog="python -m benchmarks.conditioning", description=__doc__)
    ap.add_argument("--items", type=int, default=10**6)
    ap.add_argument("--dims", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    good, poor = problem(args.items, args.dims, False), problem(args.items, args.dims, True)
    n, p = args.dims + 1, args.dims + 1
    xy = [(np.ascontiguousarray(d[:, 0, :-1]), np.ascontiguousarray(d[:, 0, -1])) for d in (good, poor)]
    ones = np.ones(args.items)
    R = np.empty((1, n, n))
    _engine.design_factor(poor, ones, ones, R)
    basis = np.linalg.inv(R)
    g, size, H = np.empty(p), np.empty(p), np.empty((p, p))
    model = np.zeros(p)
    cases = {
        "fit, well conditioned, 1 thread": lambda: vantrel.fit(good, sigma=0.5, n_threads=1),
        "fit, nearly collinear, 1 thread": lambda: vantrel.fit(poor, sigma=0.5, n_threads=1),
        f"fit, well conditioned, {args.threads} threads": lambda: vantrel.fit(good, sigma=0.5, n_threads=args.threads),
        f"fit, nearly collinear, {args.threads} threads": lambda: vantrel.fit(poor, sigma=0.5, n_threads=args.threads),
        "estimator, well conditioned, 1 thread": lambda: PseudoHuberRegressor(sigma=0.5, n_jobs=1).fit(*xy[0]),
        "estimator, nearly collinear, 1 thread": lambda: PseudoHuberRegressor(sigma=0.5, n_jobs=1).fit(*xy[1]),
        "pass: engine sums, 1 thread": lambda: _engine.sums(0.5, model, poor, ones, ones, gradient=g, hessian=H,
                                                            n_threads=1),
        "pass: basis sums, 1 thread": lambda: _engine.basis_sums(0.5, model, poor, ones, ones, basis, gradient=g,
                                                                magnitude=size, hessian=H, n_threads=1),
        "pass: design factor, 1 thread": lambda: _engine.design_factor(poor, ones, ones, R, n_threads=1),
    }
    times: dict[str, list[float]] = {k: [] for k in cases}
    iterations: dict[str, int] = {}
    for r in range(args.rounds):
        names = list(cases) if r % 2 == 0 else list(cases)[::-1]
        for name in names:
            start = time.perf_counter()
            out = cases[name]()
            times[name].append(time.perf_counter() - start)
            if hasattr(out, "n_iter"):
                iterations[name] = out.n_iter
            elif hasattr(out, "n_iter_"):
                iterations[name] = out.n_iter_
    base = {"fit": "fit, well conditioned, 1 thread", "pass": "pass: engine sums, 1 thread"}
    print(f"| (N, d) = ({args.items:.0e}, {args.dims}) | median | ratio | iterations |")
    print("|---|---|---|---|")
    for name in cases:
        ref = base["fit" if name.startswith("fit") else "pass"]
        if name.startswith("fit") and not name.endswith("1 thread"):
            ref = f"fit, well conditioned, {args.threads} threads"
        if name.startswith("estimator"):
            ref = "estimator, well conditioned, 1 thread"
        ratio = statistics.median(a / b for a, b in zip(times[name], times[ref]))
        print(f"| {name} | {statistics.median(times[name]) * 1e3:.0f} ms | {ratio:.2f} | {iterations.get(name, '')} |")


if __name__ == "__main__":
    main()
