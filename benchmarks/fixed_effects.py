"""The robust fit with absorbed fixed effects against least squares with the same effects:
``python -m benchmarks.fixed_effects [--quick] [--n N] [--rounds R] [--out DIR]``.

The panel: N items (default 10^6), 5 regressors correlated with the effects, firm and year
effects (10,000 x 50 levels), Gaussian noise and 5% gross outliers (10 to 100 noise scales,
both ways), seeded.  Side by side, in rounds of rotating order on the same data and cores:

* ``fit_absorbed``: vantrel's robust fit, ``y ~ x | firm + year``, sigma estimated,
  clustered by firm;
* pyfixest's ``feols`` (least squares, no robustness), the same formula and clustering.

Then the same model with the effects as dummy columns through statsmodels' RLM (HuberT): at
the full size the dummy design alone would take N x 10,050 doubles, so it is timed at the
size of the issue's reference instead (10^4 items, 1,000 firms x 10 years, 1,010 effects),
against ``fit_absorbed`` on the same data.

Last, the one-way fit (firm effects alone) over memory-mapped chunks (10 ``.npy`` files
of X, y and the firm codes each, in a temporary directory, opened with ``mmap_mode="r"``
in every pass) against the same fit in memory, side by side.

Prints a markdown table and writes ``fixed_effects.json`` into the output directory.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys
import time
import warnings

# BLAS held to one thread, as in the other benchmarks (set before NumPy loads it): neither
# fit's work over the items is BLAS, and a threaded BLAS's small products on a shared
# machine only add noise.  Numba's threads (pyfixest's demeaning) are left as they are.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
SEED = 20270104
D = 5
OUTLIERS = 0.05
TARGET_PYFIXEST = 2.0  # vantrel robust / pyfixest feols


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def panel(n: int, firms: int, years: int, seed: int = SEED) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    firm = rng.integers(0, firms, n)
    year = rng.integers(0, years, n)
    X = rng.normal(size=(n, D)) + 0.3 * rng.normal(size=(firms, D))[firm] + 0.2 * rng.normal(size=(years, D))[year]
    y = X @ np.arange(1.0, D + 1.0) + rng.normal(size=firms)[firm] + rng.normal(size=years)[year] \
        + rng.normal(size=n)
    bad = rng.random(n) < OUTLIERS
    y[bad] += rng.choice([-1.0, 1.0], int(bad.sum())) * rng.uniform(10, 100, int(bad.sum()))
    return {"X": X, "y": y, "firm": firm, "year": year}


def frame(data: dict[str, np.ndarray]):
    import pandas as pd

    cols = {"y": data["y"], "firm": data["firm"], "year": data["year"]}
    cols.update({f"x{k}": data["X"][:, k] for k in range(D)})
    return pd.DataFrame(cols)


FORMULA = "y ~ " + " + ".join(f"x{k}" for k in range(D)) + " | firm + year"


def run_vantrel(data: dict[str, np.ndarray]):
    from vantrel._absorb import fit_absorbed

    return fit_absorbed(data["X"], data["y"], [data["firm"], data["year"]], cov_type="cluster",
                        groups=data["firm"])


def run_pyfixest(df):
    import pyfixest as pf

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pf.feols(FORMULA, df, vcov={"CRV1": "firm"})


def run_rlm_dummies(data: dict[str, np.ndarray]):
    import statsmodels.api as sm

    n = len(data["y"])
    parts = [data["X"], np.ones((n, 1))]
    for codes in (data["firm"], data["year"]):
        dummies = np.zeros((n, int(codes.max()) + 1))
        dummies[np.arange(n), codes] = 1.0
        parts.append(dummies[:, 1:])
    design = np.concatenate(parts, axis=1)
    return sm.RLM(data["y"], design, M=sm.robust.norms.HuberT()).fit()


def side_by_side(cases: dict[str, callable], rounds: int) -> dict[str, list[float]]:
    """Every case once per round, in an order rotating by one each round; one warm-up
    round first (imports, first touches of memory, Numba's compilation)."""
    names = list(cases)
    times: dict[str, list[float]] = {k: [] for k in names}
    for r in range(rounds + 1):
        order = names[r % len(names):] + names[: r % len(names)]
        for k in order:
            t = time.perf_counter()
            cases[k]()
            if r:
                times[k].append(time.perf_counter() - t)
        if r:
            log(f"  round {r}: " + ", ".join(f"{k} {times[k][-1]:.3f} s" for k in names))
    return times


def one_way_chunks(data: dict[str, np.ndarray], rounds: int) -> dict[str, list[float]]:
    """The firm effects alone: over memory-mapped chunk files, and in memory."""
    import tempfile

    from vantrel._absorb import fit_absorbed
    from vantrel._absorb_chunks import fit_absorbed_chunks

    n = len(data["y"])
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for k, part in enumerate(np.array_split(np.arange(n), 10)):
            names = [os.path.join(tmp, f"{k}_{key}.npy") for key in ("X", "y", "firm")]
            for name, arr in zip(names, (data["X"][part], data["y"][part], data["firm"][part])):
                np.save(name, np.ascontiguousarray(arr))
            paths.append(names)

        def chunks():
            for names in paths:
                yield tuple(np.load(name, mmap_mode="r") for name in names)

        log("one way: over memory-mapped chunks and in memory")
        return side_by_side({"chunks (memory-mapped)": lambda: fit_absorbed_chunks(chunks),
                             "in memory": lambda: fit_absorbed(data["X"], data["y"], [data["firm"]])}, rounds)


def median(xs: list[float]) -> float:
    return float(np.median(xs))


def parse(argv: list[str]) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="python -m benchmarks.fixed_effects", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a smoke run: small data, one round, no RLM")
    ap.add_argument("--n", type=int, default=10**6, help="items of the large panel (default 10^6)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of the side-by-side timing (default 5)")
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "benchmarks" / "results",
                    help="directory for fixed_effects.json (default: benchmarks/results/)")
    return ap.parse_args(argv)


def main(argv: list[str] | None = None) -> dict[str, object]:
    a = parse(sys.argv[1:] if argv is None else argv)
    n = min(a.n, 20_000) if a.quick else a.n
    rounds = 1 if a.quick else a.rounds
    firms, years = (max(10, n // 100), 50)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    log(f"panel: {n:,} items, {D} regressors, {firms:,} firms x {years} years, {OUTLIERS:.0%} outliers; "
        f"{cores} cores")
    data = panel(n, firms, years)
    df = frame(data)
    times = side_by_side({"vantrel fit_absorbed": lambda: run_vantrel(data),
                          "pyfixest feols": lambda: run_pyfixest(df)}, rounds)
    ours = run_vantrel(data)
    ratios = [v / p for v, p in zip(times["vantrel fit_absorbed"], times["pyfixest feols"])]
    result: dict[str, object] = {
        "n": n, "firms": firms, "years": years, "cores": cores, "rounds": rounds, "times": times,
        "ratio_pyfixest": median(ratios), "target_pyfixest": TARGET_PYFIXEST,
        "vantrel_iterations": ours.n_iter, "vantrel_passes": ours.passes, "vantrel_converged": ours.converged,
    }
    small = None
    if not a.quick:
        log("dummies: 10^4 items, 1,000 firms x 10 years through statsmodels RLM")
        small = panel(10_000, 1000, 10, seed=SEED + 1)
        t = time.perf_counter()
        run_rlm_dummies(small)
        rlm = time.perf_counter() - t
        ours_small = side_by_side({"vantrel fit_absorbed": lambda: run_vantrel(small)}, 3)["vantrel fit_absorbed"]
        result.update({"rlm_dummies_seconds": rlm, "vantrel_small_seconds": median(ours_small),
                       "ratio_rlm_dummies": rlm / median(ours_small)})
    chunk_times = one_way_chunks(data, rounds)
    result.update({"chunks_times": chunk_times,
                   "ratio_chunks": median([c / m for c, m in zip(chunk_times["chunks (memory-mapped)"],
                                                                 chunk_times["in memory"])])})
    a.out.mkdir(parents=True, exist_ok=True)
    (a.out / "fixed_effects.json").write_text(json.dumps(result, indent=2))
    print(f"| figure | measured | needs |\n|---|---|---|\n"
          f"| {n:,} items, {D} regressors, {firms:,} x {years} effects, 5% outliers: vantrel robust fit_absorbed "
          f"({median(times['vantrel fit_absorbed']):.3g} s, {ours.n_iter} iterations) / pyfixest feols "
          f"({median(times['pyfixest feols']):.3g} s), per round | {result['ratio_pyfixest']:.2f}x | "
          f"<= {TARGET_PYFIXEST} |")
    print(f"| the one-way fit over 10 memory-mapped chunks ({median(chunk_times['chunks (memory-mapped)']):.3g} s) / "
          f"in memory ({median(chunk_times['in memory']):.3g} s), per round | {result['ratio_chunks']:.2f}x | <= 1.5 |")
    if small is not None:
        print(f"| 10^4 items, 1,010 effects: statsmodels RLM with dummies ({result['rlm_dummies_seconds']:.3g} s) / "
              f"vantrel fit_absorbed ({result['vantrel_small_seconds']:.3g} s) | "
              f"{result['ratio_rlm_dummies']:.0f}x | report |")
    return result


if __name__ == "__main__":
    main()
