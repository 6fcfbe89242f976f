"""Absorbed fixed effects (``vantrel._absorb.fit_absorbed``): the same model as the effects
as dummy columns, pyfixest's least squares at a vast sigma, and the optimality of the fit
over the slopes and every effect, in extended precision."""

import warnings

import numpy as np
import pytest

import vantrel
from vantrel import _absorb
from vantrel._absorb import fit_absorbed

LD = np.longdouble


def panel(seed, n=3000, firms=40, years=12, d=2, outliers=0.08, offset=False):
    """A panel with firm and year effects and gross outliers both ways."""
    rng = np.random.default_rng(seed)
    firm = rng.integers(0, firms, n)
    year = rng.integers(0, years, n)
    X = rng.normal(size=(n, d)) + 0.5 * rng.normal(size=(firms, d))[firm]  # regressors correlated with the effects
    if offset:
        X[:, 0] = 2000.0 + 20 * rng.random(n)  # a calendar-year column
    y = X @ np.linspace(1.5, -2.0, d) + 3 * rng.normal(size=firms)[firm] + rng.normal(size=years)[year] \
        + rng.normal(size=n)
    bad = rng.random(n) < outliers
    y[bad] += rng.choice([-1.0, 1.0], bad.sum()) * rng.uniform(15, 80, bad.sum())
    return X, y, firm, year


def dummies(X, y, codes):
    """The native layout of y on [X, dummies of each code but its first level] with an intercept."""
    cols = [X]
    for c in codes:
        D = np.zeros((len(c), c.max() + 1))
        D[np.arange(len(c)), c] = 1.0
        cols.append(D[:, 1:])
    return np.concatenate(cols + [y[:, None]], axis=1)[:, None, :]


def gradient_ld(X, y, r_model, effects, weight=None, scale=None, alpha=0.0):
    """The gradient of the objective over the slopes and every level of every way, and the
    sum of its terms' sizes, in long double at the result's slopes and fixef()."""
    n = len(y)
    w = np.ones(n, dtype=LD) if weight is None else weight.astype(LD)
    s = np.ones(n, dtype=LD) if scale is None else scale.astype(LD)
    beta = r_model.A[0].astype(LD)
    fx = list(r_model.fixef().values())
    fitted = X.astype(LD) @ beta + sum(v.astype(LD)[c] for v, c in zip(fx, effects))
    r = y.astype(LD) - fitted
    sv = LD(r_model.sigma) * s
    psi = w * r / sv**2 / np.sqrt(1 + (r / sv) ** 2)
    terms = X.astype(LD) * psi[:, None]
    g = [-terms.sum(0) + 2 * alpha * beta]
    size = [np.abs(terms).sum(0) + np.abs(2 * alpha * beta)]
    for c in effects:
        onehot = c[:, None] == np.arange(c.max() + 1)[None, :]
        g.append(-(onehot * psi[:, None]).sum(0))
        size.append((onehot * np.abs(psi)[:, None]).sum(0))
    return np.concatenate(g), np.concatenate(size)


@pytest.mark.parametrize("cov_type", ["HC0", "HC1", "cluster"])
@pytest.mark.parametrize("weighted", [False, True])
def test_one_way_equals_dummy_columns(cov_type, weighted):
    """The same model, coefficients and sandwich standard errors as vantrel.fit with the
    firm dummies as columns, on data with outliers: at our estimated sigma (each fit
    estimates it by the same rule to within its own SIGMA_RTOL)."""
    X, y, firm, _ = panel(1)
    rng = np.random.default_rng(2)
    kw = dict(weight=rng.uniform(0.2, 3, len(y)), scale=rng.uniform(0.5, 2, len(y))) if weighted else {}
    groups = firm if cov_type == "cluster" else None
    ours = fit_absorbed(X, y, [firm], cov_type=cov_type, groups=groups, **kw)
    estimated = vantrel.fit(dummies(X, y, [firm]), cov_type=cov_type, groups=groups, **kw)
    np.testing.assert_allclose(ours.sigma, estimated.sigma, rtol=1e-3)
    theirs = vantrel.fit(dummies(X, y, [firm]), sigma=ours.sigma, cov_type=cov_type, groups=groups, **kw)
    assert ours.converged and theirs.converged
    d = X.shape[1]
    np.testing.assert_allclose(ours.A[0], theirs.A[0, :d], rtol=1e-9)
    se = theirs.stderr[:d]
    if cov_type == "cluster":
        # the firm effect is nested in the firm clusters: it counts 1, not G, in P
        n, p_dummies = len(y), theirs.model.size
        se = se * np.sqrt((n - p_dummies) / (n - d - 1))
    np.testing.assert_allclose(ours.stderr[:d], se, rtol=1e-9)
    # the effects: the dummies' coefficients are the differences from the first level
    fe = ours.fixef()["fe0"]
    np.testing.assert_allclose(fe[1:] - fe[0], theirs.model[d:-1], rtol=1e-8, atol=1e-9 * np.abs(fe).max())


def test_two_way_at_vast_sigma_is_pyfixest_feols():
    """sigma = 1e8 x the residuals' scale: pyfixest's feols coefficients, its fitted values
    and its clustered standard errors (CRV1 by firm, its default small-sample factors,
    singletons dropped and the nested firm effect counted as it does)."""
    pd = pytest.importorskip("pandas")
    pf = pytest.importorskip("pyfixest")
    X, y, firm, year = panel(3, n=2500, firms=150, years=15, outliers=0.0)
    firm[:3] = 1000 + np.arange(3)  # three singletons
    firm = np.unique(firm, return_inverse=True)[1]
    df = pd.DataFrame({"y": y, "x0": X[:, 0], "x1": X[:, 1], "firm": firm, "year": year})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = pf.feols("y ~ x0 + x1 | firm + year", df, vcov={"CRV1": "firm"}, fixef_tol=1e-14)
    ours = fit_absorbed(X, y, [firm, year], sigma=1e8, cov_type="cluster", groups=firm)
    assert ours.converged
    assert ours.n_singletons == 3 and ours.nobs == theirs._N
    np.testing.assert_allclose(ours.A[0], theirs.coef().to_numpy(), rtol=1e-8)
    np.testing.assert_allclose(ours.stderr[:2], theirs.se().to_numpy(), rtol=1e-7)
    kept = ~np.isnan(ours.resid[:, 0])
    np.testing.assert_allclose(ours.fittedvalues[kept, 0], theirs.predict(), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("alpha", [0.0, 3.0])
@pytest.mark.parametrize("ways", [1, 2, 3])
def test_gradient_over_slopes_and_effects_vanishes(ways, alpha):
    """Optimality in long double at the result: every entry of the gradient over the slopes
    and over each level of each way (penalty included) within rounding of its terms."""
    X, y, firm, year = panel(4, n=2000, firms=30, years=10, d=3, outliers=0.15, offset=True)
    rng = np.random.default_rng(5)
    effects = [firm, year, rng.integers(0, 7, len(y))][:ways]
    w, s = rng.uniform(0.3, 2, len(y)), rng.uniform(0.5, 2, len(y))
    res = fit_absorbed(X, y, effects, weight=w, scale=s, alpha=alpha)
    assert res.converged
    g, size = gradient_ld(X, y, res, effects, w, s, alpha)
    assert np.all(np.abs(g) <= 1e-10 * size)


def test_conjugate_gradients_agree_with_the_schur_complement(monkeypatch):
    """Three ways solved exactly (the other ways' levels eliminated by their Schur
    complement) and by conjugate gradients: the same fit."""
    X, y, firm, year = panel(6, n=2500, firms=50, years=10)
    third = np.random.default_rng(7).integers(0, 5, len(y))
    exact = fit_absorbed(X, y, [firm, year, third], cov_type="HC1")
    monkeypatch.setattr(_absorb, "SCHUR_LEVELS", 0)
    alternating = fit_absorbed(X, y, [firm, year, third], cov_type="HC1")
    assert exact.converged and alternating.converged
    assert exact.effect_dof == alternating.effect_dof == 50 + 10 + 5 - 2
    np.testing.assert_allclose(alternating.A, exact.A, rtol=1e-9)
    np.testing.assert_allclose(alternating.stderr, exact.stderr, rtol=1e-6)
    np.testing.assert_allclose(alternating.fittedvalues, exact.fittedvalues, rtol=1e-9, atol=1e-9)


def test_singletons_are_left_out():
    """Items alone in a level (also those left alone by a removal) fit their level exactly:
    they are dropped, counted, and change nothing; their levels' effects are NaN."""
    X, y, firm, year = panel(8, n=1500, firms=30, years=8)
    X2 = np.concatenate([X, X[:3] + 1.0])
    y2 = np.concatenate([y, [50.0, -40.0, 7.0]])
    firm2 = np.concatenate([firm, [30, 31, 31]])  # one lone firm, one firm of two...
    year2 = np.concatenate([year, [0, 8, 9]])  # ...whose items are lone years: all three go
    base = fit_absorbed(X, y, [firm, year], sigma=1.0)
    more = fit_absorbed(X2, y2, [firm2, year2], sigma=1.0)
    assert more.n_singletons == 3 and more.nobs == base.nobs
    np.testing.assert_allclose(more.A, base.A, rtol=1e-12)
    assert np.isnan(more.fixef()["fe0"][30:]).all() and np.isnan(more.resid[-3:]).all()


@pytest.mark.parametrize("args, match", [
    (dict(effects=[np.zeros(5, dtype=np.int64)]), r"effects\[0\] must have shape"),
    (dict(effects=[np.zeros(10)]), r"effects\[0\] must hold integer codes"),
    (dict(effects=[-np.ones(10, dtype=np.int64)]), r"effects\[0\] must hold codes"),
    (dict(effects=[]), "effects must be a non-empty list"),
    (dict(effects=[np.full(10, 10**9)]), "compact codes"),
    (dict(Y=np.zeros((10, 2)), target_names=["a"]), "target_names must have 2"),
    (dict(Y=np.zeros((10, 2)), cov_type="nonrobust"), "nonrobust.*coupled"),
    (dict(effect_names=["a", "b"]), "effect_names must have 1"),
    (dict(feature_names=["a"]), "feature_names must have 2"),
    (dict(alpha=-1.0), "alpha must be"),
    (dict(cov_type="cluster"), "groups"),
])
def test_bad_input_names_the_argument(args, match):
    kw = dict(X=np.ones((10, 2)), Y=np.ones(10), effects=[np.arange(10) % 3])
    kw.update(args)
    with pytest.raises(ValueError, match=match):
        fit_absorbed(kw.pop("X"), kw.pop("Y"), kw.pop("effects"), **kw)


def test_dask_blocks_are_refused_with_what_is_missing():
    da = pytest.importorskip("dask.array")
    X = da.ones((10, 2), chunks=5)
    with pytest.raises(NotImplementedError, match="in memory"):
        fit_absorbed(X, np.ones(10), [np.arange(10) % 3])


def test_result_lists_the_slopes_and_effects():
    X, y, firm, year = panel(9, n=800, firms=20, years=5)
    res = fit_absorbed(X, y, [firm, year], feature_names=["value", "capital"], effect_names=["firm", "year"])
    table = res.summary()
    assert "value" in table and "capital" in table and "b[0]" not in table
    assert list(res.fixef()) == ["firm", "year"] and res.fixef()["year"][0] == 0.0
    assert res.df_resid == res.nobs - 2 - (20 + 5 - 1)
    pytest.importorskip("pandas")
    assert list(res.to_frame().index) == ["value", "capital"]


def test_a_regressor_the_effects_absorb_is_undetermined():
    """A column constant within each firm (plus an offset) is the firm effects' own: held
    at 0 with a NaN standard error and a warning; the other slopes are those of the fit
    without it."""
    X, y, firm, _ = panel(10, n=1000, firms=25)
    absorbed = np.column_stack([X, 1e3 * np.random.default_rng(11).normal(size=25)[firm] + 5.0])
    with pytest.warns(vantrel.UndeterminedWarning, match="absorb x2"):
        res = fit_absorbed(absorbed, y, [firm], sigma=1.0)
    base = fit_absorbed(X, y, [firm], sigma=1.0)
    assert res.converged and res.A[0, 2] == 0.0 and np.isnan(res.stderr[2])
    np.testing.assert_allclose(res.A[0, :2], base.A[0], rtol=1e-10)
    np.testing.assert_allclose(res.stderr[:2], base.stderr[:2], rtol=1e-10)


def test_benchmark_runs(tmp_path):
    """benchmarks/fixed_effects.py's smoke run: both fits on a small panel, the table."""
    pytest.importorskip("pyfixest")
    from benchmarks import fixed_effects

    result = fixed_effects.main(["--quick", "--n", "4000", "--out", str(tmp_path)])
    assert result["vantrel_converged"] and result["ratio_pyfixest"] > 0
    assert (tmp_path / "fixed_effects.json").exists()


def test_same_bits_on_any_thread_count():
    X, y, firm, year = panel(12, n=_absorb.THREADED_ITEMS + 5000, firms=500, years=20)
    one = fit_absorbed(X, y, [firm, year], n_threads=1)
    four = fit_absorbed(X, y, [firm, year], n_threads=4)
    assert np.array_equal(one.model, four.model) and np.array_equal(one.covariance, four.covariance)
    assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(one.fixef().values(), four.fixef().values()))


@pytest.mark.parametrize("case", ["small sigma", "gross outliers"])
def test_hostile_starts_reach_the_dummies_fit(case):
    """A given sigma 1000 times below the noise (reached through fits at larger sigmas) and
    outliers a million times the data (a reweighted start, not least squares): certified,
    in few iterations, at the dummies' model."""
    X, y, firm, year = panel(21, n=3000, firms=40, years=10)
    sigma = 1e-3 if case == "small sigma" else None
    if case == "gross outliers":
        y[:30] *= 1e6
    ours = fit_absorbed(X, y, [firm, year], sigma=sigma)
    theirs = vantrel.fit(dummies(X, y, [firm, year]), sigma=ours.sigma)
    assert ours.converged and ours.n_iter <= 2 * theirs.n_iter + 5
    np.testing.assert_allclose(ours.A[0], theirs.A[0, :2], rtol=1e-9)


def coupled_panel(seed):
    X, y, firm, year = panel(seed, n=2000, firms=30, years=8)
    rng = np.random.default_rng(seed + 1)
    Y = np.column_stack([y, 0.5 * y + X[:, 1] + rng.normal(size=len(y))])
    Y[rng.random(len(y)) < 0.05, 1] += 40.0  # outliers in one target only
    return X, Y, firm, year


@pytest.mark.parametrize("cov_type", ["HC0", "HC1", "cluster"])
@pytest.mark.parametrize("ways", [1, 2])
def test_coupled_targets_equal_dummy_columns(ways, cov_type):
    """Two targets whose residual norm enters the loss: vantrel.fit's coupled rows with the
    dummies as columns, coefficients and sandwich standard errors."""
    X, Y, firm, year = coupled_panel(40)
    effects = [firm, year][:ways]
    groups = firm if cov_type == "cluster" else None
    ours = fit_absorbed(X, Y, effects, cov_type=cov_type, groups=groups)
    cols = dummies(X, Y[:, 0], effects)[:, 0, :-1]
    data = np.empty((len(Y), 2, cols.shape[1] + 1))
    data[:, :, :-1] = cols[:, None, :]
    data[:, :, -1] = Y
    theirs = vantrel.fit(data, sigma=ours.sigma, cov_type=cov_type, groups=groups)
    assert ours.converged and theirs.converged and ours.shape == (2, 3)
    d, n = X.shape[1], data.shape[2]
    np.testing.assert_allclose(ours.A, theirs.model.reshape(2, n)[:, :d], rtol=1e-9)
    se = theirs.stderr.reshape(2, n)[:, :d]
    if cov_type == "cluster":
        rows, p = 2 * len(Y), theirs.model.size
        p_ours = 2 * (d + ours.cluster_dof)
        se = se * np.sqrt((rows - p) / (rows - p_ours))
    np.testing.assert_allclose(ours.stderr_A, se, rtol=1e-8)
    assert list(ours.to_frame().index) == ["y0:x0", "y0:x1", "y1:x0", "y1:x1"]
    assert ours.fixef()["fe0"].shape == (30, 2)


def test_coupled_gradient_vanishes():
    """Every entry of the gradient over B and over each level and target of each way, in
    long double, within rounding of its terms (penalty included)."""
    X, Y, firm, year = coupled_panel(41)
    alpha = 2.0
    res = fit_absorbed(X, Y, [firm, year], alpha=alpha)
    assert res.converged
    B = res.A.astype(LD)
    fx = list(res.fixef().values())
    r = Y.astype(LD) - X.astype(LD) @ B.T - sum(v.astype(LD)[c] for v, c in zip(fx, [firm, year]))
    sv = LD(res.sigma)
    psi = r / sv**2 / np.sqrt(1 + (r * r).sum(1) / sv**2)[:, None]
    terms = X.astype(LD)[:, None, :] * psi[:, :, None]  # (N, k, d)
    g, size = -terms.sum(0) + 2 * alpha * B, np.abs(terms).sum(0) + np.abs(2 * alpha * B)
    assert np.all(np.abs(g) <= 1e-10 * size)
    for c in (firm, year):
        onehot = (c[:, None] == np.arange(c.max() + 1)[None, :]).astype(LD)
        assert np.all(np.abs(onehot.T @ psi) <= 1e-10 * (onehot.T @ np.abs(psi)))


@pytest.mark.parametrize("cov_type", ["HC0", "HC1", "cluster"])
def test_one_way_over_chunks_is_the_fit_in_memory(cov_type):
    """The one-way fit over chunks (one pass of per-level sums a Newton step): the fit in
    memory, with weights, scales, singletons and clusters; any chunking alike."""
    from vantrel._absorb_chunks import fit_absorbed_chunks

    X, y, firm, _ = panel(50, n=4000, firms=60, years=8)
    firm[:3] = 100 + np.arange(3)  # singletons
    rng = np.random.default_rng(0)
    w, s = rng.uniform(0.2, 2, len(y)), rng.uniform(0.5, 2, len(y))
    groups = firm if cov_type == "cluster" else None
    ours = fit_absorbed(X, y, [firm], weight=w, scale=s, cov_type=cov_type, groups=groups)
    for parts in (4, 13):
        split = np.array_split(np.arange(len(y)), parts)
        chunked = fit_absorbed_chunks(lambda: ((X[p], y[p], firm[p], w[p], s[p], firm[p]) for p in split),
                                      cov_type=cov_type)
        assert chunked.converged and chunked.n_singletons == 3
        np.testing.assert_allclose(chunked.A, ours.A, rtol=1e-12)
        np.testing.assert_allclose(chunked.stderr, ours.stderr, rtol=1e-10)
        np.testing.assert_allclose(chunked.fixef()["fe0"], ours.fixef()["fe0"], rtol=1e-10, atol=1e-12)


def test_two_ways_over_chunks_say_what_is_missing():
    from vantrel._absorb_chunks import fit_absorbed_chunks

    codes = np.zeros((10, 2), dtype=np.int64)
    with pytest.raises(NotImplementedError, match="only one way is implemented"):
        fit_absorbed_chunks(lambda: [(np.ones((10, 1)), np.ones(10), codes)])
