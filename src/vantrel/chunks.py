"""Fits of data sets larger than memory: full passes over chunks read one after another.

``fit_chunks`` runs the solver of ``vantrel.fit`` over a sequence of ``.npy``/``.npz``
files, opened memory-mapped, or over chunks that a function gives anew for every pass.
At most one chunk is held at a time, so the memory a fit needs is set by the largest chunk,
not by the number of chunks.
"""

from __future__ import annotations

import dataclasses
import math
import os
import struct
import zipfile
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Union

import numpy as np

from . import _engine, _solver
from ._checks import (
    as_float_array,
    check_data_shape,
    check_finite_blocks,
    check_item_vector,
    check_model,
    check_options,
    check_sigma,
    check_bad_item,
    check_total_weight,
    writable_float64,
)
from ._engine_passes import BlockPasses, Facts, PlacedFacts, check_threads, first_pass
from ._sources import Block, Watch, unit_vector
from ._covariance import check_cov_type, check_group_count, check_use_t, check_weight_type
from ._multiway import LabelCells
from ._penalty import check_alpha, slope_penalty
from ._result import FitResult, check_names

__all__ = ["fit_chunks", "ChunkLayout", "ChunkSource", "chunk_passes", "first_read"]

PathLike = Union[str, "os.PathLike[str]"]
# What a source gives per chunk: a label for messages, then data, weight, scale and group
# labels (the last three may be None).
RawChunk = tuple[str, Any, Any, Any, Any]
# Files whose maps a fit keeps open between its passes, at most (see ``_file_reader``).
MAPS_KEPT = 64
# Blocks start at multiples of ALIGN items of positive weight: on an engine block, so that
# each is summed node by node of the engine's tree.
ALIGN = _engine.BLOCK_ITEMS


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


def _mapped(arrays: tuple[Any, ...]) -> bool:
    return all(a is None or isinstance(a, np.memmap) or a.size == 0 for a in arrays)


def _file_reader(paths: Sequence[PathLike]) -> Callable[[], Iterator[RawChunk]]:
    # The first MAPS_KEPT files' maps stay open from one pass to the next: mapping a file
    # anew costs its page tables again on every pass (about a third of a pass over a chunk
    # in the page cache).  Members read whole (compressed) are never kept, so memory stays
    # bounded by one chunk; a map holds an open file, hence the bound.
    kept: dict[int, tuple[Any, Any, Any, Any]] = {}

    def read() -> Iterator[RawChunk]:
        for i, path in enumerate(paths):
            label = f"chunk {i} ({os.fsdecode(path)})"
            opened = kept.get(i)
            if opened is None:
                opened = _open_file(path, label)
                if i < MAPS_KEPT and _mapped(opened):
                    kept[i] = opened
            data, weight, scale, groups = opened
            del opened
            yield label, data, weight, scale, groups
            # let a map not kept go before the next one is opened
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


@dataclasses.dataclass(frozen=True)
class ChunkLayout:
    """What the first pass found of a source's chunks: every later pass must find the same.

    ``counts`` the items of each chunk; ``shape`` (m, n) of an item as stored; ``labels``
    the sorted group labels of one grouping, or ``cells`` those of several, where the
    chunks were read with their groups."""

    counts: list[int]
    shape: tuple[int, int]
    unit_weights: bool
    unit_scale: bool
    labels: np.ndarray | None = None
    cells: LabelCells | None = None


def _chunk_labels(label: str, groups: Any, k: int, like: tuple[int, ...] | None) -> np.ndarray:
    """A chunk's labels: (k,), or (k, c) for c groupings; ``like`` the shape of a label of
    the chunks before it."""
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
    if like is not None and values.shape[1:] != like:
        raise ValueError(f"{label}: groups have shape {values.shape}, unlike the chunks before it: every chunk "
                         "must give the same groupings")
    return values


class _PlacedRead:
    """The first pass's facts over the chunks' items, every item (those of weight zero
    included) placed where it lies among all of them: a chunk's items from its first
    engine block on read node by node of the tree, the items before (completing the last
    chunk's block) and after it carried, a copy of fewer than BLOCK_ITEMS, so that the facts
    are the bits of ``first_pass`` over all the items in memory."""

    def __init__(self, shape: tuple[int, int], n_threads: int) -> None:
        self.placed = PlacedFacts(shape, n_threads)
        self.at = 0  # the items before the chunk
        self.carried: list[tuple[np.ndarray, np.ndarray, np.ndarray]] = []
        self.start = 0  # where the carried items start
        self.count = 0

    def add(self, arr: np.ndarray, weight: np.ndarray | None, scale: np.ndarray | None, name: str) -> None:
        d = arr if arr.dtype == np.float64 else np.asarray(arr, dtype=np.float64)
        k = d.shape[0]
        w = unit_vector(k) if weight is None else weight
        s = unit_vector(k) if scale is None else scale
        size = _engine.BLOCK_ITEMS
        lo = min(k, size - self.count) if self.count else 0
        hi = lo + (k - lo) // size * size
        if lo:
            self._check(d, w, s, 0, lo, name)
            self._carry(d[:lo], w[:lo], s[:lo])
            if self.count == size:
                self._flush()
        if hi > lo:
            where, bad = self.placed.add(d[lo:hi], w[lo:hi], s[lo:hi], self.at + lo)
            if bad >= 0:
                check_bad_item(d, lo + where + bad, name)
        if hi < k:
            self._check(d, w, s, hi, k, name)
            self.start = self.at + hi
            self._carry(d[hi:], w[hi:], s[hi:])
        self.at += k

    @staticmethod
    def _check(d: np.ndarray, w: np.ndarray, s: np.ndarray, a: int, b: int, name: str) -> None:
        """The carried items' check, here where their chunk is named."""
        bad = first_pass(d[a:b], w[a:b], s[a:b]).first_bad
        if bad >= 0:
            check_bad_item(d, a + bad, name)

    def _carry(self, d: np.ndarray, w: np.ndarray, s: np.ndarray) -> None:
        self.carried.append((np.array(d), np.array(w), np.array(s)))
        self.count += d.shape[0]

    def _flush(self) -> None:
        if self.count:
            d, w, s = (np.concatenate([part[j] for part in self.carried]) for j in range(3))
            self.placed.add(d, w, s, self.start)  # (checked as they were carried)
            self.carried, self.count = [], 0

    def facts(self, n_items: int) -> Facts:
        self._flush()
        return self.placed.facts(n_items)


def first_read(read: Callable[[], Iterator[RawChunk]], groups: bool = False,
               n_threads: int = 1) -> tuple[ChunkSource, Facts]:
    """The first pass over chunks: checks every chunk, counts the items and gathers their
    facts (``_PlacedRead``: the bits of ``first_pass`` over all of them) and, with
    ``groups``, the group labels of every chunk.  Returns the source and the facts of all its items."""
    labels: list[np.ndarray] = []
    counts: list[int] = []
    placed: _PlacedRead | None = None
    shape: tuple[int, int] | None = None
    unit_weights = unit_scales = True
    for label, data, weight, scale, chunk_groups in read():
        arr = as_float_array(data, f"{label}: data")
        check_data_shape(arr.shape, f"{label}: data", need_items=False)
        k, m, n = arr.shape
        if shape is None:
            shape = (m, n)
            placed = _PlacedRead(shape, n_threads)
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
            unit_weights = False
        if scale is not None:
            s = check_item_vector(scale, k, f"{label}: scale", positive=True)
        unit_scales = unit_scales and s is None
        if k:
            # the values' check, the counts, the reach and the moments in one engine read,
            # node by node of the tree over all the items
            assert placed is not None
            placed.add(arr, w, s, f"{label}: data")
        if groups:
            values = _chunk_labels(label, chunk_groups, k, labels[0].shape[1:] if labels else None)
            labels.append(np.unique(values, axis=0) if values.ndim == 2 else np.unique(values))
        counts.append(k)
        del arr, data, weight, scale, w, s, chunk_groups
    if shape is None or placed is None or sum(counts) == 0:
        raise ValueError("the source gave no items" + ("" if counts else " (no chunks at all)"))
    n_items = sum(counts)
    facts = placed.facts(n_items)
    total_weight = float(n_items) if unit_weights else facts.total_weight
    check_total_weight(total_weight)
    cells = one = None
    if groups and labels[0].ndim == 2:
        # several groupings: the cells of their intersection, each with its group in each
        cells = LabelCells.of(np.concatenate(labels), "groups")
        for j, column in enumerate(cells.columns):
            check_group_count(column.size, f"groups (column {j})")
    elif groups:
        one = np.unique(np.concatenate(labels))
    layout = ChunkLayout(counts, shape, unit_weights, unit_scales, one, cells)
    return ChunkSource(read, layout), facts


class ChunkSource:
    """Chunks read one after another (a ``_sources.Source``), read anew in every pass and
    checked against the first pass's ``layout``: their items of positive weight as placed
    blocks (``blocks``), and ``shift`` (m, n), where given, subtracted as the engine reads
    (with ``targets_only``, the stored items' targets alone are read)."""

    holds_items = False

    def __init__(self, read: Callable[[], Iterator[RawChunk]], layout: ChunkLayout, shift: np.ndarray | None = None,
                 targets_only: bool = False, ones: np.ndarray | None = None) -> None:
        self.read, self.layout = read, layout
        self.shift, self.targets_only = shift, targets_only
        m, n = layout.shape
        self.shape = (m, 1) if targets_only else (m, n)
        self.n_items = sum(layout.counts)
        # (a block carried from one chunk to the next holds up to ALIGN items)
        self.largest = max(max(layout.counts), min(ALIGN, self.n_items))
        self.unit_weights, self.unit_scale = layout.unit_weights, layout.unit_scale
        if layout.cells is not None:
            self.group_count: int | None = int(layout.cells.cells.shape[0])
            self.ways: np.ndarray | None = layout.cells.cells
        else:
            self.group_count = None if layout.labels is None else int(layout.labels.size)
            self.ways = None
        # the unit weights and scales of every view of the same chunks
        self.ones = ones if ones is not None else np.ones(self.largest)

    def centred(self, shift: np.ndarray) -> ChunkSource:
        total = shift if self.shift is None else self.shift + shift
        return ChunkSource(self.read, self.layout, total, self.targets_only, self.ones)

    def targets(self) -> ChunkSource:
        shift = None if self.shift is None else self.shift[:, -1:].copy()
        return ChunkSource(self.read, self.layout, shift, True, self.ones)

    def sample(self, stride: int, n_positive: int) -> None:
        """None: the chunks' sample is gathered in a pass."""
        return None

    def _codes(self, label: str, groups: Any, k: int) -> np.ndarray | None:
        """A chunk's group labels as codes into the labels of the first pass."""
        cells, labels = self.layout.cells, self.layout.labels
        if cells is not None:
            found = cells.codes(_chunk_labels(label, groups, k, cells.cells.shape[1:]))
            if found is None:
                raise ValueError(f"{label}: groups hold labels that the first pass did not see: the source must "
                                 "give the same chunks in every pass")
            return found
        if labels is None:
            return None
        values = _chunk_labels(label, groups, k, None)
        codes = np.searchsorted(labels, values)
        if not np.array_equal(labels[np.minimum(codes, labels.size - 1)], values):
            raise ValueError(f"{label}: groups hold labels that the first pass did not see: the source must give "
                             "the same chunks in every pass")
        return codes.astype(np.int64)

    def blocks(self, grouped: bool, watch: Watch | None = None) -> Iterator[Block]:
        """The chunks' items of positive weight in the native form, with their groups'
        codes where ``grouped``, re-cut at multiples of ALIGN among those items: each
        block placed where it starts among them (``Block.first``), so that the pass layer
        sums it node by node of the engine's tree, as one engine call over all the items in
        memory does.  A chunk's items past its last multiple are carried (a copy of fewer
        than ALIGN items) and joined with the next chunk's head.  Where ``watch`` finds the sums no longer finite after a block, the
        chunk that changed since the first pass is named."""
        carry = _Carry()
        at = 0  # the items of positive weight before the chunk
        for label, arr, d, w, s, codes, where, k in self._chunks(grouped):
            size = d.shape[0]
            lo = 0
            if carry.count:
                # the carried items' segment, completed from the chunk's head
                lo = min(size, ALIGN - carry.count)
                carry.add(d[:lo], w[:lo], s[:lo], None if codes is None else codes[:lo], k, label, where[:lo])
                if carry.count == ALIGN:
                    yield carry.block(self.shift)
                    if watch is not None and not watch():
                        carry.check()
                        self._watched(watch, label, arr, w, s)
            else:
                carry.read += k
            middle = (size - lo) // ALIGN * ALIGN
            if middle:
                block = Block(d[lo : lo + middle], w[lo : lo + middle], s[lo : lo + middle], self.shift,
                              None if codes is None else codes[lo : lo + middle], carry.read, at + lo)
                carry.read = 0
                yield block
                self._watched(watch, label, arr, w, s)
            if lo + middle < size:
                carry.start(at + lo + middle)
                rest = slice(lo + middle, size)
                carry.add(d[rest], w[rest], s[rest], None if codes is None else codes[rest], 0, label, where[rest])
            at += size
            del arr, d, w, s, codes, where
        if carry.count:
            yield carry.block(self.shift)
            if watch is not None and not watch():
                carry.check()

    @staticmethod
    def _watched(watch: Watch | None, label: str, arr: np.ndarray, w: np.ndarray, s: np.ndarray) -> None:
        if watch is not None and not watch():
            # the sums are no longer finite: a chunk that was finite in the first pass and
            # is not now is named (its values are read only here)
            check_finite_blocks(arr, f"{label}: data (in a later pass than the first)")
            for name, value in (("weight", w), ("scale", s)):
                if not np.isfinite(value).all():
                    raise ValueError(f"{label}: {name} is not finite in a later pass than the first: the "
                                     "source must give the same chunks in every pass")

    def _chunks(self, grouped: bool) -> Iterator[tuple[str, np.ndarray, np.ndarray, np.ndarray, np.ndarray,
                                                        np.ndarray | None, range | np.ndarray, int]]:
        """(label, stored data, data, weight, scale, codes, the items' indices in the
        chunk, items) of each chunk, checked
        against the first pass, its items of weight zero left out (its others copied) and,
        with ``targets_only``, its targets alone (a view)."""
        counts = self.layout.counts
        m, n = self.layout.shape
        i = 0
        for label, data, weight, scale, groups in self.read():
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
                d = writable_float64(arr)
                if self.targets_only:
                    d = d[:, :, n - 1 :]
                w = self.ones[:k] if weight is None else writable_float64(np.asarray(weight))
                s = self.ones[:k] if scale is None else writable_float64(np.asarray(scale))
                if w.shape != (k,) or s.shape != (k,):
                    raise ValueError(f"{label}: weight and scale must keep the shape ({k},) in every pass")
                codes = self._codes(label, groups, k) if grouped else None
                where: range | np.ndarray = range(k)
                if weight is not None and not (w > 0).all():
                    # an item of weight zero is absent from every sum: never multiplied in
                    # (0 x an overflowed loss is NaN), its chunk's other items copied
                    keep = w > 0
                    d, w, s = d[keep], w[keep], s[keep]
                    codes = None if codes is None else codes[keep]
                    where = np.flatnonzero(keep)
                yield label, arr, d, w, s, codes, where, k
                del d, w, s, where
            del arr, data, weight, scale, groups
        if i != len(counts):
            raise ValueError(f"the source gave {i} chunks in this pass but {len(counts)} in the first: it must "
                             "give the same chunks in every pass")


class _Carry:
    """The items of positive weight carried from one chunk to the next, from ``first``
    among them: fewer than ALIGN, copied into buffers of ALIGN items made once a pass;
    ``read`` the source's items not yet reported; ``origins`` each carried run's chunk
    label, its place in the buffers and its items' indices in its chunk (for a message)."""

    def __init__(self) -> None:
        self.buffers: tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray | None] | None = None
        self.origins: list[tuple[str, int, int, range | np.ndarray]] = []
        self.last_origins: list[tuple[str, int, int, range | np.ndarray]] = []
        self.first = 0
        self.count = 0
        self.read = 0

    def start(self, first: int) -> None:
        self.first = first

    def add(self, d: np.ndarray, w: np.ndarray, s: np.ndarray, codes: np.ndarray | None, read: int, label: str,
            where: range | np.ndarray) -> None:
        if self.buffers is None:
            self.buffers = (np.empty((ALIGN, *d.shape[1:])), np.empty(ALIGN), np.empty(ALIGN),
                            None if codes is None else np.empty(ALIGN, dtype=np.int64))
        k, at = d.shape[0], self.count
        for buffer, part in zip(self.buffers, (d, w, s, codes)):
            if buffer is not None and part is not None:
                buffer[at : at + k] = part
        self.origins.append((label, at, at + k, where))
        self.count += k
        self.read += read

    def block(self, shift: np.ndarray | None) -> Block:
        """The carried items as one block (views of the buffers, valid until the next
        ``add``), and the carry emptied."""
        assert self.buffers is not None
        d, w, s, codes = (None if buffer is None else buffer[: self.count] for buffer in self.buffers)
        assert d is not None and w is not None and s is not None
        block = Block(d, w, s, shift, codes, self.read, self.first)
        self.count, self.read = 0, 0
        self.last_origins, self.origins = self.origins, []
        return block

    def check(self) -> None:
        """Names the first carried item of the last block that is not finite, if any."""
        assert self.buffers is not None
        d, w, s, _ = self.buffers
        for label, a, b, where in self.last_origins:
            for name, values in (("data", d[a:b].reshape(b - a, -1)), ("weight", w[a:b, None]),
                                 ("scale", s[a:b, None])):
                bad = np.flatnonzero(~np.isfinite(values).all(axis=1))
                if bad.size:
                    raise ValueError(f"{label}: {name} (in a later pass than the first) must be finite: item "
                                     f"{int(where[bad[0]])} holds NaN or infinity")


def chunk_passes(read: Callable[[], Iterator[RawChunk]], groups: bool = False, n_threads: int = 1) -> BlockPasses:
    """The solver's passes over chunks: ``read`` returns a new iterator of (label, data,
    weight, scale, groups) per call; the first pass is made here."""
    source, facts = first_read(read, groups, n_threads)
    return BlockPasses(source, facts, n_threads=n_threads)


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
    passes = chunk_passes(_reader(source), groups=cov_type == "cluster", n_threads=threads)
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
