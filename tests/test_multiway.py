"""Multiway clustering (groups of k columns): the Cameron-Gelbach-Miller covariance against
statsmodels' cov_cluster_2groups where the robust fit is least squares, against its
definition in NumPy at a robust sigma, its fix where the sum is not positive semi-definite,
and the same over chunks and Dask blocks."""

import importlib
import itertools
import warnings

import numpy as np
import pytest

import vantrel


def panel(n_items, m, sizes, seed, effect):
    """Items of m rows (two regressors, then the target) in len(sizes) crossed groupings;
    regressors and noise share a component per group of each grouping (of size ``effect``),
    a tenth of the targets are gross outliers; weights (some zero) and scales."""
    rng = np.random.default_rng(seed)
    groups = np.stack([rng.integers(0, size, n_items) for size in sizes], axis=1)
    data = np.empty((n_items, m, 3))
    data[:, :, :2] = rng.normal(size=(n_items, m, 2))
    noise = rng.normal(0, 0.5, (n_items, m))
    for j, size in enumerate(sizes):
        data[:, :, :2] += effect * rng.normal(size=(size, m, 2))[groups[:, j]]
        noise += effect * rng.normal(size=(size, m))[groups[:, j]]
    truth = rng.normal(size=(m, 3))
    data[:, :, 2] = np.einsum("imk,mk->im", data[:, :, :2], truth[:, :2]) + truth[:, 2] + noise
    data[::10, :, 2] += rng.uniform(10, 30, (-(-n_items // 10), m))
    weight = rng.uniform(0.5, 2, n_items)
    weight[::41] = 0.0
    scale = rng.uniform(0.5, 1.5, n_items)
    return data, weight, scale, groups


def scores_and_hessian(data, weight, scale, model, sigma):
    """Each item's gradient g_i (N, P) and the Hessian, straight from the loss, at ``model``."""
    n_items, m, n = data.shape
    p = m * n
    x = np.concatenate([data[:, :, : n - 1], np.ones((n_items, m, 1))], axis=2)
    r = np.einsum("imk,mk->im", x, model.reshape(m, n)) - data[:, :, n - 1]
    c2 = (sigma * scale) ** 2
    q = 1 / np.sqrt(1 + np.einsum("im,im->i", r, r) / c2)
    J = np.zeros((n_items, m, p))
    for j in range(m):
        J[:, j, j * n : (j + 1) * n] = x[:, j, :]
    Jr = np.einsum("imp,im->ip", J, r)
    g = (weight * q / c2)[:, None] * Jr
    H = np.einsum("i,imp,imq->pq", weight * q / c2, J, J) - np.einsum("i,ip,iq->pq", weight * q**3 / c2**2, Jr, Jr)
    return g, H


def cgm_middle(g, weight, groups, m):
    """sum over the non-empty subsets S of the groupings of (-1)^(|S|+1) times the one-way
    cluster middle of S's intersections, each with G_S/(G_S-1) (mN-1)/(mN-P)."""
    used = weight > 0
    rows, p = m * used.sum(), g.shape[1]
    total = np.zeros((p, p))
    for size in range(1, groups.shape[1] + 1):
        for subset in itertools.combinations(range(groups.shape[1]), size):
            keys = [tuple(row) for row in groups[:, subset]]
            labels = sorted({key for key, u in zip(keys, used) if u})
            index = {key: k for k, key in enumerate(labels)}
            s = np.zeros((len(labels), p))
            for key, gi, u in zip(keys, g, used):
                if u:
                    s[index[key]] += gi
            G = len(labels)
            total += (-1) ** (size + 1) * G / (G - 1) * (rows - 1) / (rows - p) * (s.T @ s)
    return total


def cgm(g, H, weight, groups, m):
    Hi = np.linalg.inv(H)
    return Hi @ cgm_middle(g, weight, groups, m) @ Hi


def assert_close(a, b, rel):
    assert np.abs(a - b).max() <= rel * np.abs(b).max()


@pytest.mark.parametrize("sizes", [(13, 9), (11, 7, 5)], ids=["two ways", "three ways"])
@pytest.mark.parametrize("m", [1, 2], ids=["one row", "two rows"])
def test_multiway_matches_its_definition_at_a_robust_sigma(m, sizes):
    data, weight, scale, groups = panel(600, m, sizes, seed=7, effect=1.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # positive definite: no fix, no warning
        res = vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups)
    assert res.converged and res.outliers.sum() >= 50
    g, H = scores_and_hessian(data, weight, scale, res.model, res.sigma)
    assert_close(res.covariance, cgm(g, H, weight, groups, m), 1e-9)
    # the fewest groups of any one grouping
    assert res.n_groups == min(len(np.unique(groups[weight > 0, j])) for j in range(len(sizes)))


def test_two_ways_match_statsmodels_where_the_fit_is_least_squares():
    from statsmodels.regression.linear_model import OLS
    from statsmodels.stats.sandwich_covariance import cov_cluster_2groups

    data, _, _, groups = panel(400, 1, (12, 9), seed=1, effect=1.0)
    data[:, 0, 2] -= np.where(np.arange(400) % 10 == 0, 20.0, 0.0)  # no outliers: least squares' data
    y = data[:, 0, 2]
    ols = OLS(y, np.column_stack([data[:, 0, :2], np.ones(400)])).fit()
    expected, _, _ = cov_cluster_2groups(ols, groups[:, 0], groups[:, 1])
    # sigma far above every residual: the pseudo-Huber fit is least squares
    res = vantrel.fit(data, sigma=1e8 * y.std(), cov_type="cluster", groups=groups)
    np.testing.assert_allclose(res.model, ols.params, rtol=1e-10)
    assert_close(res.covariance, expected, 1e-9)


def test_labels_of_any_kind_and_repeated_groupings():
    data, weight, scale, groups = panel(300, 1, (8, 6), seed=3, effect=1.5)
    res = vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups)
    # strings, and the columns swapped: the same covariance
    named = np.stack([np.char.add("firm", groups[:, 1].astype(str)), groups[:, 0].astype(str)], axis=1)
    swapped = vantrel.fit(data, weight, scale, cov_type="cluster", groups=named)
    assert_close(swapped.covariance, res.covariance, 1e-12)
    # a grouping repeated adds its covariance once and takes it away once: one-way clusters
    one = vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups[:, 0])
    twice = vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups[:, [0, 0]])
    single = vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups[:, :1])
    assert_close(twice.covariance, one.covariance, 1e-12)
    np.testing.assert_array_equal(single.covariance, one.covariance)


def test_a_sum_that_is_not_positive_semi_definite_is_clipped_with_a_warning():
    linalg = pytest.importorskip("scipy.linalg")
    # groupings that explain little: the intersection's term outweighs the two ways' in
    # some direction
    data, weight, scale, groups = panel(300, 1, (12, 9), seed=5, effect=0.0)
    with pytest.warns(RuntimeWarning, match="not positive semi-definite"):
        res = vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups)
    g, H = scores_and_hessian(data, weight, scale, res.model, res.sigma)
    middle, meat = cgm_middle(g, weight, groups, 1), g.T @ g
    # the eigenvalues of the middle in the metric of the HC0 middle: M = meat V L V^T meat
    values, vectors = linalg.eigh(middle, meat)
    assert values[0] < -1e-3 * values[-1]
    fixed = meat @ (vectors * np.maximum(values, 0)) @ vectors.T @ meat
    Hi = np.linalg.inv(H)
    assert_close(res.covariance, Hi @ fixed @ Hi, 1e-9)
    assert np.linalg.eigvalsh(res.covariance)[0] >= -1e-12 * np.abs(res.covariance).max()
    # the same fix in any units and centring of the regressors
    moved = data.copy()
    moved[:, :, 0] = 1000.0 * data[:, :, 0] + 5.0
    with pytest.warns(RuntimeWarning, match="not positive semi-definite"):
        other = vantrel.fit(moved, weight, scale, cov_type="cluster", groups=groups)
    # the moved fit's parameters: a_0 / 1000, a_1, b - 5 a_0 / 1000
    back = np.array([[1e-3, 0.0, 0.0], [0.0, 1.0, 0.0], [-5e-3, 0.0, 1.0]])
    assert_close(other.covariance, back @ res.covariance @ back.T, 1e-7)


def test_the_estimator_takes_several_columns():
    pytest.importorskip("sklearn")
    from vantrel.sklearn import PseudoHuberRegressor

    data, weight, scale, groups = panel(300, 1, (8, 6), seed=4, effect=1.5)
    est = PseudoHuberRegressor(cov_type="cluster").fit(data[:, 0, :2], data[:, 0, 2], groups=groups)
    res = vantrel.fit(data, cov_type="cluster", groups=groups)
    np.testing.assert_allclose(est.coef_stderr_, res.stderr[:2], rtol=1e-6)


def test_chunks_and_dask_blocks_give_the_same_covariance():
    data, weight, scale, groups = panel(600, 2, (13, 9), seed=7, effect=1.5)
    ref = vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups)
    labels = np.char.add("g", groups.astype(str))  # labels met chunk by chunk, of another kind
    chunks = [(data[a : a + 150], weight[a : a + 150], scale[a : a + 150], labels[a : a + 150])
              for a in range(0, 600, 150)]
    res = vantrel.fit_chunks(lambda: chunks, sigma=None, cov_type="cluster")
    assert_close(res.covariance, ref.covariance, 1e-12)
    assert res.n_groups == ref.n_groups
    da = pytest.importorskip("dask.array")
    dask_fit = importlib.import_module("vantrel.dask").fit
    blocks = [da.from_array(v, chunks=150) for v in (weight, scale)]
    for given in (groups, da.from_array(labels, chunks=(100, 2))):
        res = dask_fit(da.from_array(data, chunks=(150, 2, 3)), *blocks, sigma=None, cov_type="cluster",
                       groups=given)
        assert_close(res.covariance, ref.covariance, 1e-12)


def test_chunks_must_give_the_same_groupings():
    data, _, _, groups = panel(100, 1, (5, 4), seed=2, effect=1.0)
    for later in (groups[50:, 0], np.column_stack([groups[50:], groups[50:, 0]])):
        with pytest.raises(ValueError, match="chunk 1: groups have shape .* unlike the chunks before it"):
            vantrel.fit_chunks(lambda: [(data[:50], None, None, groups[:50]), (data[50:], None, None, later)],
                               sigma=1.0, cov_type="cluster")


@pytest.mark.parametrize("groups, match", [
    (np.zeros((100, 2, 1)), r"groups must have shape \(100,\) or \(100, k\)"),
    (np.zeros((99, 2)), r"groups must have shape \(100,\) or \(100, k\)"),
    (np.array([[0.0, np.nan]] * 100), "groups must not hold NaN"),
])
def test_bad_groupings_are_refused(groups, match):
    data, _, _, _ = panel(100, 1, (5, 4), seed=2, effect=1.0)
    with pytest.raises(ValueError, match=match):
        vantrel.fit(data, cov_type="cluster", groups=groups)


def test_the_cells_of_many_groups_are_found_alike():
    from vantrel._multiway import _cells

    codes = np.random.default_rng(0).integers(0, 5, (200, 3))
    cells, index = _cells(codes, [5, 5, 5])
    np.testing.assert_array_equal(cells[index], codes)
    assert np.all(np.diff(cells @ [25, 5, 1]) > 0)  # distinct, in increasing order
    # counts whose product leaves int64: the rows are sorted as rows, to the same cells
    wide, wide_index = _cells(codes, [2**40, 2**40, 5])
    np.testing.assert_array_equal(wide, cells)
    np.testing.assert_array_equal(wide_index, index)


def test_the_same_bits_on_any_thread_count():
    data, weight, scale, groups = panel(3000, 2, (13, 9, 4), seed=7, effect=1.5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        one, four = (vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups, n_threads=t) for t in (1, 4))
    np.testing.assert_array_equal(one.model, four.model)
    np.testing.assert_array_equal(one.covariance, four.covariance)


@pytest.mark.parametrize("k", [1, 2], ids=["one way", "two ways"])
def test_chunks_with_far_more_groups_than_items(k):
    # chunks of 10 items among some 150 groups or cells: each chunk's sums over its own groups
    data, weight, scale, groups = panel(600, 1, (150, 7)[:k], seed=3, effect=1.5)
    groups = groups[:, 0] if k == 1 else groups
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        ref = vantrel.fit(data, weight, scale, cov_type="cluster", groups=groups)
        res = vantrel.fit_chunks(lambda: [(data[a : a + 10], weight[a : a + 10], scale[a : a + 10], groups[a : a + 10])
                                          for a in range(0, 600, 10)], sigma=None, cov_type="cluster")
    assert_close(res.covariance, ref.covariance, 1e-12)
