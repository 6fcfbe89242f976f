"""The L2 penalty ``alpha``: the objective plus alpha times the sum of the squared slopes
(not the intercepts), in every entry point; the penalised fit is where the gradient of the
penalised objective vanishes, in extended precision."""

import numpy as np
import pytest

import vantrel

LD = np.longdouble


def items(seed, n=1500, m=1, d=3, offset=0.0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d)) * np.geomspace(0.1, 10, d) + offset
    y = x @ rng.normal(size=(d, m)) + 2.0 + rng.standard_t(2, (n, m))
    bad = rng.random(n) < 0.1
    y[bad] += 40.0
    data = np.empty((n, m, d + 1))
    data[:, :, :d] = x[:, None, :]
    data[:, :, d] = y
    return data, rng.uniform(0.2, 3, n), rng.uniform(0.5, 2, n)


def penalised_gradient(data, weight, scale, model, sigma, alpha):
    """The gradient of f + alpha |A|^2 and the sum of its terms' sizes, in long double, in
    the basis of the regressors less their means (which the intercepts absorb: offsets
    then leave the sizes at the data's spread)."""
    n, m, k = data.shape
    coef = model.astype(LD).reshape(m, k)
    J = data.astype(LD).copy()
    J[:, :, k - 1] = 1
    r = data[:, :, k - 1].astype(LD) - np.einsum("imk,mk->im", J, coef)
    J[:, :, : k - 1] -= J[:, :, : k - 1].mean(axis=0)
    sv = LD(sigma) * scale.astype(LD)
    c = weight.astype(LD) / sv**2 / np.sqrt(1 + (r * r).sum(1) / sv**2)
    terms = -c[:, None, None] * r[:, :, None] * J
    pen = 2 * alpha * coef
    pen[:, k - 1] = 0
    return (terms.sum(0) + pen).reshape(-1), (np.abs(terms).sum(0) + np.abs(pen)).reshape(-1)


@pytest.mark.parametrize("alpha", [0.5, 50.0])
@pytest.mark.parametrize("m, offset", [(1, 0.0), (2, 0.0), (1, 1e6)])
def test_penalised_gradient_vanishes(alpha, m, offset):
    """At the fit (sigma estimated, weights, scales, a centred fit for the offset columns),
    every entry of the penalised gradient lies within rounding of its terms."""
    data, w, s = items(1, m=m, offset=offset)
    res = vantrel.fit(data, w, s, alpha=alpha)
    assert res.converged
    g, size = penalised_gradient(data, w, s, res.model, res.sigma, alpha)
    assert np.all(np.abs(g) <= 1e-10 * size)
    # and the penalty does something: the unpenalised fit's gradient is far from it
    plain = vantrel.fit(data, w, s, sigma=res.sigma)
    g0, size0 = penalised_gradient(data, w, s, plain.model, res.sigma, alpha)
    assert np.max(np.abs(g0) / size0) > 1e-6


def test_alpha_zero_is_the_unpenalised_fit():
    data, w, s = items(2)
    assert np.array_equal(vantrel.fit(data, w, s, alpha=0.0).model, vantrel.fit(data, w, s).model)


def test_every_entry_point_fits_the_same_penalised_model(tmp_path):
    """The estimator (in the caller's units: its own centring and scaling of X and y),
    fit_chunks and vantrel.dask.fit give vantrel.fit's penalised model."""
    pytest.importorskip("sklearn")
    from vantrel.sklearn import PseudoHuberRegressor

    data, w, s = items(3, d=2)
    alpha, sigma = 20.0, 1.3
    ref = vantrel.fit(data, w, s, sigma=sigma, alpha=alpha)
    est = PseudoHuberRegressor(sigma=sigma, alpha=alpha).fit(data[:, 0, :2], data[:, 0, 2], w, s)
    np.testing.assert_allclose(np.append(est.coef_, est.intercept_), ref.model, rtol=1e-9)
    np.testing.assert_allclose(np.append(est.coef_stderr_, est.intercept_stderr_), ref.stderr, rtol=1e-7)
    parts = np.array_split(np.arange(len(data)), 3)
    chunks = lambda: ((data[p], w[p], s[p]) for p in parts)  # noqa: E731
    res = vantrel.fit_chunks(chunks, sigma=sigma, alpha=alpha)
    np.testing.assert_allclose(res.model, ref.model, rtol=1e-10)
    da = pytest.importorskip("dask.array")
    import vantrel.dask as vdask

    res = vdask.fit(da.from_array(data, chunks=(500, 1, 3)), da.from_array(w, chunks=500),
                           da.from_array(s, chunks=500), sigma=sigma, alpha=alpha)
    np.testing.assert_allclose(res.model, ref.model, rtol=1e-10)


def test_penalised_sandwich():
    """The standard errors of a penalised fit: H_pen^-1 (sum_i g_i g_i^T) H_pen^-1 with the
    penalty's 2 alpha on the Hessian's slopes, formed here in long double."""
    data, w, s = items(4, d=2)
    alpha = 30.0
    res = vantrel.fit(data, w, s, alpha=alpha)
    n, m, k = data.shape
    J = data[:, 0, :].astype(LD).copy()
    J[:, k - 1] = 1
    r = data[:, 0, k - 1].astype(LD) - J @ res.model.astype(LD)
    sv = LD(res.sigma) * s.astype(LD)
    u2 = (r / sv) ** 2
    g = (w * r / sv**2 / np.sqrt(1 + u2))[:, None] * J
    H = np.einsum("i,ij,ik->jk", w / sv**2 / (1 + u2) ** 1.5, J, J) + np.diag([2 * alpha] * (k - 1) + [0])
    Hinv = np.linalg.inv(H.astype(float))
    cov = Hinv @ (g.T @ g).astype(float) @ Hinv
    np.testing.assert_allclose(res.stderr, np.sqrt(np.diag(cov)), rtol=1e-8)


@pytest.mark.parametrize("alpha", [-1.0, float("nan"), float("inf"), True, "1"])
def test_bad_alpha_is_refused(alpha):
    data, _, _ = items(5, n=50)
    with pytest.raises(ValueError, match="alpha must be a finite number >= 0"):
        vantrel.fit(data, alpha=alpha)


def test_nonrobust_covariance_is_refused_with_a_penalty():
    data, _, _ = items(5, n=50)
    with pytest.raises(ValueError, match="nonrobust.*penalised"):
        vantrel.fit(data, alpha=1.0, cov_type="nonrobust")


def test_the_formula_call_and_the_command_line_fit_the_penalised_model(tmp_path, capsys):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("formulaic")
    pytest.importorskip("pyarrow")
    import json

    from vantrel.cli import main

    data, w, s = items(3, d=2)
    alpha, sigma = 20.0, 1.3
    ref = vantrel.fit(data, w, s, sigma=sigma, alpha=alpha)
    frame = pd.DataFrame({"x0": data[:, 0, 0], "x1": data[:, 0, 1], "y": data[:, 0, 2], "w": w, "s": s})
    res = vantrel.fit_formula("y ~ x0 + x1", frame, weight="w", scale="s", sigma=sigma, alpha=alpha)
    np.testing.assert_allclose(res.model, ref.model, rtol=1e-9)
    path = tmp_path / "items.csv"
    frame.to_csv(path, index=False)
    for extra in (["--target", "y", "--columns", "x0,x1"], ["--formula", "y ~ x0 + x1"]):
        assert main(["fit", str(path), *extra, "--weight", "w", "--scale", "s", "--sigma", str(sigma),
                     "--alpha", str(alpha), "--json", "-"]) == 0
        np.testing.assert_allclose(json.loads(capsys.readouterr().out)["params"], ref.model, rtol=1e-9)
    assert main(["fit", str(path), "--target", "y", "--alpha", "-1"]) == 2
    assert "--alpha" in capsys.readouterr().err
