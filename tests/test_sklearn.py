"""The scikit-learn estimator vantrel.sklearn.PseudoHuberRegressor."""

import subprocess
import sys
import warnings
from fractions import Fraction

import numpy as np
import pytest

pytest.importorskip("sklearn")

from scipy.stats import chi  # noqa: E402  (scikit-learn depends on SciPy)
from sklearn.exceptions import ConvergenceWarning, NotFittedError  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import vantrel.sklearn  # noqa: E402
from vantrel.sklearn import PseudoHuberRegressor  # noqa: E402


def make_data(n=300, d=3, t=None, outliers=0.1, seed=0):
    """A linear problem with Gaussian noise and a fraction of gross outliers; y is 1-D when t is None."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    coef = rng.normal(size=(t or 1, d))
    intercept = rng.normal(size=t or 1)
    Y = X @ coef.T + intercept + 0.3 * rng.normal(size=(n, t or 1))
    bad = rng.random(n) < outliers
    Y[bad] += rng.choice([-1.0, 1.0], size=(bad.sum(), 1)) * rng.uniform(5, 20, size=(bad.sum(), t or 1))
    return X, (Y[:, 0] if t is None else Y)


@parametrize_with_checks([PseudoHuberRegressor()])
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


def test_import_is_optional():
    # A fresh interpreter: `import vantrel` must not pull scikit-learn in, and without
    # scikit-learn the wrapper says which extra to install.
    code = (
        "import sys, vantrel\n"
        "assert 'sklearn' not in sys.modules, 'import vantrel imported sklearn'\n"
        "sys.modules['sklearn'] = None\n"
        "try:\n"
        "    import vantrel.sklearn\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "vantrel[sklearn]" in out


def test_docstring_example():
    import doctest

    assert doctest.testmod(vantrel.sklearn, optionflags=doctest.NORMALIZE_WHITESPACE).failed == 0


@pytest.mark.parametrize("t", [None, 1, 3])
def test_shapes(t):
    X, y = make_data(n=120, d=4, t=t, outliers=0.0)
    est = PseudoHuberRegressor().fit(X, y)
    if t is None:
        assert est.coef_.shape == est.coef_stderr_.shape == (4,)
        assert isinstance(est.intercept_, float) and isinstance(est.intercept_stderr_, float)
        assert est.predict(X).shape == (120,)
    else:
        assert est.coef_.shape == est.coef_stderr_.shape == (t, 4)
        assert est.intercept_.shape == est.intercept_stderr_.shape == (t,)
        assert est.predict(X).shape == (120, t)
    assert np.all(np.isfinite(est.coef_stderr_)) and np.all(est.coef_stderr_ > 0)
    assert np.all(np.asarray(est.intercept_stderr_) > 0)
    assert est.weights_.shape == est.outliers_.shape == (120,)
    assert est.outliers_.dtype == bool
    assert np.all((est.weights_ > 0) & (est.weights_ <= 1))
    assert est.n_iter_ >= 1 and est.sigma_ > 0 and est.objective_ > 0
    assert est.n_features_in_ == 4
    assert est.score(X, y) > 0.5


def test_no_intercept():
    X, y = make_data(n=100, t=2)
    est = PseudoHuberRegressor(fit_intercept=False, sigma=1.0).fit(X, y)
    assert np.all(est.intercept_ == 0) and np.all(est.intercept_stderr_ == 0)
    np.testing.assert_allclose(est.predict(X), X @ est.coef_.T, rtol=1e-14)


@pytest.mark.parametrize("t", [None, 3])
def test_outliers_threshold(t):
    X, y = make_data(n=400, t=t, outliers=0.1, seed=3)
    est = PseudoHuberRegressor().fit(X, y)
    c = chi.ppf(0.99, 1 if t is None else t)
    np.testing.assert_array_equal(est.outliers_, est.weights_ < 1 / np.sqrt(1 + c * c))
    # The planted gross outliers (residual >= 5, noise 0.3) are flagged, and few others.
    resid = np.abs(np.reshape(y - est.predict(X), (400, -1))).max(axis=1)
    assert np.all(est.outliers_[resid > 5])
    assert 0.05 < est.outliers_.mean() < 0.2


def test_fixed_sigma_is_used():
    X, y = make_data()
    est = PseudoHuberRegressor(sigma=0.7).fit(X, y)
    np.testing.assert_allclose(est.sigma_, 0.7, rtol=1e-14)
    r = y - est.predict(X)
    np.testing.assert_allclose(est.weights_, 1 / np.sqrt(1 + (r / 0.7) ** 2), rtol=1e-10)
    np.testing.assert_allclose(est.objective_, np.sum(np.sqrt(1 + (r / 0.7) ** 2) - 1), rtol=1e-10)


def test_warm_start(monkeypatch):
    X, y = make_data(n=200, t=2)
    starts = []
    real_fit_xy = vantrel.sklearn.fit_xy

    def spy(*args, **kwargs):
        starts.append((kwargs.get("coef"), kwargs.get("intercept")))
        return real_fit_xy(*args, **kwargs)

    monkeypatch.setattr(vantrel.sklearn, "fit_xy", spy)
    cold = PseudoHuberRegressor(sigma=0.5).fit(X, y)
    est = PseudoHuberRegressor(sigma=0.5, warm_start=True).fit(X, y)
    assert starts[0] == (None, None) and starts[1] == (None, None)
    first = est.coef_.copy(), est.intercept_.copy()
    est.fit(X, y)
    np.testing.assert_array_equal(starts[2][0], first[0])
    np.testing.assert_array_equal(starts[2][1], first[1])
    # Started at the solution, it has next to nothing left to do.
    assert est.n_iter_ <= cold.n_iter_
    np.testing.assert_allclose(est.coef_, cold.coef_, rtol=1e-8, atol=1e-10)
    # A fit of another shape is no start; a 1-D fit starts one of a single column.
    est.fit(X[:, :2], y)
    est.fit(X, y[:, 0])
    assert starts[3] == (None, None) and starts[4] == (None, None)
    est.fit(X, y[:, :1])
    assert starts[5][0].shape == (1, 3) and starts[5][1].shape == (1,)


@pytest.mark.parametrize("sigma", [0.5, None])
@pytest.mark.parametrize("t", [None, 2])
def test_sample_scale_is_row_division(sigma, t):
    X, y = make_data(n=250, d=3, t=t, seed=1)
    s = np.random.default_rng(2).uniform(0.2, 5.0, size=250)
    est = PseudoHuberRegressor(sigma=sigma).fit(X, y, sample_scale=s)
    ones = np.ones((250, 1))
    y_div = y / s if t is None else y / s[:, None]
    ref = PseudoHuberRegressor(sigma=sigma, fit_intercept=False).fit(np.hstack([X, ones]) / s[:, None], y_div)
    coef_ref = np.atleast_2d(ref.coef_)
    np.testing.assert_allclose(np.atleast_2d(est.coef_), coef_ref[:, :3], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(np.atleast_1d(est.intercept_), coef_ref[:, 3], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(est.sigma_, ref.sigma_, rtol=1e-8)
    np.testing.assert_allclose(np.atleast_2d(est.coef_stderr_), np.atleast_2d(ref.coef_stderr_)[:, :3], rtol=1e-6)
    np.testing.assert_allclose(est.weights_, ref.weights_, rtol=1e-8, atol=1e-12)


@pytest.mark.parametrize(
    "bad, match",
    [
        (np.zeros(50), "sample_scale"),
        (-np.ones(50), "sample_scale"),
        (np.full(50, np.nan), "NaN"),
        (np.ones(49), "sample_scale"),
        (np.ones((50, 2)), "sample_scale"),
    ],
)
def test_sample_scale_refused(bad, match):
    X, y = make_data(n=50)
    with pytest.raises(ValueError, match=match):
        PseudoHuberRegressor().fit(X, y, sample_scale=bad)


@pytest.mark.parametrize("sigma", [0.0, -1.0, np.inf, np.nan, "1.0"])
def test_sigma_refused(sigma):
    X, y = make_data(n=50)
    with pytest.raises(ValueError, match="sigma"):
        PseudoHuberRegressor(sigma=sigma).fit(X, y)


@pytest.mark.parametrize("sigma", [0.5, None])
@pytest.mark.parametrize("t", [None, 2])
def test_integer_weight_is_replication(sigma, t):
    X, y = make_data(n=150, t=t, seed=4)
    w = np.random.default_rng(5).integers(0, 4, size=150)
    est = PseudoHuberRegressor(sigma=sigma).fit(X, y, sample_weight=w)
    ref = PseudoHuberRegressor(sigma=sigma).fit(np.repeat(X, w, axis=0), np.repeat(y, w, axis=0))
    np.testing.assert_allclose(est.coef_, ref.coef_, rtol=1e-8)
    np.testing.assert_allclose(est.intercept_, ref.intercept_, rtol=1e-8)
    np.testing.assert_allclose(est.sigma_, ref.sigma_, rtol=1e-8)
    np.testing.assert_allclose(est.objective_, ref.objective_, rtol=1e-8)
    np.testing.assert_allclose(np.repeat(est.weights_, w), ref.weights_, rtol=1e-8)


def test_accepted_inputs(tmp_path):
    # Lists, pandas, integers, float32 and read-only memory maps are converted once to
    # float64 and give the fit of the float64 array.
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(6)
    Xi = rng.integers(-20, 20, size=(80, 3))
    yi = Xi @ [1, -2, 3] + rng.integers(-3, 4, size=80)
    ref = PseudoHuberRegressor(sigma=2.0).fit(Xi.astype(np.float64), yi.astype(np.float64))
    path = tmp_path / "X.npy"
    np.save(path, Xi.astype(np.float64))
    inputs = {
        "list": (Xi.tolist(), yi.tolist()),
        "pandas": (pd.DataFrame(Xi, columns=["a", "b", "c"]), pd.Series(yi)),
        "int": (Xi, yi),
        "float32": (Xi.astype(np.float32), yi.astype(np.float32)),
        "memmap": (np.load(path, mmap_mode="r"), yi.astype(np.float64)),
    }
    for name, (X, y) in inputs.items():
        est = PseudoHuberRegressor(sigma=2.0).fit(X, y)
        np.testing.assert_allclose(est.coef_, ref.coef_, rtol=1e-12, err_msg=name)
        np.testing.assert_allclose(est.predict(X), ref.predict(Xi), rtol=1e-12, err_msg=name)
    assert list(PseudoHuberRegressor().fit(*inputs["pandas"]).feature_names_in_) == ["a", "b", "c"]


def test_badly_scaled_design():
    # Calendar years and Unix timestamps: huge offsets and very different column scales.
    # In the OLS limit the fit must match least squares on the centred data.
    rng = np.random.default_rng(7)
    n = 500
    X = np.column_stack([rng.integers(1990, 2030, size=n), 1.7e9 + rng.uniform(0, 3e7, size=n), rng.normal(size=n)])
    y = 0.5 * X[:, 0] + 1e-7 * X[:, 1] - 3.0 * X[:, 2] + 12.0 + rng.normal(size=n)
    est = PseudoHuberRegressor(sigma=1e6).fit(X, y)
    # (np.linalg.lstsq on the float-centred data is itself off by ~1e-8 in the intercept.)
    coef, intercept = exact_ols(X, y)
    np.testing.assert_allclose(est.coef_, coef, rtol=1e-10)
    np.testing.assert_allclose(est.intercept_, intercept, rtol=1e-10)
    np.testing.assert_allclose(est.predict(X), X @ coef + intercept, rtol=1e-10)


def exact_ols(X, y, value=Fraction):
    """Least squares with an intercept in exact rational arithmetic: (coef, intercept).
    ``value`` turns each float into a Fraction (by default its exact binary value)."""
    Z = [[Fraction(1)] + [value(float(v)) for v in row] for row in X]
    yv = [value(float(v)) for v in y]
    p = len(Z[0])
    # Normal equations [Z'Z | Z'y], Gauss-Jordan elimination.
    M = [[sum(r[i] * r[j] for r in Z) for j in range(p)] + [sum(r[i] * v for r, v in zip(Z, yv))] for i in range(p)]
    for k in range(p):
        piv = next(i for i in range(k, p) if M[i][k] != 0)
        M[k], M[piv] = M[piv], M[k]
        for i in range(p):
            if i != k and M[i][k] != 0:
                f = M[i][k] / M[k][k]
                M[i] = [a - f * b for a, b in zip(M[i], M[k])]
    beta = [M[i][p] / M[i][i] for i in range(p)]
    return np.array([float(b) for b in beta[1:]]), float(beta[0])


def test_longley_ols_limit():
    # NIST's Longley data, a classic ill-conditioned test of least squares; the reference
    # is the exact solution of the normal equations of the decimal data.
    longley = pytest.importorskip("statsmodels.datasets.longley")
    data = longley.load_pandas()
    X, y = data.exog.to_numpy(), data.endog.to_numpy()
    coef, intercept = exact_ols(X, y, value=lambda v: Fraction(repr(v)))
    est = PseudoHuberRegressor(sigma=1e9).fit(X, y)
    np.testing.assert_allclose(est.coef_, coef, rtol=1e-8)
    np.testing.assert_allclose(est.intercept_, intercept, rtol=1e-8)


@pytest.mark.parametrize("redundant", ["duplicate", "constant"])
def test_collinear_columns(redundant):
    X, y = make_data(n=200, d=2, seed=8)
    extra = X[:, :1] if redundant == "duplicate" else np.full((200, 1), 5.0)
    Xr = np.hstack([X[:, :1], extra, X[:, 1:]])
    for sigma in (0.5, None):
        ref = PseudoHuberRegressor(sigma=sigma).fit(X, y)
        est = PseudoHuberRegressor(sigma=sigma).fit(Xr, y)
        assert np.all(np.isfinite(est.coef_)) and np.isfinite(est.intercept_)
        np.testing.assert_allclose(est.predict(Xr), ref.predict(X), rtol=1e-8, atol=1e-8)
        np.testing.assert_allclose(est.objective_, ref.objective_, rtol=1e-8)


def test_unfitted():
    with pytest.raises(NotFittedError):
        PseudoHuberRegressor().predict(np.zeros((3, 2)))


def test_convergence_warning():
    X, y = make_data(n=300, outliers=0.2)
    with pytest.warns(ConvergenceWarning):
        est = PseudoHuberRegressor(max_iter=1).fit(X, y)
    assert est.n_iter_ == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        PseudoHuberRegressor().fit(X, y)


def test_stderr_coverage():
    # Nominal 95% intervals from the standard errors cover the true coefficients at close
    # to the nominal rate, with 10% outliers placed symmetrically about the line.
    rng = np.random.default_rng(9)
    n, reps, beta = 400, 200, np.array([1.5, -0.5])
    hits = np.zeros(3)
    for _ in range(reps):
        X = rng.normal(size=(n, 2))
        noise = rng.normal(size=n)
        bad = rng.random(n) < 0.1
        noise[bad] = rng.normal(scale=10.0, size=bad.sum())
        y = X @ beta + 2.0 + noise
        est = PseudoHuberRegressor().fit(X, y)
        z = np.abs(np.append(est.coef_ - beta, est.intercept_ - 2.0)) / np.append(est.coef_stderr_, est.intercept_stderr_)
        hits += z < 1.959964
    coverage = hits / reps
    assert np.all((coverage >= 0.90) & (coverage <= 0.99)), coverage


def test_names_reach_the_result_its_tables_and_its_warnings():
    """Guards against: the collinearity warning said a[0,0], a[0,4] for DataFrame columns a and a2;
    summary() labelled rows y:value for a Series named invest; two target columns became
    y0/y1; the estimator had no to_frame, and result_.to_frame() was indexed a[0,0]."""
    pd = pytest.importorskip("pandas")
    X, y = make_data(n=200, d=3, seed=12)
    frame = pd.DataFrame(X, columns=["a", "b", "c"]).assign(a2=lambda f: 2 * f["a"])
    with pytest.warns(vantrel.UndeterminedWarning) as caught:
        est = PseudoHuberRegressor().fit(frame, pd.Series(y, name="invest"))
    assert "invest:a, invest:a2" in str(caught[0].message)
    assert est.result_.param_names == ["invest:a", "invest:b", "invest:c", "invest:a2", "invest:intercept"]
    rows = [line.split()[0] for line in est.summary().splitlines() if line.startswith("invest:")]
    assert rows == est.result_.param_names
    table = est.to_frame()
    assert table.index.names == ["target", "term"] and list(table.index)[-1] == ("invest", "intercept")
    assert table.equals(est.result_.to_frame())
    two = PseudoHuberRegressor().fit(frame[["a", "b"]], pd.DataFrame({"invest": y, "value": -y}))
    assert list(two.to_frame().index.get_level_values("target").unique()) == ["invest", "value"]


@pytest.mark.parametrize("t", [None, 2])
def test_one_target_results_are_vectors(t):
    """Guards against: fittedvalues, resid and predict of a one-target fit were (N, 1), so that
    y - res.fittedvalues broadcast to (N, N)."""
    X, y = make_data(n=100, t=t, seed=13)
    res = PseudoHuberRegressor().fit(X, y).result_
    shape = (100,) if t is None else (100, t)
    assert res.fittedvalues.shape == res.resid.shape == res.predict(X).shape == shape
    np.testing.assert_allclose(y - res.fittedvalues, res.resid, atol=1e-12)
    assert res.get_prediction(X).predicted_mean.shape == shape


def test_intercept_and_constant_rows_of_the_table():
    """Guards against: a constant column was shown as 0 +- 0 (z nan) with no warning under a header
    counting the parameters fitted, not the rows shown; --no-intercept printed an intercept
    row of zeros."""
    X, y = make_data(n=100, d=2, seed=14)
    Xc = np.c_[X, np.full(100, 3.0)]
    with pytest.warns(vantrel.UndeterminedWarning, match="coefficients of x2 .constant"):
        est = PseudoHuberRegressor().fit(Xc, y)
    assert np.isnan(est.coef_stderr_[2]) and est.coef_[2] == 0
    assert "Parameters: 4, 1 not determined" in " ".join(est.summary().split())
    bare = PseudoHuberRegressor(fit_intercept=False).fit(X, y)
    assert ":intercept" not in bare.summary() and len(bare.to_frame()) == 2


def test_weight_type_and_use_t_reach_the_result():
    X, y = make_data(n=60, seed=15)
    w = np.random.default_rng(1).integers(1, 4, 60)
    est = PseudoHuberRegressor(sigma=1.0, weight_type="frequency", use_t=True, cov_type="HC3").fit(X, y, w)
    ref = PseudoHuberRegressor(sigma=1.0, use_t=True, cov_type="HC3").fit(np.repeat(X, w, axis=0), np.repeat(y, w))
    np.testing.assert_allclose(est.coef_stderr_, ref.coef_stderr_, rtol=1e-8)
    assert est.result_.use_t and est.result_.nobs == w.sum() and "P>|t|" in est.summary()
    with pytest.raises(ValueError, match="weight_type"):
        PseudoHuberRegressor(weight_type="counts").fit(X, y)


class _Borrowed:
    """X seen through ``__array__``: the same memory, but not the caller's ndarray, so the
    estimator's result holds its per-item values (the eager path)."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a


def test_fit_allocates_no_per_item_values_until_they_are_read():
    import tracemalloc

    X, y = make_data(n=200_000, d=4)
    vector = y.nbytes
    PseudoHuberRegressor().fit(X[:500], y[:500])  # imports and first calls

    def traced(X):
        tracemalloc.start()
        try:
            est = PseudoHuberRegressor().fit(X, y)
            return tracemalloc.get_traced_memory()[1], est
        finally:
            tracemalloc.stop()

    eager_peak, eager = traced(_Borrowed(X))
    lazy_peak, lazy = traced(X)
    # the fitted values and residuals (two N-vectors) were not allocated by the fit ...
    assert eager_peak - lazy_peak >= 1.9 * vector, (eager_peak, lazy_peak, vector)
    # ... and are the same bits when read
    for name in ("fittedvalues", "resid"):
        assert getattr(lazy.result_, name).tobytes() == getattr(eager.result_, name).tobytes()
    assert lazy.weights_.tobytes() == eager.weights_.tobytes()
    np.testing.assert_array_equal(lazy.outliers_, eager.outliers_)
