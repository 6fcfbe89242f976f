"""The fit's targets of one pass layer over every door, in one command:
``python -m benchmarks.fit_targets [--items N] [--rounds R] [--out FILE]``.

The problem of ``fit_peers.py`` at N = 10^6, d = 10 (10% one-sided gross outliers, sigma
given).  Side by side, in rounds of one call each (the order rotating):

* pinned: a child process pinned to one core (``os.sched_setaffinity``, BLAS held to one
  thread before NumPy loads): the estimator (``n_jobs=1``), ``vantrel.fit`` on the native
  layout (``n_threads=1``), scikit-learn's ``HuberRegressor`` and scipy's
  ``least_squares(loss="soft_l1")``; there too the share of the one-thread fit spent
  outside the engine's calls (each call timed from outside, around the call), and the
  reads of the items one fit makes, by kind;
* default environment (no thread limits, as users run it): the estimator with ``n_jobs=1``
  and ``n_jobs=-1``, ``vantrel.fit`` on every core and the two peers on their defaults;
* memory: a child process, the estimator's peak extra memory during one fit, the larger of
  its NumPy allocations' peak (``tracemalloc``) and its resident peak above the resident
  memory before it (``VmHWM`` reset through ``/proc/self/clear_refs``), over the bytes of X
  and y;
* the same bits: the estimator's model and standard errors on n_jobs 1 and -1 and BLAS 1
  and every thread, against ``vantrel.fit`` on the native layout of the same data.

``--phases`` runs only the pinned one-thread fits, their time outside the engine's calls and
the time of the phases around the engine (each timed around its calls).

Ratios are medians of per-round ratios; the machine is shared, so the load average at the
start and the end is printed with the table.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def load() -> str:
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def _cases(p, threads: int | None, jobs: int):
    import numpy as np
    from scipy.optimize import least_squares
    from sklearn.linear_model import HuberRegressor

    import vantrel
    from vantrel.sklearn import PseudoHuberRegressor

    from .fit_peers import HUBER_MAX_ITER, SIGMA

    A = np.empty((p.N, p.d + 1))
    A[:, : p.d] = p.X
    A[:, p.d] = 1.0

    def lsq():
        x0 = np.linalg.lstsq(A, p.y, rcond=None)[0]
        return least_squares(lambda c: A @ c - p.y, x0, jac=lambda c: A.copy(), loss="soft_l1", f_scale=SIGMA)

    return {
        "estimator": lambda: PseudoHuberRegressor(sigma=SIGMA, n_jobs=jobs).fit(p.X, p.y),
        "vantrel.fit": lambda: vantrel.fit(p.data, sigma=SIGMA, n_threads=threads),
        "HuberRegressor": lambda: HuberRegressor(max_iter=HUBER_MAX_ITER).fit(p.X, p.y),
        "least_squares soft_l1": lsq,
    }


def _rounds(cases: dict, rounds: int, label: str) -> dict[str, list[float]]:
    import gc

    samples: dict[str, list[float]] = {k: [] for k in cases}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for r in range(rounds):
            names = list(cases)
            for k in names[r % len(names):] + names[: r % len(names)]:
                gc.collect()
                began = time.perf_counter()
                cases[k]()
                samples[k].append(time.perf_counter() - began)
            log(f"  {label}, round {r}: " + ", ".join(f"{k} {v[-1]:.3f} s" for k, v in samples.items()))
    return samples


def _ratio(num: list[float], den: list[float]) -> float:
    from .timing import median

    return float(median([a / b for a, b in zip(num, den)]))


def _engine_watch():
    """Wraps the engine's calls as the pass layer makes them: their time and, by the items
    they read, their kind (all the items, the targets alone, the warm start's sample)."""
    from vantrel import _engine, _engine_passes

    record: list[tuple[str, str, float]] = []

    def kind(items, n_items: int) -> str:
        if isinstance(items, tuple):
            rows, width = items[0].shape[0], items[0].shape[1]
        else:
            rows, width = items.shape[0], items.shape[2] - 1
        if rows != n_items:
            return "sample"
        return "targets" if width == 0 else "items"

    class Watch:
        n_items = 0

        @staticmethod
        def sums(*args, **kw):
            began = time.perf_counter()
            out = _engine.sums(*args, **kw)
            record.append(("sums", kind(args[2], Watch.n_items), time.perf_counter() - began))
            return out

        @staticmethod
        def facts(*args, **kw):
            began = time.perf_counter()
            out = _engine.facts(*args, **kw)
            record.append(("facts", kind(args[0], Watch.n_items), time.perf_counter() - began))
            return out

        available_cores = staticmethod(_engine.available_cores)

    _engine_passes._engine = Watch  # type: ignore[assignment]
    return Watch, record


def child_pinned(items: int, rounds: int) -> dict:
    from threadpoolctl import threadpool_limits

    import vantrel
    from vantrel.sklearn import PseudoHuberRegressor

    from .fit_peers import SIGMA, Problem

    p = Problem(items, 10)
    out: dict = {"cpu": sorted(os.sched_getaffinity(0))}
    with threadpool_limits(1):
        samples = _rounds(_cases(p, 1, 1), rounds, "pinned")
        out["median_s"] = {k: sorted(v)[len(v) // 2] for k, v in samples.items()}
        fastest = min(("HuberRegressor", "least_squares soft_l1"), key=lambda k: out["median_s"][k])
        out["fastest_peer"] = fastest
        out["peer_over"] = {k: _ratio(samples[fastest], samples[k]) for k in ("estimator", "vantrel.fit")}
        watch, record = _engine_watch()
        watch.n_items = items
        shares: dict[str, list[float]] = {"estimator": [], "vantrel.fit": []}
        reads: dict[str, dict[str, int]] = {}
        fits = {"estimator": lambda: PseudoHuberRegressor(sigma=SIGMA, n_jobs=1).fit(p.X, p.y).result_,
                "vantrel.fit": lambda: vantrel.fit(p.data, sigma=SIGMA, n_threads=1)}
        for r in range(rounds):
            for k, f in fits.items():
                record.clear()
                began = time.perf_counter()
                res = f()
                total = time.perf_counter() - began
                shares[k].append(1.0 - sum(t for _, _, t in record) / total)
                counts: dict[str, int] = {}
                for call, what, _ in record:
                    counts[f"{call} over {what}"] = counts.get(f"{call} over {what}", 0) + 1
                reads[k] = counts
                out.setdefault("n_iter", {})[k] = int(res.n_iter)
        out["outside_engine"] = {k: sorted(v)[len(v) // 2] for k, v in shares.items()}
        out["reads"] = reads
    return out


def _kept_bytes(est) -> int:
    """The N-vectors the estimator's result holds: its weights, and its fitted values and
    residuals where they are arrays (not yet formed, they are a reference to X and y)."""
    import numpy as np

    state = est.result_.__dict__
    held = [est.weights_] + [state.get(k) for k in ("resid", "fittedvalues", "_resid", "_fittedvalues")]
    return int(sum(a.nbytes for a in held if isinstance(a, np.ndarray)))


def child_memory(items: int) -> dict:
    import tracemalloc

    import numpy as np

    from vantrel.sklearn import PseudoHuberRegressor

    from .fit_peers import SIGMA, Problem

    p = Problem(items, 10)
    X, y = p.X, p.y
    del p.data
    PseudoHuberRegressor(sigma=SIGMA).fit(X[:1000], y[:1000])  # imports and pools first

    def status(key: str) -> int:
        for line in pathlib.Path("/proc/self/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
        raise KeyError(key)

    out = {}
    for jobs in (1, -1):
        est = None
        before = status("VmRSS")
        pathlib.Path("/proc/self/clear_refs").write_text("5")  # the peak restarts from here
        tracemalloc.start()
        est = PseudoHuberRegressor(sigma=SIGMA, n_jobs=jobs).fit(X, y)
        traced = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        peak = status("VmHWM")
        # NumPy's arrays are traced; the engine's own scratch (a block's columns a thread)
        # shows in the resident peak only
        out[f"n_jobs={jobs}"] = {"extra_bytes": max(peak - before, traced), "rss_bytes": peak - before,
                                 "traced_bytes": traced, "data_bytes": X.nbytes + y.nbytes,
                                 "ratio": max(peak - before, traced) / (X.nbytes + y.nbytes),
                                 "kept_by_the_result_bytes": _kept_bytes(est)}
        del est
    return out


def default_environment(items: int, rounds: int) -> dict:
    from .fit_peers import Problem

    p = Problem(items, 10)
    cases = _cases(p, None, -1)
    one = _cases(p, 1, 1)
    cases["estimator n_jobs=1"] = one["estimator"]
    samples = _rounds(cases, rounds, "default environment")
    med = {k: sorted(v)[len(v) // 2] for k, v in samples.items()}
    fastest = min(("HuberRegressor", "least_squares soft_l1"), key=lambda k: med[k])
    # the same two without the peers' rounds between them (OpenBLAS's threads spin for a
    # while after a peer's threaded call, and an engine pass then shares the cores)
    alone = _rounds({"n_jobs=-1": cases["estimator"], "n_jobs=1": one["estimator"]}, 3 * rounds,
                    "the estimator alone")
    return {"median_s": med, "fastest_peer": fastest,
            "peer_over": {k: _ratio(samples[fastest], samples[k]) for k in ("estimator", "vantrel.fit")},
            "jobs_1_over_all": _ratio(samples["estimator n_jobs=1"], samples["estimator"]),
            "alone_median_s": {k: sorted(v)[len(v) // 2] for k, v in alone.items()},
            "alone_jobs_1_over_all": _ratio(alone["n_jobs=1"], alone["n_jobs=-1"])}


def same_bits(items: int) -> bool:
    import numpy as np
    from threadpoolctl import threadpool_limits

    import vantrel
    from vantrel.sklearn import PseudoHuberRegressor

    from .fit_peers import SIGMA, Problem

    p = Problem(items, 10)
    ref = vantrel.fit(p.data, sigma=SIGMA, n_threads=1)
    ok = True
    for jobs, blas in ((1, 1), (-1, None), (1, None), (-1, 1)):
        with threadpool_limits(blas):
            est = PseudoHuberRegressor(sigma=SIGMA, n_jobs=jobs).fit(p.X, p.y)
        ok = ok and est.result_.model.tobytes() == ref.model.tobytes() \
            and est.result_.stderr.tobytes() == ref.stderr.tobytes()
    del np
    return ok


# The phases around the engine that ``--phases`` times, each where the fit looks it up:
# (module, attribute, label); a name a source does not have is left out.
_PHASES = (
    ("vantrel.sklearn", "validate_data", "scikit-learn's checks of X (and, before, of y)"),
    ("vantrel._design", "first_pass", "first pass (engine, fit_xy)"),
    ("vantrel._solver", "_warm_start", "warm start (mostly engine)"),
    ("vantrel._solver", "design_basis", "conditioning check (mostly engine)"),
    ("vantrel._linalg", "_solve", "the small solves (_linalg._solve)"),
    ("vantrel._solver", "undetermined", "undetermined coefficients (eigh)"),
    ("vantrel._solver", "covariance", "covariance"),
    ("vantrel._solver", "result_of", "result_of (covariance, R^2, the result)"),
    ("vantrel._solver", "run_with_progress", "the solver's run (with its engine calls)"),
)


def child_phases(items: int, rounds: int) -> dict:
    """The one-thread fits' time outside the engine's calls, and the time of the phases of
    ``_PHASES`` (each timed around its calls: they include the engine calls they make)."""
    import collections
    import importlib

    from threadpoolctl import threadpool_limits

    import vantrel
    from vantrel.sklearn import PseudoHuberRegressor

    from .fit_peers import SIGMA, Problem

    p = Problem(items, 10)
    spent: collections.Counter[str] = collections.Counter()
    calls: collections.Counter[str] = collections.Counter()
    for where, name, label in _PHASES:
        module, _, cls = where.partition(".Solver")
        owner = importlib.import_module(module)
        if cls or where.endswith("Solver"):
            owner = owner.Solver
        fn = getattr(owner, name, None)
        if fn is None:
            continue

        def timed(*args, _fn=fn, _label=label, **kw):
            began = time.perf_counter()
            try:
                return _fn(*args, **kw)
            finally:
                spent[_label] += time.perf_counter() - began
                calls[_label] += 1

        setattr(owner, name, timed)
    fits = {"estimator": lambda: PseudoHuberRegressor(sigma=SIGMA, n_jobs=1).fit(p.X, p.y),
            "vantrel.fit": lambda: vantrel.fit(p.data, sigma=SIGMA, n_threads=1)}
    out: dict = {"cpu": sorted(os.sched_getaffinity(0))}
    with threadpool_limits(1), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for f in fits.values():
            f()
        watch, record = _engine_watch()
        watch.n_items = items
        for k, f in fits.items():
            spent.clear()
            calls.clear()
            total, engine = [], []
            for _ in range(rounds):
                record.clear()
                began = time.perf_counter()
                f()
                total.append(time.perf_counter() - began)
                engine.append(sum(t for _, _, t in record))
            outside = sorted(a - b for a, b in zip(total, engine))
            out[k] = {"total_ms": 1e3 * sorted(total)[rounds // 2], "outside_ms": 1e3 * outside[rounds // 2],
                      "outside_share": outside[rounds // 2] / sorted(total)[rounds // 2],
                      "phases_ms": {lab: 1e3 * t / rounds for lab, t in spent.items()},
                      "calls": {lab: c // rounds for lab, c in calls.items()}}
    return out


def print_phases(res: dict) -> None:
    for k in ("estimator", "vantrel.fit"):
        v = res[k]
        print(f"\n{k}: {v['total_ms']:.1f} ms a fit, outside the engine's calls {v['outside_ms']:.2f} ms "
              f"({100 * v['outside_share']:.1f}%)\n")
        print("| phase | ms a fit | calls |")
        print("|---|---|---|")
        for lab, t in v["phases_ms"].items():
            print(f"| {lab} | {t:.3f} | {v['calls'][lab]} |")


def _child(kind: str, items: int, rounds: int) -> dict:
    env = dict(os.environ)
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = "1" if kind in ("pinned", "phases") else env.get(var, "")
        if not env[var]:
            del env[var]
    cmd = [sys.executable, "-m", "benchmarks.fit_targets", "--child", kind, "--items", str(items), "--rounds",
           str(rounds)]
    done = subprocess.run(cmd, cwd=ROOT, env=env, capture_output=True, text=True, check=False)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        raise RuntimeError(f"the {kind} child failed ({done.returncode})")
    return json.loads(done.stdout.strip().splitlines()[-1])


def print_table(res: dict) -> None:
    pin, env, mem = res["pinned"], res["default"], res["memory"]
    reads = pin["reads"]["estimator"]
    full = sum(v for k, v in reads.items() if k.endswith("over items"))
    print(f"\nN = {res['items']:,}, d = 10, sigma given; load {res['load'][0]} before, {res['load'][1]} after; "
          f"{res['cores']} cores\n")
    print("| figure | target | measured |")
    print("|---|---|---|")
    print(f"| estimator pinned to one core: fastest peer ({pin['fastest_peer']}) / estimator | >= 10 | "
          f"{pin['peer_over']['estimator']:.1f} ({pin['median_s'][pin['fastest_peer']]:.3f} s / "
          f"{pin['median_s']['estimator']:.3f} s; vantrel.fit {pin['peer_over']['vantrel.fit']:.1f}) |")
    print(f"| estimator n_jobs=-1, every core, default environment: fastest peer ({env['fastest_peer']}) / "
          f"estimator | >= 40 | {env['peer_over']['estimator']:.1f} ({env['median_s'][env['fastest_peer']]:.3f} s"
          f" / {env['median_s']['estimator']:.3f} s; vantrel.fit {env['peer_over']['vantrel.fit']:.1f}) |")
    alone = env["alone_median_s"]
    print(f"| estimator n_jobs=1 / n_jobs=-1, default environment | >= 8 | {env['jobs_1_over_all']:.2f} in the "
          f"peers' rounds ({env['median_s']['estimator n_jobs=1']:.3f} s / {env['median_s']['estimator']:.3f} s); "
          f"{env['alone_jobs_1_over_all']:.2f} in rounds of their own ({alone['n_jobs=1']:.3f} s / "
          f"{alone['n_jobs=-1']:.3f} s) |")
    print(f"| estimator's model and standard errors: n_jobs 1 and -1, BLAS 1 and every thread, against "
          f"vantrel.fit on the native layout | the same bits | {'the same bits' if res['same_bits'] else 'differ'} |")
    print(f"| one-thread fit outside the engine's calls | <= 5% | estimator "
          f"{100 * pin['outside_engine']['estimator']:.1f}%, vantrel.fit {100 * pin['outside_engine']['vantrel.fit']:.1f}% |")
    print(f"| reads of all the items per fit (sigma given, {pin['n_iter']['estimator']} iterations) | <= "
          f"iterations + 2 = {pin['n_iter']['estimator'] + 2} | {full} ({reads}) |")
    for k, v in mem.items():
        print(f"| estimator's peak extra memory / its data ({k}) | <= 0.25 | {v['ratio']:.2f} "
              f"({v['extra_bytes'] / 1e6:.1f} MB / {v['data_bytes'] / 1e6:.1f} MB; of which the result keeps "
              f"{v['kept_by_the_result_bytes'] / 1e6:.1f} MB) |")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m benchmarks.fit_targets", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--items", type=int, default=10**6, help="items (default 10^6)")
    ap.add_argument("--rounds", type=int, default=5, help="timed rounds (default 5)")
    ap.add_argument("--out", type=pathlib.Path, help="also write the results as JSON there")
    ap.add_argument("--phases", action="store_true",
                    help="only the one-thread fits' time outside the engine, by phase (pinned, BLAS one thread)")
    ap.add_argument("--child", choices=("pinned", "memory", "phases"), help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.child == "phases":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})
        print(json.dumps(child_phases(a.items, a.rounds)))
        return 0
    if a.phases:
        phases = _child("phases", a.items, a.rounds)
        print_phases(phases)
        if a.out:
            a.out.write_text(json.dumps(phases, indent=1))
        return 0
    if a.child == "pinned":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})
        print(json.dumps(child_pinned(a.items, a.rounds)))
        return 0
    if a.child == "memory":
        print(json.dumps(child_memory(a.items)))
        return 0
    res: dict = {"items": a.items, "load": [load()], "cores": len(os.sched_getaffinity(0))}
    log(f"pinned to one core, {a.rounds} rounds")
    res["pinned"] = _child("pinned", a.items, a.rounds)
    log(f"default environment, {a.rounds} rounds")
    res["default"] = default_environment(a.items, a.rounds)
    res["memory"] = _child("memory", a.items, 1)
    res["same_bits"] = same_bits(a.items)
    res["load"].append(load())
    print_table(res)
    if a.out:
        a.out.write_text(json.dumps(res, indent=1, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
