"""The fit's engine against its floors, over threads, and the whole fit against its peers:
``python -m benchmarks.engine [passes|fit] [--items N] [--rounds R] [--out FILE]``.

``passes``: at (N, m, n) = (10^6, 1, 11), side by side in the same rounds: the streaming
read of the same bytes (the C loop of ``buffer_floor.cpp``), single-threaded BLAS ``dsyrk``
over the same rows, the native core's ``weighted_derivs``, and the engine's passes
(objective; gradient; gradient and Hessian; the final scan: relative weights, squared
norms, the sandwich's middle) on one thread; then the gradient-and-Hessian pass on 1, 2, 4,
8 and every thread, against the one-thread streaming read; and short calls (8192 and
32768 items) on 1, 4 and every thread, where waking the pool's threads shows.

``fit``: at N = 10^6, d = 10 (the problem of ``fit_peers.py``: 10% one-sided gross
outliers, sigma given), ``vantrel.fit`` and the estimator against scikit-learn's
``HuberRegressor``, scipy's ``least_squares(loss="soft_l1")`` and statsmodels' ``RLM``,
first everyone on one thread (BLAS held to one, vantrel's ``n_threads=1``), then everyone
on every core (BLAS unlimited, ``n_threads=None``, ``n_jobs=-1``), in one run.  Also the
passes over all the items that one fit costs, by kind.

Ratios are medians of per-round ratios; the load average at the start and the end is
printed with the tables, since the machine is shared.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import sys
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET_ONE = 2.0    # engine gradient+Hessian pass / streaming read, one thread
TARGET_ALL = 0.5    # the same pass on every core / one-thread streaming read
TARGET_FIT_ONE = 10.0   # fastest peer / vantrel, one thread
TARGET_FIT_ALL = 40.0   # the same, every core for everyone
SHORT_CALLS = (8192, 32768)  # items of the short calls' table


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"{one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} CPUs"


def bench_passes(items: int, rounds: int) -> dict:
    import numpy as np
    from threadpoolctl import threadpool_limits

    from vantrel import _engine
    from vantrel.native import linear_regressor_pseudo_huber_fast as native

    from . import timing
    from .floors import build_helper
    from .timing import Case

    helper, why = build_helper()
    if helper is None:
        raise SystemExit(f"passes: the streaming floor cannot be built: {why}")
    rng = np.random.default_rng(20240611)
    m, n = 1, 11
    P = m * n
    data = rng.normal(size=(items, m, n))
    data[:, 0, n - 1] += 20.0 * (rng.random(items) < 0.1)
    weight, scale = np.ones(items), np.ones(items)
    model = rng.normal(size=P) * 0.3
    g, mag, H, M = np.empty(P), np.empty(P), np.empty((P, P)), np.empty((P, P))
    rel, norms = np.empty(items), np.empty(items)
    G = data[:, 0, :]  # the rows as an (N, n) matrix, for dsyrk
    from scipy.linalg import blas

    cores = _engine.available_cores()

    def engine(n_threads, **out):
        return lambda: _engine.sums(0.7, model, data, weight, scale, n_threads=n_threads, **out)

    cases = {
        "streaming read": Case(helper.stream_sum, data, weight, scale),
        "BLAS dsyrk": Case(lambda: blas.dsyrk(1.0, G.T, trans=0, lower=0)),
        "native weighted_derivs": Case(lambda: native.linear_regressor_pseudo_huber_weighted_derivs(
            0.7, 1.0, model, data, weight, scale, np.empty(m), np.empty((m, n)), np.zeros(P), np.zeros((P, P)))),
        "engine objective": Case(engine(1)),
        "engine gradient": Case(engine(1, gradient=g, magnitude=mag)),
        "engine gradient+Hessian": Case(engine(1, gradient=g, hessian=H)),
        "engine final scan": Case(engine(1, hessian=H, meat=M, relative=rel, norms=norms)),
    }
    threads = sorted({1, 2, 4, 8, cores})
    for t in threads:
        cases[f"gradient+Hessian, {t} thread{'s' if t > 1 else ''}"] = Case(engine(t, gradient=g, hessian=H))
    log(f"passes: {items:,} items (m = 1, n = {n}), {rounds} rounds, load {load()}")
    before = load()
    with threadpool_limits(1):
        samples = timing.measure(cases, rounds, 0.2)
    floor = samples["streaming read"]
    # The machine is shared: besides the median of the rounds' ratios, the ratio of the
    # minima, each case's least disturbed round.
    rows = [{"name": k, "ms": 1e3 * timing.median(v), "per_floor": timing.ratio(v, floor),
             "min_ms": 1e3 * min(v), "per_floor_min": min(v) / min(floor)} for k, v in samples.items()]
    all_name = f"gradient+Hessian, {cores} thread{'s' if cores > 1 else ''}"
    one = timing.ratio(samples["engine gradient+Hessian"], floor)
    everyone = timing.ratio(samples[all_name], floor)
    one_min = min(samples["engine gradient+Hessian"]) / min(floor)
    all_min = min(samples[all_name]) / min(floor)
    # Short calls (fit_chunks' per-chunk calls, small fits): what a pass costs when waking
    # the pool's threads is a visible share of it.
    short = {}
    for size in SHORT_CALLS:
        sub = (data[:size], weight[:size], scale[:size])
        for t in sorted({1, 4, cores}):
            short[f"{size:,} items, {t} thread{'s' if t > 1 else ''}"] = Case(
                lambda sub=sub, t=t: _engine.sums(0.7, model, *sub, n_threads=t, gradient=g, hessian=H))
    with threadpool_limits(1):
        short_samples = timing.measure(short, rounds, 0.1)
    short_rows = [{"name": k, "us": 1e6 * timing.median(v), "min_us": 1e6 * min(v)} for k, v in short_samples.items()]
    return {"items": items, "n": n, "rounds": rounds, "cores": cores, "rows": rows, "short": short_rows,
            "load": [before, load()],
            "target_one": TARGET_ONE, "one": one, "one_min": one_min, "target_all": TARGET_ALL, "all": everyone,
            "all_min": all_min}


def print_passes(res: dict) -> None:
    print(f"\nThe engine's passes at ({res['items']:,}, 1, {res['n']}), median of {res['rounds']} rounds "
          f"(load {res['load'][0]} before, {res['load'][1]} after):\n")
    print("| pass | median (ms) | / streaming read (one thread) | minimum (ms) | minimum / the read's |")
    print("|---|---:|---:|---:|---:|")
    for r in res["rows"]:
        print(f"| {r['name']} | {r['ms']:.2f} | {r['per_floor']:.2f} | {r['min_ms']:.2f} | {r['per_floor_min']:.2f} |")

    print("\nShort gradient+Hessian calls (the same items' first rows):\n")
    print("| call | median (us) | minimum (us) |")
    print("|---|---:|---:|")
    for r in res["short"]:
        print(f"| {r['name']} | {r['us']:.0f} | {r['min_us']:.0f} |")

    def verdict(got, target):
        return f"{got:.2f} ({'met' if got <= target else 'missed'})"

    print(f"\ntargets: gradient+Hessian on one thread <= {res['target_one']} x the read: median "
          f"{verdict(res['one'], res['target_one'])}, minima {verdict(res['one_min'], res['target_one'])}; "
          f"on all {res['cores']} cores <= {res['target_all']}: median {verdict(res['all'], res['target_all'])}, "
          f"minima {verdict(res['all_min'], res['target_all'])}")


def _count_passes(fit, items: int) -> dict:
    """The engine calls over all the items (and over the warm start's sample) of one fit."""
    import types
    from collections import Counter

    from vantrel import _engine, _engine_passes

    full, sample = Counter(), Counter()

    def rows(data):
        return data[0].shape[0] if isinstance(data, tuple) else data.shape[0]

    def counting(*args, **kw):
        asked = "+".join(k for k in ("gradient", "hessian", "meat", "relative") if kw.get(k) is not None)
        (full if rows(args[2]) == items else sample)[asked or "objective"] += 1
        return _engine.sums(*args, **kw)

    def first(*args, **kw):
        (full if rows(args[0]) == items else sample)["first pass"] += 1
        return _engine.facts(*args, **kw)

    saved = _engine_passes._engine
    _engine_passes._engine = types.SimpleNamespace(sums=counting, facts=first,
                                                   available_cores=_engine.available_cores)
    try:
        fit()
    finally:
        _engine_passes._engine = saved
    return {"full": dict(full), "sample": dict(sample), "full_total": sum(full.values()),
            "sample_total": sum(sample.values())}


def bench_fit(items: int, rounds: int) -> dict:
    import numpy as np
    from threadpoolctl import threadpool_limits

    import vantrel
    from vantrel.sklearn import PseudoHuberRegressor

    from . import timing
    from .fit_peers import HUBER_MAX_ITER, SIGMA, Problem
    from .timing import Case

    p = Problem(items, 10)
    from scipy.optimize import least_squares
    from sklearn.linear_model import HuberRegressor
    from statsmodels.robust.norms import HuberT
    from statsmodels.robust.robust_linear_model import RLM
    from statsmodels.tools import add_constant

    A = np.empty((p.N, p.d + 1))
    A[:, : p.d] = p.X
    A[:, p.d] = 1.0

    def lsq():
        x0 = np.linalg.lstsq(A, p.y, rcond=None)[0]
        return least_squares(lambda c: A @ c - p.y, x0, jac=lambda c: A.copy(), loss="soft_l1", f_scale=SIGMA)

    def peers(threads):
        jobs = 1 if threads == 1 else -1
        return {
            "vantrel.fit (sigma given)": Case(lambda: vantrel.fit(p.data, sigma=SIGMA, n_threads=threads)),
            "PseudoHuberRegressor (sigma given)": Case(
                lambda: PseudoHuberRegressor(sigma=SIGMA, n_jobs=jobs).fit(p.X, p.y)),
            "HuberRegressor": Case(lambda: HuberRegressor(max_iter=HUBER_MAX_ITER).fit(p.X, p.y)),
            "least_squares soft_l1": Case(lsq),
            "RLM HuberT": Case(lambda: RLM(p.y, add_constant(p.X), M=HuberT()).fit()),
        }

    out: dict = {"items": items, "d": 10, "rounds": rounds, "load": [load()], "settings": {}}
    for label, threads, limit in (("one thread", 1, 1), ("every core", None, None)):
        log(f"fit: {label}, {rounds} rounds, load {load()}")
        cases = peers(threads)
        samples = {k: [] for k in cases}
        with threadpool_limits(limit), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for r in range(rounds):  # one call each a round, the order rotating
                names = list(cases)
                for k in names[r % len(names):] + names[: r % len(names)]:
                    gc.collect()
                    began = time.perf_counter()
                    cases[k].func(*cases[k].args)
                    samples[k].append(time.perf_counter() - began)
                    log(f"  {label}, round {r}, {k}: {samples[k][-1]:.2f} s")
        med = {k: timing.median(v) for k, v in samples.items()}
        fastest = min(("HuberRegressor", "least_squares soft_l1", "RLM HuberT"), key=lambda k: med[k])
        out["settings"][label] = {
            "median_s": med, "fastest_peer": fastest,
            "ratios": {k: timing.ratio(samples[fastest], samples[k])
                       for k in ("vantrel.fit (sigma given)", "PseudoHuberRegressor (sigma given)")}}
    out["load"].append(load())
    out["passes"] = _count_passes(lambda: vantrel.fit(p.data, sigma=SIGMA, n_threads=1), items)
    r1 = vantrel.fit(p.data, sigma=SIGMA, n_threads=1)
    rall = vantrel.fit(p.data, sigma=SIGMA, n_threads=None)
    out["same_bits"] = bool(r1.model.tobytes() == rall.model.tobytes()
                            and r1.covariance.tobytes() == rall.covariance.tobytes())
    out["n_iter"] = int(r1.n_iter)
    out["targets"] = {"one thread": TARGET_FIT_ONE, "every core": TARGET_FIT_ALL}
    return out


def print_fit(res: dict) -> None:
    print(f"\nThe whole fit at N = {res['items']:,}, d = {res['d']}, sigma given, median of {res['rounds']} "
          f"rounds (load {res['load'][0]} before, {res['load'][1]} after):\n")
    names = list(next(iter(res["settings"].values()))["median_s"])
    print("| fit | " + " | ".join(f"{s} (s)" for s in res["settings"]) + " |")
    print("|---|" + "---:|" * len(res["settings"]))
    for k in names:
        print(f"| {k} | " + " | ".join(f"{v['median_s'][k]:.3f}" for v in res["settings"].values()) + " |")
    for label, v in res["settings"].items():
        ratios = ", ".join(f"{k}: {r:.2f}" for k, r in v["ratios"].items())
        print(f"\n{label}: fastest peer {v['fastest_peer']} / vantrel: {ratios} (target >= "
              f"{res['targets'][label]})")
    ps = res["passes"]
    print(f"\npasses over all the items in one fit ({res['n_iter']} iterations): {ps['full_total']} "
          f"({ps['full']}); over the warm start's 1/16 sample: {ps['sample_total']}; "
          f"the same bits on 1 and every thread: {res['same_bits']}")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m benchmarks.engine", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("part", nargs="?", choices=("passes", "fit"), help="one part only (default: both)")
    ap.add_argument("--items", type=int, default=10**6, help="items (default 10^6)")
    ap.add_argument("--rounds", type=int, default=5, help="timed rounds (default 5)")
    ap.add_argument("--out", type=pathlib.Path, help="also write the results as JSON there")
    a = ap.parse_args(argv)
    # The machine is shared: a run that would grow past this fails instead of crowding
    # the others out (statsmodels' RLM on every BLAS thread peaks near 4 GB at 10^6 x 10).
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (9 << 30, resource.RLIM_INFINITY))
    results = {}
    if a.part in (None, "passes"):
        results["passes"] = bench_passes(a.items, a.rounds)
        print_passes(results["passes"])
    if a.part in (None, "fit"):
        results["fit"] = bench_fit(a.items, max(1, a.rounds // 2))
        print_fit(results["fit"])
    if a.out:
        a.out.write_text(json.dumps(results, indent=1, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
