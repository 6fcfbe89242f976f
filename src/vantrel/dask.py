"""Fits of Dask arrays: every pass runs where the blocks are, and only sums travel.

``vantrel.dask.fit`` persists the blocks once (on the workers of the active
``distributed`` client, or in this process on Dask's default scheduler without one);
every pass then sends the model vector and brings back per-block sums (the gradient and
the P x P matrix, the objective, or a compressed sketch of the residuals and the middle
of the sandwich), added up by a tree reduction.  The items never come to the client.

Needs ``pip install 'vantrel[dask]'``.
"""

from __future__ import annotations

import copy
import dataclasses
import math
from collections.abc import Callable, Iterable, Iterator
from functools import partial
from typing import Any, TypeAlias

try:
    import dask
    import dask.base
    from dask.delayed import delayed
    import dask.array as da
    import dask.bag as db
except ImportError as err:  # pragma: no cover - depends on the environment
    raise ImportError("vantrel.dask needs Dask: install it with pip install 'vantrel[dask]'") from err

import numpy as np

from . import _solver
from ._checks import (
    check_data_shape,
    check_item_vector,
    check_model,
    check_options,
    check_real_dtype,
    check_sigma,
    check_total_weight,
    writable_float64,
)
from ._covariance import check_cov_type, check_group_count, check_use_t, check_weight_type, item_groups
from ._multiway import LabelCells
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
from ._penalty import check_alpha, slope_penalty
from ._progress import Progress
from ._result import FitResult

__all__ = ["fit", "DaskPasses"]

# A persisted block: (index, data, weight or None, scale or None, group codes or None), in
# native form.
Record = tuple[int, np.ndarray, "np.ndarray | None", "np.ndarray | None", "np.ndarray | None"]
# A first pass's findings: items, items of positive weight, total weight, largest |y|^2/scale^2, unit weights, the
# columns' moments, and the first problem (block index, message) or None.
Check = tuple[int, int, float, float, bool, "ColumnMoments | None", "tuple[int, str] | None"]
Derivs = tuple[np.ndarray, np.ndarray]
# An objective pass's sums: the objective, the gradient and the Hessian.
SumsAt = tuple[float, Gradient, np.ndarray]
# A scan's sums: occupied bins, their weight and weighted norm, the covariances' sums, the
# objective.
ScanSums = tuple[np.ndarray, np.ndarray, np.ndarray, "CovarianceSums | None", float]
Shift: TypeAlias = "np.ndarray | None"
# The tree's fan-in: how many partial sums each step of the reduction adds.
SPLIT_EVERY = 8

_ones_cache = np.ones(0)


def _ones(k: int) -> np.ndarray:
    """A writable view of k ones, shared by the blocks of a worker (the native functions only
    read it)."""
    global _ones_cache
    if _ones_cache.shape[0] < k:
        _ones_cache = np.ones(k)
    return _ones_cache[:k]


# --------------------------------------------------------------------------------------
# What runs on the workers.  A partition holds one block.


def _prepare(index: int, data: Any, weight: Any, scale: Any, codes: Any = None) -> list[Record]:
    d = writable_float64(np.asarray(data))
    w = None if weight is None else writable_float64(np.asarray(weight, dtype=np.float64))
    s = None if scale is None else writable_float64(np.asarray(scale, dtype=np.float64))
    c = None if codes is None else np.asarray(codes, dtype=np.int64)
    return [(index, d, w, s, c)]


def _parts(part: Iterable[Record], shift: np.ndarray | None = None
           ) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray, bool]]:
    """Each non-empty block in native form, less ``shift`` where given (a block-sized
    temporary: the persisted blocks stay as they are)."""
    for d, w, s, unit_scale, _ in _grouped_parts(part, shift):
        yield d, w, s, unit_scale


def _grouped_parts(part: Iterable[Record], shift: np.ndarray | None = None
                   ) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray, bool, Any]]:
    """As ``_parts``, with each block's group codes (or None)."""
    for index, d, w, s, c in part:
        if w is not None and not (w > 0).all():
            # an item of weight zero is absent from every sum: never multiplied in (0 x an
            # overflowed loss is NaN), its block's other items copied
            keep = w > 0
            d, w = d[keep], w[keep]
            s = None if s is None else s[keep]
            c = None if c is None else c[keep]
        k = d.shape[0]
        if k:
            if shift is not None:
                d = centre_into(d, shift, np.empty(d.shape))
            yield d, _ones(k) if w is None else w, _ones(k) if s is None else s, s is None, c


def _part_apply(part: Iterable[Record], fn: Callable[[np.ndarray, np.ndarray, np.ndarray], Any],
                combine: Callable[[list[Any]], Any], shift: Shift = None) -> Any:
    """``fn`` on the partition's non-empty block, combined (None for an empty one)."""
    values = [fn(d, w, s) for d, w, s, _ in _parts(part, shift)]
    return combine(values) if values else None


def _combine_parts(results: Iterable[Any], combine: Callable[[list[Any]], Any]) -> Any:
    return combine(list(results))


def _part_check(part: Iterable[Record]) -> Check:
    """The first pass over a block: its checks, and what the solver gathers once."""
    items, positive, total, reach, unit = 0, 0, 0.0, 0.0, True
    moments: ColumnMoments | None = None
    for index, d, w, s, _ in part:
        label = f"block {index}"
        try:
            k = d.shape[0]
            if w is not None:
                check_item_vector(w, k, f"{label}: weight", positive=False, whole=False)
                total += math.fsum(w)
                unit = False
            else:
                total += k
            if s is not None:
                check_item_vector(s, k, f"{label}: scale", positive=True)
            if k:
                positive += k if w is None else positive_count(w)
                # the values' check, the reach and the moments in one engine read
                part_reach, this = chunk_first_pass(d, w, s, f"{label}: data")
                reach = max(reach, part_reach)
                if moments is None:
                    moments = this
                else:
                    moments.merge(this)
        except ValueError as err:
            return items, positive, total, reach, unit, moments, (index, str(err))
        items += k
    return items, positive, total, reach, unit, moments, None


def _add_checks(results: Iterable[Check]) -> Check:
    items, positive, total, reach, unit = 0, 0, 0.0, 0.0, True
    moments: ColumnMoments | None = None
    problem: tuple[int, str] | None = None
    for i, n, t, r, u, c, p in results:
        items += i
        positive += n
        total += t
        reach = max(reach, r)
        unit = unit and u
        if c is not None:
            if moments is None:
                moments = ColumnMoments(c.total, c.mean.copy(), c.squares.copy())
            else:
                moments.merge(c)
        if p is not None and (problem is None or p[0] < problem[0]):
            problem = p
    return items, positive, total, reach, unit, moments, problem


def _part_sums_at(part: Iterable[Record], model: np.ndarray, sigma: float, shift: Shift = None,
                  n_threads: int = 1) -> SumsAt:
    """The block's objective, gradient (with its terms' sizes) and Hessian, from one read."""
    p = model.shape[0]
    g, hessian = Gradient(np.zeros(p), np.zeros(p)), np.zeros((p, p))
    total = math.fsum(chunk_sums_at(d, w, s, model, sigma, g, hessian, n_threads=n_threads)
                      for d, w, s, _ in _parts(part, shift))
    return total, g, hessian


def _add_sums_at(results: Iterable[SumsAt]) -> SumsAt:
    results = list(results)
    total, g, hessian = results[0]
    assert g.magnitude is not None
    g, hessian = Gradient(g.value.copy(), g.magnitude.copy()), hessian.copy()
    for t, other, h in results[1:]:
        total += t
        g.add(other)
        hessian += h
    return total, g, hessian


def _part_derivs(part: Iterable[Record], model: np.ndarray, sigma: float, lambda_b: float,
                 shift: Shift = None, n_threads: int = 1) -> Derivs:
    p = model.shape[0]
    atot, AlBtot = np.zeros(p), np.zeros((p, p))
    for d, w, s, _ in _parts(part, shift):
        chunk_derivs(d, w, s, model, sigma, lambda_b, atot, AlBtot, n_threads=n_threads)
    return atot, AlBtot


def _add_derivs(results: Iterable[Derivs]) -> Derivs:
    results = list(results)
    atot, AlBtot = results[0][0].copy(), results[0][1].copy()
    for a, b in results[1:]:
        atot += a
        AlBtot += b
    return atot, AlBtot


def _part_gradient(part: Iterable[Record], model: np.ndarray, sigma: float, shift: Shift = None,
                   n_threads: int = 1) -> Gradient:
    p = model.shape[0]
    g = Gradient(np.zeros(p), np.zeros(p))
    for d, w, s, _ in _parts(part, shift):
        g.add(chunk_gradient(d, w, s, model, sigma, n_threads=n_threads))
    return g


def _add_gradients(results: Iterable[Gradient]) -> Gradient:
    results = list(results)
    total = Gradient(results[0].value.copy(), None if results[0].magnitude is None else results[0].magnitude.copy())
    for g in results[1:]:
        total.add(g)
    return total


def _part_positives(part: Iterable[Record]) -> list[tuple[int, int]]:
    """(block index, items of positive weight) of the block."""
    return [(index, d.shape[0] if w is None else positive_count(w)) for index, d, w, s, _ in part]


def _part_sample(part: Iterable[Record], stride: int, offsets: dict[int, int], shift: Shift = None) -> list[Record]:
    """The block's items of positive weight whose index among all such items is a multiple
    of ``stride`` (``offsets``: such items before each block), less ``shift``: the
    in-memory fit's sample."""
    out: list[Record] = []
    for index, d, w, s, _ in part:
        first = -offsets[index] % stride
        take: slice | np.ndarray = slice(first, None, stride) if w is None else np.flatnonzero(w > 0)[first::stride]
        sample = np.ascontiguousarray(d[take]) if shift is None else d[take] - shift
        out.append((index, sample, None if w is None else w[take].copy(), None if s is None else s[take].copy(),
                    None))
    return out


def _part_targets(part: Iterable[Record], shift: Shift = None) -> list[Record]:
    """The block with its targets alone (a copy of m numbers an item), less ``shift``'s."""
    out: list[Record] = []
    for index, d, w, s, _ in part:
        y = np.ascontiguousarray(d[:, :, -1:])
        if shift is not None:
            y -= shift[:, -1:]
        out.append((index, y, w, s, None))
    return out


def _part_scan(part: Iterable[Record], model: np.ndarray, sigma: float, meat: bool, shift: Shift = None,
               n_groups: int | None = None, normal: bool = False, n_threads: int = 1, with_sketch: bool = True
               ) -> ScanSums:
    """The block's sketch, as its occupied bins only (index, weight, weighted), and the
    covariances' sums (with the Hessian and the gradient) at the same model when asked for."""
    sketch = Sketch.empty()
    sums = CovarianceSums.empty(model.shape[0], n_groups) if meat else None
    into = sketch if with_sketch else None
    total = math.fsum(chunk_scan(d, w, s, _ones(d.shape[0]), model, sigma, np.empty(d.shape[0]), into, sums,
                                 unit_scale, codes, normal=normal, n_threads=n_threads)
                      for d, w, s, unit_scale, codes in _grouped_parts(part, shift))
    used = np.flatnonzero(sketch.weight)
    return used, sketch.weight[used], sketch.weighted[used], sums, total


def _add_scans(results: Iterable[ScanSums]) -> ScanSums:
    results = list(results)
    index = np.concatenate([r[0] for r in results])
    used, where = np.unique(index, return_inverse=True)
    weight = np.bincount(where, weights=np.concatenate([r[1] for r in results]), minlength=used.size)
    weighted = np.bincount(where, weights=np.concatenate([r[2] for r in results]), minlength=used.size)
    sums = results[0][3]
    if sums is not None:
        sums = dataclasses.replace(sums)
        for field in ("meat", "hessian", "normal", "psi", "gradient", "groups"):
            value = getattr(sums, field)
            setattr(sums, field, None if value is None else value.copy())
        for r in results[1:]:
            if r[3] is not None:
                sums.merge(r[3])
    return used, weight, weighted, sums, sum(r[4] for r in results)


def _part_reweighted(part: Iterable[Record], model: np.ndarray, sigma: float, h_inv: np.ndarray, power: int,
                     frequency: bool, shift: Shift = None, n_threads: int = 1) -> Reweighted:
    """The block's reweighted middle (``PassProvider.reweighted_meat``)."""
    p = model.shape[0]
    out = Reweighted(np.zeros((p, p)))
    for d, w, s, _ in _parts(part, shift):
        out.merge(chunk_reweighted_meat(d, w, s, model, sigma, h_inv, power, frequency, n_threads=n_threads))
    return out


def _add_reweighted(results: Iterable[Reweighted]) -> Reweighted:
    results = list(results)
    out = Reweighted(results[0].meat.copy(), results[0].top)
    for r in results[1:]:
        out.merge(r)
    return out


# --------------------------------------------------------------------------------------
# The client's side


def _active_client() -> Any:
    try:
        import distributed
    except ImportError:
        return None
    try:
        return distributed.get_client()
    except ValueError:  # no client in this process
        return None


class DaskPasses:
    """Passes over a persisted bag of blocks (a ``PassProvider`` of ``vantrel._passes``)."""

    n_items: int
    n_positive: int
    total_weight: float
    _reach: float
    _unit_weights: bool

    def __init__(self, blocks: Any, client: Any, shape: tuple[int, int], offsets: list[int] | None,
                 n_groups: int | None = None, n_threads: int = 1, largest: int | None = None,
                 checked: DaskPasses | None = None) -> None:
        """``checked``: a provider over the same items already checked, whose counts, total
        weight and largest target these blocks share (no first pass then)."""
        self.n_groups = n_groups
        self.ways: np.ndarray | None = None  # with several groupings, each group's cell in each (``_multiway``)
        self._largest = largest  # the items of the largest block, where known
        self.n_threads = n_threads  # the engine's threads over each block
        self._kept = KeptSums()  # an objective pass also forms the gradient and the Hessian
        self.client = client
        self._scheduler = client if client is not None else (dask.config.get("scheduler", None) or "threads")
        self.blocks = client.persist(blocks) if client is not None else blocks.persist(scheduler=self._scheduler)
        self.shape = shape
        self.progress: Progress | None = None
        self._offsets = offsets
        self._shift: np.ndarray | None = None
        if checked is not None:
            self.n_items, self.n_positive, self.total_weight = checked.n_items, checked.n_positive, checked.total_weight
            self._reach, self._moments = checked._reach, ColumnMoments.empty(shape)
            self._unit_weights = checked._unit_weights
            return
        items, positive, total, reach, unit, moments, problem = self._reduce(_part_check, _add_checks)
        if problem is not None:
            index, message = problem
            if offsets is not None:
                message += f" (block {index} starts at item {offsets[index]})"
            raise ValueError(message)
        if items == 0:
            raise ValueError("data holds no items")
        check_total_weight(total)
        self.n_items = int(items)
        self.n_positive = int(positive)
        self.total_weight = float(items) if unit else float(total)
        self._unit_weights = bool(unit)
        self._reach = float(reach)
        self._moments = moments if moments is not None else ColumnMoments.empty(shape)

    def _reduce(self, perpartition: Callable[..., Any], aggregate: Callable[..., Any], what: str | None = None) -> Any:
        if what is not None and self.progress is not None:
            self.progress.start_pass(what)
        item = self.blocks.reduction(perpartition, aggregate, split_every=SPLIT_EVERY)
        (value,) = dask.base.compute(item, scheduler=self._scheduler)
        if what is not None and self.progress is not None:
            self.progress.advance(self.n_items)
        return value

    def objective(self, model: np.ndarray, sigma: float) -> float:
        """With the gradient and the Hessian, from the same read of every block (kept for
        the solver's next asks at this model)."""
        kept = self._kept.at(model, sigma)
        if kept is not None:
            return kept.objective
        total, g, hessian = self._reduce(partial(_part_sums_at, model=model, sigma=sigma, shift=self._shift,
                                                 n_threads=self.n_threads), _add_sums_at, "objective")
        self._kept.keep(model, sigma, float(total), g, hessian)
        return float(total)

    def derivatives(self, model: np.ndarray, sigma: float, lambda_b: float) -> tuple[np.ndarray, np.ndarray]:
        kept = self._kept.derivatives(model, sigma, lambda_b)
        if kept is not None:
            return kept
        result: Derivs = self._reduce(partial(_part_derivs, model=model, sigma=sigma, lambda_b=lambda_b,
                                              shift=self._shift, n_threads=self.n_threads), _add_derivs,
                                      "derivatives")
        return result

    def scan(self, model: np.ndarray, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        """The merged sketch (and the sandwich's middle); the per-item weights are never
        brought back."""
        used, weight, weighted, sums, total = self._reduce(
            partial(_part_scan, model=model, sigma=sigma, meat=meat, shift=self._shift, n_groups=self.n_groups,
                    normal=normal, n_threads=self.n_threads, with_sketch=sketch),
            _add_scans, "weights")
        found = Sketch.empty()
        found.weight[used] = weight
        found.weighted[used] = weighted
        if sums is not None:
            sums.ways = self.ways
            # the same read's objective, gradient and Hessian, as an objective pass keeps them
            self._kept.keep(model, sigma, float(total), Gradient(sums.gradient.copy()), sums.hessian.copy())
        return Scan(found, sums=sums)

    def reweighted_meat(self, model: np.ndarray, sigma: float, h_inv: np.ndarray, power: int,
                        frequency: bool) -> Reweighted:
        result: Reweighted = self._reduce(partial(_part_reweighted, model=model, sigma=sigma, h_inv=h_inv, power=power,
                                                  frequency=frequency, shift=self._shift, n_threads=self.n_threads),
                                          _add_reweighted, "reweighted")
        return result

    def largest_target(self) -> float:
        return self._reach

    def column_moments(self) -> ColumnMoments:
        """The moments gathered by the first pass."""
        return self._moments

    def centred(self, shift: np.ndarray) -> DaskPasses:
        """The same blocks, each centred on its worker in every pass (a block-sized
        temporary; the persisted blocks are not copied)."""
        passes = copy.copy(self)
        passes._shift = shift if self._shift is None else self._shift + shift
        passes._kept = KeptSums()
        moments = self._moments
        passes._moments = ColumnMoments(moments.total, moments.mean - shift, moments.squares.copy())
        return passes

    def reduce_blocks(self, what: str, fn: Callable[[np.ndarray, np.ndarray, np.ndarray], Any],
                      combine: Callable[[list[Any]], Any]) -> Any:
        """``fn(data, weight, scale)`` on every non-empty block, on its worker (its items
        of weight zero left out), the values combined in the blocks' order, in the fixed
        tree of every pass: for the sums of a basis's fit."""
        return self._reduce(partial(_part_apply, fn=fn, combine=combine, shift=self._shift),
                            partial(_combine_parts, combine=combine), what)

    def gradient(self, model: np.ndarray, sigma: float) -> Gradient:
        kept = self._kept.gradient(model, sigma)
        if kept is not None:
            return kept
        result: Gradient = self._reduce(partial(_part_gradient, model=model, sigma=sigma, shift=self._shift,
                                                n_threads=self.n_threads), _add_gradients, "gradient")
        return result

    def subsample(self, stride: int) -> DaskPasses | EnginePasses:
        """Every ``stride``-th item of positive weight (for the solver's warm start): brought
        to this process where it is no larger than the largest block, so that its passes
        cost no scheduling (the memory stays bounded by a block, as on a worker), and fitted
        on this process's cores (the workers wait for it meanwhile); else persisted beside
        the blocks.  One pass counts such items per block, where some
        weights may be zero."""
        if self._unit_weights and self._offsets is not None:
            offsets, before = dict(enumerate(self._offsets)), self.n_items
        else:
            (counts,) = dask.base.compute(self.blocks.map_partitions(_part_positives), scheduler=self._scheduler)
            offsets, before = {}, 0
            for index, count in sorted(counts):
                offsets[index] = before
                before += count
        sample = self.blocks.map_partitions(_part_sample, stride, offsets, self._shift)
        if self._largest is None or len(range(0, before, stride)) > self._largest:
            return DaskPasses(sample, self.client, self.shape, None, n_threads=self.n_threads)
        (records,) = dask.base.compute(sample, scheduler=self._scheduler)
        records = sorted(records, key=lambda record: record[0])
        data = np.concatenate([r[1] for r in records]) if records else np.empty((0, *self.shape))
        unit = np.ones(data.shape[0])

        def joined(k: int) -> np.ndarray:
            if all(r[k] is None for r in records):
                return unit
            return np.concatenate([unit[: r[1].shape[0]] if r[k] is None else r[k] for r in records])

        return EnginePasses(data, joined(2), joined(3), unit, n_threads=check_threads(None))

    def targets(self) -> DaskPasses:
        """The blocks' targets (less the shift), persisted beside them."""
        return DaskPasses(self.blocks.map_partitions(_part_targets, self._shift), self.client, (self.shape[0], 1),
                          self._offsets, n_threads=self.n_threads, largest=self._largest, checked=self)


def _item_vector(value: Any, data: Any, name: str) -> Any:
    """weight or scale as a dask array in data's blocks along axis 0."""
    if value is None:
        return None
    n_items = data.shape[0]
    vec = value if isinstance(value, da.Array) else np.asarray(value)
    check_real_dtype(vec.dtype, name)
    if math.isnan(n_items):
        raise ValueError(f"data's block sizes along axis 0 are unknown, so {name} cannot be matched to "
                         "them: call data.compute_chunk_sizes() first")
    if vec.shape != (n_items,):
        raise ValueError(f"{name} must have shape ({n_items},), one entry per item, got {vec.shape}")
    if isinstance(vec, da.Array):
        return vec.rechunk((data.chunks[0],))
    return da.from_array(vec, chunks=(data.chunks[0],))


def _group_codes(groups: Any, data: Any) -> tuple[Any, int, np.ndarray | None]:
    """Each item's group as codes 0 <= code < G, in data's blocks, and G; with several
    groupings, the codes of their intersection's cells and each cell's group in each."""
    n_items = data.shape[0]
    if isinstance(groups, da.Array) and groups.ndim == 2 and groups.shape[0] == n_items and groups.shape[1] > 1:
        blocks = groups.rechunk((data.chunks[0], -1))  # type: ignore[no-untyped-call,unused-ignore]
        unique = dask.delayed(partial(np.unique, axis=0))  # type: ignore[attr-defined,unused-ignore]
        parts = blocks.to_delayed().ravel()
        rows = dask.compute(*[unique(b) for b in parts])  # type: ignore[attr-defined,no-untyped-call,unused-ignore]
        cells = LabelCells.of(np.concatenate(rows), "groups")
        for j, column in enumerate(cells.columns):
            check_group_count(column.size, f"groups (column {j})")
        codes = blocks.map_blocks(cells.codes, drop_axis=1, dtype=np.int64)
        return codes, int(cells.cells.shape[0]), cells.cells
    if isinstance(groups, da.Array):
        if groups.shape != (n_items,):
            raise ValueError(f"groups must have shape ({n_items},), one label per item, got {groups.shape}")
        labels = np.unique(da.unique(groups).compute())
        check_group_count(int(labels.size))
        codes = groups.rechunk((data.chunks[0],)).map_blocks(lambda g: np.searchsorted(labels, g), dtype=np.int64)
        return codes, int(labels.size), None
    found = item_groups(groups, n_items, multiway=True)
    return da.from_array(found.codes, chunks=(data.chunks[0],)), found.count, found.ways


def dask_passes(data: Any, weight: Any = None, scale: Any = None, model: Any = None, groups: Any = None,
                n_threads: int = 1) -> tuple[DaskPasses, np.ndarray | None]:
    """The checked blocks of ``data`` (with ``weight``, ``scale`` and ``groups``), persisted
    and given their first pass, and the checked start ``model``; see ``fit``."""
    if not isinstance(data, da.Array):
        raise ValueError(f"data must be a dask array of shape (N, m, n), got {type(data).__name__} (for an "
                         "array in memory use vantrel.fit, or dask.array.from_array)")
    if data.ndim != 3:
        check_data_shape(data.shape)
    check_real_dtype(data.dtype, "data")
    if len(data.chunks[1]) != 1 or len(data.chunks[2]) != 1:
        raise ValueError(f"data must be chunked along axis 0 only, so that every block holds whole items; it "
                         f"has {data.numblocks[1]} x {data.numblocks[2]} blocks across the rows and columns: "
                         "use data.rechunk({1: -1, 2: -1})")
    check_data_shape(data.shape, need_items=False)
    m, n = int(data.shape[1]), int(data.shape[2])
    start = check_model(model, m * n)
    w = _item_vector(weight, data, "weight")
    s = _item_vector(scale, data, "scale")
    sizes = data.chunks[0]
    offsets = None if any(math.isnan(c) for c in sizes) else [0, *np.cumsum(sizes[:-1]).tolist()]

    parts = data.to_delayed().ravel()
    w_parts = w.to_delayed().ravel() if w is not None else [None] * len(parts)
    s_parts = s.to_delayed().ravel() if s is not None else [None] * len(parts)
    codes, n_groups, ways = (None, None, None) if groups is None else _group_codes(groups, data)
    c_parts = codes.to_delayed().ravel() if codes is not None else [None] * len(parts)
    prepare = delayed(_prepare, pure=True)
    blocks = db.from_delayed([prepare(i, d, wp, sp, cp)
                              for i, (d, wp, sp, cp) in enumerate(zip(parts, w_parts, s_parts, c_parts))])

    largest = None if offsets is None else int(max(sizes, default=0))
    passes = DaskPasses(blocks, _active_client(), (m, n), offsets, n_groups, n_threads, largest)
    passes.ways = ways
    return passes, start


def fit(data: Any, weight: Any = None, scale: Any = None, *, sigma: float | None, model: Any = None,
        tol: float = 1e-8, max_iter: int = 100, progress: bool = False, cov_type: str = "HC0",
        groups: Any = None, n_threads: int = 1, weight_type: str = "analytic", use_t: bool = False,
        alpha: float = 0.0) -> FitResult:
    """Fit the pseudo-Huber model to a Dask array, block by block where the blocks are.

    The same fit as ``vantrel.fit`` over the same items.  It runs on the active
    ``distributed`` client when there is one, else on Dask's default scheduler (threads)
    in this process.

    Parameters
    ----------
    data : dask.array.Array of shape (N, m, n)
        The items in the layout of ``vantrel.fit``, in blocks along axis 0 only (each block
        holds whole items).
    weight, scale : dask or NumPy array of shape (N,), optional
        As in ``vantrel.fit``; rechunked to data's blocks.
    sigma : float or None
        The loss's noise scale; None estimates it from a sketch of the residuals merged over
        the blocks.  Required, to keep the choice explicit.
    model : array_like of shape (m*n,), optional
        A start ([A | b] row by row); default: weighted least squares.
    tol : float, default 1e-8
        As in ``vantrel.fit``.
    max_iter : int, default 100
        As in ``vantrel.fit``.
    progress : bool, default False
        Show a progress bar of the passes (tqdm where installed, else a line per iteration
        on stderr).
    cov_type : {"HC0", "HC1", "HC2", "HC3", "cluster", "nonrobust"}, default "HC0"
        As in ``vantrel.fit`` (HC2 and HC3 cost one more pass over the blocks).
    groups : dask or NumPy array of shape (N,) or (N, k), optional
        Each item's group label, for cov_type="cluster"; the blocks send back a sum per
        group (G x P numbers).  k columns give the multiway covariance, as in
        ``vantrel.fit`` (a sum per cell of their intersection).
    n_threads : int, default 1
        The engine's threads over each block, on the worker that holds it: 1 suits workers
        of one thread each (Dask's usual processes); more suit few workers on many cores.
        The result is the same, bit for bit, for every count.  The warm start's sample of
        every 16th item, where it is no larger than the largest block, is brought to this
        process and fitted on its cores while the workers wait.
    weight_type : {"analytic", "frequency"}, default "analytic"
        As in ``vantrel.fit``.
    use_t : bool, default False
        As in ``vantrel.fit``.
    alpha : float, default 0.0
        The L2 penalty on the entries of A, as in ``vantrel.fit``.

    Returns
    -------
    FitResult
        As from ``vantrel.fit``, except that ``weights`` (and so ``outliers``), ``resid``
        and ``fittedvalues`` are None: the per-item values stay with the blocks.

    Raises
    ------
    ValueError
        For data that is not a 3-d dask array of real numbers chunked along axis 0 only,
        weight or scale of the wrong shape, an ``n_threads`` that is not a positive
        integer, and (after the first pass, before any
        fitting) non-finite values, negative weights or non-positive scales, naming the
        block.

    Notes
    -----
    The blocks are persisted once, on the workers with a client; every pass sends the model
    vector and gets back per block P + P^2 numbers (a scan: its occupied sketch bins and two
    P x P matrices), added up in a tree reduction.  Each pass also costs Dask's scheduling,
    some tens of milliseconds for a few dozen blocks: blocks of tens of MB or more keep it
    small beside the work.

    distributed starts its workers with ``MALLOC_TRIM_THRESHOLD_=65536``, which leaves every
    NumPy temporary above 128 KiB mapped and faulted in anew: the NumPy parts of the passes
    (the scan of the residuals, the gradient) then run up to 2.5x slower than in one process.
    Workers started without that variable (``distributed.nanny.pre-spawn-environ``) avoid it.

    Examples
    --------
    >>> import numpy as np, dask.array as da, vantrel.dask
    >>> rng = np.random.default_rng(0)
    >>> x = rng.uniform(0, 10, 4000)
    >>> y = 2 * x + 1 + rng.normal(0, 0.5, 4000)
    >>> data = da.from_array(np.stack([x, y], axis=1).reshape(4000, 1, 2), chunks=(1000, 1, 2))
    >>> res = vantrel.dask.fit(data, sigma=0.5)
    >>> np.round(res.model, 1)
    array([2., 1.])
    """
    sigma_value = check_sigma(sigma)
    tol, max_iter = check_options(tol, max_iter)
    cov_type = check_cov_type(cov_type, groups)
    weight_type, use_t = check_weight_type(weight_type), check_use_t(use_t)
    alpha = check_alpha(alpha, cov_type)
    threads = check_threads(n_threads, none=False)  # each worker's cores are its own: a count
    passes, start = dask_passes(data, weight, scale, model, groups, threads)
    return _solver.run_with_progress(passes, progress, sigma=sigma_value, model=start, tol=tol, max_iter=max_iter,
                                     keep_weights=False, cov_type=cov_type, weight_type=weight_type, use_t=use_t,
                                     penalty=slope_penalty(alpha, *passes.shape))
