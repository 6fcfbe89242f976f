"""cov_type: HC0, HC1, HC2, HC3, cluster and nonrobust against their definitions computed
directly in NumPy (per item, from each item's Jacobian), against statsmodels' RLM and OLS,
and the same for arrays, chunks and Dask blocks; weight_type's two readings of weights."""

import numpy as np
import pytest

import vantrel
from vantrel._design import fit_xy

COV_TYPES = ["HC0", "HC1", "HC2", "HC3", "cluster", "nonrobust"]


@pytest.fixture(scope="module", params=[1, 2], ids=["one row", "two rows"])
def problem(request):
    """Items of m rows (two regressors and the target), a tenth of them gross outliers, with
    weights (some zero), scales and 17 groups of unequal sizes."""
    m = request.param
    rng = np.random.default_rng(21 + m)
    n_items = 400
    data = np.empty((n_items, m, 3))
    data[:, :, :2] = rng.normal(size=(n_items, m, 2))
    truth = rng.normal(size=(m, 3))
    data[:, :, 2] = np.einsum("imk,mk->im", data[:, :, :2], truth[:, :2]) + truth[:, 2] \
        + rng.normal(0, 0.4, (n_items, m))
    data[::10, :, 2] += rng.uniform(5, 20, (n_items // 10, m))
    weight = rng.uniform(0.5, 2, n_items)
    weight[::37] = 0.0
    scale = rng.uniform(0.5, 1.5, n_items)
    groups = np.minimum(rng.geometric(0.1, n_items), 17)
    return data, weight, scale, groups


def definitions(data, weight, scale, groups, model, sigma, cov_type, weight_type="analytic"):
    """The covariance of ``cov_type`` at ``model``, straight from the definitions, per item.
    Analytic weights: N the items of positive weight, the model-based normal matrix of the
    weights over their mean; frequency weights: N their sum, and w_i copies of each item
    (its gradient and its leverage those of one copy)."""
    n_items, m, n = data.shape
    p = m * n
    coef = model.reshape(m, n)
    x = np.concatenate([data[:, :, : n - 1], np.ones((n_items, m, 1))], axis=2)  # [x_j, 1] per row
    r = np.einsum("imk,mk->im", x, coef) - data[:, :, n - 1]
    c2 = (sigma * scale) ** 2
    u2 = np.einsum("im,im->i", r, r) / c2
    q = 1 / np.sqrt(1 + u2)
    J = np.zeros((n_items, m, p))  # d r_j / d model
    for j in range(m):
        J[:, j, j * n : (j + 1) * n] = x[:, j, :]
    Jr = np.einsum("imp,im->ip", J, r)
    g = (weight * q / c2)[:, None] * Jr
    JJ = np.einsum("imp,imq->ipq", J, J)
    H = np.einsum("i,ipq->pq", weight * q / c2, JJ) - np.einsum("i,ip,iq->pq", weight * q**3 / c2**2, Jr, Jr)
    used = weight > 0
    frequency = weight_type == "frequency"
    rows, k = m * (weight.sum() if frequency else used.sum()), p
    Hi = np.linalg.inv(H)
    if cov_type == "nonrobust":
        w = weight[used]
        a = (u2 * q * q / m)[used]
        b = ((1 + u2 * (1 - 1 / m)) * q**3)[used]
        mean_b = np.average(b, weights=w)
        var_b = np.average((b - mean_b) ** 2, weights=w)
        kk = 1 + k / rows * var_b / mean_b**2
        normal = np.einsum("i,ipq->pq", weight / c2, JJ)
        if not frequency:
            normal /= weight[used].mean()
        return kk**2 * rows / (rows - k) * np.average(a, weights=w) / mean_b**2 * np.linalg.inv(normal)
    if cov_type == "cluster":
        labels = np.unique(groups[used])
        s = np.array([g[groups == label].sum(axis=0) for label in labels])
        G = len(labels)
        return G / (G - 1) * (rows - 1) / (rows - k) * Hi @ (s.T @ s) @ Hi
    factor = rows / (rows - k) if cov_type == "HC1" else 1.0
    # each item's part of H, and its leverage tr(H^-1 H_i) / m (of one copy, for frequencies)
    Hpart = (weight * q / c2)[:, None, None] * JJ - (weight * q**3 / c2**2)[:, None, None] * np.einsum("ip,iq->ipq", Jr, Jr)
    h = np.einsum("pq,iqp->i", Hi, Hpart) / m
    copies = np.where(used, weight, 1.0) if frequency else np.ones(n_items)
    h /= copies
    power = {"HC2": 1, "HC3": 2}.get(cov_type, 0)
    c = np.where(used, (1 - h) ** (-power / 2), 0.0)
    gc = (c / copies)[:, None] * g
    middle = np.einsum("i,ip,iq->pq", copies, gc, gc)
    return factor * Hi @ middle @ Hi


def assert_close(a, b, rel):
    assert np.abs(a - b).max() <= rel * np.abs(b).max()


@pytest.mark.parametrize("weight_type", ["analytic", "frequency"])
@pytest.mark.parametrize("cov_type", COV_TYPES)
def test_covariance_matches_its_definition(problem, cov_type, weight_type):
    data, weight, scale, groups = problem
    res = vantrel.fit(data, weight, scale, cov_type=cov_type, groups=groups if cov_type == "cluster" else None,
                      weight_type=weight_type)
    assert res.converged and res.cov_type == cov_type and res.weight_type == weight_type
    expected = definitions(data, weight, scale, groups, res.model, res.sigma, cov_type, weight_type)
    assert_close(res.covariance, expected, 1e-10)
    n = weight.sum() if weight_type == "frequency" else np.count_nonzero(weight)
    assert res.nobs == pytest.approx(n, rel=1e-15) and res.df_resid == pytest.approx(data.shape[1] * (n - 3), rel=1e-15)
    if cov_type == "cluster":
        assert res.n_groups == len(np.unique(groups[weight > 0]))


def test_cluster_of_single_items_is_the_sandwich_with_its_factors(problem):
    data, weight, scale, _ = problem
    hc0 = vantrel.fit(data, weight, scale, sigma=0.5)
    single = vantrel.fit(data, weight, scale, sigma=0.5, cov_type="cluster", groups=np.arange(len(weight)))
    n, m, p = int((weight > 0).sum()), data.shape[1], data.shape[1] * data.shape[2]
    factor = n / (n - 1) * (m * n - 1) / (m * n - p)
    assert_close(single.covariance, factor * hc0.covariance, 1e-12)


@pytest.mark.parametrize("cov_type", COV_TYPES)
def test_chunks_and_dask_give_the_covariance_of_arrays(problem, cov_type):
    data, weight, scale, groups = problem
    labels = np.array([f"g{v}" for v in groups])  # string labels, a group spanning chunks
    cluster = cov_type == "cluster"
    ref = vantrel.fit(data, weight, scale, sigma=0.5, cov_type=cov_type, groups=labels if cluster else None)

    def chunks():
        for a in range(0, len(weight), 150):
            yield data[a:a + 150], weight[a:a + 150], scale[a:a + 150], labels[a:a + 150]

    chunked = vantrel.fit_chunks(chunks, sigma=0.5, cov_type=cov_type)
    assert_close(chunked.covariance, ref.covariance, 1e-10)
    da = pytest.importorskip("dask.array")
    from vantrel import dask as vantrel_dask

    blocks = da.from_array(data, chunks=(120, -1, -1))
    spread = vantrel_dask.fit(blocks, weight, scale, sigma=0.5, cov_type=cov_type,
                              groups=da.from_array(labels, chunks=90) if cluster else None)
    assert_close(spread.covariance, ref.covariance, 1e-10)
    assert (chunked.n_groups, spread.n_groups) == (ref.n_groups,) * 2


def test_design_fit_maps_every_covariance_to_the_callers_units(problem):
    data, weight, scale, groups = problem
    # units and offsets: the design fit centres and scales its own copy (mild ones, so that
    # the direct computation in these units stays accurate); one target per row
    X = data[:, 0, :2] * [3.0, 1e-3] + [20.0, 0.0]
    Y = data[:, :, 2] * 50 + 100
    t = Y.shape[1]
    native = np.concatenate([np.broadcast_to(X[:, None, :], (len(X), t, 2)), Y[:, :, None]], axis=2)
    for cov_type in COV_TYPES:
        res = fit_xy(X, Y, weight, scale, cov_type=cov_type, groups=groups if cov_type == "cluster" else None).result
        assert_close(res.covariance, definitions(native, weight, scale, groups, res.model, res.sigma, cov_type), 1e-10)


class PseudoHuberNorm:
    """statsmodels' robust norm for the pseudo-Huber loss, rho(z) = sqrt(1 + z^2) - 1."""

    def __new__(cls):
        sm = pytest.importorskip("statsmodels.api")

        class Norm(sm.robust.norms.RobustNorm):
            def rho(self, z):
                return np.sqrt(1 + z * z) - 1

            def psi(self, z):
                return z / np.sqrt(1 + z * z)

            def weights(self, z):
                return 1 / np.sqrt(1 + z * z)

            def psi_deriv(self, z):
                return (1 + z * z) ** -1.5

        return Norm()


@pytest.mark.parametrize("dataset", ["stackloss", "engel", "longley"])
def test_nonrobust_is_rlm_default_covariance(dataset):
    sm = pytest.importorskip("statsmodels.api")
    loaded = getattr(sm.datasets, dataset).load_pandas().data
    y = loaded.iloc[:, 0].to_numpy(float) if dataset != "engel" else loaded["foodexp"].to_numpy(float)
    X = loaded.drop(columns=[loaded.columns[0]] if dataset != "engel" else ["foodexp"]).to_numpy(float)
    ours = fit_xy(X, y[:, None], cov_type="nonrobust").result
    sigma = ours.sigma
    # RLM with our loss at our sigma (held fixed): the same estimator, and its default H1 covariance
    rlm = sm.RLM(y, sm.add_constant(X), M=PseudoHuberNorm()).fit(
        scale_est=lambda model, resid: sigma, update_scale=False, tol=1e-14, maxiter=10_000, conv="coefs")
    order = [X.shape[1], *range(X.shape[1])]  # statsmodels puts the constant first
    np.testing.assert_allclose(ours.model[order], rlm.params, rtol=1e-7)
    np.testing.assert_allclose(ours.bse[order], rlm.bse, rtol=1e-6)


@pytest.mark.parametrize("kwargs,message", [
    ({"cov_type": "HC4"}, "cov_type must be one of 'HC0', 'HC1', 'HC2', 'HC3', 'cluster', 'nonrobust', got 'HC4'"),
    ({"weight_type": "aweights"}, "weight_type must be one of 'analytic', 'frequency', got 'aweights'"),
    ({"use_t": "yes"}, "use_t must be True or False"),
    ({"cov_type": "cluster", "groups": np.zeros(400)}, "groups must hold at least two groups"),
    ({"cov_type": "cluster"}, "cov_type='cluster' needs groups="),
    ({"groups": np.zeros(400)}, "groups= applies to cov_type='cluster', not 'HC0'"),
    ({"cov_type": "cluster", "groups": np.zeros(3)}, "groups must have shape (400,)"),
    ({"cov_type": "cluster", "groups": np.r_[np.nan, np.zeros(399)]}, "groups must not hold NaN"),
])
def test_bad_covariance_options_are_refused(problem, kwargs, message):
    data = problem[0]
    with pytest.raises(ValueError) as err:
        vantrel.fit(data, **kwargs)
    assert message in str(err.value)
    with pytest.raises(ValueError) as err:
        vantrel.fit_chunks(lambda: [(data, None, None)], sigma=None, cov_type="cluster")
    assert "needs each chunk's group labels" in str(err.value)


def _repeated(seed=4, n_items=25):
    """A small line with t3 noise, integer weights 1..3 and five groups; and the same items
    repeated as often as their weights say (in the same groups)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_items, 2))
    y = x @ [1.0, 2.0] + 0.5 + rng.standard_t(3, n_items)
    data = np.concatenate([x, y[:, None]], axis=1).reshape(n_items, 1, 3)
    k = rng.integers(1, 4, n_items)
    groups = np.arange(n_items) % 5
    return data, k, groups, np.repeat(data, k, axis=0), np.repeat(groups, k)


@pytest.mark.parametrize("cov_type", COV_TYPES)
def test_a_frequency_weight_is_that_many_copies_for_every_covariance(cov_type):
    """Guards against: an integer weight of 2 gave a standard error 1.414 times that of the row
    repeated twice (the sandwiches read weights as precisions)."""
    data, k, groups, repeated, repeated_groups = _repeated()
    cluster = cov_type == "cluster"
    weighted = vantrel.fit(data, k.astype(float), sigma=1.0, cov_type=cov_type, weight_type="frequency",
                           groups=groups if cluster else None)
    copies = vantrel.fit(repeated, sigma=1.0, cov_type=cov_type, groups=repeated_groups if cluster else None)
    np.testing.assert_allclose(weighted.model, copies.model, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(weighted.bse, copies.bse, rtol=1e-9)
    assert (weighted.nobs, weighted.df_resid) == (copies.nobs, copies.df_resid) == (k.sum(), k.sum() - 3)


@pytest.mark.parametrize("cov_type", COV_TYPES)
def test_analytic_weights_are_free_of_their_scale(cov_type):
    """Guards against: on star98 the standard error of LOWINC under "nonrobust" was 1.105e-5, 3.284e-4
    and 1.105e-6 for the weights w, w/mean(w) and 100w."""
    data, k, groups, _, _ = _repeated(seed=5)
    w = k.astype(float)
    cluster = cov_type == "cluster"
    fits = [vantrel.fit(data, c * w, sigma=1.0, cov_type=cov_type, groups=groups if cluster else None)
            for c in (1.0, 1 / w.mean(), 100.0)]
    for other in fits[1:]:
        np.testing.assert_allclose(other.bse, fits[0].bse, rtol=1e-9)
    assert fits[0].nobs == len(w)


def test_zero_weights_count_nowhere():
    """Guards against: on engel with 40 zero weights, nobs was 235 and df_resid 233 while HC1 and
    cluster used N = 195."""
    sm = pytest.importorskip("statsmodels.api")
    engel = sm.datasets.engel.load_pandas().data
    X, y = engel[["income"]].to_numpy(), engel["foodexp"].to_numpy()
    weight = np.ones(len(y))
    weight[::6][:40] = 0.0
    assert np.count_nonzero(weight) == 195
    hc0 = fit_xy(X, y[:, None], weight).result
    hc1 = fit_xy(X, y[:, None], weight, cov_type="HC1").result
    assert (hc0.nobs, hc0.df_resid) == (195, 193)
    np.testing.assert_allclose(hc1.covariance, hc0.covariance * 195 / 193, rtol=1e-12)
    # the items of weight zero are absent: the fit of the others alone is the same
    kept = fit_xy(X[weight > 0], y[weight > 0, None], cov_type="HC1").result
    np.testing.assert_allclose(hc1.bse, kept.bse, rtol=1e-8)
    assert (kept.nobs, kept.df_resid) == (195, 193)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("cov_type", ["HC0", "HC1", "HC2", "HC3"])
def test_leverage_sandwiches_are_least_squares_ones_for_a_large_sigma(cov_type, weighted):
    """sigma far above every residual makes the fit weighted least squares, psi' = 1/sigma^2
    and h_i = w_i x_i^T (X^T W X)^-1 x_i: statsmodels' WLS sandwiches, leverages and all."""
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(8)
    n_items = 30
    X = rng.normal(size=(n_items, 3))
    X[0] *= 6  # an item of high leverage
    y = X @ [1.0, 2.0, -1.0] + 0.5 + rng.standard_t(3, n_items)
    w = rng.uniform(0.5, 2.0, n_items) if weighted else np.ones(n_items)
    ours = fit_xy(X, y[:, None], w, sigma=1e6, cov_type=cov_type).result
    theirs = sm.WLS(y, np.c_[X, np.ones(n_items)], weights=w).fit(cov_type=cov_type)
    np.testing.assert_allclose(ours.params, theirs.params, rtol=1e-9)
    np.testing.assert_allclose(ours.bse, theirs.bse, rtol=1e-7)


def test_an_item_of_leverage_one_leaves_hc2_and_hc3_undefined():
    """A dummy column set for one item alone fits that item exactly: its leverage is 1."""
    rng = np.random.default_rng(2)
    X = np.c_[rng.normal(size=40), np.r_[1.0, np.zeros(39)]]
    y = X[:, 0] + rng.normal(size=40)
    for cov_type in ("HC2", "HC3"):
        with pytest.warns(vantrel.UndeterminedWarning, match=f"leverage .*{cov_type} is not defined"):
            res = fit_xy(X, y[:, None], cov_type=cov_type).result
        assert np.isnan(res.bse).all()
    assert np.isfinite(fit_xy(X, y[:, None], cov_type="HC1").result.bse).all()


@pytest.mark.parametrize("door", ["fit", "estimator", "fit_chunks", "dask"])
def test_cluster_of_one_group_is_refused_naming_groups(door):
    """Guards against: one group exited 0 with every standard error NaN and a warning blaming
    collinear columns."""
    rng = np.random.default_rng(3)
    data = rng.normal(size=(50, 1, 2))
    groups = np.zeros(50, dtype=int)
    weight = np.ones(50)
    with pytest.raises(ValueError, match="groups must hold at least two groups"):
        if door == "fit":
            # two labels, but one of them on items of weight zero alone
            weight[:5] = 0.0
            vantrel.fit(data, weight, cov_type="cluster", groups=np.r_[np.ones(5), groups[5:]])
        elif door == "estimator":
            pytest.importorskip("sklearn")
            from vantrel.sklearn import PseudoHuberRegressor

            PseudoHuberRegressor(cov_type="cluster").fit(data[:, 0, :1], data[:, 0, 1], groups=groups)
        elif door == "fit_chunks":
            vantrel.fit_chunks(lambda: [(data[:25], None, None, groups[:25]), (data[25:], None, None, groups[25:])],
                               sigma=None, cov_type="cluster")
        else:
            da = pytest.importorskip("dask.array")
            from vantrel import dask as vantrel_dask

            vantrel_dask.fit(da.from_array(data, chunks=(25, 1, 2)), sigma=None, cov_type="cluster",
                             groups=da.from_array(groups, chunks=25))


def test_star98_z_values_agree_in_order_under_every_covariance():
    """Guards against: the README's example (--weight STUDENTS --cov-type nonrobust) printed z = -316
    for LOWINC, where the sandwiches gave about -10: the model-based covariance read the
    weights as counts of pupils."""
    sm = pytest.importorskip("statsmodels.api")
    d = sm.datasets.star98.load_pandas().data
    students = (d.NABOVE + d.NBELOW).to_numpy(float)
    share = (d.NABOVE / (d.NABOVE + d.NBELOW)).to_numpy(float)
    X = d[["LOWINC", "PERASIAN", "PERBLACK", "PERHISP", "AVYRSEXP", "PTRATIO"]].to_numpy(float)
    z = {cov_type: fit_xy(X, share[:, None], students, cov_type=cov_type,
                          groups=np.arange(len(share)) % 20 if cov_type == "cluster" else None).result.tvalues
         for cov_type in COV_TYPES}
    ratios = np.array([np.abs(z[c][:6] / z["HC0"][:6]) for c in COV_TYPES])
    assert ratios.min() > 1 / 3 and ratios.max() < 3, ratios


@pytest.mark.parametrize("cov_type", ["HC1", "HC3"])
def test_chunks_and_dask_read_frequency_weights_alike(problem, cov_type):
    data, weight, scale, _ = problem
    ref = vantrel.fit(data, weight, scale, sigma=0.5, cov_type=cov_type, weight_type="frequency")
    chunked = vantrel.fit_chunks(lambda: [(data[a:a + 150], weight[a:a + 150], scale[a:a + 150])
                                          for a in range(0, len(weight), 150)],
                                 sigma=0.5, cov_type=cov_type, weight_type="frequency")
    assert_close(chunked.covariance, ref.covariance, 1e-10)
    assert chunked.nobs == pytest.approx(weight.sum(), rel=1e-15)
    da = pytest.importorskip("dask.array")
    from vantrel import dask as vantrel_dask

    spread = vantrel_dask.fit(da.from_array(data, chunks=(120, -1, -1)), weight, scale, sigma=0.5,
                              cov_type=cov_type, weight_type="frequency", use_t=True)
    assert_close(spread.covariance, ref.covariance, 1e-10)
    assert spread.use_t and spread.nobs == pytest.approx(ref.nobs, rel=1e-15)


@pytest.mark.parametrize("weight_type", ["analytic", "frequency"])
def test_the_extra_pass_is_the_same_bits_on_any_thread_count(problem, weight_type):
    data, weight, scale, _ = problem
    fits = [vantrel.fit(data, weight, scale, sigma=0.5, cov_type="HC3", weight_type=weight_type, n_threads=k)
            for k in (1, 3, 8)]
    for other in fits[1:]:
        np.testing.assert_array_equal(other.covariance, fits[0].covariance)
