"""vantrel.dask.fit: the fit of vantrel.fit over the blocks of a Dask array, on worker
processes of a distributed cluster or on Dask's default scheduler; its checks, its import
without Dask, and the benchmark's smoke run."""

import importlib
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import vantrel

da = pytest.importorskip("dask.array")
import vantrel.dask  # noqa: E402

# The tests of this file share module fixtures: on one xdist worker, the cluster is started once.
pytestmark = pytest.mark.xdist_group("dask_fit")

ROOT = pathlib.Path(__file__).resolve().parent.parent
N = 600
BLOCKS = (0, 150, 1, 249, 200)  # an empty block and a one-item block among them


def make(m, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(N, m, 3))
    data[:, :, 2] = data[:, :, :2] @ np.array([1.5, -0.5]) + 0.7 + 0.3 * rng.standard_t(2, size=(N, m))
    return data, rng.uniform(0, 2, N), rng.uniform(0.5, 2, N)


def assert_same_fit(res, ref):
    np.testing.assert_allclose(res.model, ref.model, rtol=0, atol=1e-10 * np.abs(ref.model).max())
    assert res.sigma == pytest.approx(ref.sigma, rel=1e-9)
    np.testing.assert_allclose(res.stderr, ref.stderr, rtol=1e-7)
    # the intercepts' fit over the blocks' targets alone
    assert res.rsquared == pytest.approx(ref.rsquared, rel=1e-9)
    assert res.converged and res.n_items == N and res.weights is None


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1,
                                  dashboard_address=None) as cluster:
        yield cluster


@pytest.mark.parametrize("sigma", [0.4, None])
def test_same_fit_on_worker_processes(cluster, sigma):
    import distributed

    data, weight, scale = make(2, seed=1)
    ref = vantrel.fit(data, weight, scale, sigma=sigma, tol=1e-8)
    with distributed.Client(cluster) as client:
        assert vantrel.dask._active_client() is client
        # weight as a dask array in other blocks, scale as a NumPy array
        res = vantrel.dask.fit(da.from_array(data, chunks=(BLOCKS, 2, 3)), da.from_array(weight, chunks=250),
                               scale, sigma=sigma)
        workers = client.run(lambda: "vantrel.dask" in sys.modules)
    assert len(workers) == 2 and all(workers.values())  # the passes ran there
    assert_same_fit(res, ref)


@pytest.mark.parametrize("m, weighted, sigma", [(1, False, None), (2, True, 0.4)])
def test_same_fit_on_the_default_scheduler(m, weighted, sigma):
    assert vantrel.dask._active_client() is None
    data, weight, scale = make(m)
    if not weighted:
        weight = scale = None
    ref = vantrel.fit(data, weight, scale, sigma=sigma, tol=1e-8)
    res = vantrel.dask.fit(da.from_array(data, chunks=(BLOCKS, m, 3)), weight, scale, sigma=sigma)
    assert_same_fit(res, ref)


@pytest.mark.parametrize("share", [1.0, 0.01], ids=["sample in this process", "sample beside the blocks"])
def test_large_data_take_the_warm_start_of_the_in_memory_fit(monkeypatch, share):
    """The warm start from every 16th item, fitted here or, where it would be larger than
    a share of the largest block, as passes over its pieces beside the blocks."""
    from vantrel import _solver

    monkeypatch.setattr(vantrel.dask, "SAMPLE_ITEMS_SHARE", share)
    block = 100_003
    n_items = _solver.WARM_START_STRIDE * _solver.WARM_START_ITEMS
    rng = np.random.default_rng(3)
    data = rng.normal(size=(n_items, 1, 3))
    data[:, 0, 2] = data[:, 0, :2] @ np.array([1.5, -0.5]) + 0.7 + 0.3 * rng.standard_t(2, size=n_items)
    ref = vantrel.fit(data, sigma=None, tol=1e-8)
    res = vantrel.dask.fit(da.from_array(data, chunks=block), sigma=None)
    np.testing.assert_allclose(res.model, ref.model, rtol=0, atol=1e-10 * np.abs(ref.model).max())
    assert res.sigma == pytest.approx(ref.sigma, rel=1e-9)
    assert res.rsquared == pytest.approx(ref.rsquared, rel=1e-9)


def test_objective_pass_serves_the_next_derivatives(monkeypatch):
    """Each objective pass forms the gradient and the Hessian too: the Newton steps and the
    last step's gradient at an accepted model cost no pass of their own, and the fit is the
    one of the passes that form each sum apart."""
    data, weight, scale = make(1, seed=4)
    blocks = da.from_array(data, chunks=(BLOCKS, 1, 3))
    asked = []
    reduce = vantrel.dask.DaskPasses._reduce

    def counting(self, perpartition, aggregate, what=None):
        asked.append(what)
        return reduce(self, perpartition, aggregate, what)

    monkeypatch.setattr(vantrel.dask.DaskPasses, "_reduce", counting)
    res = vantrel.dask.fit(blocks, weight, scale, sigma=0.4)
    fused, asked[:] = list(asked), []
    # kept sums that keep nothing: every ask is a pass of its own
    monkeypatch.setattr(vantrel.dask, "KeptSums", type("Forgetful", (vantrel._engine_passes.KeptSums,),
                                                       {"keep": lambda self, *args: None}))
    apart = vantrel.dask.fit(blocks, weight, scale, sigma=0.4)
    # (the objective passes are each one round trip with the pass at Newton's step, not a
    # reduction of their own)
    assert "gradient" not in fused
    assert fused.count("derivatives") < asked.count("derivatives")
    np.testing.assert_allclose(apart.model, res.model, rtol=0, atol=1e-12 * np.abs(res.model).max())
    assert apart.rsquared == pytest.approx(res.rsquared, rel=1e-12)


@pytest.mark.parametrize("n_threads", [2, 7])
def test_same_bits_on_more_threads_a_block(n_threads):
    data, weight, scale = make(2, seed=6)
    blocks = da.from_array(data, chunks=(BLOCKS, 2, 3))
    one = vantrel.dask.fit(blocks, weight, scale, sigma=None)
    more = vantrel.dask.fit(blocks, weight, scale, sigma=None, n_threads=n_threads)
    assert more.model.tobytes() == one.model.tobytes()
    assert more.covariance.tobytes() == one.covariance.tobytes()
    assert (more.sigma, more.objective, more.rsquared) == (one.sigma, one.objective, one.rsquared)


@pytest.mark.parametrize("n_threads", [0, -1, 1.5, True, None, "2"])
def test_bad_thread_counts(n_threads):
    blocks = da.from_array(make(1)[0], chunks=(200, 1, 3))
    with pytest.raises(ValueError, match=f"n_threads must be a positive integer, got {n_threads!r}"):
        vantrel.dask.fit(blocks, sigma=0.5, n_threads=n_threads)


def test_bad_input():
    data, weight, _ = make(1)
    blocks = da.from_array(data, chunks=(200, 1, 3))
    with pytest.raises(ValueError, match=r"chunked along axis 0 only.*data.rechunk\(\{1: -1, 2: -1\}\)"):
        vantrel.dask.fit(da.from_array(data, chunks=(200, 1, 2)), sigma=0.5)
    with pytest.raises(ValueError, match="data must be a dask array.*vantrel.fit"):
        vantrel.dask.fit(data, sigma=0.5)
    with pytest.raises(ValueError, match=r"data must have shape \(N, m, n\)"):
        vantrel.dask.fit(blocks[:, 0], sigma=0.5)
    with pytest.raises(ValueError, match=r"weight must have shape \(600,\)"):
        vantrel.dask.fit(blocks, weight[:-1], sigma=0.5)
    with pytest.raises(TypeError):
        vantrel.dask.fit(blocks)  # sigma is a required keyword
    bad = data.copy()
    bad[450, 0, 1] = np.inf
    with pytest.raises(ValueError, match="block 2: data must be finite: item 50 .* starts at item 400"):
        vantrel.dask.fit(da.from_array(bad, chunks=(200, 1, 3)), sigma=0.5)
    weight[10] = -1.0
    with pytest.raises(ValueError, match="block 0: weight must be finite and non-negative: entry 10"):
        vantrel.dask.fit(blocks, weight, sigma=0.5)


def test_docstring_example_runs():
    import doctest

    assert vantrel.dask._active_client() is None
    result = doctest.testmod(vantrel.dask)
    assert result.attempted > 0 and result.failed == 0


def test_import_without_dask_names_the_extra(monkeypatch):
    monkeypatch.delitem(sys.modules, "vantrel.dask")
    for name in [k for k in sys.modules if k == "dask" or k.startswith("dask.")]:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match=r"vantrel\[dask\]"):
        importlib.import_module("vantrel.dask")


def test_benchmark_smoke_run_on_a_cluster():
    pytest.importorskip("distributed")
    run = subprocess.run([sys.executable, "-m", "benchmarks.chunks", "dask", "--items", "40000",
                          "--workers", "1", "2", "--rounds", "1", "--malloc", "default"],
                         cwd=ROOT, capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-4000:]
    for row in ("| vantrel.fit, one process, one thread |", "| vantrel.dask.fit, 1 worker |", "| vantrel.dask.fit, 2 workers |"):
        assert row in run.stdout, run.stdout


# Blocks of more than one of the sketch's segments (2^17 items), uneven, an empty one and a
# one-item one among them: the tree's nodes tile each block in several sizes.
LARGE_BLOCKS = (0, 140_000, 1, 190_000, 70_009)


def make_large(m, seed, zeros=True):
    rng = np.random.default_rng(seed)
    n_items = sum(LARGE_BLOCKS)
    data = rng.normal(size=(n_items, m, 3))
    data[:, :, 2] = data[:, :, :2] @ np.array([1.5, -0.5]) + 0.7 + 0.3 * rng.standard_t(2, size=(n_items, m))
    weight = rng.uniform(0, 2, n_items)
    if zeros:
        weight[::7] = 0.0
    return data, weight, rng.uniform(0.5, 2, n_items)


@pytest.mark.parametrize("n", [1, 127, 128, 129, 128 * 4**3 + 5, 128 * 4**5 - 1, 300_001])
def test_nodes_of_any_blocks_join_to_the_engine_sum(n):
    """A Dask block's sums, node by node of the engine's tree, join to the bits of one engine
    call over all the items, wherever the blocks are cut (on the engine's blocks); a node
    summed out of order or a partial node misplaced changes the last bits."""
    from vantrel import _engine

    rng = np.random.default_rng(n)
    data = rng.normal(size=(n, 1, 4))
    weight, scale, model = rng.uniform(0, 2, n), rng.uniform(0.5, 2, n), rng.normal(size=4)
    whole_g, whole_h = np.empty(4), np.empty((4, 4))
    whole = _engine.sums(0.3, model, data, weight, scale, gradient=whole_g, hessian=whole_h, n_threads=1)
    size = _engine.BLOCK_ITEMS
    cuts = np.unique(np.minimum(n, size * rng.integers(0, -(-n // size) + 1, 6)))
    bounds = [0, *[int(c) for c in cuts if 0 < c < n], n]
    view = vantrel.dask.View(n_total=n)
    want = ("gradient", "hessian")
    nodes = {}
    for i, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
        record = (i, a, data[a:b], weight[a:b], scale[a:b], None)
        nodes.update(vantrel.dask._part_sums([record], view, model, 0.3, want)["nodes"])
    got = vantrel.dask._unpack(vantrel.dask._root(nodes, n), want, 4)
    assert got["objective"] == whole
    assert got["gradient"].tobytes() == whole_g.tobytes() and got["hessian"].tobytes() == whole_h.tobytes()


@pytest.mark.parametrize("m, sigma, cov_type, n_threads", [(1, 0.4, "HC0", 1), (1, None, "HC1", 3),
                                                           (2, 0.4, "HC3", 2), (2, None, "HC0", 1)])
@pytest.mark.parametrize("zeros", [False, True], ids=["positive weights", "zero weights"])
def test_same_bits_as_the_in_memory_fit(m, sigma, cov_type, n_threads, zeros):
    """Over uneven blocks (an empty one and a one-item one among them), on any number of the
    engine's threads a block: model, sigma, standard errors and the robust R^2 are the bits
    of vantrel.fit over the same items (which also take the warm start from their sample
    of every 16th item).  Items of weight zero are absent from every sum: in memory the
    others are summed as if those were never there, in a block the others are summed as a
    block of its own, so those fits agree to rounding."""
    data, weight, scale = make_large(m, seed=m + 10, zeros=zeros)
    ref = vantrel.fit(data, weight, scale, sigma=sigma, cov_type=cov_type)
    res = vantrel.dask.fit(da.from_array(data, chunks=(LARGE_BLOCKS, m, 3)), weight, scale, sigma=sigma,
                           cov_type=cov_type, n_threads=n_threads)
    assert res.converged and res.n_iter == ref.n_iter
    if zeros:
        np.testing.assert_allclose(res.model, ref.model, rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose([res.sigma, res.objective, res.rsquared],
                                   [ref.sigma, ref.objective, ref.rsquared], rtol=1e-9)
        np.testing.assert_allclose(res.stderr, ref.stderr, rtol=1e-8)
        return
    assert res.model.tobytes() == ref.model.tobytes()
    assert res.sigma == ref.sigma and res.objective == ref.objective
    assert res.stderr.tobytes() == ref.stderr.tobytes()
    assert res.rsquared == ref.rsquared


@pytest.mark.parametrize("sigma, most", [(0.4, 3), (None, 4)])
def test_round_trips_per_fit(monkeypatch, sigma, most):
    """Each pass is one scheduler round trip, and a fit makes few: the checks come back with
    the warm start's sample (no pass of its own to count the positive weights), the
    derivatives and gradients at an accepted model with its objective, and the R^2
    baseline's passes over the targets with the final scan.  A sigma given takes one round
    trip per iteration and ``most`` besides; an estimated one a few more for its scans."""
    import dask.base

    rng = np.random.default_rng(3)
    n_items = sum(LARGE_BLOCKS)
    data = rng.normal(size=(n_items, 1, 3))
    # targets of a small spread beside sigma: the baseline's start from the sample meets its gate
    data[:, 0, 2] = data[:, 0, :2] @ np.array([0.05, -0.02]) + 0.7 + rng.normal(0, 0.4, n_items)
    data[::10, 0, 2] += rng.choice([-20.0, 20.0], data[::10].shape[0])  # a tenth gross outliers
    weight = np.where(np.arange(n_items) % 7 == 0, 0.0, 1.0)
    computes = []
    compute = dask.base.compute
    monkeypatch.setattr(dask.base, "compute", lambda *args, **kw: computes.append(1) or compute(*args, **kw))
    asked = []
    reduce = vantrel.dask.DaskPasses._reduce

    def counting(self, perpartition, aggregate, what=None):
        asked.append((what, self.shape))
        return reduce(self, perpartition, aggregate, what)

    monkeypatch.setattr(vantrel.dask.DaskPasses, "_reduce", counting)
    res = vantrel.dask.fit(da.from_array(data, chunks=(LARGE_BLOCKS, 1, 3)), weight, sigma=sigma)
    assert res.converged
    assert len(computes) <= res.n_iter + most, asked
    assert all(shape == (1, 3) for _, shape in asked), asked  # no pass over the targets alone
    assert not {"derivatives", "gradient"} & {what for what, _ in asked}, asked


@pytest.mark.parametrize("blocks", [BLOCKS, LARGE_BLOCKS], ids=["few items", "warm start"])
def test_centred_fit_and_its_baseline(blocks):
    """Columns whose offsets dwarf their spreads are centred on the workers in every pass,
    and the R^2 baseline's targets with them (fitted here for few items, over the blocks
    with the final scan otherwise): the fit of vantrel.fit to rounding (the shift comes from
    moments summed block by block, so not to the bit)."""
    rng = np.random.default_rng(8)
    n_items = sum(blocks)
    data = rng.normal(size=(n_items, 1, 3))
    data[:, 0, 2] = data[:, 0, :2] @ np.array([1.5, -0.5]) + 0.7 + 0.3 * rng.standard_t(2, size=n_items)
    data += 3e4  # every column far from zero beside its spread
    ref = vantrel.fit(data, sigma=0.4)
    res = vantrel.dask.fit(da.from_array(data, chunks=(blocks, 1, 3)), sigma=0.4)
    assert res.converged
    np.testing.assert_allclose(res.model, ref.model, rtol=1e-12)
    np.testing.assert_allclose(res.stderr, ref.stderr, rtol=1e-9)
    assert 0.3 < ref.rsquared < 1 and res.rsquared == pytest.approx(ref.rsquared, rel=1e-9)


@pytest.mark.parametrize("n_positive, stride", [(1_000_000, 16), (16 << 18, 16), ((16 << 18) + 1, 32),
                                                (32 << 18, 32), (40_000_000, 256)])
def test_warm_start_stride_grows_by_powers_of_two_past_its_cap(n_positive, stride):
    """16 while the sample holds at most 2^18 items (a fit of 10^6 keeps its sample), then the
    least power of two that keeps it there."""
    from vantrel import _solver

    assert _solver.WARM_START_MOST == 1 << 18
    assert _solver.warm_start_stride(n_positive) == stride


@pytest.mark.parametrize("zeros", [False, True], ids=["positive weights", "zero weights"])
def test_every_source_draws_the_same_sample_at_a_larger_stride(monkeypatch, zeros):
    """With the sample's cap lowered so that the stride is 128, the array in memory, chunk
    files and Dask blocks (uneven, an empty and a one-item one among them) draw the same
    items in the same order, the fits ask each source for that stride alone, and give the
    same fit (the same bits from memory and from Dask where every weight is positive)."""
    from vantrel import _engine_passes, _solver
    from vantrel.chunks import chunk_passes

    monkeypatch.setattr(_solver, "WARM_START_MOST", 1 << 12)
    data, weight, scale = make_large(1, seed=21, zeros=zeros)
    stride = _solver.warm_start_stride(int(np.count_nonzero(weight)))
    assert stride == 128
    bounds = np.cumsum((0,) + LARGE_BLOCKS)
    parts = [(f"chunk {k}", data[a:b], weight[a:b], scale[a:b], None)
             for k, (a, b) in enumerate(zip(bounds[:-1], bounds[1:]))]
    blocks = (da.from_array(data, chunks=(LARGE_BLOCKS, 1, 3)), da.from_array(weight, chunks=(LARGE_BLOCKS,)),
              da.from_array(scale, chunks=(LARGE_BLOCKS,)))
    dasked, _ = vantrel.dask.dask_passes(*blocks)
    samples = {"memory": _engine_passes.EnginePasses(data, weight, scale).subsample(stride),
               "chunks": chunk_passes(lambda: iter(parts)).subsample(stride), "dask": dasked.subsample(stride)}
    keep = np.flatnonzero(weight > 0)[::stride]
    for name, sample in samples.items():
        assert isinstance(sample, _engine_passes.EnginePasses), name
        assert np.asarray(sample.data).tobytes() == data[keep].tobytes(), name
        assert np.asarray(sample.weight).tobytes() == weight[keep].tobytes(), name
        assert np.asarray(sample.scale).tobytes() == scale[keep].tobytes(), name

    asked = []
    for cls in (_engine_passes.BlockPasses, vantrel.dask.DaskPasses):
        monkeypatch.setattr(cls, "subsample", lambda self, k, _f=cls.subsample: asked.append(k) or _f(self, k))
    ref = vantrel.fit(data, weight, scale, sigma=None)
    chunked = vantrel.fit_chunks(lambda: iter([part[1:4] for part in parts]), sigma=None)
    res = vantrel.dask.fit(*blocks, sigma=None)
    assert asked and set(asked) == {stride}
    for got in (chunked, res):
        assert got.converged and got.n_iter == ref.n_iter
        np.testing.assert_allclose(got.model, ref.model, rtol=1e-10, atol=1e-12)
        assert got.sigma == pytest.approx(ref.sigma, rel=1e-10)
        assert got.rsquared == pytest.approx(ref.rsquared, rel=1e-10)
    if not zeros:
        assert res.model.tobytes() == ref.model.tobytes() and res.stderr.tobytes() == ref.stderr.tobytes()
        assert (res.sigma, res.objective, res.rsquared) == (ref.sigma, ref.objective, ref.rsquared)


@pytest.mark.parametrize("name, value", [("weight", -1.0), ("weight", np.nan), ("weight", np.inf), ("weight", 2.0**401),
                                         ("weight", 0.0), ("weight", 2.0**400), ("scale", 0.0), ("scale", np.nan),
                                         ("scale", 2.0**-101), ("scale", 2.0**101), ("scale", 2.0**-100),
                                         ("scale", 2.0**100)])
def test_block_checks_refuse_what_the_in_memory_checks_refuse(name, value):
    """A block's weights and scales, checked by two reductions, are refused exactly where
    check_item_vector refuses them, with its message naming the block and the entry."""
    from vantrel._checks import check_item_vector

    data, weight, scale = make(1)
    vectors = {"weight": weight, "scale": scale}
    vectors[name][437] = value
    try:
        check_item_vector(vectors[name][400:], 200, name, positive=name == "scale", whole=False)
        refused = None
    except ValueError as err:
        refused = str(err)
    blocks = da.from_array(data, chunks=(200, 1, 3))
    if refused is None:
        vantrel.dask.dask_passes(blocks, weight, scale)
        return
    assert "entry 37" in refused
    with pytest.raises(ValueError, match=f"block 2: {re.escape(refused)}"):
        vantrel.dask.fit(blocks, weight, scale, sigma=0.5)
