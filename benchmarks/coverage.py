"""Coverage of the nominal 95% intervals at a small N:
``python -m benchmarks.coverage [--reps R] [--items N] [--seed S] [--out FILE]``.

Each replication draws N = 20 items of three standard normal regressors and an intercept
(P = 4) and Student's t noise with 3 degrees of freedom (symmetric: the pseudo-Huber fit
estimates the true coefficients), fits them with ``PseudoHuberRegressor`` (sigma estimated)
and asks whether each coefficient's 95% interval holds its true value, under HC0, HC1, HC2
and HC3, from the normal law and from Student's t with df_resid = N - P degrees of freedom
(``use_t``).  Prints a markdown table of the coverage per covariance and law, the range
over the four coefficients and their mean, with the Monte Carlo standard error; writes the
numbers as JSON where ``--out`` is given.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import sys
import warnings

import numpy as np

COV_TYPES = ("HC0", "HC1", "HC2", "HC3")
TRUE_COEF = np.array([1.0, -0.5, 0.25])
TRUE_INTERCEPT = 2.0


def simulate(reps: int, n_items: int, seed: int) -> dict[str, dict[str, list[float]]]:
    from vantrel.sklearn import PseudoHuberRegressor

    rng = np.random.default_rng(seed)
    truth = np.r_[TRUE_COEF, TRUE_INTERCEPT]
    hits = {f"{c}{' t' if t else ''}": np.zeros(truth.size) for c in COV_TYPES for t in (False, True)}
    done = 0
    for _ in range(reps):
        X = rng.normal(size=(n_items, TRUE_COEF.size))
        y = X @ TRUE_COEF + TRUE_INTERCEPT + rng.standard_t(3, n_items)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for cov_type in COV_TYPES:
                res = PseudoHuberRegressor(cov_type=cov_type).fit(X, y).result_
                for use_t in (False, True):
                    lo, hi = dataclasses.replace(res, use_t=use_t).conf_int(0.05).T
                    hits[f"{cov_type}{' t' if use_t else ''}"] += (lo <= truth) & (truth <= hi)
        done += 1
    return {key: {"coverage": (value / done).tolist()} for key, value in hits.items()}


def table(found: dict[str, dict[str, list[float]]], reps: int) -> str:
    se = math.sqrt(0.95 * 0.05 / reps)
    lines = ["| covariance | law | coverage, min - max over the 4 coefficients | mean |", "|---|---|---|---|"]
    for cov_type in COV_TYPES:
        for use_t in (False, True):
            cover = found[f"{cov_type}{' t' if use_t else ''}"]["coverage"]
            law = "t(N - P)" if use_t else "normal"
            lines.append(f"| {cov_type} | {law} | {min(cover):.3f} - {max(cover):.3f} | {np.mean(cover):.3f} |")
    lines.append(f"\n{reps} replications: a Monte Carlo standard error of {se:.4f} on each coverage near 0.95.")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=4000)
    parser.add_argument("--items", type=int, default=20)
    parser.add_argument("--seed", type=int, default=20270104)
    parser.add_argument("--out", default=None)
    args = parser.parse_args(argv)
    found = simulate(args.reps, args.items, args.seed)
    print(f"N = {args.items}, P = 4, t3 noise, nominal 95%, seed {args.seed}\n")
    print(table(found, args.reps))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"reps": args.reps, "items": args.items, "seed": args.seed, "results": found}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
