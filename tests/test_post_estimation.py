"""After the fit: Student's t (use_t), predictions with standard errors, t and Wald tests of
linear hypotheses, and the JSON-ready record a saved fit is rebuilt from.  statsmodels' OLS
is the oracle where sigma is far above every residual (the fit is then least squares)."""

import json
import math

import numpy as np
import pytest

import vantrel
from vantrel import _stats
from vantrel._design import fit_xy


@pytest.fixture(scope="module")
def small():
    """N = 20 items, three regressors and an intercept, t3 noise: small-sample inference."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(20, 3))
    y = X @ [1.0, 0.0, -0.5] + 2.0 + rng.standard_t(3, 20)
    return X, y


def ols(X, y, cov_type, use_t):
    sm = pytest.importorskip("statsmodels.api")
    return sm.OLS(y, np.c_[X, np.ones(len(y))]).fit(cov_type=cov_type, use_t=use_t)


@pytest.mark.parametrize("dist", ["t", "F", "chi2"])
def test_the_laws_tails_and_points_match_scipy(dist):
    stats = pytest.importorskip("scipy.stats")
    for dof in (1.0, 2.5, 7.0, 16.0, 300.0):
        for x in (0.05, 0.8, 2.0, 6.0, 40.0):
            if dist == "t":
                assert _stats.t_sf2(x, dof) == pytest.approx(2 * stats.t.sf(x, dof), rel=1e-10)
            elif dist == "F":
                assert _stats.f_sf(x, 3, dof) == pytest.approx(stats.f.sf(x, 3, dof), rel=1e-10)
            else:
                assert _stats.chi2_sf(x, dof) == pytest.approx(stats.chi2.sf(x, dof), rel=1e-10)
        if dist == "t":
            for alpha in (0.5, 0.05, 1e-4):
                assert _stats.t_quantile2(alpha, dof) == pytest.approx(stats.t.isf(alpha / 2, dof), rel=1e-12)


@pytest.mark.parametrize("use_t", [False, True])
def test_use_t_gives_statsmodels_pvalues_and_intervals(small, use_t):
    """Guards against: only the normal law, whose 95% intervals cover 0.89-0.93 at N = 20."""
    X, y = small
    ours = fit_xy(X, y[:, None], sigma=1e6, cov_type="HC1", use_t=use_t).result
    theirs = ols(X, y, "HC1", use_t)
    assert ours.use_t is use_t and ours.df_resid == theirs.df_resid == 16
    np.testing.assert_allclose(ours.bse, theirs.bse, rtol=1e-8)
    np.testing.assert_allclose(ours.pvalues, theirs.pvalues, rtol=1e-7)
    np.testing.assert_allclose(ours.conf_int(0.1), theirs.conf_int(0.1), rtol=1e-8)
    text = ours.summary()
    assert ("P>|t|" in text and "Student's t with 16 degrees of freedom" in text) if use_t else \
        ("P>|z|" in text and "normal law" in text)
    assert list(ours.to_frame().columns)[2:4] == (["t", "P>|t|"] if use_t else ["z", "P>|z|"])


@pytest.mark.parametrize("use_t", [False, True])
def test_prediction_matches_statsmodels(small, use_t):
    """Guards against: no interval for a prediction."""
    X, y = small
    ours = fit_xy(X, y[:, None], sigma=1e6, cov_type="HC3", use_t=use_t, squeeze=True).result
    theirs = ols(X, y, "HC3", use_t)
    new = np.random.default_rng(1).normal(size=(7, 3))
    pred = ours.get_prediction(new)
    ref = theirs.get_prediction(np.c_[new, np.ones(7)]).summary_frame(alpha=0.1)
    assert pred.predicted_mean.shape == pred.se_mean.shape == (7,)
    np.testing.assert_allclose(pred.predicted_mean, ours.predict(new), rtol=1e-15)
    frame = pred.summary_frame(alpha=0.1)
    assert list(frame.columns) == ["mean", "mean_se", "mean_ci_lower", "mean_ci_upper"]
    np.testing.assert_allclose(frame.to_numpy(), ref[frame.columns].to_numpy(), rtol=1e-7)
    np.testing.assert_allclose(pred.conf_int(0.1), frame[["mean_ci_lower", "mean_ci_upper"]].to_numpy(), rtol=1e-15)


def test_prediction_of_items_of_several_rows():
    """Each row's fitted value and its standard error z^T C_jj z, z = [x, 1], in the native
    layout: (N, m), and a frame indexed by item and target."""
    rng = np.random.default_rng(4)
    data = rng.normal(size=(200, 2, 3))
    data[:, :, 2] += data[:, :, 0] - data[:, :, 1]
    res = vantrel.fit(data).with_names(["u", "v"], ["left", "right"])
    pred = res.get_prediction(data[:5])
    assert pred.predicted_mean.shape == pred.se_mean.shape == (5, 2)
    z = np.concatenate([data[:5, :, :2], np.ones((5, 2, 1))], axis=2)
    for j in range(2):
        block = res.covariance[3 * j : 3 * j + 3, 3 * j : 3 * j + 3]
        np.testing.assert_allclose(pred.se_mean[:, j], np.sqrt(np.einsum("ik,kl,il->i", z[:, j], block, z[:, j])),
                                   rtol=1e-12)
    frame = pred.summary_frame()
    assert frame.index.names == ["item", "target"] and frame.loc[(4, "right"), "mean"] == pred.predicted_mean[4, 1]


@pytest.mark.parametrize("use_t", [False, True])
def test_t_and_wald_tests_match_statsmodels(small, use_t):
    """Guards against: no tests of linear hypotheses."""
    X, y = small
    ours = fit_xy(X, y[:, None], sigma=1e6, cov_type="HC2", use_t=use_t).result
    theirs = ols(X, y, "HC2", use_t)
    R = np.array([[1.0, -1.0, 0.0, 0.0], [0.0, 1.0, 1.0, 0.0]])
    q = np.array([1.0, -0.5])
    t_ours, t_theirs = ours.t_test(R, q), theirs.t_test((R, q))
    np.testing.assert_allclose(t_ours.statistic, np.ravel(t_theirs.tvalue), rtol=1e-7)
    np.testing.assert_allclose(t_ours.pvalue, np.ravel(t_theirs.pvalue), rtol=1e-7)
    np.testing.assert_allclose(t_ours.conf_int(0.05), t_theirs.conf_int(0.05), rtol=1e-7)
    w_ours, w_theirs = ours.wald_test(R, q), theirs.wald_test((R, q), scalar=True, use_f=use_t)
    assert float(w_ours.statistic) == pytest.approx(float(w_theirs.statistic), rel=1e-7)
    assert float(w_ours.pvalue) == pytest.approx(float(w_theirs.pvalue), rel=1e-7)
    assert w_ours.distribution == ("F" if use_t else "chi2") and w_ours.df == ((2, 16) if use_t else 2)
    # a hypothesis stated twice is one hypothesis
    twice = ours.wald_test(np.vstack([R[:1], R[:1]]), [1.0, 1.0])
    once = ours.wald_test(R[:1], [1.0])
    assert twice.df == once.df and float(twice.pvalue) == pytest.approx(float(once.pvalue), rel=1e-9)
    with pytest.raises(ValueError, match=r"R must be a finite matrix of shape \(k, 4\)"):
        ours.t_test(np.ones((2, 3)))
    with pytest.raises(ValueError, match="q must hold 2 finite values"):
        ours.wald_test(R, [1.0])


def test_the_record_rebuilds_a_fit_that_predicts_alike(small):
    """The CLI's --json and ``vantrel predict`` rest on this: JSON and back, then the same
    predictions, intervals and tests."""
    X, y = small
    res = fit_xy(X, y[:, None], cov_type="HC1", use_t=True, weight_type="frequency", squeeze=True,
                 feature_names=["a", "b", "c"], target_names=["y"]).result
    record = json.loads(json.dumps(res.to_dict(), allow_nan=False))
    for key in ("model", "param_names", "cov_params", "cov_type", "sigma", "nobs", "df_resid", "use_t",
                "weight_type"):
        assert key in record
    back = vantrel.FitResult.from_dict(record)
    assert back.param_names == res.param_names == ["y:a", "y:b", "y:c", "y:intercept"]
    new = np.random.default_rng(2).normal(size=(4, 3))
    np.testing.assert_array_equal(back.predict(new), res.predict(new))
    a, b = back.get_prediction(new), res.get_prediction(new)
    np.testing.assert_array_equal(a.conf_int(), b.conf_int())
    np.testing.assert_array_equal(back.pvalues, res.pvalues)
    assert (back.nobs, back.df_resid, back.use_t, back.weight_type) == (20, 16, True, "frequency")
    with pytest.raises(ValueError, match="record"):
        vantrel.FitResult.from_dict({"model": [1.0]})


def test_an_undetermined_coefficient_is_nan_in_the_record():
    rng = np.random.default_rng(5)
    X = np.c_[rng.normal(size=30), np.full(30, 2.0)]
    with pytest.warns(vantrel.UndeterminedWarning, match="of x1"):
        res = fit_xy(X, rng.normal(size=(30, 1))).result
    record = res.to_dict()
    assert record["cov_params"][1][1] is None
    back = vantrel.FitResult.from_dict(record)
    assert math.isnan(back.bse[1]) and np.isfinite(back.get_prediction(X[:3]).se_mean).all()


def test_the_small_solves_read_each_matrix_anew():
    """The last matrix's factor is kept for the next solve, inverse or null-space search of
    the same matrix: a matrix changed in place (or another of the same bytes' length) must
    be factored again, singular or not."""
    from vantrel import _linalg

    rng = np.random.default_rng(4)
    A = rng.normal(size=(40, 5))
    H = A.T @ A
    g = rng.normal(size=5)
    first = _linalg.solve(H, g)
    assert not _linalg.undetermined(H).any()
    np.testing.assert_allclose(H @ first, g, rtol=1e-10)
    H[:, 4] = H[4, :] = 0.0  # in place: now singular in its last parameter
    second = _linalg.solve(H, g)
    assert _linalg.undetermined(H).tolist() == [False] * 4 + [True]
    assert second[4] == 0.0 and np.all(np.isfinite(second))
    np.testing.assert_allclose(H[:4, :4] @ second[:4], g[:4], rtol=1e-10)
    free = np.array([True, True, False, True, True])
    np.testing.assert_array_equal(_linalg.inverse(H, free)[2], 0.0)
    assert _linalg.solve(H, g).tobytes() == second.tobytes()
