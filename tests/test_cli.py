"""The ``vantrel`` command: csv, npz and npy inputs, the JSON and PNG outputs, the errors."""

import json
import subprocess
import sys

import numpy as np
import pytest

import vantrel
from vantrel._design import fit_xy
from vantrel.cli import main

N = 300
PNG = b"\x89PNG\r\n\x1a\n"
JSON_KEYS = {"A", "b", "stderr_A", "stderr_b", "sigma", "objective", "n_iter", "converged"}


@pytest.fixture(scope="module")
def columns():
    """x1, x2 and two targets, y = 2 x1 - x2 + 1 with a tenth of gross outliers and z = x1 + 3."""
    rng = np.random.default_rng(7)
    x1, x2 = rng.uniform(0, 10, N), rng.normal(size=N)
    y = 2 * x1 - x2 + 1 + rng.normal(0, 0.3, N)
    y[::10] += rng.uniform(20, 40, N // 10)
    z = x1 + 3 + rng.normal(0, 0.3, N)
    return {"x1": x1, "x2": x2, "y": y, "z": z}


@pytest.fixture
def csv_file(tmp_path, columns):
    path = tmp_path / "data.csv"
    # Spaces around the names and a trailing blank line are tolerated.
    lines = [" x1, x2 ,y,z"] + [",".join(repr(float(v)) for v in row) for row in zip(*columns.values())]
    path.write_text("\n".join(lines) + "\n\n")
    return path


@pytest.fixture
def native(tmp_path, columns):
    """The straight line y(x1) in the native layout, with weights and scales."""
    rng = np.random.default_rng(8)
    data = np.stack([columns["x1"], columns["y"]], axis=1).reshape(N, 1, 2)
    return data, rng.uniform(0.5, 2, N), rng.uniform(0.5, 2, N)


def run(capsys, argv, inputs):
    """main(argv) -> (status, stdout, stderr), checking that it left the input files alone."""
    before = {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in inputs}
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    assert {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in inputs} == before
    return status, out, err


def check_json(path, result):
    written = json.loads(path.read_text())
    assert set(written) == JSON_KEYS
    m, n = result.shape
    assert np.array(written["A"]).shape == np.array(written["stderr_A"]).shape == (m, n - 1)
    assert len(written["b"]) == len(written["stderr_b"]) == m
    for key in ("A", "b", "stderr_A", "stderr_b"):
        np.testing.assert_allclose(written[key], getattr(result, key), rtol=1e-12)
    for key in ("sigma", "objective", "n_iter", "converged"):
        assert written[key] == pytest.approx(getattr(result, key), rel=1e-12)
    assert type(written["converged"]) is bool and type(written["n_iter"]) is int
    return written


@pytest.mark.parametrize("targets", ["y", "y,z"])
def test_csv_fit_names_the_columns(capsys, tmp_path, csv_file, columns, targets):
    out_json = tmp_path / "fit.json"
    status, out, err = run(capsys, ["fit", csv_file, "--target", targets, "--json", out_json], [csv_file])
    assert status == 0, err
    names = targets.split(",")
    X = np.stack([columns["x1"], columns["x2"]] + ([columns["z"]] if names == ["y"] else []), axis=1)
    expected = fit_xy(X, np.stack([columns[t] for t in names], axis=1)).result
    regressors = ["x1", "x2"] + (["z"] if names == ["y"] else [])
    labels = [f"{t}:{r}" for t in names for r in regressors + ["intercept"]]
    assert out == expected.summary(labels) + "\n"
    written = check_json(out_json, expected)
    # The robust fit finds the line through the inliers.
    np.testing.assert_allclose(written["A"][0][:2], [2.0, -1.0], atol=0.1)
    if names == ["y", "z"]:
        np.testing.assert_allclose(written["A"][1] + [written["b"][1]], [1.0, 0.0, 3.0], atol=0.15)


@pytest.mark.parametrize("kind", ["npz", "npy"])
def test_native_layout_files(capsys, tmp_path, native, kind):
    data, weight, scale = native
    path = tmp_path / f"items.{kind}"
    if kind == "npz":
        np.savez(path, data=data, weight=weight, scale=scale)
        expected = vantrel.fit(data, weight, scale, sigma=0.4)
    else:
        np.save(path, data.astype(np.float32))  # read as float64
        expected = vantrel.fit(data.astype(np.float32).astype(np.float64), sigma=0.4)
    out_json = tmp_path / "fit.json"
    status, out, err = run(capsys, ["fit", path, "--sigma", "0.4", "--json", out_json], [path])
    assert status == 0, err
    assert out == expected.summary() + "\n"
    check_json(out_json, expected)


@pytest.mark.parametrize("kind", ["line", "two targets"])
def test_plot_is_written(capsys, tmp_path, csv_file, native, kind):
    pytest.importorskip("matplotlib")
    if kind == "line":
        path = tmp_path / "items.npz"
        np.savez(path, data=native[0])
        argv = ["fit", path]
    else:
        path, argv = csv_file, ["fit", csv_file, "--target", "y,z"]
    plot = tmp_path / "fit.png"
    status, _, err = run(capsys, argv + ["--plot", plot], [path])
    assert status == 0, err
    assert plot.read_bytes()[:8] == PNG
    assert plot.stat().st_size > 10_000  # points and lines, not an empty canvas


def test_non_convergence_is_a_warning(capsys, tmp_path, csv_file):
    out_json = tmp_path / "fit.json"
    status, out, err = run(capsys, ["fit", csv_file, "--target", "y", "--max-iter", "1", "--json", out_json],
                           [csv_file])
    assert status == 0
    assert err.startswith("warning: ") and "did not converge" in err
    assert json.loads(out_json.read_text())["converged"] is False


def write_bad(tmp_path, name, content):
    path = tmp_path / name
    if isinstance(content, str):
        path.write_text(content)
    elif isinstance(content, dict):
        np.savez(path, **content)
    else:
        np.save(path, content)
    return path


@pytest.mark.parametrize("name,content,extra,message", [
    ("missing.csv", None, ["--target", "y"], "no such file"),
    ("data.txt", "x,y\n1,2\n", [], "unknown extension '.txt'"),
    ("data.csv", "x,y\n1,2\n2,3\n", ["--target", "w"], "--target w: not a column"),
    ("data.csv", "x,y\n1,2\n2,3\n", [], "needs --target"),
    ("data.csv", "x,y\n1,2\n2,abc\n", ["--target", "y"], "line 3, column y: not a number: 'abc'"),
    ("data.csv", "x,y\n1,2\n2,nan\n", ["--target", "y"], "line 3, column y: not a finite number"),
    ("data.csv", "x,y\n1,2\n2\n", ["--target", "y"], "line 3: 1 value(s) where the header has 2"),
    ("data.csv", "x,y\n", ["--target", "y"], "no data rows"),
    ("data.csv", "x,y\n1,2\n2,3\n", ["--target", "y", "--sigma", "-1"], "argument --sigma: must be a positive"),
    ("data.csv", "x,y\n1,2\n2,3\n", ["--target", "y", "--sigma", "nan"], "argument --sigma: must be a positive"),
    ("data.csv", "x,y\n1,2\n2,3\n", ["--target", "y", "--sigma", "abc"], "argument --sigma: not a number"),
    ("data.npy", np.zeros((5, 3)), [], "data must have shape (N, m, n)"),
    ("data.npz", {"data": np.zeros((5, 1, 2)), "weight": np.ones(4)}, [], "weight must have shape (5,)"),
    ("data.npz", {"items": np.zeros((5, 1, 2))}, [], "needs an array named 'data'"),
    ("data.npz", {"data": np.zeros((5, 1, 2))}, ["--target", "y"], "--target applies to .csv input only"),
    ("data.npy", "not an array", [], "cannot read it as .npy"),
    ("data.npy", np.ones((5, 1, 2)), ["--json", "{path}"], "that is the input file"),
], ids=["missing", "extension", "unknown target", "no target", "non-numeric", "nan", "ragged", "header only",
        "negative sigma", "nan sigma", "text sigma", "rank", "weight length", "no data", "target of npz",
        "corrupt npy", "json over input"])
def test_errors_are_one_line_and_exit_2(capsys, tmp_path, name, content, extra, message):
    path = tmp_path / name if content is None else write_bad(tmp_path, name, content)
    argv = ["fit", path] + [a.format(path=path) for a in extra]
    status, out, err = run(capsys, argv, [path] if path.exists() else [])
    assert status == 2
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("error: ") and "Traceback" not in err, err
    assert message in err


def test_plot_without_matplotlib_is_refused_before_the_fit(capsys, monkeypatch, tmp_path, native):
    for module in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.setitem(sys.modules, module, None)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    path = tmp_path / "items.npy"
    np.save(path, native[0])
    status, out, err = run(capsys, ["fit", path, "--plot", tmp_path / "fit.png"], [path])
    assert (status, out) == (2, "")
    assert err == "error: --plot: matplotlib is not installed (pip install 'vantrel[plot]')\n"
    assert not (tmp_path / "fit.png").exists()


def test_python_dash_m(tmp_path, native):
    path = tmp_path / "items.npy"
    np.save(path, native[0])
    out_json = tmp_path / "fit.json"
    run_ = subprocess.run([sys.executable, "-m", "vantrel", "fit", str(path), "--json", str(out_json)],
                          capture_output=True, text=True, timeout=120)
    assert run_.returncode == 0, run_.stderr
    assert "Pseudo-Huber regression results" in run_.stdout and "a[0,0]" in run_.stdout
    assert set(json.loads(out_json.read_text())) == JSON_KEYS
    bad = subprocess.run([sys.executable, "-m", "vantrel", "fit", str(tmp_path / "none.csv")],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 2 and bad.stderr.startswith("error: ") and "Traceback" not in bad.stderr
