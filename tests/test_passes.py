"""The pass layer: every pass of every provider against the native core's (the oracle),
on items whose weights and scales differ, so that no argument can stand for another; the
per-group scores over many blocks; the largest target; sigma's fixed point."""

from __future__ import annotations

import numpy as np
import pytest

import vantrel
from support import core_passes
from vantrel import _engine_passes as EP
from vantrel import _passes, _sigma
from vantrel.chunks import chunk_passes


def problem(N=3_001, m=1, d=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N, 1, d)).repeat(m, axis=1)
    y = x.sum(axis=2) + 0.3 * rng.standard_t(2, size=(N, m))
    data = np.concatenate([x, y[:, :, None]], axis=2)
    weight = rng.uniform(0.2, 3.0, N)
    weight[::7] = 0.0
    return data, weight, rng.uniform(0.3, 4.0, N), rng.normal(size=m * (d + 1))


def providers(data, w, s):
    """(name, provider, the same items as a native provider): the engine's over each kind of
    source, and centred (its shift read in registers) against the centred copy."""
    unit = np.ones(len(w))
    native = core_passes.ArrayPasses(data, w, s, unit)
    shift = np.linspace(-1.0, 2.0, data.shape[1] * data.shape[2]).reshape(data.shape[1:])
    centred = core_passes.ArrayPasses(data - shift, w, s, unit)
    x, y = np.asfortranarray(data[:, 0, :-1]), data[:, :, -1]
    return [
        ("array", EP.EnginePasses(data, w, s, unit, n_threads=3), native),
        ("x and y apart", EP.EnginePasses((x, y), w, s, n_threads=2), native),
        ("centred", EP.EnginePasses(data, w, s, unit, n_threads=4).centred(shift), centred),
        ("centred targets", EP.EnginePasses((x, y), w, s).centred(shift).targets(), centred.targets()),
    ]


def close(a, b, rel=1e-12):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert np.abs(a - b).max(initial=0.0) <= rel * max(np.abs(b).max(initial=0.0), 1e-300)


@pytest.mark.parametrize("m", [1, 2])
def test_every_pass_of_every_provider_matches_the_native_core(m):
    data, w, s, model = problem(m=m)
    for name, passes, native in providers(data, w, s):
        rng = np.random.default_rng(1)
        p = passes.shape[0] * passes.shape[1]
        at = [rng.normal(size=p) for _ in range(4)]  # a fresh model each: no pass's sums kept
        close(passes.objective(at[0], 0.7), native.objective(at[0], 0.7))
        close(passes.gradient(at[1], 0.9).value, core_passes.core_gradient(native.data, w, s, at[1], 0.9).value)
        for lambda_b in (1.0, 0.0):
            for got, want in zip(passes.derivatives(at[2], 0.8, lambda_b), native.derivatives(at[2], 0.8, lambda_b)):
                close(got, want)
        scan = passes.scan(at[3], 0.6, meat=True, keep_weights=True)
        ref = native.scan(at[3], 0.6, meat=True, keep_weights=True)
        close(scan.weights, ref.weights)
        close(scan.residuals, ref.residuals)
        close(scan.sketch.weight, ref.sketch.weight)
        for key in ("meat", "hessian", "gradient"):
            close(getattr(scan.sums, key), getattr(ref.sums, key), rel=1e-11)
        close(scan.sums.psi[:2], ref.sums.psi[:2])
        # the fitted values in the caller's units, whatever the shift
        close(scan.fitted, data[:, :, -1] - ref.residuals, rel=1e-11)
        assert passes.n_positive == native.n_positive and passes.total_weight == pytest.approx(native.total_weight)
        assert passes.largest_target() == pytest.approx(native.largest_target(), rel=1e-15), name


def chunked(data, w, s, sizes, codes=None):
    """The items as chunks of ``sizes`` (a callable source's), with their groups where given."""
    bounds = np.cumsum((0,) + tuple(sizes))
    assert bounds[-1] == len(w)
    parts = [(f"chunk {k}", data[a:b], w[a:b], s[a:b], None if codes is None else codes[a:b])
             for k, (a, b) in enumerate(zip(bounds[:-1], bounds[1:]))]
    return chunk_passes(lambda: iter(parts), groups=codes is not None, n_threads=2)


@pytest.mark.parametrize("m", [1, 2])
@pytest.mark.parametrize("centre", [False, True])
def test_chunk_passes_match_the_native_core(m, centre):
    # uneven chunks, an empty one among them, items of weight zero (left out of each block)
    data, w, s, _ = problem(m=m, seed=3)
    shift = np.linspace(-1.0, 2.0, data.shape[1] * data.shape[2]).reshape(data.shape[1:])
    passes = chunked(data, w, s, (1000, 0, 1, 2000))
    native = core_passes.ArrayPasses(data, w, s, np.ones(len(w)))
    if centre:
        passes, native = passes.centred(shift), core_passes.ArrayPasses(data - shift, w, s, np.ones(len(w)))
    rng = np.random.default_rng(2)
    at = [rng.normal(size=data.shape[1] * data.shape[2]) for _ in range(4)]
    close(passes.objective(at[0], 0.7), native.objective(at[0], 0.7))
    close(passes.gradient(at[1], 0.9).value, core_passes.core_gradient(native.data, w, s, at[1], 0.9).value)
    for lambda_b in (1.0, 0.0):
        for got, want in zip(passes.derivatives(at[2], 0.8, lambda_b), native.derivatives(at[2], 0.8, lambda_b)):
            close(got, want)
    scan, ref = (p.scan(at[3], 0.6, meat=True, keep_weights=False) for p in (passes, native))
    close(scan.sketch.weight, ref.sketch.weight)
    for key in ("meat", "hessian", "gradient"):
        close(getattr(scan.sums, key), getattr(ref.sums, key), rel=1e-11)
    close(scan.sums.psi[:2], ref.sums.psi[:2])
    h_inv = np.linalg.inv(ref.sums.hessian)
    for power, frequency in ((0, False), (2, False), (1, True)):
        got, want = (p.reweighted_meat(at[3], 0.6, h_inv, power, frequency) for p in (passes, native))
        close(got.meat, want.meat, rel=1e-10)
        assert got.top == pytest.approx(want.top, rel=1e-10)
    assert passes.n_positive == native.n_positive and passes.total_weight == pytest.approx(native.total_weight)
    assert passes.largest_target() == pytest.approx(native.largest_target(), rel=1e-15)


def test_one_block_or_many_the_same_sums_and_sample():
    # the memory source (one block) and the chunks' (uneven, an empty one, zero weights)
    # over the same items: the same samples to the bit, sums within the merges' roundings,
    # centred or not, and the targets' sums that ride on a pass the same as their own
    data, w, s, model = problem(40_000, m=1, seed=12)
    shift = np.array([[0.5, -0.25, 1.0, 0.125]])
    for centre in (False, True):
        sources = [EP.EnginePasses(data, w, s, n_threads=3), chunked(data, w, s, (17_000, 0, 3, 22_997))]
        if centre:
            sources = [p.centred(shift) for p in sources]
        memory, chunks = sources
        one, other = memory.subsample(16), chunks.subsample(16)
        assert other is not None and one.n_items == other.n_items
        for name in ("weight", "scale"):
            assert np.array_equal(getattr(one, name), getattr(other, name))
        memory_items = EP.native_block(one.data, 0, one.n_items, one.shift)
        assert np.array_equal(memory_items, EP.native_block(other.data, 0, other.n_items, other.shift))
        assert memory.facts.n_positive == chunks.facts.n_positive
        close(memory.column_moments().mean, chunks.column_moments().mean)
        assert memory.largest_target() == chunks.largest_target()
        b = np.array([0.3])
        for p in sources:
            alone = p.targets()  # made before the ride: reads the targets itself
            seen = []
            p.ride(b, 0.7, lambda at, g, h: seen.append((at, g, h)))
            p.objective(model, 0.7)
            assert len(seen) == 1 and seen[0][0] is not None
            rode = p.targets()
            reads = p.passes["objective"]
            assert rode.objective(b, 0.7) == alone.objective(b, 0.7)
            assert np.array_equal(rode.derivatives(b, 0.7, 1.0)[1], alone.derivatives(b, 0.7, 1.0)[1])
            assert rode.passes["objective"] == 0 and p.passes["objective"] == reads
        close(memory.objective(model, 0.7), chunks.objective(model, 0.7))
        close(memory.scan(model, 0.7, meat=True, keep_weights=False).sums.meat,
              chunks.scan(model, 0.7, meat=True, keep_weights=False).sums.meat, rel=1e-11)


@pytest.mark.parametrize("centre", [False, True])
@pytest.mark.parametrize("source", ["array", "x and y apart", "chunks"])
def test_per_group_scores_sum_over_every_block(source, centre):
    # 50,000 items, more than one block of the NumPy sums (16,384): each group's score is
    # the sum of its items' gradients over all of them (of the items less the shift)
    data, w, s, model = problem(50_000, m=1, d=2, seed=4)
    rng = np.random.default_rng(5)
    codes = rng.integers(0, 41, len(w))
    groups = _passes.Groups(codes, 41)
    shift = np.array([[0.75, -1.5, 2.0]])
    p = model.size
    if source == "chunks":
        passes = chunked(data, w, s, (20_000, 0, 30_000), codes)
    else:
        items = data if source == "array" else (data[:, 0, :-1], data[:, :, -1])
        passes = EP.EnginePasses(items, w, s, groups=groups, n_threads=2)
    if centre:
        passes, data = passes.centred(shift), data - shift
    sums = passes.scan(model, 0.7, meat=True, keep_weights=False).sums
    # item i's gradient w_i rhop_i J_i^T r_i, in extended precision
    L = np.longdouble
    J = np.concatenate([data[:, 0, :-1], np.ones((len(w), 1))], axis=1).astype(L)
    r = J @ model.astype(L) - data[:, 0, -1].astype(L)
    inv_var = 1 / (L(0.7) * s.astype(L)) ** 2
    g = (w * inv_var / np.sqrt(1 + r * r * inv_var) * r)[:, None] * J
    want = np.zeros((41, p + 1), dtype=L)
    np.add.at(want, codes, np.concatenate([g, w.astype(L)[:, None]], axis=1))
    close(sums.groups, want, rel=1e-12)


def test_the_largest_target_leaves_out_items_of_zero_weight():
    data, w, s, _ = problem(40_000, m=2, seed=6)
    w[123] = 0.0
    data[123, :, -1] = 1e9  # the largest target by far, of an item that is not there
    on = w > 0
    want = (np.sqrt((data[:, :, -1] ** 2).sum(axis=1)) / s)[on].max()
    x, y = data[:, 0, :-1], data[:, :, -1]
    got = {
        "first pass": EP.first_pass(data, w, s).reach,
        "x and y apart": EP.EnginePasses((x, y), w, s).largest_target(),
        "per chunk": _passes.chunk_largest_target(data, w, s),
        "chunks": chunked(data, w, s, (9000, 31_000)).largest_target(),
    }
    for name, value in got.items():
        assert value == pytest.approx(want, rel=1e-15), name


def test_sigma_is_the_rules_fixed_point():
    # sigma estimated with the model ends where the rule, applied to the final model's
    # residuals, gives it back within 1e-4 of itself; the oracle iterates the rule over
    # fits at given sigmas to its fixed point
    rng = np.random.default_rng(8)
    N = 4000
    x = rng.normal(size=(N, 2))
    y = x @ [1.0, -1.0] + rng.normal(size=N) * np.where(rng.random(N) < 0.3, 6.0, 1.0)
    data = np.concatenate([x, y[:, None]], axis=1)[:, None, :]
    res = vantrel.fit(data, sigma=None, tol=1e-10)
    rule = _sigma.ScaleRule.for_rows(1)
    sigma = res.sigma * 1.05
    for _ in range(200):
        fixed = vantrel.fit(data, sigma=sigma, tol=1e-12)
        sketch = _passes.Sketch.empty()
        sketch.add(fixed.resid[:, 0] ** 2, np.ones(N))
        new = _sigma.estimate_sigma(sketch, rule, sigma)
        if abs(new - sigma) <= 1e-9 * sigma:
            break
        sigma = new
    assert res.sigma == pytest.approx(sigma, rel=1e-4)


def test_the_measure_of_fit_rides_on_the_fits_passes(monkeypatch):
    # sigma given, 300,000 items (a warm start): the intercepts' sums come from the fit's
    # own reads, no pass over the targets alone, and the same R^2 to the bit as without
    from vantrel import _engine

    rng = np.random.default_rng(9)
    N = 300_000
    x = rng.normal(size=(N, 3)) + [0.0, 5e4, 0.0]  # centred: the targets less their shift
    y = x @ [1.0, -2.0, 0.5] + rng.standard_t(2, size=N)
    X, Y = x, y[:, None]
    data = np.concatenate([x, Y], axis=1)[:, None, :]
    calls = []
    real = _engine.sums

    def counting(sigma, model, items, *args, **kw):
        width = items[0].shape[1] if isinstance(items, tuple) else items.shape[2] - 1
        calls.append(("targets" if width == 0 else "items", len(items[0]) if isinstance(items, tuple) else
                      len(items)))
        return real(sigma, model, items, *args, **kw)

    monkeypatch.setattr(EP._engine, "sums", counting)
    sk = pytest.importorskip("vantrel.sklearn")
    riding = [vantrel.fit(data, sigma=0.8), sk.PseudoHuberRegressor(sigma=0.8).fit(X, y).result_]
    assert not [c for c in calls if c == ("targets", N)]
    calls.clear()
    riding.append(vantrel.fit(data))  # sigma estimated: the sums ride from where it settles
    estimated = len([c for c in calls if c == ("targets", N)])
    monkeypatch.setattr(EP.EnginePasses, "ride", None)
    calls.clear()
    apart = [vantrel.fit(data, sigma=0.8), sk.PseudoHuberRegressor(sigma=0.8).fit(X, y).result_]
    assert [c for c in calls if c == ("targets", N)]
    calls.clear()
    apart.append(vantrel.fit(data))
    assert estimated < len([c for c in calls if c == ("targets", N)])
    for a, b in zip(riding, apart):
        assert a.rsquared == b.rsquared and a.model.tobytes() == b.model.tobytes()


@pytest.mark.parametrize("scaled", [False, True])
def test_the_centred_reach_is_the_shifted_items_reach(scaled):
    # for one row of unit scales it comes from the first pass's extremes, no read: the
    # same bits as a pass over the shifted items
    data, w, _, _ = problem(50_000, m=1, seed=10)
    data[:, 0, -1] += 1e6
    s = np.random.default_rng(2).uniform(0.5, 2.0, len(w)) if scaled else np.ones(len(w))
    passes = EP.EnginePasses(data, w, s if scaled else EP.unit_vector(len(w)))
    shift = np.array([[0.1, -0.2, 0.3, 1e6 + 0.37]])
    want = EP.first_pass(data, w, s, shift=shift).reach
    assert passes.centred(shift).largest_target() == want
    assert want == pytest.approx((np.abs(data[:, 0, -1] - shift[0, -1]) / s)[w > 0].max(), rel=1e-15)


@pytest.mark.parametrize("m", [1, 3])
def test_the_normal_matrix_and_the_scores_moments_match_numpy(m):
    # cov_type="nonrobust" reads them: from the engine's scan, against _passes.chunk_meat
    data, w, s, model = problem(20_000, m=m, seed=11)
    for name, passes, native in providers(data, w, s)[:3]:
        p = passes.shape[0] * passes.shape[1]
        got = passes.scan(model, 0.6, meat=True, keep_weights=False, normal=True).sums
        want = _passes.CovarianceSums.empty(p)
        relative = np.empty(len(w))
        _passes.chunk_relative_weights(native.data, np.ones(len(w)), s, model, 0.6, relative)
        _passes.chunk_meat(native.data, w, s, model, 0.6, relative, want, normal=True)
        close(got.normal, want.normal, rel=1e-12)
        close(got.psi, want.psi, rel=1e-12)


@pytest.mark.parametrize("centre", [False, True])
def test_memory_chunks_and_dask_give_the_same_sample(centre):
    # the warm start's every-16th item of positive weight, through uneven blocks (an
    # empty one, items of weight zero): the same items, weights and scales to the bit
    da = pytest.importorskip("dask.array")
    import vantrel.dask

    sizes = (70_001, 0, 1, 129_998, 100_000)
    data, w, s, _ = problem(sum(sizes), m=1, d=2, seed=13)
    w[::7] = 1.0
    w[3::20] = 0.0  # (enough items of positive weight for the warm start's sample)
    shift = np.array([[0.5, -0.25, 1.0]])
    dasked, _ = vantrel.dask.dask_passes(da.from_array(data, chunks=(sizes, 1, 3)), w, s, None, None, 1)
    providers = [EP.EnginePasses(data, w, s, n_threads=2), chunked(data, w, s, sizes), dasked]
    samples = [(p.centred(shift) if centre else p).subsample(16) for p in providers]
    want = samples[0]
    for got in samples[1:]:
        assert got is not None and got.n_items == want.n_items == len(range(0, int((w > 0).sum()), 16))
        assert np.array_equal(EP.native_block(got.data, 0, got.n_items, got.shift),
                              EP.native_block(want.data, 0, want.n_items, want.shift))
        assert np.array_equal(got.weight, want.weight) and np.array_equal(got.scale, want.scale)


@pytest.mark.parametrize("m", [1, 2])
def test_chunks_give_the_bits_of_one_engine_call(m):
    # uneven chunks (an empty one, one of a single item, chunk ends on no engine block,
    # segments of the sketch spanning chunks) with items of weight zero: every pass's sums
    # are the bits of one engine call over the items of positive weight, as the fit in
    # memory reads them, and the first pass's facts those of one read of every item
    sizes = (70_001, 0, 1, 129_998, 100_000)
    data, w, s, model = problem(sum(sizes), m=m, d=2, seed=21)
    keep = w > 0
    memory = EP.EnginePasses(np.ascontiguousarray(data[keep]), w[keep], s[keep], n_threads=3,
                             facts=EP.first_pass(data, w, s))
    chunks = chunked(data, w, s, sizes)
    assert chunks.total_weight == memory.total_weight
    for name in ("mean", "squares"):
        assert np.array_equal(getattr(chunks.column_moments(), name), getattr(memory.column_moments(), name))
    shift = np.array(memory.column_moments().mean)
    for one, other in ((memory, chunks), (memory.centred(shift), chunks.centred(shift))):
        assert one.objective(model, 0.7) == other.objective(model, 0.7)
        for a, b in zip(one.derivatives(model, 0.7, 0.5), other.derivatives(model, 0.7, 0.5)):
            assert np.array_equal(a, b)
        got, want = other.scan(model, 0.7, meat=True, keep_weights=False, normal=True), \
            one.scan(model, 0.7, meat=True, keep_weights=False, normal=True)
        for name in ("meat", "hessian", "gradient", "psi", "normal"):
            assert np.array_equal(getattr(got.sums, name), getattr(want.sums, name)), name
        assert np.array_equal(got.sketch.weight, want.sketch.weight)
        assert np.array_equal(got.sketch.weighted, want.sketch.weighted)
        h_inv = np.linalg.inv(want.sums.hessian)
        assert np.array_equal(other.reweighted_meat(model, 0.7, h_inv, 2, False).meat,
                              one.reweighted_meat(model, 0.7, h_inv, 2, False).meat)
