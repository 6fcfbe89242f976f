"""The benchmark command must not rot: a quick run on tiny sizes (no timing is judged here)
finishes, agrees with its own NumPy formulations and writes the results that it documents."""

import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

# The tests of this file share module fixtures: on one xdist worker, the quick benchmark
# run and the helper build are made once.
pytestmark = pytest.mark.xdist_group("benchmarks")

ROOT = pathlib.Path(__file__).resolve().parent.parent
FUNCTIONS = ("objective_func", "update_weights", "weighted_derivs")
SHAPES = ("tiny", "long", "p12", "p64", "common")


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
    assert shapes["common"]["ratios"]["module/(pow+blas)"] > 0
    assert shapes["tiny"]["ratios"]["module/acquire (net of loop)"] is not None
    for fn in FUNCTIONS:
        for sid, e in res["functions"][fn]["shapes"].items():
            # every shape but the single item is also timed cold, against the cold floor
            assert ("cold" in e) == (sid != "tiny")
            if sid != "tiny":
                assert e["cold"]["ratios"]["module/stream"] > 0
    assert res["functions"]["update_weights"]["shapes"]["long"]["cold"]["ratios"][
        "module/stream+write"] > 0


def test_competitors_compute_the_same_quantities(quick_run):
    _, res, _ = quick_run
    assert res["agreement"]["ok"], res["notes"]
    assert set(res["agreement"]["max_relative_error"]) == set(FUNCTIONS)


def test_every_target_is_reported(quick_run):
    stdout, res, out = quick_run
    targets = res["targets"]
    assert len(targets) == 16
    for t in targets:
        assert {"target", "where", "measured", "limit", "met", "at_filing"} <= set(t)
        # only the Numba figures may be missing (numba is an optional extra)
        assert t["measured"] is not None or "Numba" in t["target"], t
    names = " ".join(t["target"] for t in targets)
    assert "cold (DRAM)" in names and "pow per item + BLAS dsyrk" in names
    assert "targets" in stdout and "weighted_derivs" in stdout
    assert (out / "targets.md").read_text().count("\n") == len(targets) + 2


@pytest.fixture(scope="module")
def helper():
    np = pytest.importorskip("numpy")
    from benchmarks import floors

    mod, why = floors.build_helper()
    if mod is None:
        pytest.skip(why)
    return np, mod


@pytest.mark.parametrize("kind", ["scalar", "avx2"])
@pytest.mark.parametrize("sizes", [(0,), (1, 7, 33), (131, 3)])
def test_floor_loops_read_every_double(helper, kind, sizes):
    np, mod = helper
    before = mod.stream_kind()
    try:
        try:
            mod.stream_kind(kind)
        except ValueError:
            pytest.skip(f"no {kind} loop on this machine")
        rng = np.random.default_rng(len(sizes))
        # odd lengths and an unaligned view reach the tails of the vector loop
        arrays = [rng.uniform(-1, 1, size=k + 1)[1:] for k in sizes]
        want = sum(float(a.sum()) for a in arrays)
        assert mod.stream_sum(*arrays) == pytest.approx(want, rel=1e-12, abs=1e-12)
        out = np.zeros(5)
        assert mod.stream_sum_fill(out, *arrays) == pytest.approx(want, rel=1e-12, abs=1e-12)
        assert np.all(out == out[0]) and out[0] == pytest.approx(want, rel=1e-12, abs=1e-12)
        assert mod.flush(*arrays) in (True, False)
        assert mod.stream_sum(*arrays) == pytest.approx(want, rel=1e-12, abs=1e-12)
    finally:
        mod.stream_kind(before)


def test_floor_helpers_check_their_arguments(helper):
    np, mod = helper
    x = np.linspace(1.0, 2.0, 9)
    assert mod.pow_sum(x, -1.5) == pytest.approx(float(np.sum(x ** -1.5)), rel=1e-14)
    with pytest.raises(ValueError):
        mod.stream_sum(np.zeros(4, dtype=np.float32))
    with pytest.raises((ValueError, BufferError)):
        mod.stream_sum(np.zeros((4, 4))[:, 0])
    ro = np.zeros(3)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        mod.stream_sum_fill(ro, x)
    with pytest.raises(ValueError):
        mod.stream_kind("no such loop")


def test_plot_is_written_where_matplotlib_is_installed(quick_run):
    _, res, out = quick_run
    if importlib.util.find_spec("matplotlib") is None:
        assert res["files"]["png"] is None
    else:
        assert (out / "time_vs_n.png").stat().st_size > 0


def test_coverage_simulation_runs():
    """The coverage table of the user guide comes from this command: a few replications
    must still run and print a row per covariance and law."""
    pytest.importorskip("sklearn")
    proc = subprocess.run([sys.executable, "-m", "benchmarks.coverage", "--reps", "3"], cwd=ROOT,
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr[-2000:]
    rows = [line for line in proc.stdout.splitlines() if line.startswith("| HC")]
    assert len(rows) == 8 and all(" t(N - P) " in row or " normal " in row for row in rows)


def test_cluster_cost_runs():
    """The cluster table of benchmarks/README comes from this command: a small run must
    still print a row per covariance."""
    pytest.importorskip("formulaic")
    proc = subprocess.run([sys.executable, "-m", "benchmarks.cluster_cost", "--items", "3000", "--rounds", "1",
                           "--threads", "1"], cwd=ROOT, capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr[-2000:]
    rows = [line for line in proc.stdout.splitlines() if line.startswith("| ") and "median" not in line]
    assert len(rows) == 5
