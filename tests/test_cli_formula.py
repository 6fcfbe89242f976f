"""``vantrel fit --formula``: the table read whole into a DataFrame and fitted by
``vantrel.fit_formula``, with its names, predictions and JSON."""

import json

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")
pytest.importorskip("pyarrow")

import vantrel  # noqa: E402
from support.cli import run  # noqa: E402

N = 240


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(11)
    x = rng.uniform(0, 10, N)
    g = rng.choice(["north", "south", "east"], N)
    firm, year = rng.integers(0, 12, N), rng.integers(2000, 2006, N)
    y = 2 * x + (g == "south") * 3 + 1 + rng.normal(0, 0.5, N)
    y[::12] += 40  # gross outliers
    return pd.DataFrame({"id": [f"r{i:03d}" for i in range(N)], "y": y, "x": x, "g": g, "firm": firm,
                         "year": year, "w": rng.uniform(0.5, 2, N)})


@pytest.fixture
def table(tmp_path, frame):
    path = tmp_path / "panel.csv"
    frame.to_csv(path, index=False)
    return path


@pytest.mark.parametrize("options,kwargs", [
    ([], {}),
    (["--weight", "w", "--cov-type", "HC1"], {"weight": "w", "cov_type": "HC1"}),
    (["--groups", "firm,year", "--cov-type", "cluster"], {"groups": ["firm", "year"], "cov_type": "cluster"}),
])
@pytest.mark.filterwarnings("ignore:.*multiway cluster covariance is not positive")
def test_formula_fit_is_fit_formula_on_the_table(capsys, tmp_path, table, frame, options, kwargs):
    out = tmp_path / "fit.json"
    status, text, _ = run(capsys, ["fit", table, "--formula", "y ~ x + C(g)", "--json", out, *options], [table])
    assert status == 0
    expected = vantrel.fit_formula("y ~ x + C(g)", pd.read_csv(table), **kwargs)
    written = json.loads(out.read_text())
    assert written["params"] == expected.params.tolist()
    assert written["bse"] == expected.bse.tolist()
    assert written["names"] == expected.param_names and "y:C(g)[T.south]" in text
    assert written["formula"] == "y ~ x + C(g)"


def test_formula_predictions_keep_their_rows(capsys, tmp_path, table, frame):
    pred = tmp_path / "pred.csv"
    status, _, _ = run(capsys, ["fit", table, "--formula", "y ~ x + C(g)", "--predict", pred, "--keep", "id"],
                       [table])
    assert status == 0
    got = pd.read_csv(pred)
    expected = vantrel.fit_formula("y ~ x + C(g)", frame)
    assert list(got.columns) == ["id", "fitted_y", "resid_y", "robust_weight", "outlier"]
    assert got["id"].tolist() == frame["id"].tolist()
    np.testing.assert_array_equal(got["fitted_y"].to_numpy(), expected.fittedvalues)
    np.testing.assert_allclose(got["fitted_y"] + got["resid_y"], frame["y"], rtol=1e-12)
    assert got["outlier"].iloc[::12].all()


def test_missing_rows_are_dropped_and_counted_unless_predictions_need_every_row(capsys, tmp_path, frame):
    path = tmp_path / "holes.csv"
    holes = frame.copy()
    holes.loc[[3, 50], "x"] = np.nan
    holes.to_csv(path, index=False)
    status, text, _ = run(capsys, ["fit", path, "--formula", "y ~ x"], [path])
    assert status == 0 and "2 dropped" in text
    status, _, err = run(capsys, ["fit", path, "--formula", "y ~ x", "--predict", tmp_path / "p.csv"], [path])
    assert status == 2 and "'x'" in err and not (tmp_path / "p.csv").exists()


@pytest.mark.parametrize("extra,message", [
    (["--target", "y"], "--target: --formula names the targets"),
    (["--no-intercept"], "--no-intercept: --formula names"),
    (["--chunked"], "--formula needs a single table read in memory"),
    (["--groups", "firm,nope", "--cov-type", "cluster"], "--groups nope: not a column"),
    (["--weight", "nope"], "--weight nope: not a column"),
    (["--cov-type", "cluster"], "--cov-type cluster needs --groups"),
])
def test_formula_option_errors(capsys, table, extra, message):
    status, _, err = run(capsys, ["fit", table, "--formula", "y ~ x", *extra], [table])
    assert status == 2 and message in err and len(err.strip().splitlines()) == 1


def test_formula_errors_name_the_term_and_predict_refuses_a_formula_fit(capsys, tmp_path, table):
    status, _, err = run(capsys, ["fit", table, "--formula", "y ~ x + nope"], [table])
    assert status == 2 and "nope" in err
    out = tmp_path / "fit.json"
    assert run(capsys, ["fit", table, "--formula", "y ~ x", "--json", out], [table])[0] == 0
    status, _, err = run(capsys, ["predict", out, table, "--output", tmp_path / "p.csv"], [table, out])
    assert status == 2 and "a fit of the formula 'y ~ x'" in err
