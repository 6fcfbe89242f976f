"""The ``vantrel`` command: tables (CSV, gzip, TSV, Parquet, stdin), native-layout files,
chunked reading, the JSON, prediction and plot outputs, and the errors."""

import gzip
import json
import subprocess
import sys

import numpy as np
import pytest

import vantrel
from support.cli import N, csv_text, run, table_columns
from vantrel._design import fit_xy
from vantrel.cli import main

PNG = b"\x89PNG\r\n\x1a\n"
JSON_KEYS = {"names", "targets", "regressors", "params", "bse", "tvalues", "pvalues", "conf_int", "cov_type", "A",
             "b", "stderr_A", "stderr_b", "sigma", "objective", "rsquared", "n_iter", "converged", "nobs", "df_model",
             "df_resid", "n_outliers", "n_groups", "cov_params", "use_t"}


@pytest.fixture(scope="module")
def columns():
    return table_columns()


@pytest.fixture
def csv_file(tmp_path, columns):
    path = tmp_path / "data.csv"
    # Spaces around the names and a trailing blank line are tolerated.
    path.write_text(csv_text(columns).replace("x1,x2,", " x1, x2 ,", 1) + "\n")
    return path


@pytest.fixture
def native(columns):
    """The straight line y(x1) in the native layout, with weights and scales."""
    rng = np.random.default_rng(8)
    data = np.stack([columns["x1"], columns["y"]], axis=1).reshape(N, 1, 2)
    return data, rng.uniform(0.5, 2, N), rng.uniform(0.5, 2, N)


def check_json(written, result, names=None):
    # (a result's own to_dict may add entries)
    assert JSON_KEYS <= set(written)
    m, n = result.shape
    assert np.array(written["A"]).shape == np.array(written["stderr_A"]).shape == (m, n - 1)
    for key, value in [("params", result.model), ("bse", result.stderr), ("A", result.A), ("b", result.b),
                       ("cov_params", result.cov_params()),
                       ("stderr_A", result.stderr_A), ("stderr_b", result.stderr_b)]:
        np.testing.assert_allclose(written[key], value, rtol=1e-12)
    for key in ("sigma", "objective", "n_iter", "converged"):
        assert written[key] == pytest.approx(getattr(result, key), rel=1e-12)
    assert type(written["converged"]) is bool and type(written["n_iter"]) is int
    assert written["nobs"] == result.n_items
    if result.outliers is not None:
        assert written["n_outliers"] == int(result.outliers.sum())
    se = np.array(written["bse"])
    z = np.array([np.nan if v is None else v for v in written["tvalues"]])
    np.testing.assert_allclose(z[se > 0], np.array(written["params"])[se > 0] / se[se > 0], rtol=1e-12)
    assert np.isnan(z[se == 0]).all()
    lo, hi = np.array(written["conf_int"]).T
    np.testing.assert_allclose(hi - lo, 2 * 1.959963984540054 * np.array(written["bse"]), rtol=1e-12)
    assert all(p is None or 0 <= p <= 1 for p in written["pvalues"])
    if names is not None:
        assert written["names"] == names
    return written


@pytest.mark.parametrize("targets", ["y", "y,z"])
def test_csv_fit_names_the_columns(capsys, tmp_path, csv_file, columns, targets):
    pytest.importorskip("pyarrow")
    out_json = tmp_path / "fit.json"
    status, out, err = run(capsys, ["fit", csv_file, "--target", targets, "--exclude", "w,s", "--json", out_json],
                           [csv_file])
    assert status == 0, err
    names = targets.split(",")
    regressors = ["x1", "x2"] + (["z"] if names == ["y"] else [])
    X = np.stack([columns[r] for r in regressors], axis=1)
    expected = fit_xy(X, np.stack([columns[t] for t in names], axis=1)).result
    labels = [f"{t}:{r}" for t in names for r in regressors + ["intercept"]]
    assert out == expected.summary(labels) + "\n"
    written = check_json(json.loads(out_json.read_text()), expected, labels)
    assert (written["targets"], written["regressors"]) == (names, regressors)
    # The robust fit finds the line through the inliers.
    np.testing.assert_allclose(written["A"][0][:2], [2.0, -1.0], atol=0.1)
    if names == ["y", "z"]:
        np.testing.assert_allclose(written["A"][1] + [written["b"][1]], [1.0, 0.0, 3.0], atol=0.15)


def write_table(tmp_path, columns, kind):
    """The columns as a file of ``kind``; returns (argv, stdin bytes or None)."""
    pa = pytest.importorskip("pyarrow")
    if kind == "parquet":
        import pyarrow.parquet as pq

        path = tmp_path / "data.parquet"
        pq.write_table(pa.table(columns), path, row_group_size=70)
        return [path], None
    if kind == "stdin":
        return ["-"], csv_text(columns).encode()
    if kind == "stdin.gz":
        return ["-"], gzip.compress(csv_text(columns).encode())
    if kind == "tsv":
        # a tab by the name alone
        path = tmp_path / "data.tsv"
        path.write_text(csv_text(columns, sep="\t"))
        return [path], None
    if kind == "tsv.gz":
        path = tmp_path / "data.tsv.gz"
        path.write_bytes(gzip.compress(csv_text(columns, sep="\t").encode()))
        return [path], None
    if kind == "semicolon":
        path = tmp_path / "data.csv"
        path.write_text(csv_text(columns, sep=";"))
        return [path, "--sep", ";"], None
    path = tmp_path / "data.csv.gz"
    path.write_bytes(gzip.compress(csv_text(columns).encode()))
    return [path], None


@pytest.mark.parametrize("kind", ["csv.gz", "tsv", "tsv.gz", "semicolon", "parquet", "stdin", "stdin.gz"])
@pytest.mark.parametrize("chunked", [False, True])
def test_every_table_kind_gives_the_same_fit(capsys, monkeypatch, tmp_path, columns, kind, chunked):
    from vantrel import _tables

    # CSV text in pieces of a few dozen rows: cut at lines, gathered into arrays that grow;
    # streamed in blocks of a few dozen rows into spilled chunks of 64 rows
    monkeypatch.setattr(_tables, "CSV_PIECE", 1500)
    monkeypatch.setattr(_tables, "STREAM_BLOCK", 1500)
    monkeypatch.setattr(_tables, "SPILL_BYTES", 64 * 8 * 4)
    source, stdin = write_table(tmp_path, columns, kind)
    argv = ["fit", *source, "--target", "y", "--weight", "w", "--scale", "s", "--json", "-"]
    status, out, err = run(capsys, argv + (["--chunked"] if chunked else []),
                           [p for p in source if hasattr(p, "read_bytes")], stdin, monkeypatch)
    assert status == 0, err
    written = json.loads(out)  # stdout holds the JSON alone
    X = np.stack([columns["x1"], columns["x2"], columns["z"]], axis=1)
    expected = fit_xy(X, columns["y"][:, None], columns["w"], columns["s"]).result
    if chunked:
        # Chunks are fitted in the data's own units: the same minimum, to the solver's tolerance.
        np.testing.assert_allclose(written["params"], expected.model, rtol=1e-7, atol=1e-9)
        assert written["n_outliers"] is None and written["nobs"] == N
    else:
        check_json(written, expected, ["y:x1", "y:x2", "y:z", "y:intercept"])


def test_several_files_are_chunks_of_one_fit(capsys, tmp_path, columns):
    pytest.importorskip("pyarrow")
    parts = []
    for k, (a, b) in enumerate([(0, 100), (100, 250), (250, N)]):
        parts.append(tmp_path / f"part{k}.csv")
        parts[-1].write_text(csv_text({key: v[a:b] for key, v in columns.items()}))
    predict = tmp_path / "pred.csv"
    status, out, err = run(capsys, ["fit", *parts, "--target", "y", "--columns", "x1,x2", "--json", "-",
                                    "--predict", predict], parts)
    assert status == 0, err
    written = json.loads(out)
    X = np.stack([columns["x1"], columns["x2"]], axis=1)
    expected = fit_xy(X, columns["y"][:, None]).result
    np.testing.assert_allclose(written["params"], expected.model, rtol=1e-7)
    assert len(predict.read_text().splitlines()) == N + 1


@pytest.mark.parametrize("options,kwargs", [
    (["--columns", "x2,x1"], {"regressors": ["x2", "x1"]}),
    (["--exclude", "z,w,s", "--no-intercept"], {"regressors": ["x1", "x2"], "fit_intercept": False}),
    (["--columns", "x1", "--weight", "w"], {"regressors": ["x1"], "sample_weight": "w"}),
    (["--columns", "x1,x2", "--scale", "s", "--sigma", "0.5"], {"regressors": ["x1", "x2"], "sample_scale": "s",
                                                                 "sigma": 0.5}),
], ids=["columns", "no intercept", "weight", "scale and sigma"])
def test_table_options_reach_the_fit(capsys, tmp_path, csv_file, columns, options, kwargs):
    pytest.importorskip("pyarrow")
    status, out, err = run(capsys, ["fit", csv_file, "--target", "y", "--json", "-", *options], [csv_file])
    assert status == 0, err
    kwargs = dict(kwargs)
    regressors = kwargs.pop("regressors")
    for key in ("sample_weight", "sample_scale"):
        if key in kwargs:
            kwargs[key] = columns[kwargs[key]]
    expected = fit_xy(np.stack([columns[r] for r in regressors], axis=1), columns["y"][:, None], **kwargs).result
    written = check_json(json.loads(out), expected, [f"y:{r}" for r in regressors] + ["y:intercept"])
    if kwargs.get("fit_intercept") is False:
        assert written["b"] == [0.0]


def test_predictions_per_row(capsys, tmp_path, csv_file, columns):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.csv

    predict, out_json = tmp_path / "pred.csv", tmp_path / "fit.json"
    status, _, err = run(capsys, ["fit", csv_file, "--target", "y,z", "--columns", "x1,x2", "--scale", "s",
                                  "--predict", predict, "--json", out_json], [csv_file])
    assert status == 0, err
    table = pyarrow.csv.read_csv(predict)
    assert table.column_names == ["fitted_y", "fitted_z", "resid_y", "resid_z", "robust_weight", "outlier"]
    written = json.loads(out_json.read_text())
    A, b = np.array(written["A"]), np.array(written["b"])
    X = np.stack([columns["x1"], columns["x2"]], axis=1)
    Y = np.stack([columns["y"], columns["z"]], axis=1)
    fitted = X @ A.T + b
    got = {name: table.column(name).to_numpy() for name in table.column_names}
    np.testing.assert_allclose(np.stack([got["fitted_y"], got["fitted_z"]], axis=1), fitted, rtol=1e-12)
    # statsmodels' sign: observed minus fitted.
    np.testing.assert_allclose(np.stack([got["resid_y"], got["resid_z"]], axis=1), Y - fitted, rtol=1e-9,
                               atol=1e-12)
    expected = fit_xy(X, Y, sample_scale=columns["s"])
    np.testing.assert_allclose(got["robust_weight"], expected.weights, rtol=1e-8)
    assert got["outlier"].dtype == bool and got["outlier"].sum() == written["n_outliers"]
    np.testing.assert_array_equal(got["outlier"], expected.outliers)
    assert pa is not None


@pytest.mark.parametrize("cov_type", ["HC1", "nonrobust", "cluster"])
@pytest.mark.parametrize("chunked", [False, True])
def test_covariance_choices_from_the_command_line(capsys, tmp_path, columns, cov_type, chunked):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    groups = np.array([f"site {k % 7}" for k in range(N)])
    path = tmp_path / "data.parquet"
    pq.write_table(pa.table({**columns, "site": groups}), path, row_group_size=64)
    argv = ["fit", path, "--target", "y", "--columns", "x1,x2", "--weight", "w", "--cov-type", cov_type, "--json", "-"]
    status, out, err = run(capsys, argv + (["--groups", "site"] if cov_type == "cluster" else [])
                           + (["--chunked"] if chunked else []), [path])
    assert status == 0, err
    written = json.loads(out)
    X = np.stack([columns["x1"], columns["x2"]], axis=1)
    expected = fit_xy(X, columns["y"][:, None], columns["w"], cov_type=cov_type,
                      groups=groups if cov_type == "cluster" else None).result
    np.testing.assert_allclose(written["bse"], expected.bse, rtol=1e-6 if chunked else 1e-12)
    assert written["cov_type"] == cov_type and written["n_groups"] == (7 if cov_type == "cluster" else None)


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
    check_json(json.loads(out_json.read_text()), expected)


@pytest.mark.parametrize("suffix,magic", [(".png", PNG), (".svg", b"<?xml"), (".pdf", b"%PDF")])
@pytest.mark.parametrize("kind", ["line", "two targets"])
def test_plot_is_written_in_the_format_of_its_suffix(capsys, tmp_path, csv_file, native, kind, suffix, magic):
    pytest.importorskip("matplotlib")
    if kind == "line":
        path = tmp_path / "items.npz"
        np.savez(path, data=native[0])
        argv = ["fit", path]
    else:
        pytest.importorskip("pyarrow")
        path, argv = csv_file, ["fit", csv_file, "--target", "y,z"]
    plot = tmp_path / f"fit{suffix}"
    status, _, err = run(capsys, argv + ["--plot", plot], [path])
    assert status == 0, err
    assert plot.read_bytes()[: len(magic)] == magic
    assert plot.stat().st_size > 10_000  # points and lines, not an empty canvas


def test_non_convergence_is_a_warning(capsys, tmp_path, csv_file):
    pytest.importorskip("pyarrow")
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


GOOD = "x,y,w\n1,2,1\n2,3,1\n3,5,1\n"


@pytest.mark.parametrize("name,content,extra,message", [
    ("missing.csv", None, ["--target", "y"], "no such file"),
    ("data.txt", "x,y\n1,2\n", [], "unknown extension '.txt'"),
    ("data.csv", GOOD, ["--target", "v"], "--target v: not a column of"),
    ("data.csv", GOOD, [], "needs --target"),
    ("data.csv", "x;y\n1;2\n", ["--target", "y"], "is the separator ';'? see --sep"),
    ("data.csv", GOOD, ["--target", "y", "--columns", "x,q"], "--columns q: not a column"),
    ("data.csv", GOOD, ["--target", "y", "--columns", "x", "--exclude", "w"], "give one of them"),
    ("data.csv", GOOD, ["--target", "y", "--weight", "y"], "--weight y: that column is already --target"),
    ("data.csv", "x,y\n1,2\n2,abc\n", ["--target", "y"], "data row 2, column y: not a number: 'abc'"),
    ("data.csv", "x,y,name\n1,2,a\n2,3,b\n", ["--target", "y"], "column name: not a number: 'a' (leave it out"),
    ("data.csv", "x,y\n1,2\n2,nan\n", ["--target", "y"], "data row 2, column y: not a finite number"),
    ("data.csv", "x,y\n1,2\n2,\n", ["--target", "y"], "data row 2, column y: an empty cell"),
    ("data.csv", "x,y,w\n1,2,1\n2,3,-1\n", ["--target", "y", "--weight", "w"],
     "data row 2, column w: a weight must be non-negative, got -1.0"),
    ("data.csv", "x,y,s\n1,2,1\n2,3,0\n", ["--target", "y", "--scale", "s"], "a scale must be positive, got 0.0"),
    ("data.csv", "x,y\n1,2\n2\n", ["--target", "y"], "data.csv, data row 2: expected 2 columns, got 1"),
    ("data.csv", "x,y\n", ["--target", "y"], "no data rows"),
    ("data.csv", "", ["--target", "y"], "Empty CSV file"),
    ("data.csv", "x,x\n1,2\n", ["--target", "x"], "repeats the column(s) x"),
    ("data.parquet", "not parquet", ["--target", "y"], "data.parquet: "),
    ("data.csv", GOOD, ["--target", "y", "--sep", ";;"], "argument --sep: one character"),
    ("data.csv", GOOD, ["--target", "y", "--sigma", "-1"], "argument --sigma: must be a positive"),
    ("data.csv", GOOD, ["--target", "y", "--sigma", "nan"], "argument --sigma: must be a positive"),
    ("data.csv", GOOD, ["--target", "y", "--sigma", "abc"], "argument --sigma: not a number"),
    ("data.csv", GOOD, ["--target", "y", "--cov-type", "HC4"], "argument --cov-type: invalid choice"),
    ("data.csv", GOOD, ["--target", "y", "--cov-type", "cluster"], "--cov-type cluster needs --groups COL"),
    ("data.csv", GOOD, ["--target", "y", "--groups", "w"], "--groups applies to --cov-type cluster"),
    ("data.csv", "x,y,g\n1,2,a\n2,3,\n", ["--target", "y", "--groups", "g", "--cov-type", "cluster"],
     "data row 2, column g: an empty cell"),
    ("data.npz", {"data": np.zeros((5, 1, 2))}, ["--cov-type", "cluster"], "a 'groups' array in"),
    ("data.csv", GOOD, ["--target", "y", "--plot", "{dir}/fit.jpg"], "unknown format '.jpg'; name a .png"),
    ("data.csv", GOOD, ["--target", "y", "--json", "{dir}/o.json", "--plot", "{dir}/o.json"],
     "--plot {dir}/o.json: --json names that file too"),
    ("data.csv", GOOD, ["--target", "y", "--json", "-", "--predict", "-"], "both name stdout"),
    ("data.csv", GOOD, ["--target", "y", "--predict", "{path}"], "--predict {path}: that is an input file"),
    ("data.csv", GOOD, ["--target", "y", "--json", "{dir}/none/o.json"], "no such directory"),
    ("data.npy", np.zeros((5, 3)), [], "data must have shape (N, m, n)"),
    ("data.npz", {"data": np.zeros((5, 1, 2)), "weight": np.ones(4)}, [], "weight must have shape (5,)"),
    ("data.npz", {"items": np.zeros((5, 1, 2))}, [], "needs an array named 'data'"),
    ("data.npz", {"data": np.zeros((5, 1, 2))}, ["--target", "y"], "--target applies to tables"),
    ("data.npz", {"data": np.zeros((5, 1, 2))}, ["--weight", "w"], "--weight applies to tables"),
    ("data.npy", "not an array", [], "cannot read it as .npy"),
    ("data.npy", np.ones((5, 1, 2)), ["--json", "{path}"], "that is an input file"),
], ids=lambda v: v if isinstance(v, str) and len(v) < 30 else None)
def test_errors_are_one_line_and_exit_2(capsys, tmp_path, name, content, extra, message):
    if name.endswith((".csv", ".parquet")):
        pytest.importorskip("pyarrow")
    path = tmp_path / name if content is None else write_bad(tmp_path, name, content)
    argv = ["fit", path] + [a.format(path=path, dir=tmp_path) for a in extra]
    status, out, err = run(capsys, argv, [path] if path.exists() else [])
    assert status == 2
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("error: ") and "Traceback" not in err, err
    assert message.format(path=path, dir=tmp_path) in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ([name] if path.exists() else [])


@pytest.mark.parametrize("fault,message", [
    ("cell", "data row 251, column y: not a number: 'n/a'"),
    # pyarrow itself numbers the file's lines (and only where it reads on one thread)
    ("row", "data row 251: expected 6 columns, got 5"),
])
@pytest.mark.parametrize("chunked", [False, True])
def test_a_bad_row_is_named_by_its_data_row_in_the_whole_file(capsys, monkeypatch, tmp_path, columns, chunked,
                                                               fault, message):
    pytest.importorskip("pyarrow")
    from vantrel import _tables

    monkeypatch.setattr(_tables, "CSV_PIECE", 1000)
    monkeypatch.setattr(_tables, "STREAM_BLOCK", 1000)
    lines = csv_text(columns).splitlines()
    cells = lines[251].split(",")  # data row 251
    lines[251] = ",".join(cells[:2] + ["n/a"] + cells[3:] if fault == "cell" else cells[:-1])
    lines.insert(100, "")  # a blank line is no row
    path = tmp_path / "data.csv"
    path.write_text("\n".join(lines) + "\n")
    status, _, err = run(capsys, ["fit", path, "--target", "y"] + (["--chunked"] if chunked else []), [path])
    assert status == 2 and err == f"error: {path}, {message}\n"


def test_chunked_parses_the_text_once(capsys, monkeypatch, tmp_path, columns):
    """Every pass reads the spilled numbers: the text is parsed by one streaming read, and
    the spill is gone at the end."""
    pytest.importorskip("pyarrow")
    from vantrel import _tables

    monkeypatch.setattr(_tables, "SPILL_BYTES", 50 * 8 * 4)
    spill = tmp_path / "tmp"
    spill.mkdir()
    monkeypatch.setenv("TMPDIR", str(spill))
    monkeypatch.setattr("tempfile.tempdir", None)
    reads = []
    stream = _tables.Source.stream
    monkeypatch.setattr(_tables.Source, "stream", lambda self, columns: reads.append(1) or stream(self, columns))
    monkeypatch.setattr(_tables.Source, "chunks", lambda self, columns: pytest.fail("read in pieces"))
    path = tmp_path / "data.csv"
    path.write_text(csv_text(columns))
    status, out, err = run(capsys, ["fit", path, "--target", "y", "--columns", "x1,x2", "--chunked", "--json", "-"],
                           [path])
    assert status == 0, err
    assert len(reads) == 1 and list(spill.iterdir()) == []
    X = np.stack([columns["x1"], columns["x2"]], axis=1)
    np.testing.assert_allclose(json.loads(out)["params"], fit_xy(X, columns["y"][:, None]).result.model, rtol=1e-7)


def test_progress_shows_sigma_in_the_units_of_the_data(capsys, monkeypatch, tmp_path, columns):
    """The design fit works on targets over their spread: the bar shows sigma times it."""
    pytest.importorskip("pyarrow")
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the plain lines
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    path = tmp_path / "data.csv"
    path.write_text(csv_text({"x1": columns["x1"], "y": 1000 * columns["y"]}))
    status, out, err = run(capsys, ["fit", path, "--target", "y", "--progress", "--json", "-"], [path])
    assert status == 0, err
    shown = float(err.strip().splitlines()[-1].split(" at sigma ")[1].split()[0].rstrip(","))
    sigma = json.loads(out)["sigma"]
    assert sigma > 100 and shown == pytest.approx(sigma, rel=1e-5)


def test_tables_without_pyarrow_say_what_to_install(capsys, monkeypatch, csv_file):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    status, out, err = run(capsys, ["fit", csv_file, "--target", "y"], [csv_file])
    assert (status, out) == (2, "")
    assert err == "error: reading .csv and .parquet files needs pyarrow (pip install 'vantrel[cli]')\n"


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


def test_tol_help_speaks_of_noise_scales(capsys):
    assert main(["fit", "--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    assert "at most T noise scales" in text and "relative tolerance" not in text


def test_python_dash_m(tmp_path, native):
    path = tmp_path / "items.npy"
    np.save(path, native[0])
    out_json = tmp_path / "fit.json"
    run_ = subprocess.run([sys.executable, "-m", "vantrel", "fit", str(path), "--json", str(out_json)],
                          capture_output=True, text=True, timeout=120)
    assert run_.returncode == 0, run_.stderr
    assert "Pseudo-Huber regression results" in run_.stdout and "a[0,0]" in run_.stdout
    assert JSON_KEYS <= set(json.loads(out_json.read_text()))
    bad = subprocess.run([sys.executable, "-m", "vantrel", "fit", str(tmp_path / "none.csv")],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 2 and bad.stderr.startswith("error: ") and "Traceback" not in bad.stderr


def _takes(keyword):
    import inspect

    return keyword in inspect.signature(fit_xy).parameters


def _cov_type_known(cov_type):
    from vantrel._covariance import check_cov_type

    try:
        check_cov_type(cov_type, None)
    except ValueError:
        return False
    return True


# These options reach the library's weight_type, use_t, HC2 and HC3, which the library
# branch of the same work brings: until they are merged the tests below are skipped.
@pytest.mark.parametrize("option,kwargs", [
    (["--cov-type", "HC2"], {"cov_type": "HC2"}),
    (["--cov-type", "HC3"], {"cov_type": "HC3"}),
    (["--weight-type", "frequency"], {"weight_type": "frequency"}),
    (["--weight-type", "analytic", "--cov-type", "nonrobust"], {"weight_type": "analytic", "cov_type": "nonrobust"}),
    (["--use-t"], {"use_t": True}),
], ids=["HC2", "HC3", "frequency", "analytic", "use-t"])
@pytest.mark.parametrize("chunked", [False, True])
def test_inference_options_reach_the_fit(capsys, tmp_path, columns, option, kwargs, chunked):
    pytest.importorskip("pyarrow")
    for key in ("weight_type", "use_t"):
        if key in kwargs and not _takes(key):
            pytest.skip(f"this build's fit has no {key}")
    if "cov_type" in kwargs and not _cov_type_known(kwargs["cov_type"]):
        pytest.skip(f"this build has no cov_type {kwargs['cov_type']}")
    path = tmp_path / "data.csv"
    weight = np.round(columns["w"] * 3)  # whole numbers, for frequencies
    path.write_text(csv_text({**{k: columns[k] for k in ("x1", "x2", "y")}, "w": weight}))
    status, out, err = run(capsys, ["fit", path, "--target", "y", "--weight", "w", "--json", "-", *option]
                           + (["--chunked"] if chunked else []), [path])
    assert status == 0, err
    written = json.loads(out)
    X = np.stack([columns["x1"], columns["x2"]], axis=1)
    expected = fit_xy(X, columns["y"][:, None], weight, **kwargs).result
    rtol = 1e-6 if chunked else 1e-12
    np.testing.assert_allclose(written["bse"], expected.bse, rtol=rtol)
    np.testing.assert_allclose(written["pvalues"], expected.pvalues, rtol=1e-5 if chunked else 1e-12)
    np.testing.assert_allclose(written["conf_int"], expected.conf_int(), rtol=rtol)
    assert written["use_t"] is bool(kwargs.get("use_t", False))


@pytest.mark.skipif(_takes("use_t"), reason="this build's fit takes use_t")
def test_an_option_the_fit_lacks_is_refused_by_name(capsys, tmp_path, csv_file):
    pytest.importorskip("pyarrow")
    status, out, err = run(capsys, ["fit", csv_file, "--target", "y", "--use-t"], [csv_file])
    assert (status, out) == (2, "")
    assert err.startswith("error: --use-t: this build of vantrel's fit_xy does not take it")


def test_the_json_makes_the_result_again(capsys, tmp_path, csv_file):
    """The JSON holds the covariance and the names; with FitResult.from_dict, the result."""
    pytest.importorskip("pyarrow")
    status, out, err = run(capsys, ["fit", csv_file, "--target", "y", "--columns", "x1,x2", "--json", "-"],
                           [csv_file])
    assert status == 0, err
    written = json.loads(out)
    cov = np.array(written["cov_params"])
    np.testing.assert_allclose(np.sqrt(np.diag(cov)), written["bse"], rtol=1e-12)
    np.testing.assert_allclose(cov, cov.T, rtol=1e-12)
    assert written["names"] == ["y:x1", "y:x2", "y:intercept"]
    from_dict = getattr(vantrel.FitResult, "from_dict", None)
    if from_dict is None:
        pytest.skip("this build's FitResult has no from_dict")
    again = from_dict(written)
    np.testing.assert_allclose(again.params, written["params"], rtol=1e-15)
    np.testing.assert_allclose(again.cov_params(), cov, rtol=1e-15)


@pytest.mark.skipif(not _takes("feature_names"), reason="this build's fit takes no names")
def test_the_columns_names_reach_the_warnings_and_the_table(capsys, tmp_path):
    """A constant column is named in the warning, and an intercept not fitted is not shown."""
    pytest.importorskip("pyarrow")
    path = tmp_path / "data.csv"
    path.write_text("a,a2,c,y\n1,2,5,3\n2,4.1,5,5\n3,5.9,5,7.2\n4,8,5,9\n5,10.2,5,11\n6,11.9,5,13.1\n")
    status, out, err = run(capsys, ["fit", path, "--target", "y"], [path])
    assert status == 0, err
    assert err.startswith("warning: ") and "coefficients of c (constant" in err and "a[0," not in err
    status, table, err = run(capsys, ["fit", path, "--target", "y", "--columns", "a", "--no-intercept"], [path])
    assert status == 0, err
    rows = table.split("-" * 20)[-1].split("=" * 20)[0]  # the coefficients' rows
    assert "y:a " in rows and "intercept" not in rows


@pytest.mark.parametrize("chunked", [False, True])
def test_nanosecond_timestamps_are_data(capsys, tmp_path, chunked):
    # an exact line on an uncentred timestamp: every value exact in double, the column varies
    rng = np.random.default_rng(3)
    x = 1.7e18 + 256.0 * np.arange(200)
    y = 1e-3 * (x - 1.7e18) + rng.normal(0, 1, 200)
    path = tmp_path / "t.csv"
    path.write_text(csv_text({"t": x, "y": y}))
    argv = ["fit", path, "--target", "y", "--sigma", "1", "--json", "-"] + (["--chunked"] if chunked else [])
    status, out, err = run(capsys, argv, [path])
    assert status == 0, err
    written = json.loads(out)
    slope = vantrel.fit(np.stack([x, y], 1)[:, None, :], sigma=1.0).model[0]
    assert slope == pytest.approx(np.polyfit(x - 1.7e18, y, 1)[0], rel=1e-2)  # near least squares here
    assert written["params"][0] == pytest.approx(slope, rel=1e-9)
    assert written["bse"][0] > 0 and written["converged"]


@pytest.mark.filterwarnings("ignore:.*multiway cluster covariance is not positive")
def test_several_group_columns_give_the_multiway_covariance(capsys, tmp_path, columns):
    """--groups a,b: the Cameron-Gelbach-Miller covariance of fit_xy with both labels; the
    label columns are not regressors."""
    pytest.importorskip("pyarrow")
    firm, year = np.arange(N) % 7, (np.arange(N) // 7) % 5
    path = tmp_path / "panel.csv"
    path.write_text(csv_text({"x1": columns["x1"], "x2": columns["x2"], "y": columns["y"],
                              "firm": [f"f{v}" for v in firm], "year": year.astype(float)}))
    status, out, err = run(capsys, ["fit", path, "--target", "y", "--groups", "firm,year", "--cov-type", "cluster",
                                    "--json", "-"], [path])
    assert status == 0, err
    X = np.stack([columns["x1"], columns["x2"]], axis=1)
    expected = fit_xy(X, columns["y"][:, None], cov_type="cluster", groups=np.stack([firm, year], 1)).result
    written = json.loads(out)
    assert written["names"] == ["y:x1", "y:x2", "y:intercept"]
    np.testing.assert_allclose(written["bse"], expected.bse, rtol=1e-12)
    status, _, err = run(capsys, ["fit", path, "--target", "y", "--groups", "firm,year", "--cov-type", "cluster",
                                  "--chunked"], [path])
    assert status == 2 and "several columns needs a single table read in memory" in err


def test_a_chunked_fit_names_its_columns_in_its_warnings(capsys, tmp_path):
    pytest.importorskip("pyarrow")
    path = tmp_path / "data.csv"
    path.write_text("a,a2,c,y\n1,2,5,3\n2,4.1,5,5\n3,5.9,5,7.2\n4,8,5,9\n5,10.2,5,11\n6,11.9,5,13.1\n")
    status, out, err = run(capsys, ["fit", path, "--target", "y", "--chunked"], [path])
    assert status == 0, err
    assert "warning: " in err and "a[0," not in err and "c" in err
    assert "y:a2" in out
