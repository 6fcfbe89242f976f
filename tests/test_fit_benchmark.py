"""The benchmark of the fit against its incumbents must not rot: a quick run at a tiny N
finishes, times every competitor, finds the true coefficients and writes what it documents.
No timing is judged here."""

import json
import pathlib
import subprocess
import sys

import pytest

# The tests of this file share module fixtures: on one xdist worker, the quick benchmark run is made once.
pytestmark = pytest.mark.xdist_group("fit_benchmark")

ROOT = pathlib.Path(__file__).resolve().parent.parent
VANTREL = ("vantrel.fit", "vantrel.fit (sigma)", "PseudoHuberRegressor")
INCUMBENTS = ("HuberRegressor", "RLM HuberT", "least_squares soft_l1")
DIMS = (1, 4)

for _peer in ("sklearn", "statsmodels", "scipy"):
    pytest.importorskip(_peer)


def _bench(*args, timeout=300):
    return subprocess.run([sys.executable, "-m", "benchmarks.fit_peers", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("fit_peers")
    proc = _bench("--quick", "--sizes", "2000", "--dims", *map(str, DIMS), "--out", str(out))
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    return proc.stdout, json.loads((out / "results.json").read_text())


def test_every_competitor_is_timed_side_by_side(quick_run):
    stdout, res = quick_run
    assert res["meta"]["quick"] is True
    assert [(e["N"], e["d"]) for e in res["cases"]] == [(2000, d) for d in DIMS]
    for e in res["cases"]:
        assert set(e["median_s"]) == set(VANTREL + INCUMBENTS), res["notes"]
        assert all(len(s) == e["rounds"] for s in e["samples_s"].values())
        assert e["fastest_incumbent"] in INCUMBENTS
        assert {r.split(" / ")[1] for r in e["ratios"]} == set(VANTREL)
        assert all(v > 0 for v in e["ratios"].values())
    assert "| N | d |" in stdout and "Targets" in stdout


def test_fits_find_the_truth_and_agree_on_the_shared_objective(quick_run):
    _, res = quick_run
    for e in res["cases"]:
        # slopes within noise; the intercept also carries the one-sided outliers' bias
        assert max(e["slope_max_abs_error"].values()) < 0.1, e["slope_max_abs_error"]
        assert max(e["coef_max_abs_error"].values()) < 0.3, e["coef_max_abs_error"]
        assert all(e["n_iter"][k] >= 1 for k in VANTREL)
        assert all(e["converged"][k] is not False for k in VANTREL + INCUMBENTS)
        # least_squares with soft_l1 and f_scale=sigma minimises vantrel's objective
        assert e["same_objective_max_abs_diff"] < 1e-4


def test_memory_pass_cost_and_targets_are_reported(quick_run):
    _, res = quick_run
    mem, pc = res["memory"], res["pass_cost"]
    assert (mem["N"], mem["d"]) == (pc["N"], pc["d"]) == (2000, max(DIMS))
    assert mem["estimator_copy_bytes"] == 2000 * (max(DIMS) + 2) * 8
    assert mem["estimator_tracemalloc_bytes"] > 0 and mem["fit_tracemalloc_bytes"] > 0
    assert set(pc["fits"]) == {"vantrel.fit", "vantrel.fit (sigma)"}
    for f in pc["fits"].values():
        assert f["passes"] > 0 and f["limit"] == f["n_iter"] + 4
    assert res["profile"]["top"]
    assert len(res["targets"]) == 5
    for t in res["targets"]:
        assert t["measured"] is not None and t["met"] in (True, False), t


@pytest.mark.parametrize("args, message", [
    (("--sizes", "10"), "--sizes must be at least 50"),
    (("--dims", "0"), "--dims must be at least 1"),
])
def test_bad_arguments_are_refused(args, message):
    proc = _bench(*args, timeout=60)
    assert proc.returncode == 2 and message in proc.stderr


def test_the_incumbents_table_comes_from_one_run(quick_run, tmp_path):
    """The README's table is written from the run's results, dated and with its source."""
    from benchmarks.fit_peers import README_END, README_START, incumbents_table, write_readme

    _, res = quick_run
    block = incumbents_table(res)
    meta = res["meta"]
    assert f"Measured {meta['date'][:10]} at source {meta['source'] or 'unknown'}" in block
    for e in res["cases"]:
        assert f"| N = {e['N']:,}, d = {e['d']} |" in block
    readme = tmp_path / "README.md"
    readme.write_text(f"before\n{README_START}\nthe old table\n{README_END}\nafter\n")
    write_readme(readme, block)
    assert readme.read_text() == f"before\n{README_START}\n{block}\n{README_END}\nafter\n"
