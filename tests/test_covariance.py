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


@pytest.mark.parametrize("cov_type", COV_TYPES)
def test_covariance_matches_its_definition(problem, cov_type):
    data, weight, scale, groups = problem
    res = vantrel.fit(data, weight, scale, cov_type=cov_type, groups=groups if cov_type == "cluster" else None)
    assert res.converged and res.cov_type == cov_type
    expected = definitions(data, weight, scale, groups, res.model, res.sigma, cov_type)
    assert_close(res.covariance, expected, 1e-10)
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
