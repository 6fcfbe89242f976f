"""The fit on the engine: the same bits on every thread count (the engine's and BLAS's),
and the native core's provider as its oracle."""

from __future__ import annotations

import numpy as np
import pytest

import vantrel
from support import core_passes
from vantrel import _engine_passes, _solver


def problem(n_items=40_000, m=1, d=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_items, m, d))
    coef = rng.normal(size=(m, d + 1))
    y = np.einsum("imk,mk->im", x, coef[:, :d]) + coef[:, d] + 0.5 * rng.normal(size=(n_items, m))
    y[rng.random(n_items) < 0.1] += 40.0  # one-sided gross outliers
    return np.concatenate([x, y[:, :, None]], axis=2), rng.uniform(0.5, 2, n_items), rng.uniform(0.5, 2, n_items)


def fingerprint(res):
    parts = [res.model, res.covariance, np.asarray(res.history), np.float64(res.sigma), np.int64(res.n_iter)]
    if res.weights is not None:
        parts.append(res.weights)
    return b"".join(np.asarray(p).tobytes() for p in parts)


# 300,000 items take the warm start from a sample; two rows take the coupled Hessian.
@pytest.mark.parametrize("n_items, m, sigma", [(40_000, 1, None), (40_000, 2, 0.5), (300_000, 1, None)])
def test_fit_is_the_same_on_every_thread_count(n_items, m, sigma):
    data, w, s = problem(n_items, m)
    ref = fingerprint(vantrel.fit(data, w, s, sigma=sigma, n_threads=1))
    for n_threads in (2, 7, None):
        assert fingerprint(vantrel.fit(data, w, s, sigma=sigma, n_threads=n_threads)) == ref, n_threads


def test_fit_is_the_same_on_every_blas_thread_count():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    data, w, s = problem(60_000, 2)
    with threadpoolctl.threadpool_limits(1):
        ref = fingerprint(vantrel.fit(data, w, s, n_threads=1))
    with threadpoolctl.threadpool_limits(8):
        assert fingerprint(vantrel.fit(data, w, s, n_threads=8)) == ref


def test_engine_fit_agrees_with_the_native_providers_fit():
    # The native core's three functions, through their in-memory provider (tests/support), are
    # the oracle: the same rules on other roundings end at the same minimum.
    data, w, s = problem(20_000, 2, seed=1)
    unit = np.ones(len(w))
    native = _solver.run(core_passes.ArrayPasses(data, w, s, unit), sigma=None, model=None, tol=1e-10, max_iter=100)
    engine = _solver.run(_engine_passes.EnginePasses(data, w, s, unit, n_threads=4), sigma=None, model=None,
                         tol=1e-10, max_iter=100)
    np.testing.assert_allclose(engine.model, native.model, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(engine.sigma, native.sigma, rtol=1e-10)
    np.testing.assert_allclose(engine.covariance, native.covariance, rtol=1e-7, atol=1e-14)


def test_chunks_and_estimator_take_thread_counts(tmp_path):
    data, w, s = problem(30_000, 1, seed=2)
    paths = []
    for k, part in enumerate(np.array_split(np.arange(len(w)), 3)):
        paths.append(tmp_path / f"part{k}.npz")
        np.savez(paths[-1], data=data[part], weight=w[part], scale=s[part])
    ref = fingerprint(vantrel.fit_chunks(paths, sigma=None, n_threads=1))
    assert fingerprint(vantrel.fit_chunks(paths, sigma=None, n_threads=5)) == ref
    sk = pytest.importorskip("vantrel.sklearn")
    X, y = data[:, 0, :-1], data[:, 0, -1]
    a = sk.PseudoHuberRegressor().fit(X, y, sample_weight=w)
    b = sk.PseudoHuberRegressor(n_jobs=-1).fit(X, y, sample_weight=w)
    assert a.coef_.tobytes() == b.coef_.tobytes() and a.coef_stderr_.tobytes() == b.coef_stderr_.tobytes()


@pytest.mark.parametrize("value", [0, -1, 1.5, True, "2"])
def test_thread_count_rejected(value):
    data, w, s = problem(100, 1)
    with pytest.raises(ValueError, match="n_threads must be a positive integer or None"):
        vantrel.fit(data, w, s, n_threads=value)


def fingerprint_all(res):
    """As ``fingerprint``, with the standard errors, the residuals and the fitted values."""
    parts = [fingerprint(res), res.stderr.tobytes(), np.float64(res.rsquared).tobytes()]
    parts += [b"" if v is None else np.ascontiguousarray(v).tobytes() for v in (res.resid, res.fittedvalues)]
    return b"".join(parts)


def designs():
    """(name, X, Y, weight, scale, sigma): the estimator's inputs of every kind."""
    rng = np.random.default_rng(3)
    data, w, s = problem(300_000, 1, d=4, seed=3)  # a warm start from a sample
    X, y = data[:, 0, :-1], data[:, 0, -1]
    years = X + np.array([2000.0, 1.7e9, 0.0, 0.0])  # a centred fit
    two, w2, s2 = problem(20_000, 2, d=3, seed=4)
    w2[rng.random(w2.size) < 0.1] = 0.0
    return [
        ("plain", X, y, None, None, None),
        ("weighted, given sigma", X, y, w, s, 0.5),
        ("offset columns", years, years @ [1.0, 2e-7, 3.0, 4.0] + y, w, None, None),
        ("Fortran order", np.asfortranarray(X), y, None, s, None),
        ("strided view", data[:, 0, ::-1][:, 1:][:, ::-1], y, w, None, None),
        ("float32", X.astype(np.float32), y, None, None, 1.0),
        ("two targets, zero weights", two[:, 0, :-1], two[:, :, -1], w2, s2, None),
    ]


@pytest.mark.parametrize("name, X, Y, w, s, sigma", designs(), ids=[d[0] for d in designs()])
def test_the_estimator_is_fit_on_the_native_layout_bit_for_bit(name, X, Y, w, s, sigma):
    # The estimator reads X and y where they are; its fit is vantrel.fit's on the native
    # layout of [X | y] (float64), the same bits, on any n_jobs and BLAS thread count.
    threadpoolctl = pytest.importorskip("threadpoolctl")
    sk = pytest.importorskip("vantrel.sklearn")
    Xf = np.asarray(X, dtype=np.float64)
    Yf = Y.reshape(len(Y), -1)
    data = np.empty((len(Xf), Yf.shape[1], Xf.shape[1] + 1))
    data[:, :, :-1] = Xf[:, None, :]
    data[:, :, -1] = Yf
    with threadpoolctl.threadpool_limits(1):
        ref = vantrel.fit(data, w, s, sigma=sigma, n_threads=1)
    expected = fingerprint_all(ref)
    for n_jobs, blas in [(1, 1), (3, 8), (-1, None)]:
        with threadpoolctl.threadpool_limits(blas):
            est = sk.PseudoHuberRegressor(sigma=sigma, n_jobs=n_jobs).fit(X, Y, sample_weight=w, sample_scale=s)
        assert fingerprint_all(est.result_) == expected, (n_jobs, blas)
        coef = est.coef_.reshape(Yf.shape[1], -1)
        assert coef.tobytes() == ref.model.reshape(Yf.shape[1], -1)[:, :-1].tobytes()
        assert np.reshape(est.coef_stderr_, coef.shape).tobytes() == ref.stderr_A.tobytes()


@pytest.mark.parametrize("where, name", [((17, 2), "X"), ((40_000, -1), "y")])
@pytest.mark.parametrize("value", [np.nan, -np.inf])
def test_the_estimator_names_the_first_bad_row(where, name, value):
    # the first pass's check, in place of scikit-learn's own read of X
    sk = pytest.importorskip("vantrel.sklearn")
    data, w, s = problem(50_000, 1)
    X, y = data[:, 0, :-1].copy(), data[:, 0, -1].copy()
    if name == "X":
        X[where] = value
    else:
        y[where[0]] = value
        X[45_000, 0] = np.nan  # a later row: the first bad one is named
    with pytest.raises(ValueError, match=f"{name}.*row {where[0]}|Input {name} contains"):
        sk.PseudoHuberRegressor().fit(X, y)


def test_clustered_fit_is_the_same_on_every_thread_count():
    # the groups' scores come from the scan's residuals: no product over the items, so no
    # bit follows BLAS's threads
    threadpoolctl = pytest.importorskip("threadpoolctl")
    data, w, s = problem(60_000, 1)
    groups = np.random.default_rng(4).integers(0, 300, len(w))
    with threadpoolctl.threadpool_limits(1):
        ref = fingerprint_all(vantrel.fit(data, w, s, cov_type="cluster", groups=groups, n_threads=1))
    with threadpoolctl.threadpool_limits(8):
        assert fingerprint_all(vantrel.fit(data, w, s, cov_type="cluster", groups=groups, n_threads=7)) == ref
