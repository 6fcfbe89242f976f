"""What the covariance choices cost beside the fit:
``python -m benchmarks.leverage_cost [--items N] [--dims d] [--rounds R] [--threads T]``.

One problem (x normal, Gaussian noise, 10% gross outliers, integer weights 1..3), fitted by
``vantrel.fit`` with sigma estimated under HC0, HC3 (one more pass for the leverages) and
HC0 with ``weight_type="frequency"`` (one more pass for the middle of the copies), side by
side in rotating order every round. Prints the median time of each and the median of the
per-round ratios to HC0.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time

import numpy as np

CHOICES = (("HC0", "analytic"), ("HC3", "analytic"), ("HC0", "frequency"))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=1_000_000)
    parser.add_argument("--dims", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args(argv)
    import vantrel

    rng = np.random.default_rng(7)
    n, d = args.items, args.dims
    data = np.empty((n, 1, d + 1))
    data[:, 0, :d] = rng.normal(size=(n, d))
    data[:, 0, d] = data[:, 0, :d] @ rng.normal(size=d) + 1.5 + rng.normal(0, 0.5, n)
    data[::10, 0, d] += rng.uniform(5, 15, n // 10 + (n % 10 > 0))
    weight = rng.integers(1, 4, n).astype(float)
    times: dict[tuple[str, str], list[float]] = {c: [] for c in CHOICES}
    for k in range(args.rounds):
        for cov_type, weight_type in CHOICES[k % 3:] + CHOICES[: k % 3]:
            began = time.perf_counter()
            vantrel.fit(data, weight, cov_type=cov_type, weight_type=weight_type, n_threads=args.threads)
            times[(cov_type, weight_type)].append(time.perf_counter() - began)
    base = times[CHOICES[0]]
    print(f"N = {n}, d = {d}, {args.threads} threads, {args.rounds} rounds\n")
    print("| covariance | weights | median time (s) | ratio to HC0 |\n|---|---|---|---|")
    for choice in CHOICES:
        ratio = statistics.median(t / b for t, b in zip(times[choice], base))
        print(f"| {choice[0]} | {choice[1]} | {statistics.median(times[choice]):.3f} | {ratio:.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
