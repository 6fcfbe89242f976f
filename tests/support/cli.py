"""Shared pieces of the command line's tests: a small table with outliers, its CSV text,
and a run of ``main`` that checks the inputs were left alone."""

import io
import sys

import numpy as np

from vantrel.cli import main

N = 300


def table_columns():
    """x1, x2 and two targets, y = 2 x1 - x2 + 1 with a tenth of gross outliers and z = x1 + 3;
    a weight and a scale."""
    rng = np.random.default_rng(7)
    x1, x2 = rng.uniform(0, 10, N), rng.normal(size=N)
    y = 2 * x1 - x2 + 1 + rng.normal(0, 0.3, N)
    y[::10] += rng.uniform(20, 40, N // 10)
    z = x1 + 3 + rng.normal(0, 0.3, N)
    return {"x1": x1, "x2": x2, "y": y, "z": z, "w": rng.uniform(0.5, 2, N), "s": rng.uniform(0.5, 2, N)}


def csv_text(columns, sep=",", names=None):
    names = names or list(columns)
    lines = [sep.join(names)] + [sep.join(v if isinstance(v, str) else repr(float(v)) for v in row)
                                 for row in zip(*(columns[n] for n in names))]
    return "\n".join(lines) + "\n"


def run(capsys, argv, inputs, stdin=None, monkeypatch=None):
    """main(argv) -> (status, stdout, stderr), checking that it left the input files alone."""
    before = {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in inputs}
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    assert {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in inputs} == before
    return status, out, err
