"""The command line on a file of 10^6 rows x 6 columns (five regressors and the target):
``python -m benchmarks.cli [--rows N] [--rounds R] [--out FILE]``.

Measured side by side, in rotating order, each in a fresh process (``os.wait4`` gives its
peak resident memory):

- ``vantrel fit big.csv --target y``, the same with ``--chunked`` (the file read once by
  pyarrow's streaming reader into memory-mapped chunks, which ``fit_chunks`` passes over)
  and the same on ``big.parquet``, the whole command (interpreter start, imports, reading,
  the fit, the summary);
- the reference: ``pandas.read_csv`` of the same file and the fit of its arrays
  (``fit_xy``, what the command runs), each timed inside the process;
- the command on a file of ten rows: the memory of the interpreter and the libraries alone.

Reported: the command's time over the reference's read + fit (the target is at most 1.2),
its peak memory beyond the libraries' over the numeric array (N x 6 doubles; target at most
3), ``--chunked``'s time over the command's in memory (target at most 1.5), and Parquet's
time against CSV's.  Medians over the rounds; the ratios of the commands are medians of the
per-round ratios.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

REFERENCE = """
import sys, time
import numpy as np, pandas as pd
from vantrel._design import fit_xy
t0 = time.perf_counter()
frame = pd.read_csv(sys.argv[1])
t1 = time.perf_counter()
X = frame[[c for c in frame.columns if c != "y"]].to_numpy(np.float64)
Y = frame[["y"]].to_numpy(np.float64)
fit_xy(X, Y)
t2 = time.perf_counter()
print(t1 - t0, t2 - t1)
"""


def write_files(folder: pathlib.Path, rows: int) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv
    import pyarrow.parquet

    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, 5))
    y = X @ np.arange(1.0, 6.0) + 1.0 + rng.normal(size=rows)
    y[::10] += 20.0  # a tenth of gross outliers
    columns = {f"x{k}": X[:, k] for k in range(5)} | {"y": y}
    paths = {"csv": folder / "big.csv", "parquet": folder / "big.parquet", "tiny": folder / "tiny.csv"}
    pyarrow.csv.write_csv(pa.table(columns), paths["csv"])
    pyarrow.parquet.write_table(pa.table(columns), paths["parquet"], row_group_size=1 << 17)
    pyarrow.csv.write_csv(pa.table({k: v[:10] for k, v in columns.items()}), paths["tiny"])


def run_measured(argv: list[str]) -> tuple[float, float, str]:
    """(seconds, peak resident MiB, stdout) of one process; the peak from wait4 (Popen's own
    wait would reap the child first)."""
    began = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert proc.stdout is not None
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - began
    if proc.returncode != 0:
        raise RuntimeError(f"{argv} failed with status {proc.returncode}")
    return seconds, usage.ru_maxrss / 1024, out


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", type=pathlib.Path)
    parser.add_argument("--write", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.write is not None:
        write_files(args.write, args.rows)
        return
    command = [sys.executable, "-m", "vantrel", "fit"]
    with tempfile.TemporaryDirectory() as tmp:
        # The files are made in a process of their own: a child's peak memory counts the
        # pages it shares with this process until it runs the command, so this one stays small.
        subprocess.run([sys.executable, "-m", "benchmarks.cli", "--rows", str(args.rows), "--write", tmp], check=True)
        paths = {"csv": pathlib.Path(tmp) / "big.csv", "parquet": pathlib.Path(tmp) / "big.parquet",
                 "tiny": pathlib.Path(tmp) / "tiny.csv"}
        jobs = {
            "command, csv": command + [str(paths["csv"]), "--target", "y"],
            "command, csv, chunked": command + [str(paths["csv"]), "--target", "y", "--chunked"],
            "command, parquet": command + [str(paths["parquet"]), "--target", "y"],
            "reference": [sys.executable, "-c", REFERENCE, str(paths["csv"])],
            "libraries": command + [str(paths["tiny"]), "--target", "y"],
        }
        seen: dict[str, list[tuple[float, float, str]]] = {name: [] for name in jobs}
        names = list(jobs)
        for r in range(args.rounds):
            for name in names[r % len(names):] + names[: r % len(names)]:
                seen[name].append(run_measured(jobs[name]))
    med = {name: (statistics.median(s for s, _, _ in runs), statistics.median(m for _, m, _ in runs))
           for name, runs in seen.items()}
    read, fit = (statistics.median(float(out.split()[k]) for _, _, out in seen["reference"]) for k in (0, 1))
    array_mib = args.rows * 6 * 8 / 2**20
    libraries = med["libraries"][1]
    chunked = statistics.median(a[0] / b[0] for a, b in zip(seen["command, csv, chunked"], seen["command, csv"]))
    rows = [
        ("CSV to fitted model, whole command: time / (pandas.read_csv + the fit)",
         f"{med['command, csv'][0]:.2f} s / ({read:.2f} + {fit:.2f} s) = {med['command, csv'][0] / (read + fit):.2f}"),
        ("the same command's peak memory beyond the libraries' / the numeric array",
         f"({med['command, csv'][1]:.0f} - {libraries:.0f} MiB) / {array_mib:.0f} MiB = "
         f"{(med['command, csv'][1] - libraries) / array_mib:.2f}"),
        ("CSV, --chunked: whole command's time / the same in memory (median of the rounds' ratios)",
         f"{med['command, csv, chunked'][0]:.2f} s / {med['command, csv'][0]:.2f} s = {chunked:.2f}"),
        ("--chunked: peak memory beyond the libraries' / the numeric array",
         f"{(med['command, csv, chunked'][1] - libraries) / array_mib:.2f}"),
        ("Parquet, same data: whole command's time against CSV's",
         f"{med['command, parquet'][0]:.2f} s against {med['command, csv'][0]:.2f} s"),
        ("Parquet: peak memory beyond the libraries' / the numeric array",
         f"{(med['command, parquet'][1] - libraries) / array_mib:.2f}"),
    ]
    print(f"rows = {args.rows:,}, rounds = {args.rounds}, os.cpu_count() = {os.cpu_count()}")
    print("| figure | measured |\n|---|---|")
    for label, value in rows:
        print(f"| {label} | {value} |")
    if args.out is not None:
        args.out.write_text(json.dumps({"medians": med, "read": read, "fit": fit, "rows": rows}, indent=2))


if __name__ == "__main__":
    main()
