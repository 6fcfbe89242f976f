"""The robust-fit example (examples/robust_fit.py), run small."""

import importlib.util
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

# The tests of this file share module fixtures: on one xdist worker, the example runs once.
pytestmark = pytest.mark.xdist_group("example")

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "examples" / "robust_fit.py"
ITEMS, SEED = 5000, 1


@pytest.fixture(scope="module")
def rf():
    spec = importlib.util.spec_from_file_location("robust_fit", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules["robust_fit"] = module  # its dataclasses look themselves up there
    spec.loader.exec_module(module)
    yield module
    del sys.modules["robust_fit"]


@pytest.fixture(scope="module")
def report(rf):
    lines = []
    result = rf.main(["--items", str(ITEMS), "--seed", str(SEED), "--no-plot", "--no-scipy"], out=lines.append)
    return result, lines


def test_fit_recovers_the_true_coefficients_where_least_squares_does_not(report):
    result, lines = report
    assert [pb["name"].split(" (")[0] for pb in result["problems"]] == ["straight line", "two rows per item"]
    for pb in result["problems"]:
        robust = np.abs(pb["pseudo_huber"] - pb["true"]).max()
        plain = np.abs(pb["least_squares"] - pb["true"]).max()
        assert robust < 0.2 and plain > 0.4, (pb["name"], robust, plain)
        assert pb["converged"] and np.all(np.diff(pb["history"]) <= 0)
        # Standard errors come with both columns; the robust ones are the smaller here.
        assert np.all(pb["pseudo_huber_stderr"] > 0) and np.all(pb["pseudo_huber_stderr"] < pb["least_squares_stderr"])
    assert sum("max |error|" in line for line in lines) == 2
    assert sum("Pseudo-Huber regression results" in line for line in lines) == 2


@pytest.mark.parametrize("rows", [1, 2])
def test_least_squares_column_is_weighted_least_squares(rf, report, rows):
    """Its coefficients and sandwich errors are statsmodels' WLS with HC0 errors, row by row."""
    sm = pytest.importorskip("statsmodels.api")
    fitted = report[0]["problems"][rows - 1]
    problem = rf.make_problem(ITEMS, rows, 0.1, SEED)
    n = problem.cols
    for j in range(rows):
        design = problem.data[:, j, :].copy()
        design[:, -1] = 1.0
        wls = sm.WLS(problem.data[:, j, -1], design, weights=problem.weight / problem.scale**2).fit(cov_type="HC0")
        block = slice(j * n, (j + 1) * n)
        np.testing.assert_allclose(fitted["least_squares"][block], wls.params, rtol=1e-9)
        np.testing.assert_allclose(fitted["least_squares_stderr"][block], wls.bse, rtol=1e-9)


def test_flagged_outliers_are_the_planted_ones(rf, report):
    fitted = report[0]["problems"][0]
    planted = rf.make_problem(ITEMS, 1, 0.1, SEED).outlier
    flagged = fitted["outliers"]
    assert (flagged & planted).sum() >= 0.95 * planted.sum()
    assert (flagged & ~planted).sum() < 0.05 * (~planted).sum()


def test_scipy_soft_l1_finds_the_same_fit(rf):
    pytest.importorskip("scipy")
    problem = rf.make_problem(ITEMS, 1, 0.1, SEED)
    cmp = rf.scipy_comparison(problem, problem.sigma)
    np.testing.assert_allclose(cmp["vantrel"], cmp["scipy"], rtol=0, atol=1e-6)
    # SciPy's cost is sigma^2 times the objective, at SciPy's own solution.
    assert cmp["scipy_cost_over_sigma2"] == pytest.approx(cmp["scipy_objective"], rel=1e-12)
    assert cmp["vantrel_objective"] <= cmp["scipy_objective"] * (1 + 1e-10)


def test_script_prints_the_report_and_writes_the_plot(tmp_path):
    pytest.importorskip("matplotlib")
    plot = tmp_path / "fit.png"
    run = subprocess.run(
        [sys.executable, str(SCRIPT), "--items", "3000", "--seed", "2", "--plot", str(plot)],
        capture_output=True, text=True, timeout=120,
    )
    assert run.returncode == 0, run.stderr
    for expected in ("straight line (m = 1, n = 2)", "two rows per item (m = 2, n = 3)", "pseudo-Huber",
                     "least squares", f"Plot written to {plot}", "Total time"):
        assert expected in run.stdout
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert plot.stat().st_size > 20_000  # three panels of points and lines, not an empty canvas


@pytest.mark.parametrize("missing,hint", [
    ("matplotlib", "matplotlib is not installed: no plot (pip install 'vantrel[plot]')"),
    ("scipy", "SciPy is not installed: no comparison"),
], ids=["matplotlib", "scipy"])
def test_runs_without_the_optional_extras(rf, monkeypatch, tmp_path, missing, hint):
    # Its imports fail as if it were not installed, also of submodules loaded before.
    for name in [missing] + [key for key in sys.modules if key.startswith(missing + ".")]:
        monkeypatch.setitem(sys.modules, name, None)
    lines = []
    plot = tmp_path / "fit.png"
    result = rf.main(["--items", "500", "--plot", str(plot)], out=lines.append)
    assert any(line.startswith(hint) for line in lines), lines
    if missing == "matplotlib":
        assert not plot.exists()
    else:
        assert "scipy" not in result["problems"][0]


def save_input(rf, path, kind):
    problem = rf.make_problem(4000, 2, 0.1, 5)
    if kind == "npy":
        np.save(path, problem.data.astype(np.float32))  # converted to float64 on reading
    else:
        np.savez(path, data=problem.data, weight=problem.weight, scale=problem.scale,
                 model=problem.true_model, outlier=problem.outlier)
    return problem


@pytest.mark.parametrize("kind", ["npy", "npz"])
def test_input_file_is_fitted(rf, tmp_path, kind):
    path = tmp_path / f"items.{kind}"
    problem = save_input(rf, path, kind)
    lines = []
    result = rf.main(["--input", str(path), "--no-plot", "--no-scipy"], out=lines.append)
    (fit,) = result["problems"]
    assert np.abs(fit["pseudo_huber"] - problem.true_model).max() < 0.25
    assert np.abs(fit["least_squares"] - problem.true_model).max() > 0.4
    # sigma is estimated from the residuals: with unit scales it absorbs their spread.
    assert 0.4 < fit["sigma"] < (0.7 if kind == "npz" else 1.2)
    if kind == "npz":
        np.testing.assert_array_equal(fit["true"], problem.true_model)
        assert any("of the" in line and "outliers" in line for line in lines)
    else:
        assert fit["true"] is None


@pytest.mark.parametrize("name,arrays,message", [
    ("items.txt", {"data": np.zeros((5, 1, 2))}, "expected a .npy or .npz file"),
    ("items.npy", np.zeros((5, 3)), "data must have shape (N, m, n)"),
    ("items.npz", {"data": np.zeros((5, 1, 2)), "weight": np.ones(4)}, "weight must have shape (5,)"),
    ("items.npz", {"data": np.zeros((5, 1, 2)), "outlier": np.ones(4)}, "'outlier' must have 5 entries"),
    ("items.npz", {"items": np.zeros((5, 1, 2))}, "needs an array named 'data'"),
], ids=["suffix", "rank", "weight length", "outlier length", "no data"])
def test_bad_input_files_are_refused(rf, tmp_path, name, arrays, message):
    path = tmp_path / name
    with open(path, "wb") as f:
        if isinstance(arrays, dict):
            np.savez(f, **arrays)
        else:
            np.save(f, arrays)
    with pytest.raises(SystemExit) as stop:
        rf.main(["--input", str(path), "--no-plot"])
    assert message in str(stop.value)


def test_native_layer_example_runs_and_fits(tmp_path):
    # the self-contained example of the native functions, on the guide's page of the native layer
    page = ROOT / "docs" / "user_guide" / "native.md"
    (code,) = [block for block in re.findall(r"^```python\n(.*?)^```", page.read_text(), re.M | re.S)
               if "import numpy as np" in block]
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    model = np.array(re.match(r"\[\s*(\S+)\s+(\S+)\s*\]", run.stdout).groups(), dtype=float)
    np.testing.assert_allclose(model, [2.0, 1.0], atol=0.1)


def test_report_says_what_biases_the_intercept_and_how_the_items_were_made(report):
    """The robust intercept lies many standard errors from the truth: the report says why."""
    result, lines = report
    text = "\n".join(lines)
    assert text.count("random weight and a random noise scale, both uniform on [0.5, 2]") == 2
    assert text.count("the outliers lie on one side of the") == 2
    for pb, cols in zip(result["problems"], (2, 3)):
        intercepts = np.arange(pb["true"].size) % cols == cols - 1
        off = np.abs(pb["pseudo_huber"] - pb["true"]) / pb["pseudo_huber_stderr"]
        # the bias that the note speaks of is there, and the intercepts carry it most
        assert off[intercepts].max() > 2 and off[intercepts].max() > off[~intercepts].max()
