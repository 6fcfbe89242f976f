"""A fit that never reports a wrong answer as converged: near-collinear and uncentred
designs, gross outliers at a given sigma, items of weight zero, exhausted degrees of
freedom; the design's R factor and the sums in its basis."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import vantrel
from vantrel import _engine
from vantrel._engine_passes import first_pass
from vantrel.sklearn import PseudoHuberRegressor

from support.longdouble_reference import objective, optimum

EPS = float(np.finfo(float).eps)


def collinear(seed: int, N: int, offset: float) -> np.ndarray:
    """Two columns ``offset`` apart, a quarter of the items gross outliers."""
    rng = np.random.default_rng(seed)
    x0 = rng.normal(size=N)
    x1 = x0 + offset * rng.normal(size=N)
    y = 2 * x0 - x1 + 0.3 + rng.normal(size=N)
    bad = rng.choice(N, N // 4, replace=False)
    y[bad] += rng.choice([-1, 1], bad.size) * rng.uniform(10, 100, bad.size)
    return np.stack([x0, x1, y], 1)[:, None, :]


def excess(data: np.ndarray, model: np.ndarray, sigma: float, weight: np.ndarray | None = None) -> float:
    """The objective at ``model`` above the long-double optimum, relative to its rounding
    in double: a few roundings per sqrt(N) additions, and those of the fitted values
    (the loss's slope times the size of each term of x . a + b - y)."""
    _, best = optimum(data, sigma, weight)
    d = data[:, 0, :]
    r = d[:, :-1] @ model[:-1] + model[-1] - d[:, -1]
    size = np.abs(d[:, :-1] * model[:-1]).sum(axis=1) + abs(model[-1]) + np.abs(d[:, -1])
    slope = np.abs(r) / (sigma * sigma * np.sqrt(1 + (r / sigma) ** 2))
    bound = 64 * EPS * np.sqrt(data.shape[0]) * float(best) + 16 * EPS * float(slope @ size) + 1e-300
    return float(objective(data, model, sigma, weight) - best) / bound


def test_design_factor_is_the_weighted_qr_without_weight_zero_items():
    rng = np.random.default_rng(0)
    data = rng.normal(size=(1000, 2, 3))
    weight, scale = rng.uniform(0, 2, 1000), rng.uniform(0.5, 2, 1000)
    weight[:10] = 0.0
    data[:10] = 1e300  # absent: no square of them may reach a sum
    R = np.empty((2, 3, 3))
    _engine.design_factor(data, weight, scale, R)
    for j in range(2):
        Z = np.c_[data[10:, j, :2], np.ones(990)] * (np.sqrt(weight[10:]) / scale[10:])[:, None]
        ref = np.linalg.qr(Z, mode="r")
        ref *= np.sign(np.diag(ref))[:, None]
        np.testing.assert_allclose(R[j], ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())


def test_factor_and_basis_sums_are_the_same_bits_on_any_thread_count():
    rng = np.random.default_rng(2)
    data = rng.normal(size=(20000, 1, 4))
    weight, scale = rng.uniform(0, 2, 20000), rng.uniform(0.5, 2, 20000)
    outs = []
    for threads in (1, 3, 8):
        R = np.empty((1, 4, 4))
        _engine.design_factor(data, weight, scale, R, n_threads=threads)
        g, size, H, M = np.empty(4), np.empty(4), np.empty((4, 4)), np.empty((4, 4))
        f = _engine.basis_sums(0.7, np.arange(4.0), data, weight, scale, np.linalg.inv(R), gradient=g,
                               magnitude=size, hessian=H, meat=M, n_threads=threads)
        outs.append(b"".join(a.tobytes() for a in (R, g, size, H, M, np.array(f))))
    assert outs[0] == outs[1] == outs[2]


@pytest.mark.parametrize("lambda_b", [0.0, 1.0])
def test_basis_sums_are_the_engine_sums_in_theta(lambda_b):
    rng = np.random.default_rng(1)
    data = rng.normal(size=(700, 2, 3))
    weight, scale = rng.uniform(0, 2, 700), rng.uniform(0.5, 2, 700)
    T = rng.normal(size=(2, 3, 3))
    beta = rng.normal(size=6)
    g, size, H, M = np.empty(6), np.empty(6), np.empty((6, 6)), np.empty((6, 6))
    f, _, _ = _engine.basis_sums(1.3, beta, data, weight, scale, T, lambda_b=lambda_b, gradient=g, magnitude=size,
                           hessian=H, meat=M)
    g0, H0, M0 = np.empty(6), np.empty((6, 6)), np.empty((6, 6))
    f0 = _engine.sums(1.3, beta, data, weight, scale, gradient=g0, hessian=H0, meat=M0, lambda_b=lambda_b)
    block = np.zeros((6, 6))
    block[:3, :3], block[3:, 3:] = T
    assert f == pytest.approx(f0, rel=1e-13)
    np.testing.assert_allclose(g, block.T @ g0, atol=1e-11)
    np.testing.assert_allclose(H, block.T @ H0 @ block, atol=1e-11)
    np.testing.assert_allclose(M, block.T @ M0 @ block, atol=1e-11)


def test_near_collinear_columns_reach_the_optimum_in_either_basis():
    rng = np.random.default_rng(68)
    N = 12
    x0 = rng.normal(size=N)
    x1 = x0 + 1e-6 * rng.normal(size=N)
    y = 2 * x0 - x1 + 0.3 + rng.normal(size=N)
    y[:3] += rng.choice([-1, 1], 3) * rng.uniform(10, 100, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no false UndeterminedWarning, no ConvergenceWarning
        raw = vantrel.fit(np.stack([x0, x1, y], 1)[:, None, :], sigma=1.0)
        other = vantrel.fit(np.stack([x0, x1 - x0, y], 1)[:, None, :], sigma=1.0)
    assert raw.converged and other.converged
    assert raw.objective == pytest.approx(other.objective, rel=1e-10)
    assert np.isfinite(raw.bse).all()


def sweep(seeds, offsets=(1e-4, 1e-6, 1e-7, 1e-8), sizes=(12, 200)):
    return [(s, N, o) for s in seeds for N in sizes for o in offsets]


def check_collinear(seed, N, offset):
    """Through vantrel.fit, the estimator and fit_chunks: no fit converged above the
    optimum; returns whether all converged."""
    data = collinear(seed, N, offset)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = vantrel.fit(data, sigma=1.0)
        est = PseudoHuberRegressor(sigma=1.0).fit(data[:, 0, :2], data[:, 0, 2])
        chunked = vantrel.fit_chunks(lambda: [(data[a : a + 37], None, None) for a in range(0, N, 37)], sigma=1.0)
    fits = [(res.converged, res.model), (est.result_.converged, np.r_[est.coef_, est.intercept_]),
            (chunked.converged, chunked.model)]
    for converged, model in fits:
        if converged:
            assert excess(data, model, 1.0) <= 1.0
    return all(converged for converged, _ in fits)


@pytest.mark.parametrize("seed, N, offset", sweep(range(2)))
def test_near_collinear_sweep_never_converged_above_the_optimum(seed, N, offset):
    assert check_collinear(seed, N, offset)  # and the fits at the optimum say so


@pytest.mark.slow
@pytest.mark.parametrize("offset", [1e-4, 1e-5, 1e-6, 1e-7, 1e-8])
@pytest.mark.parametrize("N", [12, 50, 200])
def test_near_collinear_sweep_full(N, offset):
    # 100 seeds through three doors: none above the optimum, none warning at it
    assert all(check_collinear(seed, N, offset) for seed in range(100))


def test_nanosecond_timestamps_are_data():
    rng = np.random.default_rng(3)
    x = 1.7e18 + 256.0 * np.arange(200)
    y = 1e-3 * (x - 1.7e18) + rng.normal(0, 1, 200)
    data = np.stack([x, y], 1)[:, None, :]
    model, _ = optimum(data, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = PseudoHuberRegressor(sigma=1.0).fit(x[:, None], y)
        res = vantrel.fit(data, sigma=1.0)
    slope = float(model[0])
    assert est.coef_[0] == pytest.approx(slope, rel=1e-9)
    assert res.model[0] == pytest.approx(slope, rel=1e-9)
    assert est.coef_stderr_[0] > 0
    # the same line, to the data's precision (a noise scale is 1; an ulp of x is 256)
    np.testing.assert_allclose(est.result_.fittedvalues, res.fittedvalues[:, 0], atol=1e-6)


def test_an_exactly_constant_column_is_named():
    rng = np.random.default_rng(4)
    X = np.c_[rng.normal(size=50), np.full(50, 1.7e18)]
    y = X[:, 0] + rng.normal(size=50)
    with pytest.warns(vantrel.UndeterminedWarning, match=r"a\[0,1\]"):
        res = vantrel.fit(np.c_[X, y][:, None, :], sigma=1.0)
    assert np.isnan(res.bse[1]) and np.isfinite(res.bse[0])


@pytest.mark.parametrize("sigma", [0.1, 1e-3, 1e-12, None])
def test_one_outlier_of_any_size_costs_the_same_iterations(sigma):
    rng = np.random.default_rng(1)
    data = np.stack([rng.normal(size=201), rng.normal(size=201)], 1)[:, None, :]
    counts, models = [], []
    for size in [1e3, 1e20, 1e80, 1e120]:
        data[0, 0, 1] = size
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            res = vantrel.fit(data, sigma=sigma)
        assert res.converged
        counts.append(res.n_iter)
        models.append(res.model)
    assert max(counts) - min(counts) <= 3
    np.testing.assert_allclose(models, np.broadcast_to(models[-1], (4, 2)), rtol=1e-6, atol=1e-8)


def test_a_sigma_beyond_the_range_is_a_value_error_naming_it():
    data = np.random.default_rng(2).normal(size=(30, 1, 2))
    data[0, 0, 1] = 1e120
    with pytest.raises(ValueError, match="sigma"):
        vantrel.fit(data, sigma=1e-40)


def fit_by(door, data, weight, sigma):
    """The fit of (data, weight) through one door: in memory, in chunks of 20, on Dask."""
    if door == "fit":
        return vantrel.fit(data, weight=weight, sigma=sigma, n_threads=3)
    if door == "chunks":
        ones = np.ones(data.shape[0]) if weight is None else weight
        return vantrel.fit_chunks(lambda: [(data[a : a + 20], ones[a : a + 20], None)
                                           for a in range(0, data.shape[0], 20)], sigma=sigma)
    da = pytest.importorskip("dask.array")
    on_dask = pytest.importorskip("vantrel.dask")
    return on_dask.fit(da.from_array(data, chunks=(20, 1, 2)),
                            weight=None if weight is None else da.from_array(weight, chunks=20), sigma=sigma)


@pytest.mark.parametrize("door", ["fit", "chunks", "dask"])
@pytest.mark.parametrize("value", [1e120, -1e120, 3.0])
def test_a_weight_zero_item_changes_no_bit(door, value):
    rng = np.random.default_rng(5)
    data = 1e-30 * rng.normal(size=(40, 1, 2))
    data[:, 0, 1] += 2 * data[:, 0, 0]
    base = vantrel.fit(data, sigma=1e-36, n_threads=1) if door == "fit" else fit_by(door, data, None, 1e-36)
    extra = np.concatenate([data[:20], np.full((1, 1, 2), value), data[20:]])
    weight = np.ones(41)
    weight[20] = 0.0
    if door != "fit":  # the item at the end of a chunk of its own: the chunking of the rest is kept
        extra, weight = np.concatenate([data, np.full((1, 1, 2), value)]), np.r_[np.ones(40), 0.0]
    res = fit_by(door, extra, weight, 1e-36)
    assert res.converged and np.isfinite(res.objective)
    assert res.model.tobytes() == base.model.tobytes()
    assert res.objective == base.objective and res.sigma == base.sigma
    assert res.n_items == 41
    if door == "fit":
        assert np.array_equal(np.delete(res.weights, 20), base.weights)
        assert res.resid.shape == (41, 1)


@pytest.mark.parametrize("cov_type", ["HC0", "HC3", "cluster"])
def test_the_estimators_weight_zero_items_change_no_bit(cov_type):
    # items of weight zero far beyond the fit's range (X near 1e200, y -1e300): they set no
    # unit, no moment and no sum; their fitted values are x . a + b all the same
    rng = np.random.default_rng(8)
    X = rng.normal(size=(120, 3))
    y = X @ [1.0, 2.0, 3.0] + 0.5 + rng.normal(0, 0.3, 120)
    weight = rng.uniform(0.5, 2.0, 120)
    weight[::7] = 0.0
    groups = np.arange(120) % 9
    gone = weight == 0
    X_bad, y_bad = X.copy(), y.copy()
    X_bad[gone], y_bad[gone] = 1e200, -1e300
    extra = {"groups": groups} if cov_type == "cluster" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        base = PseudoHuberRegressor(cov_type=cov_type).fit(X[~gone], y[~gone], sample_weight=weight[~gone],
                                                            **{k: v[~gone] for k, v in extra.items()})
        est = PseudoHuberRegressor(cov_type=cov_type).fit(X_bad, y_bad, sample_weight=weight, **extra)
    assert est.coef_.tobytes() == base.coef_.tobytes() and est.sigma_ == base.sigma_
    assert est.coef_stderr_.tobytes() == base.coef_stderr_.tobytes()
    fitted = est.result_.fittedvalues
    assert np.array_equal(fitted[~gone], base.result_.fittedvalues)
    np.testing.assert_allclose(fitted[gone], X_bad[gone] @ est.coef_ + est.intercept_, rtol=1e-12)
    np.testing.assert_allclose(est.result_.resid[gone], y_bad[gone] - fitted[gone], rtol=1e-12)


def test_the_first_pass_moments_leave_out_weight_zero_items():
    rng = np.random.default_rng(9)
    X, y = rng.normal(size=(50, 2)), rng.normal(size=(50, 1))
    weight = np.r_[0.0, rng.uniform(0.5, 2.0, 49)]
    X_bad = X.copy()
    X_bad[0] = 1e200  # the first item, once the moments' pivot
    ones = np.ones(50)
    clean = first_pass((X[1:], y[1:]), weight[1:], ones[1:], limit=float(np.finfo(float).max)).moments
    moments = first_pass((X_bad, y), weight, ones, limit=float(np.finfo(float).max)).moments
    np.testing.assert_allclose(moments.mean, clean.mean, rtol=1e-13)
    np.testing.assert_allclose(moments.squares, clean.squares, rtol=1e-12)


@pytest.mark.parametrize("cov_type", ["HC0", "HC1"])
def test_no_degrees_of_freedom_say_so(cov_type):
    data = np.random.default_rng(6).normal(size=(3, 1, 3))
    with pytest.warns(vantrel.UndeterminedWarning, match="no degrees of freedom"):
        res = vantrel.fit(data, sigma=1.0, cov_type=cov_type)
    assert np.isnan(res.bse).all()


def test_sigma_is_converged_to_the_model_tolerance():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(400, 1))
    y = 1.5 * x[:, 0] + rng.standard_t(3, 400)
    data = np.c_[x, y][:, None, :]
    res = vantrel.fit(data, tol=1e-10)
    again = vantrel.fit(data, tol=1e-10, model=res.model)
    assert again.sigma == pytest.approx(res.sigma, rel=1e-8)


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(40))
def test_fuzz_optimum_and_invariances(seed):
    rng = np.random.default_rng(1000 + seed)
    N = int(rng.integers(8, 300))
    d = int(rng.integers(1, 4))
    X = rng.normal(size=(N, d)) * 10.0 ** rng.uniform(-3, 3, d) + 10.0 ** rng.uniform(0, 8, d) * rng.integers(0, 2, d)
    if d > 1 and rng.random() < 0.5:
        X[:, 1] = X[:, 0] + 10.0 ** rng.uniform(-8, -3) * rng.normal(size=N)
    y = X @ rng.normal(size=d) + rng.standard_t(2, N) * 10.0 ** rng.uniform(-2, 2)
    y[rng.random(N) < 0.2] *= 10.0 ** rng.uniform(1, 6)
    data = np.c_[X, y][:, None, :]
    sigma = float(10.0 ** rng.uniform(-2, 2))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = vantrel.fit(data, sigma=sigma)
        perm = rng.permutation(N)
        shuffled = vantrel.fit(data[perm], sigma=sigma)
        doubled = vantrel.fit(np.concatenate([data, data]), sigma=sigma)
        twice = vantrel.fit(data, weight=np.full(N, 2.0), sigma=sigma)
        junk = np.concatenate([data, rng.normal(size=(5, 1, d + 1)) * 1e100])
        padded = vantrel.fit(junk, weight=np.r_[np.ones(N), np.zeros(5)], sigma=sigma)
    for fit in (res, shuffled, doubled, twice, padded):
        if fit.converged:
            scale = 2.0 if fit is doubled or fit is twice else 1.0
            f = float(objective(data, fit.model, sigma)) * scale
            _, best = optimum(data, sigma)
            assert f - scale * float(best) <= 64 * EPS * np.sqrt(2 * N) * scale * float(best) + 1e-9
    assert padded.model.tobytes() == res.model.tobytes()


@pytest.mark.parametrize("offset", [1e-6, 1e-8])
def test_near_collinear_columns_on_dask_blocks(offset):
    da = pytest.importorskip("dask.array")
    on_dask = pytest.importorskip("vantrel.dask")
    data = collinear(3, 200, offset)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = on_dask.fit(da.from_array(data, chunks=(37, 1, 3)), sigma=1.0)
    assert res.converged
    assert excess(data, res.model, 1.0) <= 1.0


@pytest.mark.parametrize("weight_type", ["analytic", "frequency"])
@pytest.mark.parametrize("cov_type", ["HC0", "HC1", "HC2", "HC3", "nonrobust", "cluster"])
def test_a_basis_fit_has_the_covariance_of_a_well_conditioned_parametrisation(cov_type, weight_type):
    data = collinear(4, 300, 1e-6)
    groups = np.arange(300) % 7 if cov_type == "cluster" else None
    # whole numbers for frequencies (the reweighted middle's pass), else none
    weight = 1.0 + np.arange(300) % 3 if weight_type == "frequency" else None
    other = data.copy()
    other[:, 0, 1] -= other[:, 0, 0]  # x1 - x0: the same model space, well conditioned
    options = {"sigma": 1.0, "cov_type": cov_type, "groups": groups, "weight": weight, "weight_type": weight_type}
    res = vantrel.fit(data, **options)
    ref = vantrel.fit(other, **options)
    # a0 = b0 - b1, a1 = b1, b the same
    L = np.array([[1.0, -1.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    np.testing.assert_allclose(res.model, L @ ref.model, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(res.covariance, L @ ref.covariance @ L.T, rtol=1e-5)


@pytest.mark.parametrize("sigma", [1e-20, 1e-29])
def test_a_sigma_below_the_data_rounding_reaches_the_least_absolute_deviations(sigma):
    rng = np.random.default_rng(1)
    data = np.stack([rng.normal(size=201), rng.normal(size=201)], 1)[:, None, :]
    data[0, 0, 1] = 1e60
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantrel.UndeterminedWarning)  # its Hessian is the arithmetic's
        res = vantrel.fit(data, sigma=sigma)
    assert res.converged
    lad = vantrel.fit(data, sigma=1e-12).model  # far below the noise, above the rounding
    np.testing.assert_allclose(res.model, lad, rtol=1e-6)


@pytest.mark.parametrize("seed", range(3))
def test_every_door_in_the_data_units_gives_the_same_sigma(seed):
    rng = np.random.default_rng(seed)
    N = 2000
    x = rng.normal(size=(N, 2)) * [3, 0.01] + [100, 5]
    y = x @ [1.0, 2.0] + rng.standard_t(2, N) * 7.3
    y[: N // 10] += rng.normal(size=N // 10) * 100
    data = np.c_[x, y][:, None, :]
    res = vantrel.fit(data)
    chunked = vantrel.fit_chunks(lambda: [(data[a : a + 97], None, None) for a in range(0, N, 97)], sigma=None)
    # sigma's fixed point followed to tol: the doors agree far below the old 1e-4
    assert chunked.sigma == pytest.approx(res.sigma, rel=1e-8)
    # the estimator reads y in units of its spread: the sketch's bins fall elsewhere, and an
    # item at the cut may change sides (about 1/N)
    est = PseudoHuberRegressor().fit(x * 4.0, y * 4.0)
    assert est.sigma_ == pytest.approx(4.0 * res.sigma, rel=1e-3)


def family(seed):
    """A random problem of one of six kinds (by seed): scaled columns, offset columns,
    nearly collinear ones, leverage points, gross outliers, weights with zeros."""
    rng = np.random.default_rng(seed)
    kind = seed % 6
    N, d = int(rng.integers(8, 400)), int(rng.integers(1, 4))
    X = rng.normal(size=(N, d))
    if kind == 0:
        X = X * 10.0 ** rng.uniform(-6, 6, d)
    if kind == 1:
        X = X + 10.0 ** rng.uniform(3, 12, d)
    if kind == 2 and d > 1:
        X[:, 1] = X[:, 0] + 10.0 ** rng.uniform(-9, -4) * rng.normal(size=N)
    if kind == 3:
        X[:3] *= 1e4
    y = X @ rng.normal(size=d) * 10.0 ** rng.uniform(-3, 3) + rng.standard_t(2, N)
    if kind == 4:
        y[rng.random(N) < 0.3] += rng.choice([-1, 1]) * 10.0 ** rng.uniform(2, 10)
    w = None
    if kind == 5:
        w = rng.uniform(0, 3, N)
        w[rng.random(N) < 0.1] = 0.0
    return X, y, w, float(10.0 ** rng.uniform(-2, 1))


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(120))
def test_random_families_through_every_door(seed):
    X, y, w, sigma = family(seed)
    data = np.c_[X, y][:, None, :]
    given = sigma if seed % 2 == 0 else None
    ones = np.ones(len(y)) if w is None else w
    with warnings.catch_warnings():
        warnings.simplefilter("error", vantrel.ConvergenceWarning)  # a warning here is a fault
        warnings.simplefilter("ignore", vantrel.UndeterminedWarning)
        fits = [vantrel.fit(data, weight=w, sigma=given),
                vantrel.fit_chunks(lambda: [(data[a : a + 50], ones[a : a + 50], None)
                                            for a in range(0, len(y), 50)], sigma=given)]
        est = PseudoHuberRegressor(sigma=given).fit(X, y, sample_weight=w)
    for model, fitted_sigma in [(f.model, f.sigma) for f in fits] + [(np.r_[est.coef_, est.intercept_], est.sigma_)]:
        assert excess(data, model, fitted_sigma, w) <= 1.0
