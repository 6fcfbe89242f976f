"""The command line's outputs beyond the summary: key columns kept in the predictions,
``vantrel predict`` of a saved fit on another file, and output files that a failed write
leaves as they were."""

import json
import os
import resource
import signal
import subprocess
import sys

import numpy as np
import pytest

from support.cli import N, csv_text, run, table_columns

pa = pytest.importorskip("pyarrow")
import pyarrow.csv  # noqa: E402


@pytest.fixture(scope="module")
def columns():
    keyed = dict(table_columns())
    # keys that a reader of numbers would change: leading zeros, text
    keyed["id"] = [f"{k:05d}" for k in range(N)]
    keyed["site"] = [f"site {k % 7}" for k in range(N)]
    return keyed


@pytest.fixture
def csv_file(tmp_path, columns):
    path = tmp_path / "data.csv"
    path.write_text(csv_text(columns))
    return path


def read_csv(path):
    """A CSV output with every column as text, as written."""
    names = path.read_text().splitlines()[0].replace('"', "").split(",")
    options = pyarrow.csv.ConvertOptions(column_types={name: pa.string() for name in names})
    return {name: column.to_pylist() for name, column in
            zip(names, pyarrow.csv.read_csv(path, convert_options=options).columns)}


@pytest.mark.parametrize("chunked", [False, True])
def test_fit_predictions_keep_the_key_columns(capsys, monkeypatch, tmp_path, csv_file, columns, chunked):
    from vantrel import _tables

    monkeypatch.setattr(_tables, "SPILL_BYTES", 70 * 8 * 3)  # kept columns of several spilled chunks
    monkeypatch.setattr(_tables, "STREAM_BLOCK", 2000)
    predict = tmp_path / "pred.csv"
    status, out, err = run(capsys, ["fit", csv_file, "--target", "y", "--columns", "x1,x2", "--keep", "id,site",
                                    "--predict", predict, "--json", "-"] + (["--chunked"] if chunked else []),
                           [csv_file])
    assert status == 0, err
    table = read_csv(predict)
    assert list(table)[:4] == ["id", "site", "fitted_y", "resid_y"]
    assert table["id"] == columns["id"] and table["site"] == columns["site"]
    A, b = np.array(json.loads(out)["A"]), np.array(json.loads(out)["b"])
    fitted = np.stack([columns["x1"], columns["x2"]], axis=1) @ A[0] + b[0]
    np.testing.assert_allclose(np.array(table["fitted_y"], dtype=float), fitted, rtol=1e-12)


def test_kept_columns_are_not_regressors(capsys, tmp_path, columns):
    """A numeric key left among 'every other column' would have been fitted."""
    path = tmp_path / "data.csv"
    path.write_text(csv_text({"number": np.arange(N, dtype=float), **{k: columns[k] for k in ("x1", "y")}}))
    status, out, err = run(capsys, ["fit", path, "--target", "y", "--keep", "number", "--json", "-"], [path])
    assert status == 0, err
    assert json.loads(out)["regressors"] == ["x1"]


@pytest.mark.parametrize("argv,message", [
    (["--keep", "nope"], "--keep nope: not a column of"),
    (["--keep", "id", "--predict", "{dir}/p.csv", "--columns", "x1"], None),
])
def test_keep_errors(capsys, tmp_path, csv_file, argv, message):
    status, _, err = run(capsys, ["fit", csv_file, "--target", "y"] + [a.format(dir=tmp_path) for a in argv],
                         [csv_file])
    if message is None:
        assert status == 0, err
    else:
        assert status == 2 and message in err


@pytest.fixture
def saved(capsys, tmp_path, csv_file):
    """A fit of y and z on x1 and x2, saved as JSON."""
    path = tmp_path / "fit.json"
    status, _, err = run(capsys, ["fit", csv_file, "--target", "y,z", "--columns", "x1,x2", "--cov-type", "HC1",
                                  "--json", path], [csv_file])
    assert status == 0, err
    return path


def test_predict_applies_a_saved_fit_by_column_names(capsys, tmp_path, saved, columns):
    fit = json.loads(saved.read_text())
    rng = np.random.default_rng(3)
    new = {"id": [f"n{k}" for k in range(40)], "x2": rng.normal(size=40), "other": rng.normal(size=40),
           "x1": rng.uniform(0, 10, 40)}  # in another order, with a column the fit never saw
    data = tmp_path / "new.csv"
    data.write_text(csv_text(new))
    out = tmp_path / "pred.csv"
    status, stdout, err = run(capsys, ["predict", saved, data, "--output", out, "--keep", "id"], [saved, data])
    assert (status, stdout) == (0, ""), err
    table = read_csv(out)
    assert list(table) == ["id"] + [f"{kind}_{t}" for t in ("y", "z")
                                    for kind in ("fitted", "mean_se", "mean_ci_lower", "mean_ci_upper")]
    assert table["id"] == new["id"]
    # an independent computation, in extended precision, from the saved model and covariance
    X = np.stack([new["x1"], new["x2"], np.ones(40)], axis=1).astype(np.longdouble)
    cov = np.array(fit["cov_params"], dtype=np.longdouble)
    for j, t in enumerate(("y", "z")):
        coef = np.array(fit["params"][3 * j : 3 * j + 3], dtype=np.longdouble)
        block = cov[3 * j : 3 * j + 3, 3 * j : 3 * j + 3]
        se = np.sqrt(np.einsum("ik,kl,il->i", X, block, X))
        got = {kind: np.array(table[f"{kind}_{t}"], dtype=float) for kind in ("fitted", "mean_se", "mean_ci_lower",
                                                                             "mean_ci_upper")}
        np.testing.assert_allclose(got["fitted"], (X @ coef).astype(float), rtol=1e-13)
        np.testing.assert_allclose(got["mean_se"], se.astype(float), rtol=1e-10)
        np.testing.assert_allclose(got["mean_ci_upper"] - got["mean_ci_lower"], 2 * 1.959963984540054 * got["mean_se"],
                                   rtol=1e-10)


def test_predict_intervals_follow_the_law_of_the_fit(capsys, tmp_path, csv_file):
    """A fit with --use-t gives intervals of Student's t with its residual degrees of freedom."""
    stats = pytest.importorskip("scipy.stats")
    saved, out = tmp_path / "fit.json", tmp_path / "pred.csv"
    status, _, err = run(capsys, ["fit", csv_file, "--target", "y", "--columns", "x1", "--use-t", "--json", saved],
                         [csv_file])
    if status == 2 and "does not take it" in err:
        pytest.skip("this build's fit has no use_t")
    assert status == 0, err
    fit = json.loads(saved.read_text())
    assert fit["use_t"] is True
    assert run(capsys, ["predict", saved, csv_file, "--output", out, "--alpha", "0.1"], [saved, csv_file])[0] == 0
    table = read_csv(out)
    se, lo, hi = (np.array(table[f"{k}_y"], float) for k in ("mean_se", "mean_ci_lower", "mean_ci_upper"))
    np.testing.assert_allclose((hi - lo) / (2 * se), stats.t.ppf(0.95, fit["df_resid"]), rtol=1e-10)


def test_predict_gives_the_fitted_values_of_the_fit(capsys, tmp_path, saved, csv_file):
    """On the data of the fit, predict and fit --predict agree."""
    out, pred = tmp_path / "out.csv", tmp_path / "pred.csv"
    assert run(capsys, ["predict", saved, csv_file, "-o", out], [saved, csv_file])[0] == 0
    status, _, err = run(capsys, ["fit", csv_file, "--target", "y,z", "--columns", "x1,x2", "--predict", pred],
                         [csv_file])
    assert status == 0, err
    a, b = read_csv(out), read_csv(pred)
    for t in ("y", "z"):
        np.testing.assert_allclose(np.array(a[f"fitted_{t}"], float), np.array(b[f"fitted_{t}"], float), rtol=1e-14)


def test_predict_of_a_native_layout_fit(capsys, tmp_path):
    rng = np.random.default_rng(5)
    data = rng.normal(size=(50, 2, 3))
    path, saved, out = tmp_path / "items.npz", tmp_path / "fit.json", tmp_path / "pred.csv"
    np.savez(path, data=data)
    assert run(capsys, ["fit", path, "--sigma", "1", "--json", saved], [path])[0] == 0
    fit = json.loads(saved.read_text())
    status, _, err = run(capsys, ["predict", saved, path, "--output", out], [path, saved])
    assert status == 0, err
    table = read_csv(out)
    fitted = np.einsum("ijk,jk->ij", data[:, :, :2], np.array(fit["A"])) + np.array(fit["b"])
    np.testing.assert_allclose(np.array(table["fitted_y0"], float), fitted[:, 0], rtol=1e-13)
    np.testing.assert_allclose(np.array(table["fitted_y1"], float), fitted[:, 1], rtol=1e-13)


@pytest.mark.parametrize("content,argv,message", [
    ("x1,id\n1,a\n", [], "new.csv: no column x2, a regressor of the fit (the columns are x1, id)"),
    ("x1,x2\n1,2\n3,n/a\n", [], "new.csv, data row 2, column x2: not a number: 'n/a'"),
    ("x1,x2\n1,2\n3\n", [], "new.csv, data row 2: expected 2 columns, got 1"),
    ("x1,x2\n1,2\n", ["--keep", "fitted_y"], "--keep fitted_y: not a column"),
    ("x1,x2,fitted_y\n1,2,3\n", ["--keep", "fitted_y"], "--keep fitted_y: the predictions have a column"),
    ("x1,x2\n1,2\n", ["--alpha", "1"], "argument --alpha: must lie strictly between 0 and 1"),
    ("x1,x2\n1,2\n", ["--fit-file", "{dir}/nothing.json"], "not JSON"),
    ("x1,x2\n1,2\n", ["--fit-file", "{dir}/other.json"], "not a fit written by 'vantrel fit --json'"),
    ("x1,x2\n1,2\n", ["--output", "{dir}/new.csv"], "--output {dir}/new.csv: that is an input file"),
])
def test_predict_errors_are_one_line(capsys, tmp_path, saved, content, argv, message):
    data = tmp_path / "new.csv"
    data.write_text(content)
    (tmp_path / "nothing.json").write_text("{")
    (tmp_path / "other.json").write_text('{"a": 1}')
    fit = saved
    argv = [a.format(dir=tmp_path) for a in argv]
    if "--fit-file" in argv:
        fit = argv[argv.index("--fit-file") + 1]
        argv = argv[: argv.index("--fit-file")] + argv[argv.index("--fit-file") + 2 :]
    if "--output" not in argv:
        argv += ["--output", tmp_path / "pred.csv"]
    status, out, err = run(capsys, ["predict", fit, data, *argv], [data])
    assert (status, out) == (2, "")
    assert err.count("\n") == 1 and err.startswith("error: ") and message.format(dir=tmp_path) in err, err
    assert not (tmp_path / "pred.csv").exists()


def limited(limit):
    """A child's limit on the size of the files it writes, where writing beyond it fails
    with EFBIG rather than ending the process."""

    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return set_limit


@pytest.mark.parametrize("output", ["--json", "--predict", "predict --output"])
def test_a_failed_write_leaves_the_old_file_intact(tmp_path, csv_file, saved, output):
    target = tmp_path / "out.file"
    old = b"the previous output\n"
    target.write_bytes(old)
    if output == "predict --output":
        argv = ["predict", str(saved), str(csv_file), "--output", str(target)]
    else:
        argv = ["fit", str(csv_file), "--target", "y", "--columns", "x1,x2", output, str(target)]
    # the new output is larger than the limit, the old one smaller
    child = subprocess.run([sys.executable, "-m", "vantrel", *argv], capture_output=True, text=True, timeout=120,
                           preexec_fn=limited(600), env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert child.returncode == 1, child.stderr
    assert child.stderr.startswith("error: cannot write the ") and "File too large" in child.stderr
    assert target.read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["data.csv", "fit.json", "out.file"])
    # without the limit, the same command replaces it whole
    assert subprocess.run([sys.executable, "-m", "vantrel", *argv], capture_output=True, timeout=120).returncode == 0
    assert target.read_bytes() != old and target.stat().st_size > 600


def test_an_output_keeps_the_permissions_of_the_file_it_replaces(capsys, tmp_path, csv_file):
    target = tmp_path / "fit.json"
    target.write_text("{}")
    target.chmod(0o640)
    link = tmp_path / "link.json"
    link.symlink_to(target)
    assert run(capsys, ["fit", csv_file, "--target", "y", "--columns", "x1", "--json", link], [csv_file])[0] == 0
    assert link.is_symlink() and (target.stat().st_mode & 0o777) == 0o640
    assert "cov_params" in json.loads(target.read_text())


def test_chunked_without_room_for_its_spill_is_one_error(tmp_path, csv_file):
    """The numbers of --chunked go to $TMPDIR: a write that fails there is named, and the
    partial spill is removed."""
    spill = tmp_path / "tmp"
    spill.mkdir()
    child = subprocess.run([sys.executable, "-m", "vantrel", "fit", str(csv_file), "--target", "y", "--columns",
                            "x1,x2", "--chunked"], capture_output=True, text=True, timeout=120,
                           preexec_fn=limited(1000), env={**os.environ, "TMPDIR": str(spill),
                                                          "PYTHONDONTWRITEBYTECODE": "1"})
    assert child.returncode == 1 and child.stdout == ""
    assert child.stderr.startswith(f"error: --chunked: cannot write the numbers to a temporary directory in {spill}")
    assert "Traceback" not in child.stderr and list(spill.iterdir()) == []
