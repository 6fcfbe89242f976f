"""The three sources of items, an array in memory, chunk files and Dask blocks: the same
items in uneven chunks (an empty one among them, items of zero weight, centred and not)
give the same fit."""

from __future__ import annotations

import numpy as np
import pytest

import vantrel

da = pytest.importorskip("dask.array")
import vantrel.dask  # noqa: E402

# Chunks of uneven sizes, an empty one among them; 300,000 items take the warm start.
SIZES = (70_001, 0, 1, 129_998, 100_000)


def items(offset, seed=0):
    rng = np.random.default_rng(seed)
    N = sum(SIZES)
    x = rng.normal(size=(N, 2)) + offset
    y = x @ [1.5, -0.5] + 0.7 + 0.3 * rng.standard_t(2, size=N)
    data = np.concatenate([x, y[:, None]], axis=1)[:, None, :]
    weight = rng.uniform(0.5, 2.0, N)
    weight[rng.random(N) < 0.05] = 0.0
    return data, weight, rng.uniform(0.5, 2.0, N)


def files(tmp_path, data, weight, scale):
    paths, at = [], 0
    for k, size in enumerate(SIZES):
        paths.append(tmp_path / f"chunk{k}.npz")
        np.savez(paths[-1], data=data[at : at + size], weight=weight[at : at + size], scale=scale[at : at + size])
        at += size
    return paths


def same_bits(res, ref):
    assert res.converged and res.n_items == ref.n_items
    assert res.model.tobytes() == ref.model.tobytes()
    assert res.stderr.tobytes() == ref.stderr.tobytes()
    assert (res.sigma, res.objective, res.rsquared) == (ref.sigma, ref.objective, ref.rsquared)


@pytest.mark.parametrize("zeros", [True, False], ids=["zero-weights", "positive"])
@pytest.mark.parametrize("sigma", [0.5, None])
@pytest.mark.parametrize("offset", [0.0, 1e5], ids=["plain", "centred"])
def test_three_sources_give_the_same_fit(tmp_path, offset, sigma, zeros):
    data, weight, scale = items(offset)
    if not zeros:
        weight[weight == 0] = 1.0
    ref = vantrel.fit(data, weight, scale, sigma=sigma)
    # chunks: the same bits (each chunk's items summed where they lie in the engine's tree)
    same_bits(vantrel.fit_chunks(files(tmp_path, data, weight, scale), sigma=sigma), ref)
    dasked = vantrel.dask.fit(da.from_array(data, chunks=(SIZES, 1, 3)), da.from_array(weight, chunks=(SIZES,)),
                              da.from_array(scale, chunks=(SIZES,)), sigma=sigma)
    if not zeros:
        same_bits(dasked, ref)
        return
    # Dask blocks with items of weight zero are summed apart from the tree: equal to rounding
    assert dasked.converged and dasked.n_items == ref.n_items
    moved = np.abs(data[:, 0, :-1] @ (dasked.model - ref.model)[:-1] + (dasked.model - ref.model)[-1]).max()
    assert moved <= 1e-9 * ref.sigma
    assert dasked.sigma == pytest.approx(ref.sigma, rel=1e-10)
    np.testing.assert_allclose(dasked.stderr, ref.stderr, rtol=1e-8)
    assert dasked.rsquared == pytest.approx(ref.rsquared, rel=1e-12)


def providers(data, weight, scale):
    """Each source's provider over the same items."""
    from vantrel import _engine_passes
    from vantrel.chunks import chunk_passes

    bounds = np.cumsum((0,) + SIZES)
    parts = [(f"chunk {k}", data[a:b], weight[a:b], scale[a:b], None)
             for k, (a, b) in enumerate(zip(bounds[:-1], bounds[1:]))]
    dasked, _ = vantrel.dask.dask_passes(da.from_array(data, chunks=(SIZES, 1, 3)), weight, scale, None, None, 1)
    return {"array": _engine_passes.EnginePasses(data, weight, scale, n_threads=2),
            "chunks": chunk_passes(lambda: iter(parts)), "dask": dasked}


def test_the_targets_of_centred_items_are_centred():
    # the intercepts' fit of the measure of fit reads the centred items' targets
    from support import core_passes

    data, weight, scale = items(1e5, seed=1)
    shift = np.array([[1e5, 1e5, 1e5 * 1.0 + 0.7]])
    b = np.array([0.3])
    centred_y = (data[:, :, -1:] - shift[:, -1:]).copy()
    want = core_passes.core_objective(centred_y, weight, scale, b, 0.5)
    for name, passes in providers(data, weight, scale).items():
        got = passes.centred(shift).targets().objective(b, 0.5)
        assert got == pytest.approx(want, rel=1e-12), name
