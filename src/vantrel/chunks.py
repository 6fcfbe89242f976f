"""Fits of data sets larger than memory: full passes over chunks read one after another.

``fit_chunks`` runs the solver of ``vantrel.fit`` over a sequence of ``.npy``/``.npz``
files, opened memory-mapped, or over chunks that a function gives anew for every pass.
At most one chunk is held at a time, so the memory a fit needs is set by the largest chunk,
not by the number of chunks.
"""

from __future__ import annotations

import copy
import math
import os
import struct
import zipfile
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Union

import numpy as np

from . import _solver
from ._checks import (
    as_float_array,
    check_data_shape,
    check_finite_blocks,
    check_item_vector,
    check_model,
    check_options,
    check_sigma,
    check_total_weight,
    writable_float64,
)
from ._engine_passes import (EnginePasses, KeptSums, check_threads, chunk_derivs, chunk_first_pass, chunk_gradient,
                             chunk_reweighted_meat, chunk_scan, chunk_sums_at)
from ._passes import (
    ColumnMoments,
    CovarianceSums,
    Gradient,
    Reweighted,
    Scan,
    Sketch,
    centre_into,
    positive_count,
)
from ._covariance import check_cov_type, check_group_count, check_use_t, check_weight_type
from ._multiway import LabelCells
from ._penalty import check_alpha, slope_penalty
from ._progress import Progress
from ._result import FitResult, check_names

__all__ = ["fit_chunks", "ChunkPasses"]

PathLike = Union[str, "os.PathLike[str]"]
# What a source gives per chunk: a label for messages, then data, weight, scale and group
# labels (the last three may be None).
RawChunk = tuple[str, Any, Any, Any, Any]
class _Required:
    """The default of fit_chunks' sigma: a required choice, with a message that says so;
    signatures (help() and the site) show it as ``<required>``."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<required>"


_REQUIRED: Any = _Required()

_NPY_MAGIC = b"\x93NUMPY"
_ZIP_MAGIC = b"PK\x03\x04"


# --------------------------------------------------------------------------------------
# Reading chunks


def _map_stored_member(path: PathLike, info: zipfile.ZipInfo) -> np.ndarray | None:
    """A copy-on-write map of an uncompressed ``.npy`` member of a zip, or None where it
    cannot be mapped (compressed, encrypted, an unknown header version)."""
    if info.compress_type != zipfile.ZIP_STORED or info.flag_bits & 0x1:
        return None
    with open(path, "rb") as fh:
        fh.seek(info.header_offset)
        local = fh.read(30)
        if len(local) != 30 or local[:4] != _ZIP_MAGIC:
            return None
        # The local header's own name and extra lengths: its extra field may differ from
        # the central directory's.
        name_len, extra_len = struct.unpack("<HH", local[26:30])
        start = info.header_offset + 30 + name_len + extra_len
        fh.seek(start)
        version = np.lib.format.read_magic(fh)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(fh)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(fh)
        else:
            return None
        offset = fh.tell()
    if dtype.hasobject:
        return None
    nbytes = math.prod(shape) * dtype.itemsize
    if offset + nbytes > start + info.file_size:
        raise ValueError(f"member {info.filename!r} is truncated")
    if nbytes == 0:
        return np.empty(shape, dtype)  # an empty map is refused by mmap
    return np.memmap(path, dtype=dtype, mode="c", shape=shape, order="F" if fortran else "C", offset=offset)


def _open_npz(path: PathLike) -> tuple[Any, Any, Any, Any]:
    with zipfile.ZipFile(path) as zf:
        members = {info.filename: info for info in zf.infolist()}
        if "data.npy" not in members:
            held = ", ".join(sorted(k.removesuffix(".npy") for k in members)) or "nothing"
            raise ValueError(f"an .npz chunk must hold 'data' (and optionally 'weight' and 'scale'); "
                             f"this one holds {held}")
        arrays: list[np.ndarray | None] = []
        for key in ("data", "weight", "scale", "groups"):
            info = members.get(key + ".npy")
            if info is None:
                arrays.append(None)
                continue
            arr = _map_stored_member(path, info)
            if arr is None:
                # A compressed member cannot be mapped: it is read whole, a chunk at a time.
                with zf.open(info) as member:
                    arr = np.lib.format.read_array(member, allow_pickle=False)
            arrays.append(arr)
    return arrays[0], arrays[1], arrays[2], arrays[3]


def _open_file(path: PathLike, label: str) -> tuple[Any, Any, Any, Any]:
    try:
        with open(path, "rb") as fh:
            magic = fh.read(len(_NPY_MAGIC))
        if magic.startswith(_ZIP_MAGIC):
            return _open_npz(path)
        if magic != _NPY_MAGIC:
            raise ValueError("not an .npy or .npz file")
        # Copy-on-write: the native functions want writable buffers, and nothing is ever
        # written back to the file.
        return np.load(path, mmap_mode="c", allow_pickle=False), None, None, None
    except (OSError, ValueError, EOFError, zipfile.BadZipFile, struct.error) as err:
        raise ValueError(f"cannot read {label}: {err}") from err


def _file_reader(paths: Sequence[PathLike]) -> Callable[[], Iterator[RawChunk]]:
    def read() -> Iterator[RawChunk]:
        for i, path in enumerate(paths):
            label = f"chunk {i} ({os.fsdecode(path)})"
            data, weight, scale, groups = _open_file(path, label)
            yield label, data, weight, scale, groups
            # let the map go before the next one is opened
            del data, weight, scale, groups

    return read


def _callable_reader(source: Callable[[], Iterable[Any]]) -> Callable[[], Iterator[RawChunk]]:
    def read() -> Iterator[RawChunk]:
        chunks = source()
        try:
            it = iter(chunks)
        except TypeError:
            raise ValueError("source() must return an iterable of (data, weight, scale) chunks, "
                             f"got {type(chunks).__name__}") from None
        del chunks
        i = 0
        while True:
            try:
                item = next(it)
            except StopIteration:
                return
            label = f"chunk {i}"
            if isinstance(item, np.ndarray) or not isinstance(item, (tuple, list)) or len(item) not in (3, 4):
                raise ValueError(f"{label} must be a (data, weight, scale) or (data, weight, scale, groups) tuple "
                                 f"(weight, scale and groups may be None), got {type(item).__name__}")
            data, weight, scale, groups = (*item, None) if len(item) == 3 else item
            del item
            yield label, data, weight, scale, groups
            del data, weight, scale, groups
            i += 1

    return read


def _reader(source: Any) -> Callable[[], Iterator[RawChunk]]:
    if isinstance(source, (str, os.PathLike)):
        return _file_reader([source])
    if isinstance(source, np.ndarray):
        raise ValueError("source is an array: fit it with vantrel.fit, or pass a sequence of .npy/.npz "
                         "paths or a function returning (data, weight, scale) chunks")
    if callable(source):
        return _callable_reader(source)
    if isinstance(source, Sequence):
        paths = list(source)
        for i, path in enumerate(paths):
            if not isinstance(path, (str, os.PathLike)):
                raise ValueError(f"source must be a sequence of paths to .npy/.npz files; entry {i} is "
                                 f"a {type(path).__name__} (for chunks in memory pass a function that "
                                 "returns them, e.g. lambda: chunks)")
        return _file_reader(paths)
    raise ValueError("source must be a sequence of .npy/.npz paths or a function that returns a new "
                     "iterable of (data, weight, scale) chunks each time it is called; an iterator can "
                     f"be read only once, got {type(source).__name__}")


# --------------------------------------------------------------------------------------


class ChunkPasses:
    """Passes over chunks read one after another (a ``PassProvider`` of ``vantrel._passes``).

    ``read`` returns a new iterator of (label, data, weight, scale, groups) per call.  The
    first pass, made here, checks every chunk, counts the items and gathers the largest
    target and the columns' moments (and, with ``groups``, the group labels of every chunk);
    every later pass checks that each chunk still has as many items.
    """

    def __init__(self, read: Callable[[], Iterator[RawChunk]], groups: bool = False, n_threads: int = 1) -> None:
        self._read = read
        self._grouped = groups
        self.n_threads = n_threads  # the engine's threads over each chunk
        self._kept = KeptSums()  # an objective pass also forms the gradient and the Hessian
        self._cells: LabelCells | None = None  # the cells of several groupings
        self._labels: np.ndarray | None = None
        labels: list[np.ndarray] = []
        self.progress: Progress | None = None
        counts: list[int] = []
        weights: list[float] = []
        shape: tuple[int, int] | None = None
        reach = 0.0
        positive = 0
        unit_weights = unit_scales = True
        moments: ColumnMoments | None = None
        for label, data, weight, scale, chunk_groups in read():
            arr = as_float_array(data, f"{label}: data")
            check_data_shape(arr.shape, f"{label}: data", need_items=False)
            k, m, n = arr.shape
            if shape is None:
                shape = (m, n)
            elif (m, n) != shape:
                raise ValueError(f"{label}: data has items of shape {(m, n)}, the chunks before it {shape}; "
                                 "every chunk must have the same rows and columns")
            w = s = None
            # a chunk's weight and scale are read anew in every pass, as arrays: a single
            # number is refused here rather than in the second pass
            for name, value in (("weight", weight), ("scale", scale)):
                if value is not None and np.ndim(value) == 0:
                    raise ValueError(f"{label}: {name} must be an array of shape ({k},), one entry per item, "
                                     f"not a single number")
            if weight is not None:
                w = check_item_vector(weight, k, f"{label}: weight", positive=False, whole=False)
                weights.append(math.fsum(w))
                unit_weights = False
            else:
                weights.append(float(k))
            if scale is not None:
                s = check_item_vector(scale, k, f"{label}: scale", positive=True)
            unit_scales = unit_scales and s is None
            if k:
                positive += k if w is None else positive_count(w)
                # the values' check, the reach and the moments in one engine read
                part_reach, part = chunk_first_pass(arr, w, s, f"{label}: data", n_threads=n_threads)
                reach = max(reach, part_reach)
                if moments is None:
                    moments = part
                else:
                    moments.merge(part)
            if groups:
                values = self._chunk_labels(label, chunk_groups, k, labels[0].shape[1:] if labels else None)
                labels.append(np.unique(values, axis=0) if values.ndim == 2 else np.unique(values))
            counts.append(k)
            del arr, data, weight, scale, w, s, chunk_groups
        if shape is None or sum(counts) == 0:
            raise ValueError("the source gave no items" + ("" if counts else " (no chunks at all)"))
        self.shape = self._stored = shape
        self._targets_only = False
        self.n_items = sum(counts)
        self.n_positive = positive
        self._shift: np.ndarray | None = None
        self.total_weight = float(self.n_items) if unit_weights else math.fsum(weights)
        check_total_weight(self.total_weight)
        self._counts = counts
        self._moments = moments if moments is not None else ColumnMoments.empty(shape)
        self._reach = reach
        self._unit_weights, self._unit_scales = unit_weights, unit_scales
        largest = max(counts)
        self._ones = np.ones(largest)
        self._relative = np.empty(largest)
        if groups and labels[0].ndim == 2:
            # several groupings: the cells of their intersection, each with its group in each
            self._cells = LabelCells.of(np.concatenate(labels), "groups")
            for j, column in enumerate(self._cells.columns):
                check_group_count(column.size, f"groups (column {j})")
        elif groups:
            self._labels = np.unique(np.concatenate(labels))
        self._buffer: np.ndarray | None = None

    def _chunk_labels(self, label: str, groups: Any, k: int, like: tuple[int, ...] | None = None) -> np.ndarray:
        """A chunk's labels: (k,), or (k, c) for c groupings; ``like`` the shape of a label
        of the chunks before it (in the first pass)."""
        if groups is None:
            raise ValueError(f"{label} has no groups: cov_type='cluster' needs each chunk's group labels, as "
                             "(data, weight, scale, groups) chunks or a 'groups' member of an .npz file")
        values = np.asarray(groups)
        if values.ndim == 2 and values.shape[1:] == (1,):
            values = values[:, 0]
        several = values.ndim == 2 and values.shape[0] == k and values.shape[1] > 1
        if values.shape != (k,) and not several:
            raise ValueError(f"{label}: groups must have shape ({k},) or ({k}, c) for c groupings, one label per "
                             f"item, got {values.shape}")
        if like is None and self._cells is not None:
            like = self._cells.cells.shape[1:]
        if like is not None and values.shape[1:] != like:
            raise ValueError(f"{label}: groups have shape {values.shape}, unlike the chunks before it: every chunk "
                             "must give the same groupings")
        return values

    def _codes(self, label: str, groups: Any, k: int) -> np.ndarray | None:
        """A chunk's group labels as codes into the labels of the first pass."""
        if self._cells is not None:
            cells = self._cells.codes(self._chunk_labels(label, groups, k))
            if cells is None:
                raise ValueError(f"{label}: groups hold labels that the first pass did not see: the source must "
                                 "give the same chunks in every pass")
            return cells
        if self._labels is None:
            return None
        values = self._chunk_labels(label, groups, k)
        codes = np.searchsorted(self._labels, values)
        if not np.array_equal(self._labels[np.minimum(codes, self._labels.size - 1)], values):
            raise ValueError(f"{label}: groups hold labels that the first pass did not see: the source must give "
                             "the same chunks in every pass")
        return codes.astype(np.int64)

    @property
    def group_count(self) -> int | None:
        if self._cells is not None:
            return int(self._cells.cells.shape[0])
        return None if self._labels is None else int(self._labels.size)
    # One pass: ``work(data, weight, scale, unit_scale, codes)`` on every non-empty chunk, in
    # native form; codes are the items' groups, where the passes were made with groups.
    def _each(self, what: str, work: Callable[[np.ndarray, np.ndarray, np.ndarray, bool, Any], None],
              grouped: bool = False, watch: Callable[[], bool] | None = None) -> None:
        if self.progress is not None:
            self.progress.start_pass(what)
        counts = self._counts
        m, n = self._stored
        i = 0
        for label, data, weight, scale, groups in self._read():
            if i >= len(counts):
                raise ValueError(f"the source gave more chunks than the {len(counts)} of its first pass: it "
                                 "must give the same chunks in every pass")
            k = counts[i]
            arr = np.asarray(data)
            if arr.shape != (k, m, n):
                raise ValueError(f"{label} has shape {arr.shape} in this pass but {(k, m, n)} in the first: "
                                 "the source must give the same chunks in every pass")
            i += 1
            if k:
                d = writable_float64(arr) if self._shift is None else self._centre(arr)
                if self._targets_only:
                    d = d[:, :, n - 1 :]
                w = self._ones[:k] if weight is None else writable_float64(np.asarray(weight))
                s = self._ones[:k] if scale is None else writable_float64(np.asarray(scale))
                if w.shape != (k,) or s.shape != (k,):
                    raise ValueError(f"{label}: weight and scale must keep the shape ({k},) in every pass")
                codes = self._codes(label, groups, k) if grouped else None
                if weight is not None and not (w > 0).all():
                    # an item of weight zero is absent from every sum: never multiplied in
                    # (0 x an overflowed loss is NaN), its chunk's other items copied
                    keep = w > 0
                    d, w, s = d[keep], w[keep], s[keep]
                    codes = None if codes is None else codes[keep]
                work(d, w, s, scale is None, codes)
                if watch is not None and not watch():
                    # the sums are no longer finite: a chunk that was finite in the first
                    # pass and is not now is named (its values are read only here)
                    check_finite_blocks(arr, f"{label}: data (in a later pass than the first)")
                    for name, value in (("weight", w), ("scale", s)):
                        if not np.isfinite(value).all():
                            raise ValueError(f"{label}: {name} is not finite in a later pass than the first: the "
                                             "source must give the same chunks in every pass")
                del d, w, s
                if self.progress is not None:
                    self.progress.advance(k)
            del arr, data, weight, scale, groups
        if i != len(counts):
            raise ValueError(f"the source gave {i} chunks in this pass but {len(counts)} in the first: it must "
                             "give the same chunks in every pass")

    def _centre(self, arr: np.ndarray) -> np.ndarray:
        """A chunk less the shift, into a buffer of the largest chunk's size."""
        assert self._shift is not None
        if self._buffer is None:
            self._buffer = np.empty((max(self._counts), *self._stored))
        return centre_into(arr, self._shift, self._buffer[: arr.shape[0]])

    def objective(self, model: np.ndarray, sigma: float) -> float:
        kept = self._kept.at(model, sigma)
        if kept is not None:
            return kept.objective
        p = self.shape[0] * self.shape[1]
        total, g, hessian = [0.0], Gradient(np.zeros(p), np.zeros(p)), np.zeros((p, p))

        def work(d: np.ndarray, w: np.ndarray, s: np.ndarray, unit_scale: bool, codes: Any) -> None:
            total[0] += chunk_sums_at(d, w, s, model, sigma, g, hessian, n_threads=self.n_threads)

        self._each("objective", work, watch=lambda: math.isfinite(total[0]))
        self._kept.keep(model, sigma, total[0], g, hessian)
        return total[0]

    def derivatives(self, model: np.ndarray, sigma: float, lambda_b: float) -> tuple[np.ndarray, np.ndarray]:
        kept = self._kept.derivatives(model, sigma, lambda_b)
        if kept is not None:
            return kept
        p = self.shape[0] * self.shape[1]
        # The native call adds into these and never clears them: fed chunk after chunk they
        # make the very additions of one call over all the items.
        atot, AlBtot = np.zeros(p), np.zeros((p, p))
        self._each("derivatives", lambda d, w, s, unit_scale, codes: chunk_derivs(d, w, s, model, sigma, lambda_b, atot,
                                                                                 AlBtot, n_threads=self.n_threads),
                   watch=lambda: bool(np.isfinite(atot).all()))
        return atot, AlBtot

    def scan(self, model: np.ndarray, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        """The sketch (and the covariances' sums) summed over the chunks; the per-item
        weights are never kept."""
        found = Sketch.empty()
        into = found if sketch else None
        p = self.shape[0] * self.shape[1]
        sums = CovarianceSums.empty(p, self.group_count) if meat else None
        if sums is not None and self._cells is not None:
            sums.ways = self._cells.cells
        total = [0.0]

        def work(d: np.ndarray, w: np.ndarray, s: np.ndarray, unit_scale: bool, codes: Any) -> None:
            k = d.shape[0]
            total[0] += chunk_scan(d, w, s, self._ones[:k], model, sigma, self._relative[:k], into, sums,
                                   unit_scale, codes, normal=normal, n_threads=self.n_threads)

        self._each("weights", work, grouped=meat, watch=lambda: math.isfinite(total[0]))
        if sums is not None:
            # the same read's objective, gradient and Hessian, as an objective pass keeps them
            self._kept.keep(model, sigma, total[0], Gradient(sums.gradient.copy()), sums.hessian.copy())
        return Scan(found, sums=sums)

    def reweighted_meat(self, model: np.ndarray, sigma: float, h_inv: np.ndarray, power: int,
                        frequency: bool) -> Reweighted:
        """Summed over the chunks, in their order."""
        p = self.shape[0] * self.shape[1]
        out = Reweighted(np.zeros((p, p)))

        def work(d: np.ndarray, w: np.ndarray, s: np.ndarray, unit_scale: bool, codes: Any) -> None:
            out.merge(chunk_reweighted_meat(d, w, s, model, sigma, h_inv, power, frequency, n_threads=self.n_threads))

        self._each("reweighted", work)
        return out

    def largest_target(self) -> float:
        return self._reach

    def column_moments(self) -> ColumnMoments:
        """The moments gathered by the first pass."""
        return self._moments

    def centred(self, shift: np.ndarray) -> ChunkPasses:
        """The same chunks, each centred as it is read into a buffer of the largest chunk's
        size: no copy of the data."""
        passes = copy.copy(self)
        passes._shift = shift if self._shift is None else self._shift + shift
        passes._buffer = None
        passes._kept = KeptSums()
        moments = self._moments
        passes._moments = ColumnMoments(moments.total, moments.mean - shift, moments.squares.copy())
        return passes

    def targets(self) -> ChunkPasses:
        """The same chunks, each read for its targets alone."""
        passes = copy.copy(self)
        passes._targets_only = True
        passes.shape = (self.shape[0], 1)
        passes._kept = KeptSums()
        passes._buffer = None
        passes._moments = ColumnMoments.empty(passes.shape)
        return passes

    def subsample(self, stride: int) -> EnginePasses | None:
        """Every ``stride``-th item of positive weight of the whole, in memory (the sample of
        the in-memory fit), where that sample is no larger than the largest chunk, so that
        the memory stays bounded by it; else None."""
        m, n = self.shape
        count = len(range(0, self.n_positive, stride))
        if count > max(self._counts):
            return None
        data = np.empty((count, m, n))
        unit = np.ones(count)
        weight = unit if self._unit_weights else np.empty(count)
        scale = unit if self._unit_scales else np.empty(count)
        at = [0, 0]  # items of positive weight seen, items taken

        def work(d: np.ndarray, w: np.ndarray, s: np.ndarray, unit_scale: bool, codes: Any) -> None:
            first = -at[0] % stride
            if weight is unit:
                take: slice | np.ndarray = slice(first, None, stride)
                seen = d.shape[0]
                j = len(range(first, seen, stride))
            else:
                positive = np.flatnonzero(w > 0)
                take, seen = positive[first::stride], positive.size
                j = take.size
            data[at[1]:at[1] + j] = d[take]
            if weight is not unit:
                weight[at[1]:at[1] + j] = w[take]
            if scale is not unit:
                scale[at[1]:at[1] + j] = s[take]
            at[0] += seen
            at[1] += j

        self._each("sample", work)
        return EnginePasses(data, weight, scale, unit, n_threads=self.n_threads)

    def reduce_blocks(self, what: str, fn: Callable[[np.ndarray, np.ndarray, np.ndarray], Any],
                      combine: Callable[[list[Any]], Any]) -> Any:
        """``fn(data, weight, scale)`` on every non-empty chunk (its items of weight zero
        left out), the values combined in the source's order: one pass, for the sums of a
        basis's fit."""
        values: list[Any] = []
        self._each(what, lambda d, w, s, unit_scale, codes: values.append(fn(d, w, s)))
        return combine(values)

    def gradient(self, model: np.ndarray, sigma: float) -> Gradient:
        kept = self._kept.gradient(model, sigma)
        if kept is not None:
            return kept
        p = self.shape[0] * self.shape[1]
        g = Gradient(np.zeros(p), np.zeros(p))
        self._each("gradient", lambda d, w, s, unit_scale, codes: g.add(chunk_gradient(d, w, s, model, sigma,
                                                                                          n_threads=self.n_threads)),
                   watch=lambda: bool(np.isfinite(g.value).all()))
        return g


def fit_chunks(source: Sequence[PathLike] | PathLike | Callable[[], Iterable[Any]], *,
               sigma: float | None = _REQUIRED, model: Any = None, tol: float = 1e-8, max_iter: int = 100,
               progress: bool = False, cov_type: str = "HC0", n_threads: int | None = None,
               weight_type: str = "analytic", use_t: bool = False, alpha: float = 0.0,
               feature_names: Sequence[str] | None = None, target_names: Sequence[str] | None = None) -> FitResult:
    """Fit the pseudo-Huber model to data given in chunks, one chunk in memory at a time.

    The same fit as ``vantrel.fit`` over all the items together: the passes of the solver
    run chunk after chunk, and the same items give the same model, whatever the chunking.

    Parameters
    ----------
    source : sequence of path, path, or callable
        Either paths (str or os.PathLike) of ``.npy`` files holding ``data`` or ``.npz``
        files holding ``data`` and optionally ``weight``, ``scale`` and ``groups``, in the
        layout of ``vantrel.fit``; or a function that returns a new iterable of
        ``(data, weight, scale)`` or ``(data, weight, scale, groups)`` chunks every time it
        is called (weight, scale and groups may be None), since every pass reads all the
        chunks again and they must be the same.
    sigma : float or None
        The loss's noise scale; None estimates it from a sketch of the residuals streamed
        over the chunks (the rule of ``vantrel.fit``, within the sketch's resolution).
        Required, to keep the choice explicit.
    model : array_like of shape (m*n,), optional
        A start ([A | b] row by row); default: weighted least squares.
    tol : float, default 1e-8
        As in ``vantrel.fit``.
    max_iter : int, default 100
        As in ``vantrel.fit``.
    progress : bool, default False
        Show a progress bar of the items of each pass (tqdm where installed, else a line
        per iteration on stderr).
    cov_type : {"HC0", "HC1", "HC2", "HC3", "cluster", "nonrobust"}, default "HC0"
        As in ``vantrel.fit``; "cluster" takes each chunk's group labels (a group may
        span chunks; k columns of labels, the same k in every chunk, give the multiway
        covariance), which the other choices ignore; HC2 and HC3 read the chunks once
        more.
    n_threads : int or None, default None
        Threads over the items of each chunk; None: the cores this process may use.  The
        result is the same, bit for bit, for every count.
    weight_type : {"analytic", "frequency"}, default "analytic"
        As in ``vantrel.fit``.
    use_t : bool, default False
        As in ``vantrel.fit``.
    alpha : float, default 0.0
        The L2 penalty on the entries of A, as in ``vantrel.fit``.
    feature_names : sequence of str, optional
        The names of the n - 1 regressor columns, for the result, its warnings and its
        summary (``FitResult.with_names``).
    target_names : sequence of str, optional
        The names of the m rows of an item (the targets), likewise.

    Returns
    -------
    FitResult
        As from ``vantrel.fit``, except that ``weights`` (and so ``outliers``) is None: the
        per-item weights would not fit in memory.

    Raises
    ------
    ValueError
        Before any fitting, for a file that is missing or unreadable, or a chunk of the
        wrong rank, dtype, number of rows or columns, with non-finite values, negative
        weights or non-positive scales (naming the chunk and its file); for a source
        that gives no items; and during the fit, for a source whose chunks change their
        number of items between passes.

    Notes
    -----
    Files are opened memory-mapped copy-on-write (never written), a chunk at a time, so
    the memory needed beyond the maps is a few arrays of the largest chunk's size.  A
    ``.npz`` member stored uncompressed (``np.savez``) is mapped in place as well; a
    compressed one (``np.savez_compressed``) is read whole into memory for every pass
    that reaches it.  Arrays that are not writable float64 (float32 files, read-only maps
    from a callable source) are converted a chunk at a time, for every pass: keep them as
    float64 and, for maps, open them with ``mmap_mode="c"``.

    Examples
    --------
    >>> import numpy as np, vantrel
    >>> def chunks():
    ...     for seed in range(4):
    ...         x = np.random.default_rng(seed).uniform(0, 10, 1000)
    ...         y = 2 * x + 1 + np.random.default_rng(seed + 10).normal(0, 0.5, 1000)
    ...         yield np.stack([x, y], axis=1).reshape(1000, 1, 2), None, None
    >>> res = vantrel.fit_chunks(chunks, sigma=0.5)
    >>> np.round(res.model, 1)
    array([2., 1.])
    """
    if sigma is _REQUIRED:
        raise TypeError("fit_chunks() needs sigma=: the loss's noise scale, or sigma=None to estimate it from the "
                        "chunks")
    sigma_value = check_sigma(sigma)
    tol, max_iter = check_options(tol, max_iter)
    threads = check_threads(n_threads)
    cov_type = check_cov_type(cov_type, True if cov_type == "cluster" else None)
    weight_type, use_t = check_weight_type(weight_type), check_use_t(use_t)
    alpha = check_alpha(alpha, cov_type)
    passes = ChunkPasses(_reader(source), groups=cov_type == "cluster", n_threads=threads)
    if cov_type == "cluster":
        check_group_count(passes.group_count or 0)
    m, n = passes.shape
    start = check_model(model, m * n)
    names = None
    if feature_names is not None or target_names is not None:
        # (their counts are the chunks' shape, known from the first pass, before any fitting)
        names = (None if feature_names is None else
                 check_names(feature_names, n - 1, "feature_names", "regressor column"),
                 None if target_names is None else check_names(target_names, m, "target_names", "row of an item"))
    return _solver.run_with_progress(passes, progress, sigma=sigma_value, model=start, tol=tol, max_iter=max_iter,
                                     keep_weights=False, cov_type=cov_type, weight_type=weight_type, use_t=use_t,
                                     penalty=slope_penalty(alpha, m, n), names=names)
