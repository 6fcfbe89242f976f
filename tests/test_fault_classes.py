"""The six classes of fault once found in random fits, each row a small problem that
showed it: the fit must now be right, or say why not."""

import warnings

import numpy as np
import pytest

import support.judge as judge
import vantrel


def _line(x, y):
    return np.concatenate([x, y[:, None]], axis=1)[:, None, :]


def offset_design():
    """14 items, two regressors near 7.5e7 with a spread of 12 (timestamps)."""
    rng = np.random.default_rng(1)
    x = 7.5e7 + 12 * rng.normal(size=(14, 2))
    y = x @ [1.5, -0.7] + 0.5 * rng.normal(size=14)
    return judge.Problem(_line(x, y), None, None, 1.0, "offset")


def zero_weights():
    """Items of weight 0 whose values are 1e5 times the others, appended to an offset
    design with two rows per item (the fitted values once moved by 6e-8 noise scales)."""
    p = judge.problem(1)
    extra = p.data[:200] * np.r_[np.ones(p.data.shape[2] - 1), 1e5]
    weight = np.r_[p.w, np.zeros(200)]
    return judge.Problem(np.concatenate([p.data, extra]), weight, None, p.sigma, "zero")


def collinear():
    """Two columns that differ by 1e-6 of their spread, two rows per item (once: no step
    lowered the objective, 4% above the minimum in the fitted values' terms)."""
    return judge.problem(138)


def lad_like():
    """2000 items with noise 0.5 fitted at sigma = 1e-6."""
    rng = np.random.default_rng(4)
    X = rng.normal(size=(2000, 2))
    y = X @ [1.0, 2.0] + 0.5 * rng.normal(size=2000)
    return judge.Problem(_line(X, y), None, None, 1e-6, "lad")


@pytest.mark.parametrize("make, max_iter", [
    (offset_design, 10),
    (zero_weights, 10),
    (collinear, 10),
    (lad_like, 40),
], ids=["offset", "zero-weight", "near-collinear", "sigma-below-noise"])
def test_the_fit_reaches_the_minimum(make, max_iter):
    p = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # neither a ConvergenceWarning nor NumPy's
        res = vantrel.fit(p.data, p.weight, p.scale, sigma=p.sigma)
    assert res.converged and res.n_iter <= max_iter
    assert judge.decrement(p, res.model, p.sigma) < 1e-14
    # both objectives in long double, at the raw models
    assert judge.objective(p, res.model, p.sigma) <= judge.scipy_objective(p, res.model, p.sigma) * (1 + 1e-12)


def test_offset_design_agrees_with_the_estimator():
    p = offset_design()
    res = vantrel.fit(p.data, sigma=p.sigma)
    est = pytest.importorskip("vantrel.sklearn").PseudoHuberRegressor(sigma=p.sigma)
    est.fit(p.data[:, 0, :-1], p.data[:, 0, -1])
    assert res.objective == pytest.approx(est.objective_, rel=1e-9)


def test_zero_weight_items_are_not_there():
    p = zero_weights()
    keep = p.w > 0
    ref = vantrel.fit(p.data[keep], p.w[keep], sigma=p.sigma)
    res = vantrel.fit(p.data, p.weight, sigma=p.sigma)
    assert res.n_iter == ref.n_iter
    assert judge.moved(p, res.model, ref.model, p.sigma) < 1e-8


@pytest.mark.parametrize("value", [1e155, 1e300, -1e200])
def test_overflowing_values_are_refused_by_name(value):
    p = offset_design()
    data = p.data.copy()
    data[3, 0, 1] = value
    with pytest.raises(ValueError, match=r"^data must be at most .* item 3 holds"):
        vantrel.fit(data, sigma=None)


@pytest.mark.parametrize("sx, sy", [(1e300, 1e300), (1e-300, 1e-300), (1.0, 1e200), (1e150, 1.0)])
def test_the_estimator_covers_the_double_range(sx, sy):
    sklearn = pytest.importorskip("vantrel.sklearn")
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 2))
    y = X @ [1.0, -2.0] + 0.5 + 0.1 * rng.normal(size=300)
    ref = sklearn.PseudoHuberRegressor().fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = sklearn.PseudoHuberRegressor().fit(X * sx, y * sy)
    np.testing.assert_allclose(est.coef_ * sx / sy, ref.coef_, rtol=1e-12)
    np.testing.assert_allclose(est.coef_stderr_ * sx / sy, ref.coef_stderr_, rtol=1e-9)
    assert np.isfinite(est.intercept_stderr_)


def test_coefficients_beyond_the_double_range_are_refused_by_name():
    sklearn = pytest.importorskip("vantrel.sklearn")
    X = np.random.default_rng(6).normal(size=(50, 1))
    with pytest.raises(ValueError, match="X and y: the coefficients .* about 1e-600"):
        sklearn.PseudoHuberRegressor().fit(X * 1e300, X[:, 0] * 1e-300)


@pytest.mark.parametrize("data, lost", [
    (np.array([[[1.0, 2.0]]]), ["a[0,0]", "b[0]"]),                                       # one item
    (_line(np.ones((50, 1)), np.random.default_rng(7).normal(size=50)), ["a[0,0]", "b[0]"]),  # constant column
    (_line(np.c_[np.arange(30.0), 2 * np.arange(30.0)], np.arange(30.0) + 1), ["a[0,0]", "a[0,1]"]),
], ids=["one-item", "constant-column", "collinear-pair"])
def test_undetermined_coefficients_have_nan_standard_errors(data, lost):
    with pytest.warns(vantrel.UndeterminedWarning, match=", ".join(x.replace("[", r"\[").replace("]", r"\]")
                                                                   for x in lost)):
        res = vantrel.fit(data, sigma=1.0)
    names = ["a[0,%d]" % k for k in range(data.shape[2] - 1)] + ["b[0]"]
    for name, se in zip(names, res.stderr):
        assert np.isnan(se) == (name in lost)
    assert "nan" in res.summary()
