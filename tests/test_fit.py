"""vantrel.fit: the solution, its stopping rule, sigma, the weights, standard errors and
the checks of its input."""

import math
import warnings

import numpy as np
import pytest

import vantrel
from support import core_passes
from vantrel import _solver


def make(n_items, m=1, d=2, outliers=0.1, sigma=0.5, seed=0, one_sided=True, scale=None):
    """Items of m rows of d regressors, noise sigma*scale; a share of gross outliers that
    spoil all rows of an item."""
    rng = np.random.default_rng(seed)
    coef = rng.normal(size=(m, d + 1))
    x = rng.uniform(-3, 3, size=(n_items, m, d))
    noise = sigma if scale is None else (sigma * scale)[:, None]
    y = np.einsum("imk,mk->im", x, coef[:, :d]) + coef[:, d] + rng.normal(size=(n_items, m)) * noise
    bad = rng.random(n_items) < outliers
    shift = rng.uniform(10, 30, size=(bad.sum(), 1)) * sigma * 10
    y[bad] += shift if one_sided else shift * rng.choice([-1, 1], size=(bad.sum(), 1))
    return np.concatenate([x, y[:, :, None]], axis=2), coef.reshape(-1), bad


def gradient(data, model, weight, scale, sigma):
    """The objective's gradient from its formula, in NumPy."""
    n_items, m, n = data.shape
    coef = model.reshape(m, n)
    r = np.einsum("imk,mk->im", data[:, :, : n - 1], coef[:, : n - 1]) + coef[:, n - 1] - data[:, :, n - 1]
    inv_var = 1 / (sigma * scale) ** 2
    c = weight * inv_var / np.sqrt(1 + (r * r).sum(axis=1) * inv_var)
    design = data.copy()
    design[:, :, n - 1] = 1
    return np.einsum("i,im,imk->mk", c, r, design).reshape(-1)


@pytest.fixture(scope="module")
def weighted_problem():
    rng = np.random.default_rng(4)
    weight, scale = rng.uniform(0.5, 2, 3000), rng.uniform(0.5, 2, 3000)
    data, true, bad = make(3000, m=2, d=2, seed=3, scale=scale)
    return data, weight, scale, true, bad


@pytest.mark.parametrize("sigma", [0.5, None])
def test_fit_reaches_the_minimum(weighted_problem, sigma):
    data, weight, scale, true, _ = weighted_problem
    before = data.copy()
    res = vantrel.fit(data, weight, scale, sigma=sigma)
    assert res.converged and 1 <= res.n_iter < 20
    np.testing.assert_array_equal(data, before)  # used in place, never changed
    g = gradient(data, res.model, weight, scale, res.sigma)
    # the gradient vanishes to the rounding of its sum
    assert np.abs(g).max() < 1e-9 * np.abs(gradient(data, np.zeros_like(res.model), weight, scale, res.sigma)).max()
    # every iteration is in the record, with its sigma; at one sigma it never increases
    assert len(res.history) == len(res.history_sigma) == res.n_iter + 1
    same = res.history_sigma[1:] == res.history_sigma[:-1]
    assert np.all(np.diff(res.history)[same] <= 0)
    assert (sigma is None) == (not same.all())
    assert res.history_sigma[-1] == res.sigma
    assert res.history[-1] == pytest.approx(res.objective, rel=1e-13)
    # the native core's objective at the same model: the fit's engine adds the terms in
    # blocks, the native pass one after another (about sqrt(N) roundings apart)
    assert res.objective == pytest.approx(
        core_passes.ArrayPasses(data, weight, scale, np.ones(len(weight))).objective(res.model, res.sigma), rel=1e-13)
    assert np.abs(res.model - true).max() < 0.3
    assert res.A.shape == (2, 2) and res.b.shape == (2,)
    np.testing.assert_array_equal(res.model.reshape(2, 3)[:, :2], res.A)


def test_least_squares_limit_is_weighted_least_squares():
    data, _, _ = make(500, m=1, d=3, outliers=0, seed=5)
    rng = np.random.default_rng(6)
    weight, scale = rng.uniform(0.5, 2, 500), rng.uniform(0.5, 2, 500)
    res = vantrel.fit(data, weight, scale, sigma=1e7)
    design = data[:, 0, :].copy()
    design[:, -1] = 1
    root = np.sqrt(weight) / scale
    expected = np.linalg.lstsq(design * root[:, None], data[:, 0, -1] * root, rcond=None)[0]
    np.testing.assert_allclose(res.model, expected, rtol=1e-9)
    # and the start alone is least squares, in one pass
    passes = core_passes.ArrayPasses(data, weight, scale, np.ones(500))
    np.testing.assert_allclose(_solver.least_squares_start(passes, None, passes.largest_target()), expected,
                               rtol=1e-12)


@pytest.mark.parametrize("sigma", [0.7, None])
@pytest.mark.parametrize("m", [1, 2])
def test_integer_weights_are_replicated_items(sigma, m):
    data, _, _ = make(400, m=m, d=2, seed=7)
    counts = np.random.default_rng(8).integers(0, 4, 400)
    counts[0] = 1
    weighted = vantrel.fit(data, counts.astype(float), sigma=sigma)
    replicated = vantrel.fit(np.repeat(data, counts, axis=0), sigma=sigma)
    np.testing.assert_allclose(weighted.model, replicated.model, rtol=1e-8, atol=1e-12)
    assert weighted.sigma == pytest.approx(replicated.sigma, rel=1e-10)


@pytest.mark.parametrize(
    "m, outliers, bound",
    [(1, 0.0, 0.05), (2, 0.0, 0.05), (1, 0.1, 0.15), (3, 0.1, 0.15)],
    ids=["clean", "clean m=2", "outliers", "outliers m=3"],
)
def test_sigma_estimate(m, outliers, bound):
    data, _, _ = make(20_000, m=m, d=2, outliers=outliers, sigma=0.5, seed=9)
    res = vantrel.fit(data)
    assert abs(res.sigma / 0.5 - 1) < bound, res.sigma
    # a plain weighted median of the norms is pulled up by one-sided outliers
    assert res.converged


def test_weights_and_outliers(weighted_problem):
    data, weight, scale, _, bad = weighted_problem
    res = vantrel.fit(data, weight, scale, sigma=0.5)
    n = data.shape[2]
    r = np.einsum("imk,mk->im", data[:, :, : n - 1], res.A) + res.b - data[:, :, n - 1]
    expected = 1 / np.sqrt(1 + (r * r).sum(axis=1) / (0.5 * scale) ** 2)
    np.testing.assert_allclose(res.weights, expected, rtol=1e-13)
    assert ((res.weights > 0) & (res.weights <= 1)).all()
    # an item spoilt in every row is flagged, and almost no clean one
    assert res.outliers[bad].mean() > 0.99 and res.outliers[~bad].mean() < 0.02
    assert res.outlier_threshold == pytest.approx(1 / math.sqrt(1 + 9.21034037197618))


def test_rows_of_an_item_share_its_weight():
    """The loss couples the rows: one spoilt row down-weights its item in both."""
    data, _, _ = make(2000, m=2, d=1, outliers=0, seed=10)
    data[:100, 1, -1] += 50.0  # row 1 of the first items only
    res = vantrel.fit(data, sigma=0.5)
    assert res.weights[:100].max() < 0.05
    # row 0 of those items, which is clean, leaves A[0] as without them
    clean = vantrel.fit(data[100:], sigma=0.5)
    assert np.abs(res.A[0] - clean.A[0]).max() < 0.02


def test_sandwich_covariance(weighted_problem):
    data, weight, scale, _, _ = weighted_problem
    sigma = 0.5
    res = vantrel.fit(data, weight, scale, sigma=sigma)
    n_items, m, n = data.shape
    r = np.einsum("imk,mk->im", data[:, :, : n - 1], res.A) + res.b - data[:, :, n - 1]
    inv_var = 1 / (sigma * scale) ** 2
    s = np.sqrt(1 + (r * r).sum(axis=1) * inv_var)
    design = data.copy()
    design[:, :, n - 1] = 1
    J = np.zeros((n_items, m, m * n))
    for j in range(m):
        J[:, j, j * n : (j + 1) * n] = design[:, j, :]
    JtR = np.einsum("imp,im->ip", J, r)
    g = (weight * inv_var / s)[:, None] * JtR
    H = np.einsum("i,imp,imq->pq", weight * inv_var / s, J, J) - np.einsum(
        "i,ip,iq->pq", weight * inv_var**2 / s**3, JtR, JtR)
    Hinv = np.linalg.inv(H)
    np.testing.assert_allclose(res.covariance, Hinv @ (g.T @ g) @ Hinv, rtol=1e-6)
    np.testing.assert_allclose(res.stderr, np.sqrt(np.diag(res.covariance)))
    assert res.stderr_A.shape == (m, n - 1) and res.stderr_b.shape == (m,)


def test_fewer_items_than_parameters_interpolate():
    data, _, _ = make(3, m=1, d=5, outliers=0, seed=11)
    with pytest.warns(vantrel.UndeterminedWarning, match=r"a\[0,0\], .*b\[0\]"):
        res = vantrel.fit(data)
    # no coefficient is determined by three items: none has a standard error
    assert np.isfinite(res.model).all() and np.isnan(res.stderr).all()
    r = data[:, 0, :-1] @ res.A[0] + res.b[0] - data[:, 0, -1]
    assert np.abs(r).max() < 1e-10
    # the minimum-norm interpolant (of the equilibrated system): no wild coefficients
    assert np.abs(res.model).max() < 10 * np.abs(data).max()


def test_max_iter_warns_and_reports():
    data, _, _ = make(2000, seed=12)
    with pytest.warns(vantrel.ConvergenceWarning, match="max_iter=1"):
        res = vantrel.fit(data, sigma=0.5, max_iter=1)
    assert not res.converged and res.n_iter == 1


def test_start_model_and_perfect_fit():
    data, true, _ = make(200, outliers=0, sigma=0.0, seed=13)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = vantrel.fit(data)
        again = vantrel.fit(data, model=res.model, sigma=res.sigma)
    np.testing.assert_allclose(res.model, true, rtol=1e-10)
    assert res.converged and again.converged and again.n_iter <= 2


def test_summary_lists_every_coefficient(weighted_problem):
    data, weight, scale, _, _ = weighted_problem
    res = vantrel.fit(data, weight, scale, sigma=0.5)
    text = res.summary()
    for name in ["a[0,0]", "a[0,1]", "b[0]", "a[1,1]", "b[1]", "std err", "P>|z|", "[0.025", "0.975]"]:
        assert name in text
    assert "3,000" in text and "0.5" in text
    custom = res.summary(names=[f"c{i}" for i in range(6)])
    assert "c5" in custom
    with pytest.raises(ValueError, match="6 entries"):
        res.summary(names=["x"])


GOOD = make(20, seed=14)[0]


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"data": GOOD[:, 0, :]}, r"data must have shape \(N, m, n\)"),
        ({"data": GOOD[:0]}, "at least one item"),
        ({"data": GOOD[:, :, :0]}, "at least one item"),
        ({"data": np.where(np.arange(20)[:, None, None] == 5, np.nan, GOOD)}, "data must be finite: item 5"),
        ({"data": GOOD.astype(complex)}, "real numbers"),
        ({"data": [[["a", "b"]]]}, "real numbers"),
        ({"weight": -np.ones(20)}, "weight must be finite and non-negative: entry 0"),
        ({"weight": np.zeros(20)}, "weight must not be all zero"),
        ({"weight": np.ones(19)}, r"weight must have shape \(20,\)"),
        ({"weight": np.full(20, np.inf)}, "weight must be finite"),
        ({"scale": np.zeros(20)}, "scale must be finite and positive: entry 0"),
        ({"scale": np.full(20, np.nan)}, "scale must be finite"),
        ({"sigma": 0.0}, "sigma must be a positive finite number"),
        ({"sigma": -1.0}, "sigma must be a positive finite number"),
        ({"sigma": math.inf}, "sigma must be a positive finite number"),
        ({"sigma": "0.5"}, "sigma must be a positive finite number"),
        ({"sigma": True}, "sigma must be a positive finite number"),
        ({"model": np.zeros(2)}, r"model must have shape \(3,\)"),
        ({"model": np.array([np.nan, 0, 0])}, "model must be finite"),
        ({"tol": 0.0}, "tol must be a positive finite number"),
        ({"max_iter": 0}, "max_iter must be a positive integer"),
    ],
)
def test_bad_input_is_refused_before_any_work(kwargs, match, monkeypatch):
    calls = []
    monkeypatch.setattr(_solver, "run", lambda *a, **k: calls.append(1))
    args = {"data": GOOD} | kwargs
    with pytest.raises(ValueError, match=match):
        vantrel.fit(**args)
    assert not calls


@pytest.mark.parametrize("make_input", [
    lambda d: d.astype(np.float32),
    lambda d: np.asfortranarray(d),
    lambda d: d[::-1][::-1],
    lambda d: d.tolist(),
])
def test_other_layouts_and_types_give_the_same_fit(make_input):
    data = make(300, seed=15)[0].astype(np.float32).astype(np.float64)
    ro = data.copy()
    ro.flags.writeable = False
    expected = vantrel.fit(data, sigma=0.5).model
    np.testing.assert_allclose(vantrel.fit(make_input(data), sigma=0.5).model, expected, rtol=1e-12)
    np.testing.assert_array_equal(vantrel.fit(ro, sigma=0.5).model, expected)


def test_progress_without_tqdm_writes_a_line_per_iteration(monkeypatch, capsys):
    import builtins

    real_import = builtins.__import__

    def no_tqdm(name, *args, **kwargs):
        if name.startswith("tqdm"):
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_tqdm)
    res = vantrel.fit(make(500, seed=16)[0], sigma=0.5, progress=True)
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == res.n_iter
    assert err[-1].startswith(f"vantrel: iteration {res.n_iter}, objective") and "items/s" in err[-1]
