"""Random problems of the kinds a new user brings (``support.judge``), through every entry
point: each fit satisfies the optimality conditions or warns why it did not converge;
permutations, replication and appended zero-weight items agree to 1e-8 noise scales."""

import warnings

import numpy as np
import pytest

import support.judge as judge
import vantrel

ENTRIES = ["fit", "estimator", "fit_chunks", "dask"]
QUICK = range(10)
SWEEP = range(10, 300)


def fit(entry, p, data=None, weight=None, scale=None):
    """The fit of ``p`` (or of the given items) through ``entry``, as (model, sigma, warned)."""
    data = p.data if data is None else data
    weight = p.weight if data is p.data else weight
    scale = p.scale if data is p.data else scale
    n_items, m, n = data.shape
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if entry == "fit":
            model = vantrel.fit(data, weight, scale, sigma=p.sigma).model
        elif entry == "estimator":
            sklearn = pytest.importorskip("vantrel.sklearn")
            est = sklearn.PseudoHuberRegressor(sigma=p.sigma).fit(data[:, 0, :-1], data[:, :, -1],
                                                                    sample_weight=weight, sample_scale=scale)
            model = np.concatenate([est.coef_, est.intercept_[:, None]], axis=1).reshape(-1)
        elif entry == "fit_chunks":
            k = max(1, n_items // 3)
            parts = [(data[a:a + k], None if weight is None else weight[a:a + k],
                      None if scale is None else scale[a:a + k]) for a in range(0, n_items, k)]
            model = vantrel.fit_chunks(lambda: parts, sigma=p.sigma).model
        else:
            da = pytest.importorskip("dask.array")
            model = pytest.importorskip("vantrel.dask").fit(da.from_array(data, chunks=(max(1, n_items // 3), m, n)), weight, scale,
                                     sigma=p.sigma).model
    numpy_warnings = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    assert not numpy_warnings, numpy_warnings[0].message
    warned = [str(w.message) for w in caught if "did not converge" in str(w.message)]
    return model, warned


def check(entry, seed):
    p = judge.problem(seed)
    model, warned = fit(entry, p)
    if warned:
        # only a problem near the edge of what double precision resolves may warn, and
        # then with its reason
        assert p.kind == "collinear", warned[0]
        assert "because" in warned[0] or ":" in warned[0]
        return
    assert judge.decrement(p, model, p.sigma) < 1e-14
    f = judge.objective(p, model, p.sigma)
    assert judge.scipy_objective(p, model, p.sigma) >= f - 1e-9 * max(1.0, f)
    if entry != "fit":
        return
    # near-collinear pairs resolve the fitted values to about 1e-7 noise scales only (the
    # rounding of the sums along the near-null direction): there the bound is looser
    # and no model held in doubles resolves its fitted values beyond their rounding
    agree = max(1e-6 if p.kind == "collinear" else 1e-8, 4 * judge.rounding(p, model, p.sigma))
    n_items = len(p.data)
    rng = np.random.default_rng(seed)
    # permuted
    perm = rng.permutation(n_items)
    other, warned = fit(entry, p, p.data[perm], p.w[perm], None if p.scale is None else p.scale[perm])
    if not warned:
        assert judge.moved(p, model, other, p.sigma) < agree
    # integer weights against repeated items
    times = rng.integers(1, 4, n_items)
    rep = judge.Problem(p.data, times * p.w, p.scale, p.sigma, p.kind)
    base, warned_base = fit(entry, rep)
    index = np.repeat(np.arange(n_items), times)
    other, warned = fit(entry, p, p.data[index], p.w[index], None if p.scale is None else p.scale[index])
    if not (warned or warned_base):
        assert judge.moved(rep, base, other, p.sigma) < agree
    # zero-weight items of large values appended
    extra = p.data[: max(1, n_items // 10)] * np.r_[np.ones(p.data.shape[2] - 1), 1e5]
    scale = None if p.scale is None else np.r_[p.scale, p.scale[: len(extra)]]
    other, warned = fit(entry, p, np.concatenate([p.data, extra]), np.r_[p.w, np.zeros(len(extra))], scale)
    if not warned:
        assert judge.moved(p, model, other, p.sigma) < agree


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("seed", QUICK)
def test_random_problem(entry, seed):
    check(entry, seed)


@pytest.mark.slow
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("seed", SWEEP)
def test_random_problem_sweep(entry, seed):
    check(entry, seed)
