"""The fit of two source trees side by side:
``python -m benchmarks.fit_before_after REV [--items N] [--dims d] [--rounds R]``.

The Python package of git revision REV is unpacked beside the build of this checkout (the
native module is the same one), and each round times, in fresh processes taking turns,
``vantrel.fit`` with sigma estimated and given, and the estimator, on the problem of
``benchmarks.fit_peers`` (x uniform on [-1, 1], noise 0.5, 10% gross outliers), one BLAS
thread.  It reports the median seconds (of an untraced run after a warm one) and the peak
memory traced by tracemalloc beyond the data (in a third run), per tree, and their ratios.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

CHILD = r"""
import json, os, sys, time, tracemalloc
tree = sys.argv[1]
if tree != "-":
    # the editable install's finder would load this checkout: leave it out
    sys.meta_path[:] = [f for f in sys.meta_path if "Mesonpy" not in type(f).__name__]
    sys.path.insert(0, tree)
import numpy as np
import vantrel
from vantrel.sklearn import PseudoHuberRegressor
n_items, dims, what = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(20240611)
x = rng.uniform(-1, 1, (n_items, dims))
y = x @ rng.normal(size=dims) + 1.5 + rng.normal(0, 0.5, n_items)
bad = rng.random(n_items) < 0.1
y[bad] += rng.uniform(10, 30, int(bad.sum())) * 0.5
data = np.concatenate([x, y[:, None]], axis=1).reshape(n_items, 1, dims + 1)
def run():
    if what == "fit":
        return vantrel.fit(data).n_iter
    if what == "fit_sigma":
        return vantrel.fit(data, sigma=0.5).n_iter
    return PseudoHuberRegressor().fit(x, y).n_iter_
run()  # warm: imports, page faults of the data
start = time.perf_counter()
n_iter = run()
seconds = time.perf_counter() - start
# the memory in a run of its own: tracing slows every allocation down
tracemalloc.start()
run()
peak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print(json.dumps({"seconds": seconds, "peak": peak, "n_iter": n_iter, "data": data.nbytes}))
"""


def unpack(rev: str, into: pathlib.Path) -> pathlib.Path:
    """The package of ``rev`` with this checkout's native module, pass engine and version
    file."""
    archive = into / "src.tar"
    with open(archive, "wb") as fh:
        subprocess.run(["git", "archive", rev, "src/vantrel"], cwd=ROOT, stdout=fh, check=True)
    with tarfile.open(archive) as tar:
        tar.extractall(into, filter="data")
    package = into / "src" / "vantrel"
    import vantrel._engine as engine
    import vantrel._version as version
    import vantrel.native.linear_regressor_pseudo_huber_fast as native

    shutil.copy(native.__file__, package / "native")
    shutil.copy(engine.__file__, package)
    shutil.copy(version.__file__, package)
    return into / "src"


def main(argv: list[str]) -> None:
    ap = argparse.ArgumentParser(prog="python -m benchmarks.fit_before_after", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("rev", help="the git revision to compare with this checkout")
    ap.add_argument("--items", type=int, default=10**6)
    ap.add_argument("--dims", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args(argv)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as tmp:
        trees = {args.rev: str(unpack(args.rev, pathlib.Path(tmp))), "this checkout": "-"}
        cases = ("fit", "fit_sigma", "estimator")
        runs: dict[tuple[str, str], list[dict[str, float]]] = {(t, c): [] for t in trees for c in cases}
        for r in range(args.rounds):
            order = list(trees.items()) if r % 2 == 0 else list(trees.items())[::-1]
            for case in cases:
                for name, tree in order:
                    out = subprocess.run([sys.executable, "-c", CHILD, tree, str(args.items), str(args.dims), case],
                                         env=env, capture_output=True, text=True, check=True)
                    runs[name, case].append(json.loads(out.stdout.strip().splitlines()[-1]))
    old, new = trees
    print(f"| (N, d) = ({args.items:.0e}, {args.dims}) | {old} | this checkout | ratio |")
    print("|---|---|---|---|")
    for case in cases:
        t_old = statistics.median(x["seconds"] for x in runs[old, case])
        t_new = statistics.median(x["seconds"] for x in runs[new, case])
        m_old = max(x["peak"] for x in runs[old, case]) / 2**20
        m_new = max(x["peak"] for x in runs[new, case]) / 2**20
        it_old, it_new = runs[old, case][0]["n_iter"], runs[new, case][0]["n_iter"]
        print(f"| {case}: median time | {t_old * 1e3:.0f} ms | {t_new * 1e3:.0f} ms | {t_new / t_old:.2f} |")
        print(f"| {case}: peak traced memory | {m_old:.1f} MiB | {m_new:.1f} MiB | {m_new / m_old:.2f} |")
        print(f"| {case}: iterations | {it_old} | {it_new} | |")


if __name__ == "__main__":
    main(sys.argv[1:])
