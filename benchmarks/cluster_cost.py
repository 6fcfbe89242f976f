"""What clustered covariances cost beside the fit:
``python -m benchmarks.cluster_cost [--items N] [--dims d] [--rounds R] [--threads T]``.

One panel-like problem (x normal, Gaussian noise, 5% gross outliers; a firm of 10,000 and a
year of 50 per item), fitted with sigma estimated under HC0, clustered one way by firm,
one way by the cells of firm x year (the per-cell sums a two-way fit makes), two ways by
firm and year (the Cameron-Gelbach-Miller covariance), and the same two-way
fit through ``vantrel.fit_formula`` from a DataFrame (with the ``formula`` extra), side by
side in rotating order every round.  Prints the median time of each and the median of the
per-round ratios to HC0 and to the one-way fit.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from collections.abc import Callable

import numpy as np


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=1_000_000)
    parser.add_argument("--dims", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args(argv)
    import vantrel

    rng = np.random.default_rng(7)
    n, d = args.items, args.dims
    firm, year = rng.integers(0, 10_000, n), rng.integers(0, 50, n)
    data = np.empty((n, 1, d + 1))
    data[:, 0, :d] = rng.normal(size=(n, d))
    data[:, 0, d] = data[:, 0, :d] @ rng.normal(size=d) + 1.5 + rng.normal(0, 0.5, n) \
        + rng.normal(0, 0.3, 10_000)[firm] + rng.normal(0, 0.3, 50)[year]
    data[::20, 0, d] += rng.uniform(5, 15, -(-n // 20))
    both = np.stack([firm, year], axis=1)
    cases: dict[str, Callable[[], object]] = {
        "HC0": lambda: vantrel.fit(data, n_threads=args.threads),
        "cluster, firm": lambda: vantrel.fit(data, cov_type="cluster", groups=firm, n_threads=args.threads),
        # one way over the cells of firm x year: the per-group sums of the two-way fit, alone
        "cluster, firm x year cells": lambda: vantrel.fit(data, cov_type="cluster", groups=firm * 50 + year,
                                                          n_threads=args.threads),
        "cluster, firm and year": lambda: vantrel.fit(data, cov_type="cluster", groups=both, n_threads=args.threads),
    }
    try:
        import formulaic  # noqa: F401
        import pandas as pd
    except ImportError:
        print("(without formulaic and pandas: no fit_formula row)")
    else:
        frame = pd.DataFrame(data[:, 0, :d], columns=[f"x{k}" for k in range(d)])
        frame["y"], frame["firm"], frame["year"] = data[:, 0, d], firm, year
        formula = "y ~ " + " + ".join(f"x{k}" for k in range(d))
        cases["fit_formula, firm and year"] = lambda: vantrel.fit_formula(formula, frame, groups=["firm", "year"],
                                                                          n_threads=args.threads)
    names = list(cases)
    times: dict[str, list[float]] = {name: [] for name in names}
    for k in range(args.rounds):
        for name in names[k % len(names):] + names[: k % len(names)]:
            began = time.perf_counter()
            cases[name]()
            times[name].append(time.perf_counter() - began)
    print(f"N = {n}, d = {d}, {args.threads} threads, {args.rounds} rounds\n")
    print("| covariance | median time (s) | ratio to HC0 | ratio to one way |\n|---|---|---|---|")
    for name in names:
        to_hc0 = statistics.median(t / b for t, b in zip(times[name], times["HC0"]))
        to_one = statistics.median(t / b for t, b in zip(times[name], times["cluster, firm"]))
        print(f"| {name} | {statistics.median(times[name]):.3f} | {to_hc0:.2f} | {to_one:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
