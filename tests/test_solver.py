"""The solver's pieces, each on a pass provider of two or three items."""

import math
import re
import warnings

import numpy as np
import pytest

import vantrel
from support import core_passes
from vantrel import _newton, _passes, _solver
from vantrel._result import FitResult
from vantrel._sigma import ScaleRule, estimate_sigma


class Tiny(core_passes.ArrayPasses):
    """Three items of one row (x, y), counting its passes; ``lie`` makes the derivatives
    pass report a zero gradient, so that the loop believes itself at the minimum."""

    def __init__(self, data, weight=None, lie=False):
        data = np.asarray(data, dtype=np.float64).reshape(-1, 1, 2)
        unit = np.ones(len(data))
        super().__init__(data, unit if weight is None else np.asarray(weight, float), unit, unit)
        self.lie = lie
        self.calls = {"objective": 0, "derivatives": 0, "scan": 0}

    def objective(self, model, sigma):
        self.calls["objective"] += 1
        return super().objective(model, sigma)

    def derivatives(self, model, sigma, lambda_b):
        self.calls["derivatives"] += 1
        g, H = super().derivatives(model, sigma, lambda_b)
        return (np.zeros_like(g) if self.lie else g), H

    def scan(self, model, sigma, **kw):
        self.calls["scan"] += 1
        return super().scan(model, sigma, **kw)


THREE = [[0.0, 0.1], [1.0, 1.0], [2.0, 9.0]]  # the third item an outlier at sigma 0.5


def solver(passes, sigma=0.5, model=None, **kw):
    """The fit procedure of a fit that finishes, after its start."""
    options = {"tol": 1e-8, "max_iter": 100} | kw
    final = _newton.FinalScan(keep_weights=True, normal=False, sketch=sigma is None)
    s = _solver.FitProcedure(passes, sigma=sigma, model=model, final=final, **options)
    s.setup()
    return s


def minimum(data, sigma):
    """The minimiser and objective of the three-item problem, by scipy."""
    from scipy.optimize import minimize

    d = np.asarray(data, float)

    def f(t):
        r = t[0] * d[:, 0] + t[1] - d[:, 1]
        return float(np.sum(np.sqrt(1 + (r / sigma) ** 2) - 1))

    res = minimize(f, [0.0, 0.0], method="Nelder-Mead", options={"xatol": 1e-12, "fatol": 1e-15, "maxiter": 10000})
    return res.x, res.fun


def test_first_step_from_least_squares_is_the_fallback_and_lowers_the_objective():
    it = solver(Tiny(THREE)).it
    assert it.fallback_at == 1
    it.state.n_iter = 1
    assert it.newton_step() is None  # the first step from least squares
    step = it.fallback_step()
    before = it.state.objective
    assert not step.newton and step.decrement > 0
    assert it.try_step(step) and it.state.objective < before
    assert it.state.history == [before, it.state.objective]


def test_a_refused_newton_step_falls_back_and_the_record_never_rises():
    it = solver(Tiny(THREE), model=np.array([8.0, -5.0])).it  # far out: Newton's quadratic overshoots
    outcomes = [it.iterate() for _ in range(6)]
    assert "moved" in outcomes
    assert np.all(np.diff(it.state.history) <= 0)
    assert it.state.history[-1] == it.state.objective


@pytest.mark.parametrize("excess, hidden, accepted", [
    (-1.0, False, True),     # lower is lower
    (0.0, False, False),     # equal is no decrease
    (1.5, True, True),       # within twice the rounding of a hidden decrease
    (2.0, True, True),
    (2.5, True, False),      # beyond it
    (1.5, False, False),     # not hidden: only a decrease counts
])
def test_acceptance_within_rounding(excess, hidden, accepted):
    f, rounding = 100.0, 1e-12
    assert _solver.acceptable(f + excess * rounding, f, rounding, hidden) is accepted


def test_the_objectives_rounding_scales_with_the_total_weight_not_the_item_count():
    s = solver(Tiny(THREE, weight=[1e6, 1e6, 1e6])).it
    t = solver(Tiny(THREE)).it
    # the same problem in other units of weight: its rounding in proportion
    assert s.rounding() == pytest.approx(1e6 * t.rounding(), rel=1e-12)


@pytest.mark.parametrize("factor", [1e-6, 3.0, 1e6])
def test_a_common_factor_on_every_weight_changes_nothing_but_the_objective(factor):
    data, weight, scale = fixture_problem()
    ref = vantrel.fit(data, weight, scale, sigma=0.4, tol=1e-6)
    res = vantrel.fit(data, weight * factor, scale, sigma=0.4, tol=1e-6)
    assert res.n_iter == ref.n_iter
    np.testing.assert_allclose(res.model, ref.model, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(res.history, ref.history * factor, rtol=1e-9)


def fixture_problem(n=400, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = 1.5 * x - 0.5 + 0.4 * rng.normal(size=n)
    y[:40] += 20
    return (np.stack([x, y], 1).reshape(n, 1, 2), rng.uniform(0.5, 2, n), rng.uniform(0.5, 2, n))


@pytest.mark.parametrize("decrement, met", [(0.0, True), (1e-6 * 3.0, True), (1e-6 * 3.0 * 1.001, False),
                                            (-1e-30, False), (math.nan, False)])
def test_the_stopping_rule_is_the_decrement_against_tol_squared_times_the_weight(decrement, met):
    assert _solver.meets_rule(decrement, 1e-3, 3.0) is met


def test_a_loose_tol_still_ends_far_closer_than_tol():
    """After a Newton step of at most tol noise scales the model is within about tol^2 of
    the minimum: comparing the decrement with tol instead of tol^2 would end 2e-4 away."""
    import support.judge as judge

    data, weight, scale = fixture_problem()
    p = judge.Problem(data, weight, scale, 0.4, "plain")
    loose = vantrel.fit(data, weight, scale, sigma=0.4, tol=1e-3)
    tight = vantrel.fit(data, weight, scale, sigma=0.4, tol=1e-12)
    assert judge.moved(p, loose.model, tight.model, 0.4) < 1e-5


def test_the_certificate_rejects_a_wrong_model(monkeypatch):
    s = solver(Tiny(THREE))
    state = s.it.state
    state.model = np.array([0.3, 0.4])  # not the minimum
    state.objective = s.passes.objective(state.model, 0.5)
    state.history = [state.objective]
    monkeypatch.setattr(_solver, "REPAIRS", 0)
    assert "not zero to working accuracy" in s.certify()


def test_the_certificate_catches_derivatives_that_lie():
    """The loop sees a zero gradient from the derivatives pass and stops at once; the final
    scan's own sums refuse the start, and its repairs reach the minimum or the fit warns."""
    best, f_best = minimum(THREE, 0.5)
    passes = Tiny(THREE, lie=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = _solver.run(passes, sigma=0.5, tol=1e-8, max_iter=100)
    if res.converged:
        assert res.objective == pytest.approx(f_best, rel=1e-9)
        np.testing.assert_allclose(res.model, best, atol=1e-5)
    else:
        assert any("did not converge" in str(w.message) for w in caught)


def test_the_certificate_passes_the_minimum():
    res = _solver.run(Tiny(THREE), sigma=0.5, tol=1e-8, max_iter=100)
    best, f_best = minimum(THREE, 0.5)
    assert res.converged and res.objective <= f_best * (1 + 1e-12)
    np.testing.assert_allclose(res.model, best, atol=1e-5)


def test_sigma_rule_on_gaussian_norms():
    rng = np.random.default_rng(1)
    sketch = _passes.Sketch.empty()
    v = rng.normal(0, 2.0, 200_000) ** 2
    v[:20_000] += 1e4  # gross outliers, beyond the cut
    sketch.add(v, np.ones(v.size))
    assert estimate_sigma(sketch, ScaleRule.for_rows(1), None) == pytest.approx(2.0, rel=0.02)


def test_sigma_update_follows_the_model_then_settles():
    data, weight, scale = fixture_problem()
    passes = core_passes.ArrayPasses(data[:, :, :], weight, scale, np.ones(len(data)))
    s = solver(passes, sigma=None)
    state = s.it.state
    state.sigma *= 3.0  # far off: the update moves it, and the record's last entry is at the new sigma
    assert s.sigma_update(done=False)
    assert state.history[-1] == state.objective and state.sigmas[-1] == state.sigma
    for _ in range(20):
        if not s.sigma_update(done=False):
            break
    assert s.it.sigma_settled
    # settled and done: the scan is kept as the final one
    assert not s.sigma_update(done=True) and s.it.final_scan is not None and s.it.final_scan.sums is not None


def test_max_iter_stops_and_warns():
    with pytest.warns(vantrel.ConvergenceWarning, match="max_iter=2"):
        res = _solver.run(Tiny(THREE), sigma=0.5, model=np.array([8.0, -5.0]), tol=1e-12, max_iter=2)
    assert res.n_iter == 2 and not res.converged


def test_history_never_records_a_rejected_candidate():
    """A nearly interpolating fit of three rows per item: Newton's steps are refused now
    and then, and the record must still never rise at one sigma and end at the objective."""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(5, 1))
    data = np.concatenate([np.repeat(x[:, None, :], 3, axis=1), rng.normal(size=(5, 3, 1))], axis=2)
    for sigma in (1e-3, 0.1, None):
        res = vantrel.fit(data, sigma=sigma)
        same = res.history_sigma[1:] == res.history_sigma[:-1]
        assert np.all(np.diff(res.history)[same] <= 0)
        # a last step accepted within the objective's rounding records the lower value
        # before it (the engine's blocked sums reach that case here, the native pass not)
        assert res.history[-1] <= res.objective
        assert res.history[-1] == pytest.approx(res.objective, rel=1e-12)


def summary_rows(res):
    rows = {}
    for line in res.summary().splitlines():
        parts = line.split()
        if parts and re.match(r"[ab]\[", parts[0]):
            rows[parts[0]] = [float(v) for v in parts[1:]]
    return rows


def test_summary_p_values_and_intervals_are_two_sided():
    res = FitResult(model=np.array([1.959963984540054, 0.5]), sigma=1.0, objective=1.0, n_iter=1, converged=True,
                    history=np.array([1.0]), covariance=np.diag([1.0, 0.25]), weights=None, n_items=10,
                    shape=(1, 2), outlier_threshold=0.3)
    rows = summary_rows(res)
    coef, se, z, p, lo, hi = rows["a[0,0]"]
    assert (se, z, p) == (1.0, 1.96, 0.05)
    assert lo == pytest.approx(0.0, abs=1e-6) and hi == pytest.approx(3.91993, abs=1e-5)
    coef, se, z, p, lo, hi = rows["b[0]"]
    assert (se, z) == (0.5, 1.0) and p == pytest.approx(0.317, abs=1e-3)
    assert (lo, hi) == pytest.approx((0.5 - 0.979982, 0.5 + 0.979982), abs=1e-5)


def test_summary_of_an_undetermined_coefficient_is_nan():
    res = FitResult(model=np.array([2.0, 0.0]), sigma=1.0, objective=0.0, n_iter=1, converged=True,
                    history=np.array([0.0]), covariance=np.full((2, 2), np.nan), weights=None, n_items=1,
                    shape=(1, 2), outlier_threshold=0.3)
    rows = summary_rows(res)
    assert all(math.isnan(v) for v in rows["a[0,0]"][1:])


def warm_started_problem():
    """Enough items for the warm start from a sample (sigma given, 10% gross outliers)."""
    rng = np.random.default_rng(4)
    n = _solver.WARM_START_STRIDE * _solver.WARM_START_ITEMS + 1000
    x = rng.normal(size=(n, 3))
    y = x @ [1.0, -2.0, 0.5] + 0.5 * rng.normal(size=n)
    y[rng.random(n) < 0.1] += 50.0
    return np.concatenate([x, y[:, None]], axis=1)[:, None, :]


def test_a_fit_with_sigma_given_reads_the_items_at_most_its_iterations_plus_two_times(monkeypatch):
    """The first pass, one pass a model; the last model's pass is the final scan, whose
    sums also serve the last step's acceptance and the check that no step is left."""
    from vantrel import _engine, _engine_passes

    data = warm_started_problem()
    reads = []
    real_sums, real_first = _engine.sums, _engine_passes.first_pass

    def sums(sigma, model, items, *args, **kw):
        reads.append(len(items))
        return real_sums(sigma, model, items, *args, **kw)

    def first(items, *args, **kw):
        reads.append(len(items))
        return real_first(items, *args, **kw)

    monkeypatch.setattr(_engine_passes._engine, "sums", sums)
    monkeypatch.setattr(_engine_passes, "first_pass", first)
    res = vantrel.fit(data, sigma=0.5)
    assert res.converged
    assert 0 < reads.count(len(data)) <= res.n_iter + 2


def test_a_scan_made_for_a_final_model_that_is_not_changes_no_bit(monkeypatch):
    """Where the model after a step is predicted final but is not, its scan is dropped:
    the fit then goes on as though it had made an objective pass there."""
    data = warm_started_problem()
    plain = vantrel.fit(data, sigma=0.5)
    monkeypatch.setattr(_newton.Newton, "predicts_final", lambda self, step, before: False)
    without = vantrel.fit(data, sigma=0.5)
    monkeypatch.setattr(_newton.Newton, "predicts_final", lambda self, step, before: self.final is not None
                        and step.usable() and step.decrement <= _newton.NEAR_DECREMENT * self.total_weight)
    monkeypatch.setattr(_newton.Newton, "final_as_it_stands", lambda self, scan: False)
    dropped = vantrel.fit(data, sigma=0.5)
    assert plain.converged and without.converged and dropped.converged
    np.testing.assert_array_equal(dropped.model, without.model)
    np.testing.assert_array_equal(dropped.covariance, without.covariance)
    assert dropped.rsquared == without.rsquared
    # ending without the last step moves no fitted value by more than a tenth of tol
    moved = np.abs(data[:, 0, :3] @ (plain.model - without.model)[:3] + (plain.model - without.model)[3]).max()
    assert moved / 0.5 < 1e-9


def test_the_iteration_alone_reaches_the_minimum_from_a_given_model_and_scans_nothing():
    """The iteration at fixed rules (a continuation's stage, the baseline from its start):
    Newton's steps from the model to the rule, the state returned, no final scan."""
    best, f_best = minimum(THREE, 0.5)
    passes = Tiny(THREE)
    res = _solver.iterate_at(passes, np.array([1.0, -1.0]), 0.5, tol=1e-10, max_iter=100, free=None)
    assert res.objective <= f_best * (1 + 1e-12) and 0 < res.n_iter < 100
    np.testing.assert_allclose(res.model, best, atol=1e-5)
    assert passes.calls["scan"] == 0


def test_the_caller_builds_the_result_from_the_procedures_outcome():
    """``run``'s result is ``result_of`` the procedure's outcome: the same model, record and
    covariance (the sandwich from the final scan, which is at the outcome's model)."""
    final = _newton.FinalScan(keep_weights=True, normal=False, sketch=False)
    outcome = _solver.FitProcedure(Tiny(THREE), sigma=0.5, model=None, tol=1e-8, max_iter=100, final=final).solve()
    assert outcome.converged and outcome.scan is not None and outcome.scan.sums is not None
    res = _solver.result_of(Tiny(THREE), outcome, free=None)
    ref = _solver.run(Tiny(THREE), sigma=0.5, tol=1e-8, max_iter=100)
    np.testing.assert_array_equal(res.model, ref.model)
    np.testing.assert_array_equal(res.history, ref.history)
    np.testing.assert_array_equal(res.covariance, ref.covariance)
    assert res.rsquared == ref.rsquared


def _contents(*arrays):
    """A digest of the values of arrays (a pair of arrays for (X, Y) items; None as is)."""
    import hashlib

    h = hashlib.sha1()
    for a in arrays:
        for part in (a if isinstance(a, tuple) else (a,)):
            h.update(b"-" if part is None else np.ascontiguousarray(part).tobytes())
    return h.hexdigest()


@pytest.mark.parametrize("case", ["given", "estimated", "zero weights", "design apart"])
def test_no_engine_pass_is_made_twice(monkeypatch, case):
    """Every engine read of the same items (by their values) at the same model, sigma and
    rule asks for something that no earlier read there gave: in particular the warm
    start's least-squares sums over its sample are formed once, for the conditioning check
    and the start alike."""
    from vantrel import _engine, _engine_passes

    data = warm_started_problem()
    weight = None
    if case == "zero weights":
        weight = np.random.default_rng(5).uniform(0.5, 2.0, len(data))
        weight[::7] = 0.0
    made = []
    real_sums = _engine.sums

    def sums(sigma, model, items, weight, scale, **kw):
        asked = {k for k, v in kw.items() if v is not None and k not in ("n_threads", "lambda_b", "shift", "baseline")}
        key = (_contents(items, weight, scale, kw.get("shift"), kw.get("baseline")), float(sigma),
               np.asarray(model).tobytes(), kw.get("lambda_b", 1.0))
        assert not any(key == k and asked <= a for k, a in made), f"a pass made twice: sigma={sigma}, asked {asked}"
        made.append((key, asked))
        return real_sums(sigma, model, items, weight, scale, **kw)

    monkeypatch.setattr(_engine_passes._engine, "sums", sums)
    sigma = None if case == "estimated" else 0.5
    if case == "design apart":
        from vantrel.sklearn import PseudoHuberRegressor

        res = PseudoHuberRegressor(sigma=sigma).fit(data[:, 0, :-1], data[:, 0, -1]).result_
    else:
        res = vantrel.fit(data, weight, sigma=sigma)
    assert res.converged and len(made) > 4


@pytest.mark.parametrize("kind", ["spd", "collinear", "indefinite", "scaled"])
def test_the_small_solves_give_numpys_bits_and_warn_nothing(kind):
    """The kernels called directly solve as np.linalg does (the same bits), a singular or
    indefinite system gets its least-squares solution without a floating-point warning, a
    solve asked again is answered the same (and a caller's change to one leaves the next
    alone), and Gershgorin's shortcut decides the conditioning and the undetermined
    coefficients as the eigenvalues do."""
    from vantrel import _linalg

    rng = np.random.default_rng(["spd", "collinear", "indefinite", "scaled"].index(kind))
    a = rng.normal(size=(40, 5))
    if kind == "collinear":
        a[:, 4] = a[:, 0] - a[:, 1]
    h = a.T @ a
    if kind == "indefinite":
        h[0, 0] = -h[0, 0]
    if kind == "scaled":
        h = h * np.outer(10.0 ** np.arange(5), 10.0 ** np.arange(5))
    g = rng.normal(size=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        x = _linalg.solve(h, g)
        x[0] += 1.0  # a caller's own copy
        again = _linalg.solve(h, g)
        undetermined = _linalg.undetermined(h)
        within = _linalg.within_condition(h, _linalg.POOR_CONDITION)
    d = np.sqrt(np.abs(np.diag(h)))
    hs = h / d[:, None] / d[None, :]
    if kind in ("spd", "scaled"):
        L = np.linalg.cholesky(hs)
        expected = np.linalg.solve(L.T, np.linalg.solve(L, g / d)) / d
        assert again.tobytes() == expected.tobytes()
    else:
        assert np.isfinite(again).all()
    assert within == (_linalg.condition(h) <= _linalg.POOR_CONDITION)
    values, vectors = np.linalg.eigh(hs)
    null = values <= _linalg.RCOND * max(float(values.max()), 0.0)
    assert undetermined.tolist() == ((vectors[:, null] ** 2).sum(axis=1) > _linalg.NULL_SHARE).tolist()
    assert undetermined.any() == (kind in ("collinear", "indefinite"))
