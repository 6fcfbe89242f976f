"""Fits of Dask arrays: every pass runs where the blocks are, and only sums travel.

``vantrel.dask.fit`` persists the blocks once (on the workers of the active
``distributed`` client, or in this process on Dask's default scheduler without one), cut
anew to start on multiples of the sketch's segment; every pass then sends the model vector
and brings back per-block sums (the gradient and the P x P matrix, the objective, or a
compressed sketch of the residuals and the middle of the sandwich), node by node of the
engine's tree, so that they join to the bits of the in-memory fit's.  The items never come
to the client; the warm start's sample does (with the first pass: every
``_solver.warm_start_stride``-th item of positive weight, at most about 2^18 items, the
sample of every source), and for few items their targets.

Each pass is one round trip to the scheduler, and what the solver asks next is formed in
the same one where it can be foreseen: the first pass brings back the checks with the warm
start's sample (or, for few items, the least-squares start's sums and the targets); an
objective pass also forms, on a worker, Newton's steps from its sums and the objective
passes at the stepped models, two ahead; a scan's sketch gives sigma's rule on a worker and
the objective at that sigma; the robust R^2 baseline's sums over the targets ride on the
reads of those passes (the engine's baseline sums), its Newton steps taken on a worker
between them, else on the final scan's read.  A guess that the solver does not ask for
costs a read on the workers, not a round trip.

Needs ``pip install 'vantrel[dask]'``.
"""

from __future__ import annotations

import bisect
import copy
import dataclasses
import math
import operator
import re
import warnings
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

from . import _engine, _solver
from ._checks import (
    LARGEST,
    SCALE_RANGE,
    check_bad_item,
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
from ._engine_passes import EnginePasses, KeptSums, check_threads, first_pass, item_leverages, unit_vector
from ._passes import (
    SKETCH_BLOCK,
    ColumnMoments,
    CovarianceSums,
    Gradient,
    Reweighted,
    Scan,
    Sketch,
    centre_into,
    chunk_largest_target,
    chunk_meat,
    leverage_weights,
)
from ._penalty import check_alpha, slope_penalty
from ._progress import Progress
from ._result import ConvergenceWarning, FitResult
from ._sigma import ScaleRule, estimate_sigma
from ._tree import Node
from ._tree import collapse as _collapse
from ._tree import nodes as _nodes
from ._tree import root as _root

__all__ = ["fit", "DaskPasses"]

# A persisted block: (index, first item or -1 where unknown, data, weight or None, scale or
# None, group codes or None), in native form.
Record = tuple[int, int, np.ndarray, "np.ndarray | None", "np.ndarray | None", "np.ndarray | None"]
# A first pass's findings: items, items of positive weight, total weight, largest |y|^2/scale^2, unit weights, the
# columns' moments, the first problem (block index, item within it, message) or None, and
# each piece's ((block index, first item), items of positive weight).
Check = tuple[int, int, float, float, bool, "ColumnMoments | None", "tuple[int, int, str] | None",
              list[tuple[tuple[int, int], int]]]
Shift: TypeAlias = "np.ndarray | None"
# What a pass brings back from its blocks: the tree's nodes (each a flat vector of the sums
# asked for), and what is merged apart (the sketch's segments, counts, NumPy sums).
Sums = dict[str, Any]
# The tree's fan-in on the workers: how many blocks' sums each step of the reduction joins.
SPLIT_EVERY = 32
# Where a check's message names an item of its block.
_ITEM = re.compile(r"(item|entry) (\d+)")
# Blocks are cut anew at multiples of ALIGN items (the sketch's segments, each a whole
# number of the engine's blocks), so that every sum a pass forms, block by block, is the sum
# the engine and the sketch form over the whole array in memory: the same bits.
ALIGN = SKETCH_BLOCK
assert ALIGN % _engine.BLOCK_ITEMS == 0
# The warm start's sample comes back with the first pass when it holds no more items than
# SAMPLE_ITEMS_SHARE times the largest block (the client's memory stays within a block).
SAMPLE_ITEMS_SHARE = 1.0
# The final scan's round trip also forms the baseline's sums at its start and after up to
# BASELINE_STEPS Newton steps (the last two only where the first misses the baseline's gate).
BASELINE_STEPS = 2
# Each objective pass also forms the objective passes at the models of NEWTON_AHEAD Newton
# steps from it, each from the last (a warm start from a small sample takes two steps to
# the final scan as a rule: both then cost no round trip of their own).
NEWTON_AHEAD = 2

_ones_cache = np.ones(0)


def _ones(k: int) -> np.ndarray:
    """A writable view of k ones, shared by the blocks of a worker (the native functions only
    read it)."""
    global _ones_cache
    if _ones_cache.shape[0] < k:
        _ones_cache = np.ones(k)
    return _ones_cache[:k]


# What a pass asks of the engine, in the order of a node's flat vector.
_OBJECTIVE, _GRADIENT, _MAGNITUDE, _HESSIAN, _MEAT = "objective", "gradient", "magnitude", "hessian", "meat"
# An objective pass's sums.
_AT_MODEL = (_GRADIENT, _MAGNITUDE, _HESSIAN)


def _layout(want: tuple[str, ...], p: int) -> dict[str, slice]:
    at, out = 1, {_OBJECTIVE: slice(0, 1)}
    for name in want:
        size = p if name in (_GRADIENT, _MAGNITUDE) else p * p
        out[name] = slice(at, at + size)
        at += size
    return out


def _unpack(flat: np.ndarray, want: tuple[str, ...], p: int) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for name, where in _layout(want, p).items():
        value = flat[where]
        out[name] = float(value[0]) if name == _OBJECTIVE else value.reshape(p, p) if name in (_HESSIAN, _MEAT) \
            else value
    return out


# --------------------------------------------------------------------------------------
# What runs on the workers.  A partition holds one block.


def _prepare(index: int, pieces: list[tuple[int, Any, Any, Any, Any]], whole: tuple[Any, ...] | None = None
             ) -> list[Record]:
    """The block's records, one per (first item, data, weight, scale, codes) piece; a piece
    whose data is a slice is that slice of the caller's block ``whole`` (data, weight,
    scale, codes), taken here (a view: the task runs where that block is)."""
    out: list[Record] = []
    for first, data, weight, scale, codes in pieces:
        if isinstance(data, slice):
            assert whole is not None
            data, weight, scale, codes = (None if part is None else part[data] for part in whole)
        d = writable_float64(np.asarray(data))
        w = None if weight is None else writable_float64(np.asarray(weight, dtype=np.float64))
        s = None if scale is None else writable_float64(np.asarray(scale, dtype=np.float64))
        c = None if codes is None else np.asarray(codes, dtype=np.int64)
        out.append((index, first, d, w, s, c))
    return out


def _joined(parts: list[Any]) -> Any:
    """Consecutive slices of the caller's blocks as one array (None for none given)."""
    if parts[0] is None:
        return None
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


@dataclasses.dataclass(frozen=True)
class View:
    """How a pass sees the blocks: less ``shift`` where given, the targets alone with
    ``targets``; ``n_total`` items in all (the tree's size), 0 where the blocks' places are
    unknown."""

    shift: Shift = None
    targets: bool = False
    n_total: int = 0

    def items(self, part: Iterable[Record]) -> Iterator[tuple[int, int, np.ndarray, np.ndarray, np.ndarray, bool,
                                                              Any]]:
        """(index, first item, data, weight, scale, unit scale, codes) of each non-empty
        block, as the pass sees it (a block-sized temporary where shifted: the persisted
        blocks stay as they are)."""
        for index, first, d, w, s, c in part:
            if w is not None and not (w > 0).all():
                # an item of weight zero is absent from every sum, never multiplied in (0 x
                # an overflowed loss is NaN): the block's other items, copied, are summed
                # as a block of no place in the tree (the same values, not the same bits),
                # known by where it starts (``unplaced``)
                keep = w > 0
                d, w = d[keep], w[keep]
                s = None if s is None else s[keep]
                c = None if c is None else c[keep]
                first = -2 - max(first, 0)
            k = d.shape[0]
            if not k:
                continue
            shift = self.shift
            if self.targets:
                d = d[:, :, -1:]
                shift = None if shift is None else shift[:, -1:]
            if shift is not None:
                d = centre_into(d, shift, np.empty(d.shape))
            yield index, first, d, _ones(k) if w is None else w, _ones(k) if s is None else s, s is None, c

    def placed(self, first: int) -> bool:
        return self.n_total > 0 and first >= 0

    @staticmethod
    def start(first: int) -> int:
        """Where a block that ``items`` gave starts among all the items (0 where unknown)."""
        return -2 - first if first <= -2 else max(first, 0)

    @staticmethod
    def unplaced(index: int, first: int) -> int:
        """The key of a block of no place in the tree, in the items' order: its start where
        known (a block copied without its items of weight zero), else its index."""
        return -2 - first if first <= -2 else index


def _part_apply(part: Iterable[Record], view: View, fn: Callable[[np.ndarray, np.ndarray, np.ndarray], Any],
                combine: Callable[[list[Any]], Any]) -> Any:
    """``fn`` on each of the partition's non-empty blocks as the pass sees them, its items
    of weight zero left out (a copy of the others: never multiplied in), combined (None
    for none)."""
    values = []
    for _, _, d, w, s, _, _ in view.items(part):
        if not (w > 0).all():
            keep = w > 0
            d, w, s = d[keep], w[keep], s[keep]
        if d.shape[0]:
            values.append(fn(d, w, s))
    return combine(values) if values else None


def _combine_parts(results: Iterable[Any], combine: Callable[[list[Any]], Any]) -> Any:
    return combine(list(results))


def _node_sums(view: View, index: int, first: int, d: np.ndarray, w: np.ndarray, s: np.ndarray, model: np.ndarray,
               sigma: float, want: tuple[str, ...], n_threads: int, lambda_b: float = 1.0,
               relative: np.ndarray | None = None, norms: np.ndarray | None = None,
               baseline: np.ndarray | None = None) -> dict[Node, np.ndarray]:
    """The block's sums ``want`` (and its per-item ``relative`` and ``norms`` where given),
    node by node of the engine's tree; with ``baseline`` (m,), each node's vector ends
    with the targets' objective, gradient and Hessian at that model, from the same read."""
    m, p = d.shape[1], d.shape[1] * d.shape[2]
    lay = _layout(want, p)
    size = lay[want[-1]].stop if want else 1
    pieces = _nodes(first, d.shape[0], view.n_total) if view.placed(first) else \
        [(-1, view.unplaced(index, first), 0, d.shape[0])]
    out: dict[Node, np.ndarray] = {}
    for level, j, a, b in pieces:
        flat = np.empty(size + (0 if baseline is None else 1 + m + m * m))
        outputs = {name: flat[lay[name]].reshape(p, p) if name in (_HESSIAN, _MEAT) else flat[lay[name]]
                   for name in want}
        flat[0] = _engine.sums(sigma, model, d[a:b], w[a:b], s[a:b], lambda_b=lambda_b, n_threads=n_threads,
                               relative=None if relative is None else relative[a:b],
                               norms=None if norms is None else norms[a:b], gradient=outputs.get(_GRADIENT),
                               magnitude=outputs.get(_MAGNITUDE), hessian=outputs.get(_HESSIAN),
                               meat=outputs.get(_MEAT), baseline=baseline,
                               baseline_sums=None if baseline is None else flat[size:])
        out[(level, j)] = flat
    return out


def _rider(root: np.ndarray, want: tuple[str, ...], p: int, m: int) -> tuple[float, np.ndarray, np.ndarray]:
    """The targets' objective, gradient and Hessian that rode on a pass's read
    (``_node_sums``' ``baseline``), from the end of its root."""
    tail = root[_layout(want, p)[want[-1]].stop:]
    return float(tail[0]), tail[1 : 1 + m].copy(), tail[1 + m :].reshape(m, m).copy()


def _ridden(sums: Sums, n_total: int, want: tuple[str, ...], p: int, m: int, model: Any = 0) -> Sums:
    """The targets' sums that rode on a pass's read, as the sums of an objective pass over
    the targets alone (no magnitude: NaN); none where no ``model`` rode."""
    if not sums["nodes"] or model is None:
        return {"nodes": {}}
    objective, gradient, hessian = _rider(_root(sums["nodes"], n_total), want, p, m)
    return {"nodes": {(-1, 0): np.concatenate([[objective], gradient, np.full(m, np.nan), hessian.ravel()])}}


def _part_sums(part: Iterable[Record], view: View, model: np.ndarray | None, sigma: float | None,
               want: tuple[str, ...], lambda_b: float = 1.0, n_threads: int = 1,
               baseline: np.ndarray | None = None) -> Sums:
    """The block's sums ``want`` at ``model`` (objective, gradient, Hessian: one read), and
    the targets' at ``baseline`` from the same read where given; none where there is no
    model or sigma."""
    nodes: dict[Node, np.ndarray] = {}
    if model is None or sigma is None:
        return {"nodes": nodes}
    for index, first, d, w, s, _, _ in view.items(part):
        nodes.update(_node_sums(view, index, first, d, w, s, model, sigma, want, n_threads, lambda_b,
                                baseline=baseline))
    return {"nodes": nodes}


def _part_scan(part: Iterable[Record], view: View, model: np.ndarray, sigma: float, meat: bool,
               n_groups: int | None = None, normal: bool = False, n_threads: int = 1, with_sketch: bool = True,
               baseline: np.ndarray | None = None) -> Sums:
    """The block's scan: the sketch by segments of SKETCH_BLOCK items (each as its occupied
    bins), and with ``meat`` the covariances' sums (the engine's node by node; the normal
    matrix and the per-group sums in NumPy, where asked for), and the targets' sums at
    ``baseline`` from the same read, where given."""
    want = (_MEAT, _HESSIAN, _GRADIENT) if meat else ()
    nodes: dict[Node, np.ndarray] = {}
    segments: list[tuple[tuple[int, int], np.ndarray, np.ndarray, np.ndarray]] = []
    psi = np.zeros(2)
    rest = CovarianceSums.empty(model.shape[0], n_groups) if meat and (normal or n_groups is not None) else None
    for index, first, d, w, s, _, codes in view.items(part):
        k = d.shape[0]
        relative = np.empty(k) if rest is not None else None  # (the NumPy sums' only need)
        norms = np.empty(k) if with_sketch else None
        nodes.update(_node_sums(view, index, first, d, w, s, model, sigma, want, n_threads, relative=relative,
                                norms=norms, baseline=baseline if meat else None))
        if norms is not None:
            np.minimum(norms, 1e300, out=norms)
            for a in range(0, k, SKETCH_BLOCK):
                # a segment counted as the in-memory scan counts it, kept as its occupied bins
                one = Sketch.empty()
                one.add(norms[a : a + SKETCH_BLOCK], w[a : a + SKETCH_BLOCK])
                used = np.flatnonzero((one.weight != 0) | (one.weighted != 0))
                segments.append(((index, view.start(first) + a), used, one.weight[used], one.weighted[used]))
        if meat:
            psi += k, w.sum()  # (``items`` left out the items of weight zero)
            if rest is not None:
                assert relative is not None
                chunk_meat(d, w, s, model, sigma, relative, rest, codes, None, model_sums=False, normal=normal)
    return {"nodes": nodes, "segments": segments, "psi": psi, "rest": rest}


def _part_reweighted(part: Iterable[Record], view: View, model: np.ndarray, sigma: float, h_inv: np.ndarray,
                     power: int, frequency: bool, n_threads: int = 1) -> Sums:
    """The block's reweighted middle (``PassProvider.reweighted_meat``): the leverages from
    the relative weights, each item's own, and the middle at the reweighted weights node by
    node."""
    nodes: dict[Node, np.ndarray] = {}
    top = 0.0
    for index, first, d, w, s, _, _ in view.items(part):
        h = item_leverages(d, w, s, model, sigma, h_inv, power, n_threads)
        weights, largest = leverage_weights(w, h, power, frequency)
        top = max(top, largest)
        nodes.update(_node_sums(view, index, first, d, weights, s, model, sigma, (_MEAT,), n_threads))
    return {"nodes": nodes, "top": top}


def _newton_step(at: Sums, model: np.ndarray, n_total: int) -> np.ndarray | None:
    """``model`` plus Newton's step from an objective pass's sums there, as the solver's
    iteration takes it (None where the step is not usable, or there is no model)."""
    if model is None or not at["nodes"]:
        return None
    got = _unpack(_root(at["nodes"], n_total), _AT_MODEL, model.shape[0])
    step = _solver.newton(got[_GRADIENT].copy(), got[_HESSIAN].copy(), None)
    if not step.usable():
        return None
    candidate: np.ndarray = model + step.delta
    return candidate


def _step(at: Sums, model: np.ndarray, n_total: int) -> _solver.Step:
    """Newton's step on the intercepts from the targets' sums at ``model``, as the solver's
    baseline takes it."""
    m = model.shape[0]
    got = _unpack(_root(at["nodes"], n_total), _AT_MODEL, m)
    return _solver.newton(got[_GRADIENT].copy(), got[_HESSIAN].copy(), np.ones(m, dtype=bool))


def _newton_from(at: Sums, model: np.ndarray | None, n_total: int,
                 gate: tuple[Sums, np.ndarray, float] | None) -> np.ndarray | None:
    """``model`` plus Newton's step from the targets' sums there; None where there is no
    model, or where ``gate`` (the first sums, start and total weight) is given and the
    first step met the baseline's gate (the solver stops after it)."""
    if model is None or not at["nodes"]:
        return None
    if gate is not None:
        first = _step(gate[0], gate[1], n_total)
        if first.usable() and _solver.meets_rule(first.decrement, _solver.BASELINE_NEAR, gate[2]):
            return None
    candidate: np.ndarray = model + _step(at, model, n_total).delta
    return candidate


def _sketch_of(sums: Sums) -> Sketch:
    """A scan's sketch from its blocks' segments, added in the items' order as the
    in-memory scan adds them."""
    found = Sketch.empty()
    for _, used, weight, weighted in sorted(sums.get("segments", []), key=lambda seg: seg[0]):
        found.weight[used] += weight
        found.weighted[used] += weighted
    return found


def _sigma_from(sums: Sums, m: int, start: float | None, floor: float) -> float | None:
    """sigma's rule (``_sigma.estimate_sigma``) on a scan's sketch; None where no item
    weighs anything."""
    sketch = _sketch_of(sums)
    if not sketch.weight.any():
        return None
    return float(estimate_sigma(sketch, ScaleRule.for_rows(m), start, floor))


def _gather(results: Iterable[Sums]) -> dict[Node, np.ndarray]:
    """The blocks' nodes, to be joined where their count is known."""
    nodes: dict[Node, np.ndarray] = {}
    for r in results:
        nodes.update(r["nodes"])
    return nodes


def _add_sums(results: Iterable[Sums], n_total: int) -> Sums:
    """The blocks' sums joined: the tree's nodes collapsed where whole, the rest gathered
    in the blocks' order."""
    results = list(results)
    nodes: dict[Node, np.ndarray] = {}
    out: Sums = {}
    for r in results:
        nodes.update(r["nodes"])
        if "segments" in r:
            out.setdefault("segments", []).extend(r["segments"])
            out["psi"] = out.get("psi", np.zeros(2)) + r["psi"]
            rest = r["rest"]
            if rest is not None:
                if out.get("rest") is None:
                    out["rest"] = copy.deepcopy(rest)
                else:
                    out["rest"].merge(rest)
            else:
                out.setdefault("rest", None)
        if "top" in r:
            out["top"] = max(out.get("top", 0.0), r["top"])
    out["nodes"] = _collapse(nodes, n_total) if nodes else {}
    return out


def _check_vector(value: np.ndarray, name: str, positive: bool) -> None:
    """A block's weights or scales within the fit's range: two reductions where they are
    (no temporaries), else ``check_item_vector``'s message."""
    lo, hi = SCALE_RANGE if positive else (0.0, LARGEST)
    if not value.shape[0] or (value.min() >= lo and value.max() <= hi):  # (NaN fails both)
        return
    check_item_vector(value, value.shape[0], name, positive=positive, whole=False)
    raise AssertionError("unreachable: the range check above refused a value it accepts")


def _part_check(part: Iterable[Record]) -> Check:
    """The first pass over a block: its checks, and what the solver gathers once, from one
    engine read of its items (``first_pass``: the values' check, the counts, the total
    weight, the reach and the columns' moments)."""
    items, positive, total, reach, unit = 0, 0, 0.0, 0.0, True
    moments: ColumnMoments | None = None
    counts: list[tuple[tuple[int, int], int]] = []
    for index, first, d, w, s, _ in part:
        try:
            k = d.shape[0]
            if w is not None:
                _check_vector(w, "weight", positive=False)
                unit = False
            if s is not None:
                _check_vector(s, "scale", positive=True)
            count = 0
            if k:
                ones = unit_vector(k)
                facts = first_pass(d, ones if w is None else w, ones if s is None else s)
                check_bad_item(d, facts.first_bad, "data")
                count = facts.n_positive
                total += k if w is None else facts.total_weight
                reach = max(reach, facts.reach)
                if moments is None:
                    moments = facts.moments
                else:
                    moments.merge(facts.moments)
            counts.append(((index, first), count))
            positive += count
        except ValueError as err:
            return items, positive, total, reach, unit, moments, (index, first, str(err)), counts
        items += k
    return items, positive, total, reach, unit, moments, None, counts


def _add_checks(results: Iterable[Check]) -> Check:
    items, positive, total, reach, unit = 0, 0, 0.0, 0.0, True
    moments: ColumnMoments | None = None
    problem: tuple[int, int, str] | None = None
    counts: list[tuple[tuple[int, int], int]] = []
    for i, n, t, r, u, c, p, k in results:
        items += i
        positive += n
        total += t
        reach = max(reach, r)
        unit = unit and u
        counts.extend(k)
        if c is not None:
            if moments is None:
                moments = ColumnMoments(c.total, c.mean.copy(), c.squares.copy())
            else:
                moments.merge(c)
        if p is not None and (problem is None or p[0] < problem[0]):
            problem = p
    return items, positive, total, reach, unit, moments, problem, sorted(counts)


Sampling: TypeAlias = "tuple[int, dict[tuple[int, int], int] | None]"


def _sample_offsets(check: Check, most: int | None) -> Sampling:
    """The warm start's stride (``_solver.warm_start_stride``) and the items of positive
    weight before each block, where its sample (every stride-th of them) is wanted and
    holds at most ``most`` items (None: any); else no offsets."""
    positive, problem = check[1], check[6]
    stride = _solver.warm_start_stride(positive)
    if problem is not None or positive < _solver.WARM_START_STRIDE * _solver.WARM_START_ITEMS:
        return stride, None
    if most is not None and len(range(0, positive, stride)) > most:
        return stride, None
    offsets, before = {}, 0
    for key, count in check[7]:
        offsets[key] = before
        before += count
    return stride, offsets


def _part_after_check(part: list[Record], check: Check, sampling: Sampling, view: View, shape: tuple[int, int],
                      n_threads: int, least_squares: bool) -> tuple[list[Record], list[Record], Sums]:
    """What the first pass brings back of the block beside its checks: its part of the
    warm start's sample, its targets for few items, and its least-squares start's sums."""
    stride = _solver.WARM_START_STRIDE  # (the warm start's threshold, not its sample's stride)
    return (_part_sample(part, *sampling), _part_few_targets(part, check, stride),
            _part_least_squares(part, view, check, stride, shape, n_threads, least_squares))


def _part_least_squares(part: Iterable[Record], view: View, check: Check, stride: int, shape: tuple[int, int],
                        n_threads: int, wanted: bool) -> Sums:
    """The block's sums of the least-squares start (``_solver.least_squares_start``) where
    the fit will start from it (``wanted``, and too few items for a warm start); else
    none.  (A ``view`` of n_total -1 stands for the items' count of ``check``.)"""
    if not wanted or check[6] is not None or check[1] >= stride * _solver.WARM_START_ITEMS:
        return {"nodes": {}}
    if view.n_total < 0:
        view = dataclasses.replace(view, n_total=check[0])
    sigma = _solver.least_squares_sigma(check[3])
    return _part_sums(part, view, np.zeros(shape[0] * shape[1]), sigma, (_GRADIENT, _HESSIAN), 0.0, n_threads)


def _part_few_targets(part: Iterable[Record], check: Check, stride: int) -> list[Record]:
    """The block's targets (a copy of m numbers an item), with its weights and scales,
    where all the items are fewer than a warm start's sample needs (the baseline's fit to
    them, in the client, then makes no round trip); else nothing."""
    if check[6] is not None or check[0] >= stride * _solver.WARM_START_ITEMS:
        return []
    return [(index, -1, np.ascontiguousarray(d[:, :, -1:]), w, s, None) for index, _, d, w, s, _ in part]


def _part_sample(part: Iterable[Record], stride: int, offsets: dict[tuple[int, int], int] | None, shift: Shift = None
                 ) -> list[Record]:
    """The block's items of positive weight whose index among all such items is a multiple
    of ``stride`` (``offsets``: such items before each block; None: no sample), less
    ``shift``: the in-memory fit's sample."""
    out: list[Record] = []
    if offsets is None:
        return out
    for index, first, d, w, s, _ in part:
        start = -offsets[(index, first)] % stride
        take: slice | np.ndarray = slice(start, None, stride) if w is None else np.flatnonzero(w > 0)[start::stride]
        sample = np.ascontiguousarray(d[take]) if shift is None else d[take] - shift
        out.append((index, first, sample, None if w is None else w[take].copy(),
                    None if s is None else s[take].copy(), None))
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


@dataclasses.dataclass(frozen=True)
class Joined:
    """Records brought back, joined in their blocks' order (weight and scale None: ones)."""

    data: np.ndarray
    weight: np.ndarray | None
    scale: np.ndarray | None

    @classmethod
    def of(cls, records: list[Record], shape: tuple[int, int]) -> Joined:
        records = sorted(records, key=lambda record: (record[0], record[1]))
        data = np.concatenate([r[2] for r in records]) if records else np.empty((0, *shape))

        def joined(k: int) -> np.ndarray | None:
            if all(r[k] is None for r in records):
                return None
            parts: list[np.ndarray] = []
            for r in records:
                value = r[k]
                parts.append(np.ones(r[2].shape[0]) if value is None else np.asarray(value))
            return np.concatenate(parts)

        return cls(data, joined(3), joined(4))

    def passes(self, shift: Shift = None, targets: bool = False) -> EnginePasses:
        """A provider in this process on its cores, over these items less ``shift`` (the
        targets alone with ``targets``: a view)."""
        data = self.data[:, :, -1:] if targets else self.data
        if shift is not None:
            data = data - (shift[:, -1:] if targets else shift)
        unit = np.ones(data.shape[0])
        return EnginePasses(data, unit if self.weight is None else self.weight,
                            unit if self.scale is None else self.scale, unit, n_threads=check_threads(None))


class DaskPasses:
    """Passes over a persisted bag of blocks (a ``PassProvider`` of ``vantrel._passes``).

    Each pass is one ``dask.base.compute`` (counted by ``round_trips``, over every view of
    the same blocks); the first brings back the checks and, for the warm start, its
    sample.  Sums formed ahead of the solver's asks wait in ``_prefetched`` (by view,
    model and sigma) and ``_ahead_derivatives``."""

    n_items: int
    n_positive: int
    total_weight: float
    _reach: float
    _unit_weights: bool

    def __init__(self, blocks: Any, client: Any, shape: tuple[int, int], offsets: list[int] | None,
                 n_groups: int | None = None, n_threads: int = 1, largest: int | None = None,
                 sample: bool = True, places: list[int] | None = None, least_squares: bool = True,
                 near: list[list[str] | None] | None = None) -> None:
        """``offsets``: the first item of each of the caller's blocks (to name a bad one);
        ``places``: the first item of each persisted block, where known; ``sample``: whether
        the first pass brings back the warm start's sample; ``least_squares``: whether, where
        there is none, it also forms the least-squares start's sums; ``near``: the workers
        each block's making was bound to (where every block's is one worker, the first pass
        goes there at once, without waiting for the blocks to ask where they are)."""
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
        self._view = View()
        self.round_trips = 0
        self._counter = [0]  # shared with the centred and targets views of the same blocks
        # sums over the targets formed ahead, by (shift, model, sigma): the baseline's passes
        # ride on the final scan's round trip
        self._prefetched: dict[tuple[bool, bytes, bytes, float], tuple[float, Gradient, np.ndarray]] = {}
        self._warm: EnginePasses | None = None  # the warm start's sample, in this process
        # the baseline's start whose targets' sums ride on the next passes at its sigma
        # (``ride``); the sigma and the start they last rode at
        self._ride: tuple[np.ndarray, float] | None = None
        self._rode: float | None = None
        self._rode_from: np.ndarray | None = None
        most = None if largest is None else int(SAMPLE_ITEMS_SHARE * largest)
        early = client is not None and near is not None and all(where is not None and len(where) == 1
                                                                 for where in near)
        self._holders = list(near) if early and near is not None else self._find_holders()
        check = self._tree(self._each(_part_check), _add_checks)
        sampling = delayed(_sample_offsets)(check, most if sample else 0)
        # one task a block after the checks (a task less a block to place away from its data):
        # the warm start's sample, or for few items their targets and the least-squares
        # start's pass
        view = View(n_total=0 if places is None else -1)
        after = self._each(_part_after_check, check, sampling, view, shape, n_threads, least_squares)
        found, after_found, (self._sample_stride, _) = self._compute(check, after, sampling)
        if early:
            self._holders = self._find_holders()  # (the blocks are in memory by now)
        records = [a[0] for a in after_found]
        targets = [a[1] for a in after_found]
        self._start_sums = _gather([a[2] for a in after_found])
        items, positive, total, reach, unit, moments, problem, counts = found
        if problem is not None:
            raise ValueError(self._name_problem(problem))
        if items == 0:
            raise ValueError("data holds no items")
        check_total_weight(total)
        self.n_items = int(items)
        self.n_positive = int(positive)
        self.total_weight = float(items) if unit else float(total)
        self._unit_weights = bool(unit)
        self._reach = float(reach)
        self._moments = moments if moments is not None else ColumnMoments.empty(shape)
        self._counts = counts
        self._sample = Joined.of([r for piece in records for r in piece], shape) if sample and any(records) \
            else None
        # few items: their targets came back too, and the baseline's fit is made here
        self._few_targets = Joined.of([r for piece in targets for r in piece], (shape[0], 1)) if any(targets) \
            else None
        if places is not None:
            self._view = View(n_total=self.n_items)
        self._ahead_derivatives: dict[tuple[bytes, float, float], tuple[np.ndarray, np.ndarray]] = {}
        if self._start_sums:
            got = _unpack(_root(self._start_sums, self._view.n_total), (_GRADIENT, _HESSIAN), self._p())
            key = (np.zeros(self._p()).tobytes(), _solver.least_squares_sigma(self._reach), 0.0)
            self._ahead_derivatives[key] = (got[_GRADIENT], got[_HESSIAN])
        self._start_sums = {}

    def _name_problem(self, problem: tuple[int, int, str]) -> str:
        """A block's problem, named by the caller's block and the item within it."""
        index, first, message = problem
        found = _ITEM.search(message)
        if found is not None and first >= 0 and self._offsets is not None:
            item = first + int(found.group(2))
            index = int(np.searchsorted(self._offsets, item, side="right")) - 1
            message = f"{message[: found.start(2)]}{item - self._offsets[index]}{message[found.end(2):]}"
        where = f" (block {index} starts at item {self._offsets[index]})" if self._offsets is not None else ""
        return f"block {index}: {message}{where}"

    def _compute(self, *items: Any) -> Any:
        """One round trip to the scheduler."""
        self._counter[0] += 1
        self.round_trips = self._counter[0]
        return dask.base.compute(*items, scheduler=self._scheduler)

    def _find_holders(self) -> list[list[str] | None]:
        """The workers that hold each persisted block (None for each without a client)."""
        keys = self.blocks.__dask_keys__()
        if self.client is None:
            return [None] * len(keys)
        import distributed

        distributed.wait(self.blocks)
        who = self.client.who_has(self.blocks)
        return [list(who.get(str(key)) or who.get(key) or []) or None for key in keys]

    def _each(self, function: Callable[..., Any], *args: Any, **kwargs: Any) -> list[Any]:
        """``function(block, *args, **kwargs)`` a task a block, each on a worker that holds
        its block: the scheduler would otherwise move a block now and then to a worker that
        holds a small argument, and the passes after would find two blocks there."""
        tasks = []
        for part, holders in zip(self.blocks.to_delayed(), self._holders):
            if holders is None:
                tasks.append(delayed(function)(part, *args, **kwargs))
            else:
                with dask.base.annotate(workers=holders, allow_other_workers=True):
                    tasks.append(delayed(function)(part, *args, **kwargs))
        return tasks

    @staticmethod
    def _tree(tasks: list[Any], aggregate: Callable[..., Any]) -> Any:
        """The tasks' results joined by ``aggregate`` in a tree of fan-in SPLIT_EVERY, in
        the blocks' order."""
        while len(tasks) > 1:
            tasks = [delayed(aggregate)(tasks[a : a + SPLIT_EVERY]) for a in range(0, len(tasks), SPLIT_EVERY)]
        return tasks[0] if tasks else delayed(aggregate)([])

    def _reduce(self, perpartition: Callable[..., Any], aggregate: Callable[..., Any], what: str | None = None) -> Any:
        if what is not None and self.progress is not None:
            self.progress.start_pass(what)
        item = self._tree(self._each(perpartition), aggregate)
        (value,) = self._compute(item)
        if what is not None and self.progress is not None:
            self.progress.advance(self.n_items)
        return value

    def _sums(self, perpartition: Callable[..., Sums], what: str) -> tuple[Sums, np.ndarray | None]:
        """A pass's sums and the root of its tree."""
        sums: Sums = self._reduce(partial(perpartition, view=self._view),
                                  partial(_add_sums, n_total=self._view.n_total), what)
        nodes = sums["nodes"]
        return sums, (_root(nodes, self._view.n_total) if nodes else None)

    def _p(self) -> int:
        return self.shape[0] * self.shape[1]

    def ride(self, model: np.ndarray, sigma: float, advance: Callable[[np.ndarray, np.ndarray, np.ndarray], Any]
             ) -> None:
        """The targets alone at ``model`` and ``sigma`` (the intercepts' fit of the measure
        of fit) are summed in the next pass at that sigma, in the same read, and at the
        models of the Newton steps from there that ``_newton_from`` takes (by the rule of
        ``advance``), in the passes after it in the same round trip (``_baseline_chain``).
        Nothing is asked where they rode already from the same start."""
        if self._few_targets is not None or self._view.targets:
            return
        if self._rode == sigma and self._rode_from is not None and self._rode_from.tobytes() == model.tobytes():
            return
        self._ride = (np.array(model, dtype=np.float64), float(sigma))
        self._rode = None

    def _baseline_chain(self, sigma: float) -> tuple[DaskPasses, np.ndarray] | None:
        """The targets' provider and the baseline's start whose sums are to ride on a
        round trip's passes at ``sigma``: the start the solver asked for (``ride``), else
        the one it will ask for where sigma is final (the warm start's sample's, guessed
        here); None where they rode at this sigma already."""
        if self._rode == sigma:
            return None
        if self._ride is not None and self._ride[1] == sigma:
            targets = self.targets()
            return (targets, self._ride[0]) if isinstance(targets, DaskPasses) else None
        return self._baseline_start(sigma)

    def _take_ahead(self, model: np.ndarray, sigma: float) -> None:
        """The sums formed ahead at ``model``, where there are any, as the last objective
        pass's."""
        ahead = self._prefetched.get(self._key(model, sigma))
        if ahead is not None and self._kept.at(model, sigma) is None:
            self._kept.keep(model, sigma, *ahead)

    def _key(self, model: np.ndarray, sigma: float) -> tuple[bool, bytes, bytes, float]:
        shift = self._view.shift
        return (self._view.targets, b"" if shift is None else shift.tobytes(), model.tobytes(), float(sigma))

    def _baseline_start(self, sigma: float) -> tuple[DaskPasses, np.ndarray] | None:
        """The baseline's start (``FitProcedure.baseline``): the intercepts fitted to the warm
        start's sample's targets, here, with the provider of the blocks' targets; None where
        there is no sample here."""
        if self._warm is None or self._view.targets:
            return None
        m = self.shape[0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            start = _solver.baseline_start(self._warm.targets(), sigma, np.ones(m, dtype=bool), 100)
        targets = self.targets()
        if start is None or not isinstance(targets, DaskPasses):
            return None
        return targets, start

    def _baseline_ahead(self, targets: DaskPasses, start: np.ndarray, sigma: float, ridden: Any) -> list[Any]:
        """The baseline's passes over the targets as tasks for the final scan's round trip:
        the sums at its start (``ridden``: they rode on the scan's read) and at the models
        of up to BASELINE_STEPS Newton steps from there, each step taken on a worker from
        the last sums (an objective pass's: objective, gradient and Hessian); a step after
        the first only where the first misses the baseline's gate, else no read.  A guess:
        where the solver's models differ, its asks are passes of their own."""
        view, total = targets._view, targets._view.n_total
        stages: list[Any] = []
        model: Any = start
        for k in range(BASELINE_STEPS + 1):
            sums = ridden if k == 0 else self._tree(
                self._each(_part_sums, view, model, sigma, _AT_MODEL, n_threads=self.n_threads),
                partial(_add_sums, n_total=total))
            stages.append((model, sums))
            if k < BASELINE_STEPS:
                # the steps after the first only where the first misses the gate
                gate = None if k == 0 else (stages[0][1], start, self.total_weight)
                model = delayed(_newton_from)(sums, model, total, gate)
        return stages

    def _keep_ahead(self, targets: DaskPasses, sigma: float, stages: list[Any]) -> None:
        m = targets.shape[0]
        if len(self._prefetched) > 64:
            self._prefetched.clear()
        for model, sums in stages:
            if model is None or not sums["nodes"]:
                break
            got = _unpack(_root(sums["nodes"], targets._view.n_total), _AT_MODEL, m)
            size = None if np.isnan(got[_MAGNITUDE]).any() else got[_MAGNITUDE].copy()  # (none where ridden)
            self._prefetched[targets._key(model, sigma)] = (
                got[_OBJECTIVE], Gradient(got[_GRADIENT].copy(), size), got[_HESSIAN].copy())

    def objective(self, model: np.ndarray, sigma: float) -> float:
        """With the gradient and the Hessian, from the same read of every block (kept for
        the solver's next asks at this model)."""
        self._take_ahead(model, sigma)
        kept = self._kept.at(model, sigma)
        if kept is not None:
            return kept.objective
        if self._view.targets or NEWTON_AHEAD < 1:
            _, root = self._sums(partial(_part_sums, model=model, sigma=sigma, want=_AT_MODEL,
                                         n_threads=self.n_threads), "objective")
        else:
            # Newton's steps from these sums, each on a worker, and the objective passes at
            # their models (the solver's next asks where it takes them), in the same round trip
            if self.progress is not None:
                self.progress.start_pass("objective")
            total = self._view.n_total
            # the baseline's sums ride on these reads, its steps taken on a worker between them
            chain = self._baseline_chain(sigma)
            riding: Any = None if chain is None else chain[1]
            stages: list[Any] = []
            item = self._tree(self._each(_part_sums, self._view, model, sigma, _AT_MODEL, n_threads=self.n_threads,
                                         baseline=riding), partial(_add_sums, n_total=total))
            ahead, last, at_model = [], item, model
            for k in range(NEWTON_AHEAD + 1):
                if chain is not None and k <= BASELINE_STEPS:
                    stages.append((riding, delayed(_ridden)(last, total, _AT_MODEL, self._p(), self.shape[0], riding)))
                    gate = None if k == 0 else (stages[0][1], chain[1], self.total_weight)
                    riding = delayed(_newton_from)(stages[-1][1], riding, total, gate)
                if k == NEWTON_AHEAD:
                    break
                stepped = delayed(_newton_step)(last, at_model, total)
                last = self._tree(self._each(_part_sums, self._view, stepped, sigma, _AT_MODEL,
                                             n_threads=self.n_threads, baseline=riding if chain is not None else None),
                                  partial(_add_sums, n_total=total))
                ahead.append((stepped, last))
                at_model = stepped
            sums, found, rode = self._compute(item, ahead, stages)
            if self.progress is not None:
                self.progress.advance(self.n_items)
            root = _root(sums["nodes"], total)
            if len(self._prefetched) > 64:
                self._prefetched.clear()
            if chain is not None:
                self._keep_ahead(chain[0], sigma, rode)
                self._ride, self._rode, self._rode_from = None, sigma, chain[1]
            for moved, at in found:
                if moved is None or not at["nodes"]:
                    break
                self._keep_prefetched(moved, sigma, _root(at["nodes"], total))
        assert root is not None
        got = _unpack(root, _AT_MODEL, self._p())
        self._kept.keep(model, sigma, got[_OBJECTIVE], Gradient(got[_GRADIENT].copy(), got[_MAGNITUDE].copy()),
                        got[_HESSIAN].copy())
        return float(got[_OBJECTIVE])

    def _keep_prefetched(self, model: np.ndarray, sigma: float, root: np.ndarray) -> None:
        """An objective pass's sums formed ahead at ``model``."""
        got = _unpack(root, _AT_MODEL, self._p())
        self._prefetched[self._key(model, sigma)] = (
            got[_OBJECTIVE], Gradient(got[_GRADIENT].copy(), got[_MAGNITUDE].copy()), got[_HESSIAN].copy())

    def derivatives(self, model: np.ndarray, sigma: float, lambda_b: float) -> tuple[np.ndarray, np.ndarray]:
        self._take_ahead(model, sigma)
        kept = self._kept.derivatives(model, sigma, lambda_b)
        if kept is not None:
            return kept
        ahead = self._ahead_derivatives.pop((model.tobytes(), float(sigma), float(lambda_b)), None) \
            if self._view.shift is None and not self._view.targets else None
        if ahead is not None:
            return ahead[0].copy(), ahead[1].copy()
        want = (_GRADIENT, _HESSIAN)
        _, root = self._sums(partial(_part_sums, model=model, sigma=sigma, want=want, lambda_b=lambda_b,
                                     n_threads=self.n_threads), "derivatives")
        assert root is not None
        got = _unpack(root, want, self._p())
        return got[_GRADIENT].copy(), got[_HESSIAN].copy()

    def gradient(self, model: np.ndarray, sigma: float) -> Gradient:
        self._take_ahead(model, sigma)
        kept = self._kept.gradient(model, sigma)
        if kept is not None:
            return kept
        want = (_GRADIENT, _MAGNITUDE)
        _, root = self._sums(partial(_part_sums, model=model, sigma=sigma, want=want, n_threads=self.n_threads),
                             "gradient")
        assert root is not None
        got = _unpack(root, want, self._p())
        return Gradient(got[_GRADIENT].copy(), got[_MAGNITUDE].copy())

    def scan(self, model: np.ndarray, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        """The merged sketch (and the sandwich's middle); the per-item weights are never
        brought back."""
        ahead = self._baseline_chain(sigma) if meat else None
        perpartition = partial(_part_scan, model=model, sigma=sigma, meat=meat, n_groups=self.n_groups,
                               normal=normal, n_threads=self.n_threads, with_sketch=sketch,
                               baseline=None if ahead is None else ahead[1])
        if self.progress is not None:
            self.progress.start_pass("weights")
        item = self._tree(self._each(partial(perpartition, view=self._view)),
                          partial(_add_sums, n_total=self._view.n_total))
        extra: dict[str, Any] = {}
        if ahead is not None:
            # the baseline's first sums rode on this scan's read
            ridden = delayed(_ridden)(item, self._view.n_total, (_MEAT, _HESSIAN, _GRADIENT), self._p(),
                                      self.shape[0])
            extra["baseline"] = self._baseline_ahead(*ahead, sigma, ridden)
        if sketch and not self._view.targets:
            # sigma's rule on this sketch, on a worker, and the objective pass at that sigma
            # (the solver's next ask where sigma moves), in the same round trip
            start = None if sigma == math.ldexp(self._reach, -40) else sigma
            moved = delayed(_sigma_from)(item, self.shape[0], start, max(math.ldexp(self._reach, -44), 1e-150))
            extra["sigma"] = (moved, self._tree(
                self._each(_part_sums, self._view, model, moved, _AT_MODEL, n_threads=self.n_threads),
                partial(_add_sums, n_total=self._view.n_total)))
        sums, found = self._compute(item, extra)
        if self.progress is not None:
            self.progress.advance(self.n_items)
        root = _root(sums["nodes"], self._view.n_total) if sums["nodes"] else None
        if ahead is not None:
            self._keep_ahead(ahead[0], sigma, found["baseline"])
            self._ride, self._rode, self._rode_from = None, sigma, ahead[1]
        if "sigma" in found and found["sigma"][0] is not None:
            moved, at = found["sigma"]
            got = _unpack(_root(at["nodes"], self._view.n_total), _AT_MODEL, self._p())
            self._prefetched[self._key(model, moved)] = (
                got[_OBJECTIVE], Gradient(got[_GRADIENT].copy(), got[_MAGNITUDE].copy()), got[_HESSIAN].copy())
        found = _sketch_of(sums)
        if not meat:
            return Scan(found)
        p = self._p()
        out = CovarianceSums.empty(p, self.n_groups)
        out.ways = self.ways
        rest = sums.get("rest")
        if rest is not None:
            out.merge(rest)
        else:
            out.psi[:2] = sums.get("psi", np.zeros(2))
        want = (_MEAT, _HESSIAN, _GRADIENT)
        if root is not None:
            got = _unpack(root, want, p)
            out.meat[...], out.hessian[...], out.gradient[...] = got[_MEAT], got[_HESSIAN], got[_GRADIENT]
            # the same read's objective, gradient and Hessian, as an objective pass keeps them
            self._kept.keep(model, sigma, got[_OBJECTIVE], Gradient(out.gradient.copy()), out.hessian.copy())
        return Scan(found, sums=out)

    def reweighted_meat(self, model: np.ndarray, sigma: float, h_inv: np.ndarray, power: int,
                        frequency: bool) -> Reweighted:
        sums, root = self._sums(partial(_part_reweighted, model=model, sigma=sigma, h_inv=h_inv, power=power,
                                        frequency=frequency, n_threads=self.n_threads), "reweighted")
        p = self._p()
        meat = np.zeros((p, p)) if root is None else _unpack(root, (_MEAT,), p)[_MEAT].copy()
        return Reweighted(meat, sums.get("top", 0.0))

    def largest_target(self) -> float:
        return self._reach

    def column_moments(self) -> ColumnMoments:
        """The moments gathered by the first pass."""
        return self._moments

    @property
    def held_moments(self) -> ColumnMoments:
        """The columns' moments this provider holds (no pass)."""
        return self._moments

    @property
    def kept(self) -> KeptSums:
        """The sums of this provider's last passes, which answer a pass asked again."""
        return self._kept

    def centred(self, shift: np.ndarray) -> DaskPasses:
        """The same blocks, each centred on its worker in every pass (a block-sized
        temporary; the persisted blocks are not copied)."""
        passes = copy.copy(self)
        total = shift if self._view.shift is None else self._view.shift + shift
        passes._view = dataclasses.replace(self._view, shift=total)
        passes._kept = KeptSums()
        moments = self._moments
        passes._moments = ColumnMoments(moments.total, moments.mean - shift, moments.squares.copy())
        return passes

    def reduce_blocks(self, what: str, fn: Callable[[np.ndarray, np.ndarray, np.ndarray], Any],
                      combine: Callable[[list[Any]], Any]) -> Any:
        """``fn(data, weight, scale)`` on every non-empty block, on its worker (its items
        of weight zero left out), the values combined in the blocks' order, in the fixed
        tree of every pass: for the sums of a basis's fit."""
        return self._reduce(partial(_part_apply, view=self._view, fn=fn, combine=combine),
                            partial(_combine_parts, combine=combine), what)

    def sample_at_hand(self) -> bool:
        """Whether the first pass brought the warm start's sample to this process."""
        return self._sample is not None

    def subsample(self, stride: int) -> DaskPasses | EnginePasses:
        """Every ``stride``-th item of positive weight (for the solver's warm start): the
        sample the first pass brought back, in this process (less the shift), fitted on
        its cores; where it would be larger than the largest block, persisted beside the
        blocks instead."""
        shift = self._view.shift
        if self._sample is not None and stride == self._sample_stride:
            if self._view.targets:
                return self._sample.passes(shift, targets=True)
            self._warm = self._sample.passes(shift)
            return self._warm
        offsets, before = {}, 0
        for key, count in self._counts:
            offsets[key] = before
            before += count
        sample = self.blocks.map_partitions(_part_sample, stride, offsets, shift)
        return DaskPasses(sample, self.client, self.shape, None, n_threads=self.n_threads, sample=False)

    def targets(self) -> DaskPasses | EnginePasses:
        """The blocks' targets (less the shift): passes over the same persisted blocks that
        read the last column alone; for few items, the targets the first pass brought back,
        in this process."""
        if self._few_targets is not None:
            shift = self._view.shift
            return self._few_targets.passes(None if shift is None else shift[:, -1:])
        passes = copy.copy(self)
        passes.shape = (self.shape[0], 1)
        passes._view = dataclasses.replace(self._view, targets=True)
        passes._kept = KeptSums()
        passes._warm = None
        return passes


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
    sizes = data.chunks[0]
    offsets = None if any(math.isnan(c) for c in sizes) else [0, *np.cumsum(sizes[:-1]).tolist()]
    places = None
    bound: list[list[str] | None] | None = None
    if offsets is not None:
        # each block taken anew from a multiple of ALIGN items on (the few items before go to
        # the block before): every pass then forms the in-memory fit's sums, bit for bit.  A
        # block is a view of the caller's from its start to its last multiple of ALIGN, and a
        # copy of the rest up to the next block's start (at most 2 * ALIGN items).
        n_items = int(sum(sizes))
        ends = [*offsets[1:], n_items]
        places = [min(n_items, -(-int(o) // ALIGN) * ALIGN) for o in offsets]
        places[0] = 0
    w = _item_vector(weight, data, "weight")
    s = _item_vector(scale, data, "scale")

    parts = data.to_delayed(optimize_graph=False).ravel()
    w_parts = w.to_delayed(optimize_graph=False).ravel() if w is not None else [None] * len(parts)
    s_parts = s.to_delayed(optimize_graph=False).ravel() if s is not None else [None] * len(parts)
    codes, n_groups, ways = (None, None, None) if groups is None else _group_codes(groups, data)
    c_parts = codes.to_delayed(optimize_graph=False).ravel() if codes is not None else [None] * len(parts)
    prepare = delayed(_prepare, pure=True)
    columns = list(zip(parts, w_parts, s_parts, c_parts))
    if places is None or offsets is None:
        blocks = db.from_delayed([prepare(i, [(-1, *col)]) for i, col in enumerate(columns)])
    else:
        cut = delayed(operator.getitem, pure=True)
        join = delayed(_joined, pure=True)

        starts: list[int] = [int(o) for o in offsets]
        # each task on a worker that holds the caller's block it reads, where that is known
        # (the block is persisted)
        client = _active_client()
        who = client.who_has(data) if client is not None else {}
        places_of = [list(who.get(str(part.key)) or who.get(part.key) or []) for part in parts]

        def near(j: int) -> Any:
            return dask.base.annotate(**({"workers": places_of[j], "allow_other_workers": True}
                                         if places_of[j] else {}))

        def taken(a: int, b: int) -> list[Any]:
            """Items [a, b) of the caller's blocks, as (data, weight, scale, codes)."""
            found: list[list[Any]] = [[], [], [], []]
            for j in range(bisect.bisect_right(starts, a) - 1, len(starts)):
                lo, hi = max(a, starts[j]), min(b, int(ends[j]))
                if starts[j] >= b:
                    break
                if lo < hi:
                    with near(j):
                        for k, part in enumerate(columns[j]):
                            found[k].append(None if part is None else
                                            cut(part, slice(lo - starts[j], hi - starts[j])))
            return [None if not f or f[0] is None else f[0] if len(f) == 1 else join(f) for f in found]

        records = []
        for i, a in enumerate(places):
            b = places[i + 1] if i + 1 < len(places) else n_items
            middle = max(a, min(b, int(ends[i]) // ALIGN * ALIGN))
            pieces: list[tuple[Any, ...]] = []
            if a < middle:
                pieces.append((a, slice(a - starts[i], middle - starts[i]), None, None, None))
            if middle < b:
                with near(i):  # the tail joined where its block is made (its pieces cut where they lie)
                    pieces.append((middle, *taken(middle, b)))
            with near(i):
                records.append(prepare(i, pieces, columns[i] if a < middle else None))
        blocks = db.from_delayed(records)
        bound = [places_of[i] or None for i in range(len(places))]

    largest = None if places is None else int(max(np.diff([*places, int(sum(sizes))]), default=0))
    passes = DaskPasses(blocks, _active_client(), (m, n), offsets, n_groups, n_threads, largest, places=places,
                        near=bound)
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
        The result is the same, bit for bit, for every count, and the same as
        ``vantrel.fit``'s over the same items (see Notes).  The warm start's sample (every
        16th item of positive weight, or fewer, so that it holds at most about 2^18), where
        it is no larger than the largest block, is brought to this process with the first
        pass and fitted on its cores while the workers wait.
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
    The blocks are persisted once, on the workers with a client, each cut anew to start on
    a multiple of 2^17 items (up to that many items move to the block before; smaller data
    become fewer blocks).  Every pass sends the model vector and gets back per block the
    sums of the engine's tree nodes that tile it (a few dozen of P + P^2 numbers; a scan
    also its occupied sketch bins per segment), joined in the engine's own order: the
    model, sigma, standard errors (but "nonrobust" and "cluster", whose NumPy sums are
    added block by block) and R^2 are the bits of ``vantrel.fit`` over the same items,
    where the data need no centring and the block sizes are known.  Each pass also costs
    a round trip to the scheduler, some tens of milliseconds for a few dozen blocks: blocks
    of tens of MB or more keep it small beside the work.  A fit with sigma given makes
    about one round trip per iteration and two besides.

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
