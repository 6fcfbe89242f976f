"""Fits beyond memory and beyond one process:
``python -m benchmarks.chunks [mmap|dask] [options]`` (no part: both, at their defaults).

``mmap``: ``vantrel.fit_chunks`` over memory-mapped ``.npy`` files (10^7 items of m = 1,
n = 11 by default, about 880 MB, written under a temporary directory and deleted
afterwards) against ``vantrel.fit`` over the same items in memory, the files in the page
cache (they were just written, and every round reads them), both on every core (the
engine's threads over each chunk, or over the whole array).  Rounds alternate the two.

``dask``: ``vantrel.dask.fit`` on a ``distributed.LocalCluster`` of 1, 2, 4 and 8 worker
processes (one thread each) over 4 * 10^7 items of m = 1, n = 11 (``--columns``; about 3.5 GB) in 16 blocks,
generated on the workers from seeds, against one in-process ``vantrel.fit`` over the same
items on one thread (as each worker runs its blocks).  The setup (making the blocks,
persisting them) is timed apart from the fit, which is the whole of ``vantrel.dask.fit``
(its blocks cut anew and persisted, the checking pass and the warm start's sample that
comes back with it, the fit); each fit's round trips to
the scheduler (``DaskPasses.round_trips``: one ``dask.base.compute`` each, the checking pass
among them) are counted.  Each worker count runs with distributed's worker environment, whose
MALLOC_TRIM_THRESHOLD_ makes NumPy's temporaries slow, and without that variable.

Both use sigma given (0.5, the noise's), tol 1e-8, BLAS on one thread; a first round of
each (the in-process fit, each cluster's fit) warms up and is not counted.  Prints markdown
tables; ``--out FILE`` also writes them as JSON.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIGMA = 0.5
TOL = 1e-8
SEED = 20240611
TARGET_MMAP = 1.1    # memory-mapped fit time / in-memory fit time, at most
TARGET_DASK = 5.0    # one-thread in-process fit time / 8-worker fit time, at least (8 or more cores)


def _single_threaded_environment() -> None:
    # BLAS pools are sized when their libraries load, here and in the workers started later
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    # core-type overrides slow a current NumPy down (see benchmarks/fit_peers.py)
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        os.environ.pop(var, None)


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def make_block(seed: int, k: int, n: int):
    """k items of one row: n - 1 Gaussian regressors, the observation with noise SIGMA and
    10% outliers of 10 to 30 sigma either way.  Also runs on the workers."""
    import numpy as np

    rng = np.random.default_rng([SEED, seed])
    coef = np.linspace(-1.0, 1.0, n)  # the last entry is the intercept
    block = np.empty((k, 1, n))
    block[:, 0, : n - 1] = rng.standard_normal((k, n - 1))
    y = block[:, 0, : n - 1] @ coef[: n - 1] + coef[n - 1] + rng.normal(0.0, SIGMA, k)
    bad = rng.random(k) < 0.1
    y[bad] += rng.uniform(10, 30, bad.sum()) * SIGMA * rng.choice([-1.0, 1.0], bad.sum())
    block[:, 0, n - 1] = y
    return block


def _sizes(items: int, parts: int) -> list[int]:
    base, extra = divmod(items, parts)
    return [base + (i < extra) for i in range(parts)]


def machine() -> dict[str, object]:
    cpu = platform.processor() or ""
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout.splitlines():
            if line.startswith("Model name:"):
                cpu = line.split(":", 1)[1].strip()
    except OSError:
        pass
    return {"date": datetime.date.today().isoformat(), "nproc": os.cpu_count(), "cpu": cpu,
            "load": os.getloadavg()[0], "note": "shared and noisy machine"}


# -- memory-mapped files against memory ----------------------------------------------------


def bench_mmap(items: int, files: int, n: int, rounds: int, tmp: str | None) -> dict[str, object]:
    import numpy as np
    import tracemalloc

    import vantrel

    need = items * n * 8
    where = tmp or tempfile.gettempdir()
    free = shutil.disk_usage(where).free
    if free < 2 * need:
        raise SystemExit(f"mmap: {need / 1e9:.2f} GB of files need twice that free under {where}, "
                         f"{free / 1e9:.2f} GB are")
    log(f"mmap: {items:,} items (m = 1, n = {n}) in {files} files, {need / 1e6:.0f} MB, under {where}")
    data = np.concatenate([make_block(i, k, n) for i, k in enumerate(_sizes(items, files))])
    rows: dict[str, list[float]] = {"vantrel.fit, in memory": [], "fit_chunks, memory-mapped": []}
    iters: dict[str, int] = {}
    with tempfile.TemporaryDirectory(prefix="vantrel-chunks-", dir=tmp) as folder:
        paths = []
        start = 0
        for i, k in enumerate(_sizes(items, files)):
            paths.append(pathlib.Path(folder) / f"part-{i:03d}.npy")
            np.save(paths[-1], data[start:start + k])
            start += k
        fits = {"vantrel.fit, in memory": lambda: vantrel.fit(data, sigma=SIGMA, tol=TOL),
                "fit_chunks, memory-mapped": lambda: vantrel.fit_chunks(paths, sigma=SIGMA, tol=TOL)}
        models = {}
        for r in range(rounds + 1):  # round 0 warms up (and is not counted)
            for name in (list(fits) if r % 2 else list(fits)[::-1]):
                began = time.perf_counter()
                res = fits[name]()
                seconds = time.perf_counter() - began
                if r:
                    rows[name].append(seconds)
                iters[name], models[name] = res.n_iter, res.model
                log(f"  round {r} {name}: {seconds:.2f} s, {res.n_iter} iterations")
        gap = float(np.abs(models["fit_chunks, memory-mapped"] - models["vantrel.fit, in memory"]).max())
        tracemalloc.start()
        vantrel.fit_chunks(paths, sigma=SIGMA, tol=TOL)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    base = statistics.median(rows["vantrel.fit, in memory"])
    table = []
    for name, samples in rows.items():
        t = statistics.median(samples)
        table.append({"name": name, "seconds": t, "n_iter": iters[name], "per_iter": t / iters[name],
                      "ratio": t / base})
    chunk_bytes = need / files
    return {"items": items, "files": files, "n": n, "rounds": rounds, "rows": table, "model_gap": gap,
            "peak_traced_bytes": peak, "chunk_bytes": chunk_bytes,
            "target": TARGET_MMAP, "met": table[1]["ratio"] <= TARGET_MMAP}


def print_mmap(res: dict) -> None:
    print(f"\nfit_chunks over {res['items']:,} items (m = 1, n = {res['n']}) in {res['files']} memory-mapped "
          f"files against vantrel.fit in memory, median of {res['rounds']} rounds:\n")
    print("| fit | time (s) | iterations | time per iteration (s) | / in memory |")
    print("|---|---:|---:|---:|---:|")
    for row in res["rows"]:
        print(f"| {row['name']} | {row['seconds']:.2f} | {row['n_iter']} | {row['per_iter']:.3f} | "
              f"{row['ratio']:.2f} |")
    print(f"\nmodels differ by at most {res['model_gap']:.1e}; fit_chunks' peak traced memory "
          f"{res['peak_traced_bytes'] / 1e6:.1f} MB for chunks of {res['chunk_bytes'] / 1e6:.1f} MB "
          f"(the maps are not counted); target memory-mapped / in memory <= {res['target']}: "
          f"{'met' if res['met'] else 'missed'}")


# -- worker processes against one process --------------------------------------------------


def _worker_environment(malloc: str) -> dict[str, object]:
    """distributed's environment for new workers; ``dynamic`` leaves out its
    MALLOC_TRIM_THRESHOLD_, whose fixed setting also fixes glibc's mmap threshold at 128 KiB,
    so that every NumPy temporary above that is mapped and faulted in anew."""
    import dask

    env = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    if malloc == "dynamic":
        env.pop("MALLOC_TRIM_THRESHOLD_", None)
    return env


def bench_dask(items: int, blocks: int, workers: list[int], n: int, rounds: int,
               mallocs: list[str]) -> dict[str, object]:
    import numpy as np

    import dask
    import dask.array as da
    from distributed import Client, LocalCluster, wait

    import vantrel
    import vantrel.dask
    from vantrel import _solver

    sizes = _sizes(items, blocks)
    log(f"dask: {items:,} items (m = 1, n = {n}) in {blocks} blocks, {items * n * 8 / 1e6:.0f} MB")
    rows = []
    models = {}

    data = np.concatenate([make_block(i, k, n) for i, k in enumerate(sizes)])
    samples = []
    for r in range(rounds + 1):  # round 0 warms up (and is not counted)
        began = time.perf_counter()
        res = vantrel.fit(data, sigma=SIGMA, tol=TOL, n_threads=1)  # as one worker: one thread
        if r:
            samples.append(time.perf_counter() - began)
        log(f"  in process, round {r}: {time.perf_counter() - began:.2f} s, {res.n_iter} iterations")
    del data
    base = statistics.median(samples)
    rows.append({"name": "vantrel.fit, one process, one thread", "workers": 0, "setup": 0.0, "seconds": base,
                 "n_iter": res.n_iter, "per_iter": base / res.n_iter, "speedup": 1.0})
    models["local"] = res.model

    for malloc, w in [(malloc, w) for malloc in mallocs for w in workers]:
        with dask.config.set({"distributed.nanny.pre-spawn-environ": _worker_environment(malloc)}), \
                LocalCluster(n_workers=w, threads_per_worker=1, processes=True, dashboard_address=None,
                             memory_limit=0) as cluster, Client(cluster) as client:
            client.wait_for_workers(w)
            setups, fits, firsts = [], [], []
            for r in range(rounds + 1):  # round 0 warms up the workers (their imports; not counted)
                arr = da.concatenate([da.from_delayed(dask.delayed(make_block, pure=True)(i, k, n), shape=(k, 1, n),
                                                      dtype=float) for i, k in enumerate(sizes)])
                began = time.perf_counter()
                arr = arr.persist()
                wait(arr)
                middle = time.perf_counter()
                # the whole of vantrel.dask.fit: the blocks cut anew, persisted and checked, the fit
                passes, _ = vantrel.dask.dask_passes(arr)
                checked = time.perf_counter()
                res = _solver.run(passes, sigma=SIGMA, model=None, tol=TOL, max_iter=100, keep_weights=False)
                ended = time.perf_counter()
                if r:
                    fits.append(ended - middle)
                    setups.append(middle - began)
                    firsts.append(checked - middle)
                trips = getattr(passes, "round_trips", None)  # None: a provider that does not count them
                log(f"  {w} worker(s), malloc {malloc}, round {r}: setup {middle - began:.2f} s, fit "
                    f"{ended - middle:.2f} s (first pass {checked - middle:.2f} s), "
                    f"{res.n_iter} iterations, {trips} round trips")
                del passes, arr
                client.run(lambda: __import__("gc").collect())
        t = statistics.median(fits)
        rows.append({"name": f"vantrel.dask.fit, {w} worker{'s' if w > 1 else ''}", "workers": w, "malloc": malloc,
                     "setup": statistics.median(setups), "seconds": t, "n_iter": res.n_iter,
                     "first_pass": statistics.median(firsts),
                     "per_iter": t / res.n_iter, "speedup": base / t, "round_trips": trips})
        models[malloc, w] = res.model
    gap = max(float(np.abs(m - models["local"]).max()) for k, m in models.items() if k != "local")
    top = [r for r in rows if r["workers"] == 8]
    met = None if not top or (os.cpu_count() or 1) < 8 else {r["malloc"]: r["speedup"] >= TARGET_DASK for r in top}
    return {"items": items, "blocks": blocks, "n": n, "rounds": rounds, "rows": rows, "model_gap": gap,
            "target": TARGET_DASK, "met": met}


def print_dask(res: dict) -> None:
    print(f"\nvantrel.dask.fit over {res['items']:,} items (m = 1, n = {res['n']}) in {res['blocks']} blocks made on "
          f"the workers, against one in-process vantrel.fit; median of {res['rounds']} rounds:\n")
    print("| fit | worker malloc | setup (s) | fit (s) | of which the first pass (s) | iterations | round trips "
          "| speed-up |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for row in res["rows"]:
        setup = "" if row["workers"] == 0 else f"{row['setup']:.2f}"
        first = f"{row['first_pass']:.2f}" if "first_pass" in row else ""
        print(f"| {row['name']} | {row.get('malloc', '')} | {setup} | {row['seconds']:.2f} | {first} | "
              f"{row['n_iter']} | {row.get('round_trips', '')} | {row['speedup']:.2f} |")
    if res["met"] is None:
        verdict = "not judged (needs 8 workers on 8 or more cores)"
    else:
        verdict = ", ".join(f"{'met' if ok else 'missed'} ({malloc})" for malloc, ok in res["met"].items())
    print("\nworker malloc: 'default' is distributed's worker environment (MALLOC_TRIM_THRESHOLD_=65536), "
          "'dynamic' the same without that variable (glibc's own thresholds)")
    print(f"setup: making the blocks on the workers and persisting them; fit: the whole of vantrel.dask.fit "
          f"(cutting the blocks anew and persisting them, the first pass: the checks and the warm start's "
          f"sample, then the fit); models differ "
          f"from the in-process fit by at most {res['model_gap']:.1e}; target 8 workers >= {res['target']}x: "
          f"{verdict}")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m benchmarks.chunks", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("part", nargs="?", choices=("mmap", "dask"), help="one part only (default: both)")
    ap.add_argument("--items", type=int, help="items (default: 10^7 for mmap, 4*10^7 for dask)")
    ap.add_argument("--files", type=int, default=10, help="mmap: files (default 10)")
    ap.add_argument("--tmp", help="mmap: directory for the files (default: the system's temporary one)")
    ap.add_argument("--blocks", type=int, default=16, help="dask: blocks (default 16)")
    ap.add_argument("--columns", type=int, default=11, help="dask: n, columns of an item's row (default 11)")
    ap.add_argument("--malloc", choices=("default", "dynamic", "both"), default="both",
                    help="dask: the workers' malloc settings, distributed's default or glibc's dynamic ones "
                         "(default: both)")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8], help="dask: worker counts")
    ap.add_argument("--rounds", type=int, default=3, help="timed rounds (default 3)")
    ap.add_argument("--out", type=pathlib.Path, help="also write the results as JSON there")
    a = ap.parse_args(argv)
    if a.items is not None and a.items < 100 or a.rounds < 1 or a.files < 1 or a.blocks < 1 or min(a.workers) < 1:
        ap.error("--items must be at least 100, and --rounds, --files, --blocks, --workers at least 1")
    _single_threaded_environment()
    results: dict[str, object] = {"machine": machine()}
    meta = results["machine"]
    print(f"{meta['date']}, nproc {meta['nproc']}, {meta['cpu']}, load {meta['load']:.1f} at the start; "
          f"{meta['note']}")
    if a.part in (None, "mmap"):
        results["mmap"] = bench_mmap(a.items or 10**7, a.files, 11, a.rounds, a.tmp)
        print_mmap(results["mmap"])
    if a.part in (None, "dask"):
        mallocs = ["default", "dynamic"] if a.malloc == "both" else [a.malloc]
        results["dask"] = bench_dask(a.items or 4 * 10**7, a.blocks, sorted(set(a.workers)), a.columns, a.rounds,
                                     mallocs)
        print_dask(results["dask"])
    print(f"\nload {os.getloadavg()[0]:.1f} at the end")
    if a.out is not None:
        a.out.write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
