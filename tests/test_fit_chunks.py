"""vantrel.fit_chunks: the fit of vantrel.fit over chunks of files or of a function, a chunk
in memory at a time; its checks, its progress output, and the benchmark's smoke run."""

import json
import pathlib
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

import vantrel
from vantrel import _passes, _solver, chunks

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make(n_items, m, seed=0, weighted=False):
    """Items of m rows of 2 regressors with heavy-tailed noise; weights and scales if asked."""
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(n_items, m, 3))
    data[:, :, 2] = data[:, :, :2] @ np.array([1.5, -0.5]) + 0.7 + 0.3 * rng.standard_t(2, size=(n_items, m))
    if not weighted:
        return data, None, None
    return data, rng.uniform(0, 2, n_items), rng.uniform(0.5, 2, n_items)


def split(data, weight, scale, sizes):
    bounds = np.cumsum([0, *sizes])
    assert bounds[-1] == len(data)
    return [(data[a:b], None if weight is None else weight[a:b], None if scale is None else scale[a:b])
            for a, b in zip(bounds, bounds[1:])]


N = 240
CHUNKINGS = {
    "one chunk": [N],
    "uneven with empty chunks": [0, 17, 0, 100, N - 117, 0],
    "single items": [1] * N,
}


@pytest.mark.parametrize("sigma", [0.4, None])
@pytest.mark.parametrize("m, weighted", [(1, False), (1, True), (2, True)])
@pytest.mark.parametrize("sizes", CHUNKINGS.values(), ids=CHUNKINGS.keys())
def test_same_fit_as_in_memory_whatever_the_chunking(sizes, m, weighted, sigma):
    data, weight, scale = make(N, m, seed=m, weighted=weighted)
    ref = vantrel.fit(data, weight, scale, sigma=sigma, tol=1e-8)
    parts = split(data, weight, scale, sizes)
    res = vantrel.fit_chunks(lambda: iter(parts), sigma=sigma)
    assert res.converged and res.n_items == N and res.shape == (m, 3)
    np.testing.assert_allclose(res.model, ref.model, rtol=0, atol=1e-10 * np.abs(ref.model).max())
    # the streamed sketch gives the in-memory estimate of sigma (well within 2%)
    assert res.sigma == pytest.approx(ref.sigma, rel=1e-9)
    np.testing.assert_allclose(res.stderr, ref.stderr, rtol=1e-7)
    assert res.objective == pytest.approx(ref.objective, rel=1e-12)
    # the intercepts' fit over the chunks' targets alone
    assert res.rsquared == pytest.approx(ref.rsquared, rel=1e-9)
    assert res.weights is None and res.outliers is None
    assert "Pseudo-Huber regression results" in res.summary()


@pytest.mark.parametrize("sigma", [0.4, None])
def test_large_data_take_the_warm_start_of_the_in_memory_fit(sigma):
    """From 16 x 16384 items the in-memory fit starts from a fit to every 16th item; the
    chunks give it the same sample, and so the same path to the same model."""
    n_items = _solver.WARM_START_STRIDE * _solver.WARM_START_ITEMS
    data, weight, scale = make(n_items, 1, seed=7, weighted=True)
    weight[: n_items // 2] = 1.0
    ref = vantrel.fit(data, weight, scale, sigma=sigma, tol=1e-8)
    parts = split(data, weight, scale, [n_items // 2 - 5, n_items // 2 + 5])
    parts[0] = (parts[0][0], None, parts[0][2])  # unit weights in one chunk
    passes = chunks.chunk_passes(chunks._callable_reader(lambda: parts))
    assert passes.subsample(_solver.WARM_START_STRIDE) is not None
    res = vantrel.fit_chunks(lambda: parts, sigma=sigma)
    np.testing.assert_allclose(res.model, ref.model, rtol=0, atol=1e-10 * np.abs(ref.model).max())
    assert res.sigma == pytest.approx(ref.sigma, rel=1e-9)
    assert res.rsquared == pytest.approx(ref.rsquared, rel=1e-9)


@pytest.mark.parametrize("offset", [0.0, 1e4], ids=["plain", "centred"])
def test_the_measure_of_fit_rides_on_the_chunks_passes(monkeypatch, offset):
    """With the warm start, the intercepts' sums of the robust R^2 ride on the fit's own
    reads of the chunks: fewer reads, and the same fit and R^2 to the bit as without."""
    n_items = _solver.WARM_START_STRIDE * _solver.WARM_START_ITEMS
    data, weight, scale = make(n_items, 1, seed=8, weighted=True)
    data += offset
    parts = split(data, weight, scale, [n_items // 3, 0, n_items - n_items // 3])
    reads = [0]

    def source():
        reads[0] += 1
        return iter(parts)

    riding = vantrel.fit_chunks(source, sigma=0.4)
    rode, reads[0] = reads[0], 0
    monkeypatch.setattr(chunks.BlockPasses, "ride", None)
    apart = vantrel.fit_chunks(source, sigma=0.4)
    assert rode < reads[0]
    assert riding.rsquared == apart.rsquared and riding.model.tobytes() == apart.model.tobytes()


@pytest.fixture
def files(tmp_path):
    """The same weighted items as .npy files, an .npz of np.savez (mapped in place) and one of
    np.savez_compressed (read), the last two written read-only."""
    data, weight, scale = make(300, 2, seed=5, weighted=True)
    paths = [tmp_path / "a.npy", tmp_path / "b.npz", tmp_path / "c.npz"]
    np.save(paths[0], data[:100])
    np.savez(paths[1], data=data[100:250], weight=weight[100:250], scale=scale[100:250])
    np.savez_compressed(paths[2], data=data[250:].astype(np.float32), weight=weight[250:], scale=scale[250:])
    for p in paths[1:]:
        p.chmod(0o444)
    weight[:100] = 1.0
    scale[:100] = 1.0
    data[250:] = data[250:].astype(np.float32)
    return paths, (data, weight, scale)


def test_files_are_mapped_and_never_written(files):
    paths, (data, weight, scale) = files
    before = [(p.read_bytes(), p.stat().st_mtime_ns) for p in paths]
    assert isinstance(chunks._open_file(paths[0], "a")[0], np.memmap)
    assert all(isinstance(a, np.memmap) for a in chunks._open_file(paths[1], "b")[:3])  # data, weight, scale
    res = vantrel.fit_chunks([str(paths[0]), *paths[1:]], sigma=None)
    ref = vantrel.fit(data, weight, scale, sigma=None, tol=1e-8)
    np.testing.assert_allclose(res.model, ref.model, rtol=0, atol=1e-10 * np.abs(ref.model).max())
    assert [(p.read_bytes(), p.stat().st_mtime_ns) for p in paths] == before
    # a single path is a source of one chunk
    assert vantrel.fit_chunks(paths[1], sigma=0.5).n_items == 150


def test_maps_are_opened_once_a_fit_and_compressed_members_read_each_pass(files, monkeypatch):
    # reopening a map costs its page tables on every pass; a compressed member held
    # between passes would hold a whole chunk in memory
    paths, _ = files
    opened: list[str] = []
    real = chunks._open_file
    monkeypatch.setattr(chunks, "_open_file", lambda path, label: (opened.append(pathlib.Path(path).name),
                                                                  real(path, label))[1])
    res = vantrel.fit_chunks(paths, sigma=0.5)
    assert res.n_items == 300
    assert opened.count("a.npy") == opened.count("b.npz") == 1
    assert opened.count("c.npz") > 2


def test_command_line_fits_several_files_as_chunks(files, tmp_path, capsys):
    from vantrel import cli

    paths, _ = files
    out = tmp_path / "fit.json"
    assert cli.main(["fit", *map(str, paths), "--sigma", "0.5", "--progress", "--json", str(out)]) == 0
    captured = capsys.readouterr()
    assert "Pseudo-Huber regression results" in captured.out and "objective" in captured.err
    got = json.loads(out.read_text())
    res = vantrel.fit_chunks(paths, sigma=0.5)
    np.testing.assert_allclose(np.column_stack([got["A"], got["b"]]).ravel(), res.model, rtol=1e-12)
    assert cli.main(["fit", *map(str, paths), "--plot", str(tmp_path / "fit.png")]) == 2
    assert "--plot needs a single input read in memory" in capsys.readouterr().err


def test_memory_is_bounded_by_the_largest_chunk(tmp_path):
    k = 16384
    data, _, _ = make(4 * k, 1, seed=2)
    data = data[:, :, [0, 1, 1, 2]]  # n = 4: 512 KiB a chunk
    paths = []
    for i in range(4):
        paths.append(tmp_path / f"part-{i}.npy")
        np.save(paths[-1], data[i * k:(i + 1) * k])
    chunk_bytes = data[:k].nbytes
    del data

    def peak(source):
        tracemalloc.start()
        try:
            vantrel.fit_chunks(source, sigma=None)
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    few, many = peak(paths), peak(paths * 10)  # the same chunks ten times: 10x the items
    sketch_bytes = 2 * _passes.Sketch.empty().weight.nbytes
    assert abs(many - few) < 0.05 * few
    assert many <= 8 * chunk_bytes + 2 * sketch_bytes + (1 << 20)


def test_progress_bar_of_tqdm(capfd):
    pytest.importorskip("tqdm")
    data, _, _ = make(N, 1)
    vantrel.fit_chunks(lambda: split(data, None, None, [100, N - 100]), sigma=0.4, progress=True)
    err = capfd.readouterr().err
    # the bar names each pass (an accepted step's Newton derivatives come with its
    # objective pass, so iteration 1 may show objective passes only)
    assert "iteration 0: derivatives" in err and "iteration 1: objective" in err
    assert "item/s" in err and "objective=" in err


def test_progress_lines_without_tqdm(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    data, _, _ = make(N, 1)
    res = vantrel.fit_chunks(lambda: split(data, None, None, [100, N - 100]), sigma=0.4, progress=True)
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == res.n_iter
    assert lines[0].startswith("vantrel: iteration 1, objective ") and lines[0].endswith(" items/s")


def _chunk(*, rank=3, dtype=np.float64, n=3, bad=None):
    data, weight, scale = make(10, 1)[0], np.ones(10), np.ones(10)
    if bad == "nan":
        data[3, 0, 1] = np.nan
    elif bad == "weight":
        weight[4] = -1.0
    elif bad == "scale":
        scale[5] = 0.0
    data = data[:, :, [0, 1, 1, 2][-n:]]
    if rank == 2:
        data = data[:, 0]
    return data.astype(dtype), weight, scale


@pytest.mark.parametrize("chunk, message", [
    (_chunk(rank=2), r"chunk 1: data must have shape \(N, m, n\)"),
    (_chunk(dtype=np.complex128), "chunk 1: data must hold real numbers"),
    (_chunk(dtype=np.bool_), "chunk 1: data must hold real numbers"),
    (_chunk(n=4), r"chunk 1: data has items of shape \(1, 4\), the chunks before it \(1, 3\)"),
    (_chunk(bad="nan"), "chunk 1: data must be finite: item 3"),
    (_chunk(bad="weight"), "chunk 1: weight must be finite and non-negative: entry 4"),
    (_chunk(bad="scale"), "chunk 1: scale must be finite and positive: entry 5"),
    ((np.zeros((10, 1, 3)), np.ones(9), None), r"chunk 1: weight must have shape \(10,\)"),
    (np.zeros((10, 1, 3)), r"chunk 1 must be a \(data, weight, scale\) or \(data, weight, scale, groups\) tuple"),
])
def test_bad_chunks_are_named_before_any_fitting(chunk, message):
    calls = []

    def source():
        calls.append(1)
        return [_chunk(), chunk]

    with pytest.raises(ValueError, match=message):
        vantrel.fit_chunks(source, sigma=None)
    assert len(calls) == 1


def test_bad_files_are_named(tmp_path):
    good = tmp_path / "good.npy"
    np.save(good, make(10, 1)[0])
    text = tmp_path / "notes.npy"
    text.write_text("not an array")
    no_data = tmp_path / "other.npz"
    np.savez(no_data, x=np.zeros(3))
    wrong = tmp_path / "wrong.npy"
    np.save(wrong, np.zeros((10, 2, 3)))
    for path, message in [(tmp_path / "missing.npy", "cannot read chunk 1 .*missing.npy"),
                          (text, "cannot read chunk 1 .*notes.npy.*not an .npy or .npz file"),
                          (no_data, "chunk 1 .*other.npz.* must hold 'data'.* holds x"),
                          (wrong, r"chunk 1 \(.*wrong.npy\): data has items of shape \(2, 3\)")]:
        with pytest.raises(ValueError, match=message):
            vantrel.fit_chunks([good, path], sigma=0.5)


@pytest.mark.parametrize("source, message", [
    ([], "no items"),
    (lambda: [], "no items"),
    (lambda: [(np.zeros((0, 1, 3)), None, None)] * 3, "no items"),
    (lambda: [(np.zeros((5, 1, 3)), np.zeros(5), None)], "weight must not be all zero"),
    (iter([]), "an iterator can be read only once"),
    ([np.zeros((5, 1, 3))], "entry 0 is a ndarray"),
    (np.zeros((5, 1, 3)), "fit it with vantrel.fit"),
    (lambda: 3, "must return an iterable"),
])
def test_bad_sources(source, message):
    with pytest.raises(ValueError, match=message):
        vantrel.fit_chunks(source, sigma=0.5)


def test_chunks_that_change_between_passes_are_refused():
    data, _, _ = make(N, 1)
    passes = []

    def shrinking():
        passes.append(1)
        return split(data[: N - len(passes)], None, None, [100, N - 100 - len(passes)])

    with pytest.raises(ValueError, match=r"chunk 1 has shape \(138, 1, 3\) in this pass but \(139, 1, 3\)"):
        vantrel.fit_chunks(shrinking, sigma=0.5)
    once = iter(split(data, None, None, [100, N - 100]))
    with pytest.raises(ValueError, match="the source gave 0 chunks in this pass but 2 in the first"):
        vantrel.fit_chunks(lambda: once, sigma=0.5)


def test_docstring_example_runs():
    import doctest

    result = doctest.testmod(chunks)
    assert result.attempted > 0 and result.failed == 0


def test_sigma_is_a_required_keyword():
    data, _, _ = make(N, 1)
    with pytest.raises(TypeError):
        vantrel.fit_chunks(lambda: [(data, None, None)])
    with pytest.raises(ValueError, match="sigma must be a positive finite number"):
        vantrel.fit_chunks(lambda: [(data, None, None)], sigma=-1.0)


def test_benchmark_smoke_run_of_the_memory_mapped_fit(tmp_path):
    run = subprocess.run([sys.executable, "-m", "benchmarks.chunks", "mmap", "--items", "20000", "--files", "4",
                          "--rounds", "1", "--tmp", str(tmp_path)],
                         cwd=ROOT, capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-4000:]
    assert "| fit_chunks, memory-mapped |" in run.stdout and "| vantrel.fit, in memory |" in run.stdout
    assert not any(tmp_path.iterdir())  # the files are deleted afterwards


def test_a_single_number_for_a_chunk_weight_is_refused_in_the_first_pass():
    chunks = [np.random.default_rng(k).normal(size=(20, 1, 2)) for k in range(2)]
    with pytest.raises(ValueError, match=r"chunk 1: weight must be an array of shape \(20,\)"):
        vantrel.fit_chunks(lambda: [(chunks[0], None, None), (chunks[1], 2.0, None)], sigma=None)


def test_a_chunk_not_finite_after_the_first_pass_is_named():
    chunks = [np.random.default_rng(k).normal(size=(30, 1, 2)) for k in range(3)]
    calls = [0]

    def source():
        calls[0] += 1
        for k, chunk in enumerate(chunks):
            data = chunk.copy()
            if calls[0] > 1 and k == 2:
                data[4, 0, 1] = np.nan
            yield data, None, None

    with pytest.raises(ValueError, match=r"chunk 2: data .* item 4"):
        vantrel.fit_chunks(source, sigma=None)


def test_names_reach_the_result_and_a_wrong_count_is_refused():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(400, 2))
    data = np.concatenate([x, (x @ [1.0, -2.0] + rng.normal(0, 0.1, 400))[:, None]], 1)[:, None, :]
    source = lambda: [(data[:150], None, None), (data[150:], None, None)]  # noqa: E731
    res = vantrel.fit_chunks(source, sigma=None, feature_names=["a", "b"], target_names=["y"])
    assert res.param_names == ["y:a", "y:b", "y:intercept"]
    with pytest.raises(ValueError, match="feature_names must have 2 names, one per regressor column"):
        vantrel.fit_chunks(source, sigma=None, feature_names=["a"])
