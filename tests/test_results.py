"""FitResult in statsmodels' vocabulary, the robust measure of fit, the estimator's summary,
progress that reads right, and the small rules of the public surface."""

import io
import math
import sys
import warnings

import numpy as np
import pytest

import vantrel
from vantrel._design import fit_xy


@pytest.fixture(scope="module")
def line():
    rng = np.random.default_rng(3)
    n = 500
    x = rng.uniform(0, 10, n)
    y = 2 * x + 1 + rng.normal(0, 0.5, n)
    y[::10] += 30
    return np.stack([x, y], axis=1).reshape(n, 1, 2)


def objective(data, model, sigma, weight=None):
    m, n = data.shape[1:]
    coef = model.reshape(m, n)
    r = np.einsum("imk,mk->im", data[:, :, : n - 1], coef[:, : n - 1]) + coef[:, n - 1] - data[:, :, n - 1]
    w = np.ones(len(data)) if weight is None else weight
    return float(w @ (np.sqrt(1 + np.einsum("im,im->i", r, r) / sigma**2) - 1))


def test_statsmodels_names(line):
    stats = pytest.importorskip("scipy.stats")
    res = vantrel.fit(line, cov_type="HC1")
    np.testing.assert_array_equal(res.params, res.model)
    np.testing.assert_allclose(res.bse, np.sqrt(np.diag(res.cov_params())), rtol=1e-15)
    np.testing.assert_allclose(res.tvalues, res.params / res.bse, rtol=1e-15)
    np.testing.assert_allclose(res.pvalues, 2 * stats.norm.sf(np.abs(res.tvalues)), rtol=1e-9, atol=1e-300)
    lo, hi = res.conf_int(alpha=0.1).T
    np.testing.assert_allclose(hi - res.params, stats.norm.ppf(0.95) * res.bse, rtol=1e-12)
    np.testing.assert_allclose(res.params - lo, hi - res.params, rtol=1e-12)
    # statsmodels' residuals: observed minus fitted (the native layer's have the other sign)
    np.testing.assert_allclose(res.fittedvalues, res.predict(line), rtol=1e-14)
    np.testing.assert_allclose(res.predict(line[:, :, :1]), res.predict(line[:, 0, :1]), rtol=0)
    np.testing.assert_allclose(res.resid, line[:, :, 1] - res.fittedvalues, atol=1e-12)
    assert (res.nobs, res.df_model, res.df_resid) == (500, 1, 498)
    frame = res.to_frame(["slope", "intercept"], alpha=0.1)
    assert list(frame.columns) == ["coef", "std err", "z", "P>|z|", "[0.05", "0.95]"]
    np.testing.assert_allclose(frame.loc["slope"], [res.params[0], res.bse[0], res.tvalues[0], res.pvalues[0],
                                                    lo[0], hi[0]], rtol=1e-15)
    with pytest.raises(ValueError, match="alpha must lie strictly between 0 and 1"):
        res.conf_int(alpha=1.5)
    with pytest.raises(ValueError, match=r"X must have shape \(N, 1, 1\)"):
        res.predict(np.zeros((3, 4)))


@pytest.mark.parametrize("fit_intercept", [True, False])
def test_degrees_of_freedom_count_the_fitted_parameters(fit_intercept):
    rng = np.random.default_rng(5)
    X = np.column_stack([rng.normal(size=200), np.full(200, 3.0), rng.normal(size=200)])  # a constant column
    Y = X[:, [0, 2]] @ [[1.0, -1.0], [2.0, 0.5]] + rng.normal(0, 0.1, (200, 2))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = fit_xy(X, Y, fit_intercept=fit_intercept, feature_names=["a", "c", "a2"]).result
    # with intercepts the constant column is redundant and held at zero; without, it is the
    # intercept's stand-in and fitted
    slopes = 2 * (2 if fit_intercept else 3)
    assert (res.df_model, res.df_resid) == (slopes, 2 * 200 - slopes - 2 * fit_intercept)
    # the header counts the rows the table shows: the constant column's (NaN, named in a
    # warning) but no intercept row where none was fitted
    text = res.summary()
    rows = [line.split()[0] for line in text.splitlines() if line.startswith("y")]
    assert rows == [f"y{j}:{f}" for j in range(2) for f in ["a", "c", "a2", "intercept"][: 3 + fit_intercept]]
    assert f"Parameters: {6 + 2 * fit_intercept}{', 2 not determined' if fit_intercept else ''}" in " ".join(text.split())
    lost = [str(w.message) for w in caught if issubclass(w.category, vantrel.UndeterminedWarning)]
    if fit_intercept:
        assert np.isnan(res.bse.reshape(2, 4)[:, 1]).all() and len(lost) == 1 and "of c (constant" in lost[0]
    else:
        assert (res.bse > 0).sum() == 6 and not lost
        assert "intercept" not in res.to_frame().index.get_level_values("term")


@pytest.mark.parametrize("n_items", [500, 300_000], ids=["small", "sampled intercepts"])
def test_robust_r2_against_the_intercept_only_minimum(n_items):
    optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(9)
    x = rng.uniform(0, 10, n_items)
    y = 0.5 * x + rng.normal(0, 1, n_items)
    y[::10] += 20
    data = np.stack([x, y], axis=1).reshape(n_items, 1, 2)
    res = vantrel.fit(data)
    f0 = optimize.minimize_scalar(lambda b: objective(data, np.array([0.0, b]), res.sigma),
                                  bracket=(0.0, 5.0), tol=1e-12).fun
    assert 0 < res.rsquared < 1
    assert res.rsquared == pytest.approx(1 - res.objective / f0, rel=1e-7)
    # without an intercept, the baseline is the model 0
    fixed = fit_xy(data[:, 0, :1], data[:, 0, 1:], fit_intercept=False).result
    assert fixed.rsquared == pytest.approx(1 - fixed.objective / objective(data, np.zeros(2), fixed.sigma), rel=1e-12)


def test_robust_r2_of_coupled_rows_and_of_a_centred_fit():
    """Two rows share one residual norm, so their intercepts' fit is one two-dimensional
    problem (weighted, scaled); timestamps far from 0 make a centred fit, whose targets are
    centred too."""
    optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(12)
    n_items = 400
    data = rng.normal(size=(n_items, 2, 3))
    data[:, :, 1] += 1.7e9  # timestamps: the fit is made on a centred copy
    data[:, :, 2] = data[:, :, 0] - 2 * (data[:, :, 1] - 1.7e9) + [3.0, -1.0] + rng.normal(0, 0.3, (n_items, 2))
    data[::9, :, 2] += 15
    weight, scale = rng.uniform(0.5, 2, n_items), rng.uniform(0.5, 2, n_items)
    res = vantrel.fit(data, weight, scale)

    def baseline(b):
        r = b - data[:, :, 2]
        return float(weight @ (np.sqrt(1 + np.einsum("im,im->i", r, r) / (res.sigma * scale) ** 2) - 1))

    f0 = optimize.minimize(baseline, np.median(data[:, :, 2], axis=0), method="Nelder-Mead",
                           options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 4000}).fun
    assert res.rsquared == pytest.approx(1 - res.objective / f0, rel=1e-7)


def test_estimator_summary_names_the_features():
    pd = pytest.importorskip("pandas")
    sm = pytest.importorskip("statsmodels.api")
    pytest.importorskip("sklearn")
    from vantrel.sklearn import PseudoHuberRegressor

    data = sm.datasets.stackloss.load_pandas().data
    X, y = data[["AIRFLOW", "WATERTEMP", "ACIDCONC"]], data["STACKLOSS"]
    est = PseudoHuberRegressor(cov_type="cluster").fit(X, y, groups=np.arange(21) // 3)
    text = est.summary()
    rows = [line.split()[0] for line in text.splitlines() if line.startswith("STACKLOSS:")]
    assert rows == ["STACKLOSS:AIRFLOW", "STACKLOSS:WATERTEMP", "STACKLOSS:ACIDCONC", "STACKLOSS:intercept"]
    assert "cluster, 7 groups" in text
    # a Series y: the result's per-item values are vectors, as statsmodels' are
    assert est.result_.resid.shape == est.result_.fittedvalues.shape == est.result_.predict(X).shape == (21,)
    np.testing.assert_allclose(est.result_.resid, y - est.predict(X), atol=1e-10)
    np.testing.assert_allclose(est.coef_stderr_, est.result_.bse[:3], rtol=1e-15)
    unnamed = PseudoHuberRegressor().fit(X.to_numpy(), np.column_stack([y, y]))
    assert [line.split()[0] for line in unnamed.summary().splitlines() if line.startswith("y")][:2] == \
        ["y0:x0", "y0:x1"]
    with pytest.raises(ValueError, match="cov_type='cluster' needs groups="):
        PseudoHuberRegressor(cov_type="cluster").fit(X, y)
    assert isinstance(pd, object)


def test_progress_reads_right(monkeypatch, line):
    """One line per iteration without tqdm: the objective at the sigma in force, the sigma
    updates marked, and no increase between lines at the same sigma."""
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    res = vantrel.fit(line, progress=True)
    lines = err.getvalue().splitlines()
    assert len(lines) == res.n_iter
    values, sigmas = [], []
    for text in lines:
        head = text.split(", ")
        values.append(float(head[1].split()[1]))
        sigmas.append(float(head[1].split()[4]))
        assert text.endswith("items/s")
    assert any("(updated)" in text for text in lines)
    # sigma's last updates may be finer than the six digits shown: read from the record
    moved = res.history_sigma[1:] != res.history_sigma[:-1]
    for k in range(1, len(values)):
        assert ("(updated)" in lines[k]) == moved[k]
        if not moved[k]:
            assert values[k] <= values[k - 1]
    np.testing.assert_allclose(values, res.history[1:], rtol=1e-11)
    np.testing.assert_allclose(sigmas, res.history_sigma[1:], rtol=1e-5)


def test_progress_bar_counts_whole_items(monkeypatch, line):
    tqdm = pytest.importorskip("tqdm.auto")
    seen = {}
    real = tqdm.tqdm

    def spy(*args, **kwargs):
        seen.update(kwargs)
        return real(*args, **{**kwargs, "file": io.StringIO()})

    monkeypatch.setattr(tqdm, "tqdm", spy)
    vantrel.fit(line, progress=True)
    assert seen["total"] == 500 and seen["unit_scale"] is False


def test_scalar_weight_and_scale_stand_for_every_item(line):
    base = vantrel.fit(line, sigma=0.5)
    twice = vantrel.fit(line, weight=2.0, scale=1.0, sigma=0.5)
    np.testing.assert_allclose(twice.model, base.model, rtol=1e-12)
    assert twice.objective == pytest.approx(2 * base.objective, rel=1e-12)


@pytest.mark.parametrize("kwargs,message", [
    ({"weight": -np.ones(500)}, "weight must be finite and non-negative: entry 0 is -1.0"),
    ({"scale": np.zeros(500)}, "scale must be finite and positive: entry 0 is 0.0"),
    ({"weight": -1.0}, "entry 0 is -1.0"),
])
def test_messages_show_plain_numbers(line, kwargs, message):
    with pytest.raises(ValueError) as err:
        vantrel.fit(line, **kwargs)
    assert str(err.value) == message or message in str(err.value)
    assert "np.float64" not in str(err.value)


def test_public_namespaces_hold_public_names_only():
    public = {name for name in dir(vantrel) if not name.startswith("_")}
    assert public <= set(vantrel.__all__) | {"native", "cli", "chunks", "formula", "sklearn", "dask"}
    for leaked in ("Any", "importlib", "TYPE_CHECKING", "annotations"):
        assert not hasattr(vantrel, leaked)
    estimator = pytest.importorskip("vantrel.sklearn")
    assert dir(estimator) == ["PseudoHuberRegressor"]


def test_fit_chunks_without_sigma_says_what_to_pass(line):
    with pytest.raises(TypeError, match=r"fit_chunks\(\) needs sigma=.*sigma=None to estimate it"):
        vantrel.fit_chunks(lambda: [(line, None, None)])
    assert math.isfinite(vantrel.fit_chunks(lambda: [(line, None, None)], sigma=None).sigma)


def test_with_names_names_every_table(line):
    pytest.importorskip("pandas")
    res = vantrel.fit(line)
    assert res.param_names == ["a[0,0]", "b[0]"]
    named = res.with_names(["x"], ["y"])
    assert named.param_names == ["y:x", "y:intercept"] and res.param_names == ["a[0,0]", "b[0]"]
    assert named.with_names(targets=["z"]).param_names == ["z:x", "z:intercept"]
    assert "y:x" in named.summary() and named.to_frame().loc[("y", "x"), "coef"] == res.params[0]
    # a regressor named intercept keeps the intercept's row apart
    assert res.with_names(["intercept"]).param_names == ["y:intercept", "y:(intercept)"]
    with pytest.raises(ValueError, match="features must have 1 names"):
        res.with_names(["x", "w"])
    with pytest.raises(ValueError, match="targets must be a sequence"):
        res.with_names(targets="y")


class _Borrowed:
    """An array seen through ``__array__``: the fit reads the same memory, but it is not the
    caller's ndarray, so the fit writes its per-item values as it goes (the eager path)."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a


def _same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def _problem(n=3000, d=3, m=1, seed=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    X[:, 1] += 4e6  # a column the fit centres
    Y = X @ rng.normal(size=(d, m)) + 3.0 + rng.standard_t(2, size=(n, m))
    return X, Y


def _native(X, Y):
    n, d = X.shape
    return np.concatenate([np.repeat(X[:, None, :], Y.shape[1], axis=1), Y[:, :, None]], axis=2)


_X1, _Y1 = _problem()
_X2, _Y2 = _problem(m=2)
_D1, _D2 = _native(_X1, _Y1), _native(_X2, _Y2)
_W = np.random.default_rng(6).uniform(0.5, 2.0, _X1.shape[0])
_W0 = _W.copy()
_W0[::9] = 0.0
_G = np.arange(_X1.shape[0]) % 40


@pytest.mark.parametrize("lazy,eager,deferred", [
    (lambda: vantrel.fit(_D1), lambda: vantrel.fit(_Borrowed(_D1)), True),
    (lambda: vantrel.fit(_D2, _W, cov_type="HC3"), lambda: vantrel.fit(_Borrowed(_D2), _W, cov_type="HC3"), True),
    # items of weight zero: the others are fitted from a copy, whose values are written then
    (lambda: vantrel.fit(_D1, _W0), lambda: vantrel.fit(_Borrowed(_D1), _W0), False),
    (lambda: fit_xy(_X1, _Y1, squeeze=True).result, lambda: fit_xy(_X1, _Y1, squeeze=True, hold_items=False).result,
     True),
    (lambda: fit_xy(_X2, _Y2, _W, cov_type="cluster", groups=_G).result,
     lambda: fit_xy(_X2, _Y2, _W, cov_type="cluster", groups=_G, hold_items=False).result, True),
    (lambda: fit_xy(_X1[:, :2], _Y1, fit_intercept=False).result,
     lambda: fit_xy(_X1[:, :2], _Y1, fit_intercept=False, hold_items=False).result, True),
], ids=["native centred", "native m=2 weighted HC3", "native zero weights", "X, y squeezed",
        "X, Y m=2 clustered", "no intercept"])
def test_per_item_values_formed_on_access_are_the_scans_bits(lazy, eager, deferred):
    from vantrel._result import ItemValues

    res, ref = lazy(), eager()
    assert isinstance(res.__dict__["_resid"], ItemValues) == deferred
    assert not isinstance(ref.__dict__["_resid"], ItemValues)
    for name in ("fittedvalues", "resid", "weights", "model", "covariance"):
        assert _same_bits(getattr(res, name), getattr(ref, name)), name
    assert res.squeeze == ref.squeeze


def test_a_result_pickles_and_copies_its_values_not_the_data():
    import copy
    import pickle

    from vantrel._result import ItemValues

    X, Y = _problem(d=18)  # the data far outweigh the values
    ref = fit_xy(X, Y, hold_items=False).result
    for clone in (lambda r: pickle.loads(pickle.dumps(r)), copy.copy, copy.deepcopy):
        res = fit_xy(X, Y).result
        assert isinstance(res.__dict__["_fittedvalues"], ItemValues)
        if clone is not copy.copy:
            assert len(pickle.dumps(res)) < X.nbytes / 2
        out = clone(res)
        assert not isinstance(out.__dict__["_fittedvalues"], ItemValues)
        assert _same_bits(out.fittedvalues, ref.fittedvalues) and _same_bits(out.resid, ref.resid)


def test_data_changed_after_the_fit_is_refused_not_read():
    X, Y = _problem()
    X, Y = X.copy(), Y.copy()
    res = fit_xy(X, Y).result
    kept = fit_xy(X, Y).result
    resid = kept.resid.copy()  # read before the change: kept
    X *= 2.0
    with pytest.raises(ValueError, match="changed after the fit"):
        res.fittedvalues
    assert _same_bits(kept.resid, resid)


def test_names_leave_the_per_item_values_to_be_formed():
    from vantrel._result import ItemValues

    res = fit_xy(_X1, _Y1).result
    named = res.with_names(["u", "v", "w"], ["z"])
    assert isinstance(named.__dict__["_resid"], ItemValues) and isinstance(res.__dict__["_resid"], ItemValues)
    assert _same_bits(named.resid, fit_xy(_X1, _Y1, hold_items=False).result.resid)
    assert named.param_names[0] == "z:u"
