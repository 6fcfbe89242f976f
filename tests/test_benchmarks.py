"""The benchmark command must not rot: a quick run on tiny sizes (no timing is judged here)
finishes, agrees with its own NumPy formulations and writes the results that it documents."""

import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
FUNCTIONS = ("objective_func", "update_weights", "weighted_derivs")
SHAPES = ("tiny", "long", "p12", "p64")


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    pytest.importorskip("numpy")
    out = tmp_path_factory.mktemp("bench")
    proc = subprocess.run(
        [sys.executable, "-m", "benchmarks", "--quick", "--scale", "0.0001", "--out", str(out)],
        cwd=ROOT, capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    return proc.stdout, json.loads((out / "results.json").read_text()), out


def test_results_have_every_section(quick_run):
    _, res, _ = quick_run
    assert {"meta", "notes", "agreement", "functions", "memory", "sweep", "targets"} <= set(res)
    assert res["meta"]["quick"] is True
    for fn in FUNCTIONS:
        shapes = res["functions"][fn]["shapes"]
        assert set(shapes) == set(SHAPES)
        for e in shapes.values():
            assert e["median_s"]["numpy"] > 0
            assert "module" in e["median_s"], res["notes"]
            assert e["ratios"]["numpy/module"] > 0
        assert res["memory"][fn] and all("module_tracemalloc_bytes" in r for r in res["memory"][fn])
        assert res["sweep"][fn]["N"]
    assert shapes["p64"]["ratios"]["module/blas"] > 0
    assert shapes["tiny"]["ratios"]["module/acquire (net of loop)"] is not None


def test_competitors_compute_the_same_quantities(quick_run):
    _, res, _ = quick_run
    assert res["agreement"]["ok"], res["notes"]
    assert set(res["agreement"]["max_relative_error"]) == set(FUNCTIONS)


def test_every_target_is_reported(quick_run):
    stdout, res, _ = quick_run
    targets = res["targets"]
    assert len(targets) >= 12
    for t in targets:
        assert {"target", "where", "measured", "limit", "met"} <= set(t)
    assert "targets" in stdout and "weighted_derivs" in stdout


def test_plot_is_written_where_matplotlib_is_installed(quick_run):
    _, res, out = quick_run
    if importlib.util.find_spec("matplotlib") is None:
        assert res["files"]["png"] is None
    else:
        assert (out / "time_vs_n.png").stat().st_size > 0
