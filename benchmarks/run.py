"""Command line of the benchmark suite: ``python -m benchmarks [--quick] [--out DIR]``.

Prints the table, writes ``results.json``, ``targets.md`` (the target table in Markdown) and
``time_vs_n.png`` into the output directory.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _single_threaded_environment():
    # BLAS pools are sized when NumPy is first imported: make them one thread from the start,
    # threadpoolctl then holds them there for the whole run where it is installed.
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    # numba's compiled loops are cached beside the helper extension, not in the source tree
    if "NUMBA_CACHE_DIR" not in os.environ:
        from benchmarks.floors import cache_dir

        os.environ["NUMBA_CACHE_DIR"] = str(cache_dir() / "numba")


def parse(argv):
    ap = argparse.ArgumentParser(prog="python -m benchmarks", description=__doc__)
    ap.add_argument("--quick", action="store_true", help="few rounds, short sweep: a smoke run")
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "benchmarks" / "results",
                    help="directory for results.json and time_vs_n.png (default: benchmarks/results/)")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="multiply every N above 1 by this factor (e.g. 0.001 for a tiny run)")
    ap.add_argument("--no-numba", action="store_true", help="leave out the Numba column")
    ap.add_argument("--no-sweep", action="store_true", help="leave out the sweep of N (no plot)")
    a = ap.parse_args(argv)
    if not a.scale > 0:
        ap.error("--scale must be positive")
    return a


def main(argv=None):
    if __package__ in (None, ""):  # run as a script: make the package importable
        sys.path.insert(0, str(ROOT))
    a = parse(sys.argv[1:] if argv is None else argv)
    _single_threaded_environment()
    from benchmarks import report, suite

    results = suite.run(quick=a.quick, scale=a.scale, use_numba=not a.no_numba,
                        sweep=not a.no_sweep)
    a.out.mkdir(parents=True, exist_ok=True)
    png = a.out / "time_vs_n.png"
    why = report.plot(results, png)
    if why:
        results["notes"].append(why)
    results["files"] = {"json": str(a.out / "results.json"), "png": None if why else str(png)}
    report.write_json(results, a.out / "results.json")
    (a.out / "targets.md").write_text(report.markdown_targets(results) + "\n")
    print(report.text(results))
    print(f"\nwrote {a.out / 'results.json'}, {a.out / 'targets.md'}" + ("" if why else f" and {png}"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
