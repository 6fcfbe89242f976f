"""The fit's passes on the engine (``vantrel._engine``): every core, the same bits on any
number of them.  The one module that reaches the engine.

``BlockPasses`` is the solver's provider over any block source (``_sources``): it asks the
engine for each block's sums and merges them in the source's order, keeps the sums a pass
formed beside the one asked for (``KeptSums``), and builds the centred, targets-only and
sampled providers from the source's own.  ``EnginePasses`` is that provider over items in
memory (one block: the native layout, or a design X (N, n - 1) and targets Y (N, m) held
apart, read through their own pointers and strides, a centring subtracted as the engine
reads).  ``first_pass`` reads a block once for what the fit gathers before its passes
(counts, total weight, reach, finiteness, the columns' moments).
"""

from __future__ import annotations

import dataclasses
import numbers
from collections import Counter
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _engine
from ._checks import LARGEST, check_bad_item
from ._passes import (SKETCH_BLOCK, ColumnMoments, CovarianceSums, Gradient, Groups, Reweighted, Scan, Sketch,
                      leverage_weights,
                      leverages)
from ._tree import Tree, calls
from ._sources import (Block, Source, Items, MemorySource, Watch, items_shape, native_block, taken,
                       unit_vector)

if TYPE_CHECKING:
    from ._progress import Progress

Array = np.ndarray[Any, Any]
# The intercepts' models whose sums ride on one provider's passes, at most.
RIDES = 4
# Items of a block whose leverages are formed at a time (native-layout temporaries).
LEVERAGE_BLOCK = 1 << 16

__all__ = ["BlockPasses", "EnginePasses", "Facts", "KeptSums", "check_threads", "checked_first_pass", "chunk_first_pass", "first_pass",
           "group_scores", "item_leverages", "item_values", "items_shape", "native_block", "unit_vector"]


def check_threads(n_threads: Any, name: str = "n_threads", none: bool = True) -> int:
    """``n_threads`` as a count: None (where ``none`` allows it) gives the cores this
    process may use."""
    if n_threads is None and none:
        return int(_engine.available_cores())
    if isinstance(n_threads, (bool, np.bool_)) or not isinstance(n_threads, numbers.Integral) or n_threads < 1:
        raise ValueError(f"{name} must be a positive integer{' or None' if none else ''}, got {n_threads!r}")
    return int(n_threads)


def item_leverages(data: Array, weight: Array, scale: Array, model: Array, sigma: float, h_inv: Array, power: int,
                   n_threads: int = 1) -> Array:
    """Each item's leverage of a block in the native layout, from the relative weights of
    one engine read (zeros where ``power`` is 0: HC0's and HC1's middle needs none)."""
    if not power:
        return np.zeros(data.shape[0])
    relative = np.empty(data.shape[0])
    _engine.sums(sigma, model, data, weight, scale, relative=relative, n_threads=n_threads)
    return leverages(data, weight, scale, model, sigma, relative, h_inv, n_threads)


@dataclasses.dataclass
class _AtModel:
    """The sums of one pass at one model and sigma."""

    key: tuple[bytes, float]
    objective: float
    gradient: Gradient
    hessian: Array


class KeptSums:
    """The objective, gradient and Hessian of a provider's last objective pass (of its last
    ``size`` passes).

    The solver asks for the objective at a candidate model and, where it accepts it, for
    the gradient and the Hessian there next: a provider that forms all three in its
    objective pass (one read of the items gives them) answers those asks from here."""

    def __init__(self, size: int = 1) -> None:
        self.size = size
        self.kept: list[_AtModel] = []

    @property
    def last(self) -> _AtModel | None:
        return self.kept[-1] if self.kept else None

    def keep(self, model: Array, sigma: float, objective: float, gradient: Gradient, hessian: Array) -> None:
        self.kept = self.kept[1 - self.size :] if self.size > 1 else []
        self.kept.append(_AtModel((model.tobytes(), float(sigma)), objective, gradient, hessian))

    def at(self, model: Array, sigma: float) -> _AtModel | None:
        key = (model.tobytes(), float(sigma))
        for kept in reversed(self.kept):
            if kept.key == key:
                return kept
        return None

    def derivatives(self, model: Array, sigma: float, lambda_b: float) -> tuple[Array, Array] | None:
        kept = self.at(model, sigma)
        if kept is None or lambda_b != 1.0:
            return None
        return kept.gradient.value.copy(), kept.hessian.copy()

    def gradient(self, model: Array, sigma: float) -> Gradient | None:
        kept = self.at(model, sigma)
        if kept is None:
            return None
        size = kept.gradient.magnitude
        return Gradient(kept.gradient.value.copy(), None if size is None else size.copy())



def _first_values(items: Items, weight: Array) -> Array:
    """The first item of positive weight's entries (item 0's where none), (m * n,): the
    pivot of the first pass's moments (an item of weight zero, out of every sum, may be
    far from the rest)."""
    first = 0
    if not weight[0] > 0:
        positive = np.flatnonzero(np.asarray(weight) > 0)
        first = int(positive[0]) if positive.size else 0
    return native_block(items, first, first + 1).reshape(-1).copy()


@dataclasses.dataclass(frozen=True)
class Facts:
    """What one read of the items gives before any pass of the fit.

    ``first_bad`` is the first item holding a value beyond the limit in magnitude or not a
    number (-1: none); ``top`` (m, n) the largest magnitude of each entry; ``reach``
    max_i |y_i| / scale_i over the items of positive weight; ``moments`` the columns'
    weighted means and squared deviations (weights weight_i / scale_i^2); ``highest`` and
    ``lowest`` the targets' extremes, of the items as read."""

    n_positive: int
    total_weight: float
    reach: float
    first_bad: int
    top: Array
    moments: ColumnMoments
    highest: Array  # (m,) max_i y_ij over the items of positive weight (-inf: none)
    lowest: Array  # (m,) max_i -y_ij likewise

    def shifted(self, shift: Array, reach: float) -> Facts:
        moments = self.moments
        return dataclasses.replace(self, reach=reach, moments=ColumnMoments(moments.total, moments.mean - shift,
                                                                            moments.squares.copy()))

    def of_targets(self) -> Facts:
        """The facts of the targets alone (their moments left empty: no centring reads them)."""
        m = self.top.shape[0]
        return dataclasses.replace(self, top=self.top[:, -1:].copy(), moments=ColumnMoments.empty((m, 1)))


def first_pass(items: Items, weight: Array, scale: Array, *, n_threads: int = 1, limit: float = LARGEST,
               shift: Array | None = None) -> Facts:
    """The first pass over a source (one engine read).  The moments are sums about item 0's
    entries (a data point, so that the squares keep their digits for a column far from 0);
    with ``shift`` (m, n) they, the reach and the extremes are those of the items less it."""
    n_items, m, n = items_shape(items)
    p = m * n
    out = np.empty(5 + 3 * p + 2 * m)
    if n_items == 0:
        none = np.full(m, -np.inf)
        return Facts(0, 0.0, 0.0, -1, np.zeros((m, n)), ColumnMoments.empty((m, n)), none, none.copy())
    pivot = _first_values(items, weight) if shift is None else shift.reshape(-1)
    _engine.facts(items, weight, scale, out, limit=limit, pivot=pivot, shifted=shift is not None,
                  n_threads=n_threads)
    return facts_of(out, (m, n), pivot, shift is not None)


def facts_of(out: Array, shape: tuple[int, int], pivot: Array, shifted: bool = False) -> Facts:
    """The facts from the engine's first-pass vector ``out`` (counts, total weight, the
    moments' weight, reach, first bad item, top, the sums about ``pivot``, extremes)."""
    m, n = shape
    p = m * n
    c_total = float(out[2])
    top = out[5 : 5 + p].reshape(m, n).copy()
    s1, s2 = out[5 + p : 5 + 2 * p], out[5 + 2 * p : 5 + 3 * p]
    if c_total > 0:
        # (values beyond the fit's range overflow here: the estimator reads those anew, scaled)
        with np.errstate(over="ignore", invalid="ignore"):
            offset = s1 / c_total
            mean = offset if shifted else (pivot + offset)
            squares = np.maximum(s2 - s1 * offset, 0.0)
        moments = ColumnMoments(c_total, mean.reshape(m, n), squares.reshape(m, n))
    else:
        moments = ColumnMoments.empty((m, n))
    return Facts(int(out[0]), float(out[1]), float(out[3]), int(out[4]), top, moments,
                 out[5 + 3 * p : 5 + 3 * p + m].copy(), out[5 + 3 * p + m :].copy())


class PlacedFacts:
    """The first pass over consecutive parts of the items, each starting on an engine
    block (``first``, among all items): each part read node by node of the engine's tree,
    about one pivot (the first item of positive weight's entries), and the nodes' sums
    joined in the tree, so that the facts are the bits of ``first_pass`` over all the
    items at once."""

    def __init__(self, shape: tuple[int, int], n_threads: int = 1) -> None:
        self.shape, self.n_threads = shape, n_threads
        self.pivot: Array | None = None
        self.tree = Tree()
        m, n = shape
        p = m * n
        # the maxima (reach, top, highest, lowest), in one vector, of the layout of ``out``
        self.maxima = np.concatenate([[0.0], np.zeros(p), np.full(2 * m, -np.inf)])

    def add(self, items: Array, weight: Array, scale: Array, first: int) -> tuple[int, int]:
        """Reads items [first, first + k) (the native layout); returns (where, item) of
        the first item holding a bad value (-1, -1 where none): ``where`` the start within
        ``items`` of the node that holds it."""
        m, n = self.shape
        p = m * n
        if self.pivot is None:
            positive = np.flatnonzero(np.asarray(weight) > 0)
            pivot = items[int(positive[0]) if positive.size else 0].reshape(-1).copy()
            if positive.size:
                self.pivot = pivot
        else:
            pivot = self.pivot
        out = np.empty(5 + 3 * p + 2 * m)
        for level, j, count, a, b in calls(first, items.shape[0], None):
            _engine.facts(items[a:b], weight[a:b], scale[a:b], out, limit=LARGEST, pivot=pivot, shifted=False,
                          n_threads=self.n_threads)
            if out[4] >= 0:
                return a, int(out[4])
            self.tree.add(level, j, [out[:3].copy(), out[5 + p : 5 + 3 * p].copy()], count)
            np.maximum(self.maxima[:1], out[3:4], out=self.maxima[:1])
            np.maximum(self.maxima[1:], np.concatenate([out[5 : 5 + p], out[5 + 3 * p :]]), out=self.maxima[1:])
        return -1, -1

    def facts(self, n_items: int) -> Facts:
        m, n = self.shape
        p = m * n
        out = np.zeros(5 + 3 * p + 2 * m)
        joined = self.tree.root(n_items)
        if joined is not None:
            out[:3], out[5 + p : 5 + 3 * p] = joined
        out[3], out[4] = self.maxima[0], -1
        out[5 : 5 + p] = self.maxima[1 : 1 + p]
        out[5 + 3 * p :] = self.maxima[1 + p :]
        return facts_of(out, self.shape, self.pivot if self.pivot is not None else np.zeros(p))


def checked_first_pass(data: Array, weight: Array | None, scale: Array | None, name: str, *,
                       n_threads: int = 1) -> Facts:
    """One chunk's first pass (``first_pass``) with the check of its values: a ValueError
    naming ``name`` and the item; None stands for unit weights or scales."""
    arr = data if data.dtype == np.float64 else np.asarray(data, dtype=np.float64)
    unit = unit_vector(arr.shape[0])
    facts = first_pass(arr, unit if weight is None else weight, unit if scale is None else scale,
                       n_threads=n_threads)
    check_bad_item(arr, facts.first_bad, name)
    return facts


def chunk_first_pass(data: Array, weight: Array | None, scale: Array | None, name: str, *,
                     n_threads: int = 1) -> tuple[float, ColumnMoments]:
    """One chunk's checked first pass (``checked_first_pass``): its reach and its columns'
    moments."""
    facts = checked_first_pass(data, weight, scale, name, n_threads=n_threads)
    return facts.reach, facts.moments


def group_scores(items: Items, shift: Array | None, weight: Array, scale: Array, sigma: float, relative: Array,
                 residuals: Array, codes: Array, out: Array) -> None:
    """Adds each group's sum of its items' gradients g_i = w_i rhop_i J_i^T r_i, then of
    their weights, into ``out`` (G, P + 1), block by block: from the scan's relative
    weights and residuals (observed minus fitted), so that no product over the items is
    formed again (rhop_i = inv_var_i / sqrt(1 + |u_i|^2), the relative weight over the
    noise variance)."""
    n_items, m, n = items_shape(items)
    count = out.shape[0]
    step = 1 << 14
    for a in range(0, n_items, step):
        b = min(n_items, a + step)
        noise = sigma * scale[a:b]
        # r = fitted minus observed, times w rhop
        r = residuals[a:b] * (-(weight[a:b] * (relative[a:b] / (noise * noise))))[:, None]
        block = native_block(items, a, b, shift)
        where, into, size = codes[a:b], out, count
        if count > 4 * (b - a):
            # far more groups than items (the cells of several groupings): the block's
            # groups only, summed in the same order, so the same bits
            present, where = np.unique(where, return_inverse=True)
            size = present.size
            into = np.zeros((size, out.shape[1]))
        for j in range(m):
            for k in range(n - 1):
                into[:, j * n + k] += np.bincount(where, weights=block[:, j, k] * r[:, j], minlength=size)
            into[:, j * n + n - 1] += np.bincount(where, weights=r[:, j], minlength=size)
        into[:, m * n] += np.bincount(where, weights=weight[a:b], minlength=size)
        if into is not out:
            out[present] += into



class _Added:
    """The values of a pass's blocks added in the source's order: the first block's kept
    as they are, so that a source of one block gives the engine's own bits."""

    def __init__(self) -> None:
        self.parts: list[Any] | None = None

    def add(self, *parts: Any) -> None:
        if self.parts is None:
            self.parts = list(parts)
            return
        for k, part in enumerate(parts):
            if isinstance(part, float):
                self.parts[k] += part
            else:
                np.add(self.parts[k], part, out=self.parts[k])

    def finite(self) -> bool:
        """Whether the first value summed so far is finite (every entry)."""
        return self.parts is None or bool(np.isfinite(self.parts[0]).all())

    def total(self, *empty: Any) -> list[Any]:
        """The sums, or ``empty`` where the pass read no block."""
        return self.parts if self.parts is not None else list(empty)


class _Merged:
    """The values of a pass's blocks merged: blocks of no place in the engine's tree added
    in the source's order (``_Added``), the nodes of placed blocks joined in the tree
    (``_tree.Tree``), so that placed blocks give the bits of one engine call over them all."""

    def __init__(self) -> None:
        self.added = _Added()
        self.tree = Tree()

    def add(self, node: tuple[int, int, int] | None, parts: list[Any]) -> None:
        """A block's values (None) or a node's ((level, index, siblings joined))."""
        if node is None:
            self.added.add(*parts)
        else:
            self.tree.add(node[0], node[1], parts, node[2])

    def finite(self) -> bool:
        return self.added.finite() and self.tree.finite()

    def total(self, n_total: int) -> list[Any] | None:
        """The sums, or None where the pass read no item."""
        if self.added.parts is not None:
            return self.added.parts
        return self.tree.root(n_total)


class _Segments:
    """The sketch of a placed source's squared norms, counted segment by segment of
    SKETCH_BLOCK items as one engine call over all its ``n_total`` items counts them, each
    segment's bins from zero, added in the items' order: a node that is whole segments
    counts its own (``whole``: the engine), the nodes of a segment that spans blocks are
    kept (their norms and weights) and counted at once here when it is complete."""

    def __init__(self, sketch: Sketch, n_total: int) -> None:
        self.sketch, self.n_total = sketch, n_total
        self.norms, self.weights = np.empty(SKETCH_BLOCK), np.empty(SKETCH_BLOCK)
        # the count's temporaries, made once: its memory does not follow a segment's items
        self.scratch = (np.empty(SKETCH_BLOCK, dtype=np.int64), np.empty(SKETCH_BLOCK))
        self.start = self.count = 0  # the kept segment's start, its items kept

    def whole(self, a: int, b: int) -> bool:
        """Whether items [a, b) are whole segments (the last one up to the end)."""
        return a % SKETCH_BLOCK == 0 and (b % SKETCH_BLOCK == 0 or b == self.n_total)

    def add(self, first: int, norms: Array, weight: Array) -> None:
        """Keeps items [first, first + k) of a segment (they never span two)."""
        k = norms.shape[0]
        if not self.count:
            self.start = first // SKETCH_BLOCK * SKETCH_BLOCK
        np.minimum(norms, 1e300, out=self.norms[self.count : self.count + k])
        self.weights[self.count : self.count + k] = weight
        self.count += k
        if self.count == min(SKETCH_BLOCK, self.n_total - self.start):
            # the segment's bins from zero, added to the sketch's, as the engine adds them
            # (the same bits as counted straight into it: a bin's count is never -0)
            self.sketch.add(self.norms[: self.count], self.weights[: self.count], self.scratch)
            self.start += self.count
            self.count = 0


@dataclasses.dataclass
class _Riding:
    """The targets' sums of one pass formed beside its own (``BlockPasses.ride``)."""

    model: Array
    sigma: float
    advance: Callable[[Array, Array, Array], Array | None]
    side: Array | None = None  # (1 + m + m^2) the targets' objective, gradient and Hessian


class BlockPasses:
    """The solver's passes (``PassProvider``) over a block source, on ``n_threads`` engine
    threads: each pass one engine read of every block, the blocks' sums merged in the
    source's order.

    ``facts`` are the source's first pass.  Every objective pass forms the gradient and the
    Hessian too and keeps them (``KeptSums``): the derivatives (lambda_b = 1) and the
    gradient at that model, and the final scan's Hessian, then cost no pass.  Each sum is
    the same bits whichever others one engine call forms with it.  Where the source holds
    its items in memory, a scan can keep each item's weight, residuals and fitted values.

    ``passes`` counts the passes made over all the items, by kind (those over the warm
    start's sample are counted by the sample's own provider, ``sample``)."""

    def __init__(self, source: Source, facts: Facts, progress: Progress | None = None, *, n_threads: int = 1,
                 kept: KeptSums | None = None) -> None:
        self.source = source
        self.facts = facts
        self.n_items = source.n_items
        self.shape = source.shape
        self.n_positive = facts.n_positive
        self.total_weight = float(self.n_items) if source.unit_weights else facts.total_weight
        self.progress = progress
        self.n_threads = n_threads
        self.passes: Counter[str] = Counter()
        self.sample: EnginePasses | None = None
        self._kept = kept if kept is not None else KeptSums()
        self._relative: Array | None = None  # the scans' buffer, made by the first that needs it
        # The targets' sums formed beside this provider's passes (``ride``), which its
        # targets provider answers from.
        self._side = KeptSums(RIDES)
        self._ride: tuple[Array, float, Callable[[Array, Array, Array], Array | None]] | None = None
        # Where set (a source in memory), a scan that keeps the weights leaves the residuals
        # and fitted values to ``defer(model, sigma, shift)``: the result forms them from the
        # items on first access.
        self.defer: Callable[[Array, float, Array | None], None] | None = None

    @property
    def kept(self) -> KeptSums:
        """The sums of this provider's last passes, which answer a pass asked again."""
        return self._kept

    @property
    def group_count(self) -> int | None:
        """The groups of the source's items, where it was given groups."""
        return self.source.group_count

    def _blocks(self, what: str, grouped: bool = False, watch: Watch | None = None) -> Iterator[Block]:
        """One pass: the source's blocks, counted and reported to the progress."""
        self.passes[what] += 1
        if self.progress is not None:
            self.progress.start_pass(what)
        for block in self.source.blocks(grouped, watch):
            yield block
            if self.progress is not None:
                self.progress.advance(block.read)

    def ride(self, model: Array, sigma: float, advance: Callable[[Array, Array, Array], Array | None]) -> None:
        """The targets alone at ``model`` and ``sigma`` (the intercepts' fit of the measure
        of fit) are summed in this provider's next pass at that sigma, in the same read, and
        kept for ``targets()``; then at ``advance(model, gradient, hessian)`` of those sums,
        in the pass after, while it gives a model (RIDES models at most)."""
        self._ride = (np.asarray(model, dtype=np.float64), float(sigma), advance)
        self._side = KeptSums(RIDES)  # (a targets provider made before keeps the old)

    def _riding(self, sigma: float) -> _Riding | None:
        ride = self._ride
        return None if ride is None or ride[1] != sigma else _Riding(*ride)

    def _rode(self, riding: _Riding | None) -> None:
        """Keeps the targets' sums that rode on a pass, and sets the next model to ride."""
        if riding is None:
            return
        m = self.shape[0]
        side = riding.side if riding.side is not None else np.zeros(1 + m + m * m)
        b, sigma = riding.model, riding.sigma
        gradient, hessian = side[1 : 1 + m].copy(), side[1 + m :].reshape(m, m).copy()
        self._side.keep(b, sigma, float(side[0]), Gradient(gradient), hessian)
        following = riding.advance(b, gradient, hessian) if len(self._side.kept) < RIDES else None
        self._ride = None if following is None else (following, sigma, riding.advance)

    def _read(self, block: Block, model: Array, sigma: float, riding: _Riding | None, merged: _Merged,
              sums: dict[str, tuple[int, ...]], per_item: dict[str, Array] | None = None, weight: Array | None = None,
              segments: _Segments | None = None, **fixed: Any) -> None:
        """One engine read of a block, its sums ``sums`` (name: shape) merged into
        ``merged`` as [objective, *sums, the riding targets' sums where they ride]: a block
        of no place as a whole, a placed one node by node of the engine's tree.
        ``per_item`` are the block's per-item outputs (sliced to each node), ``fixed`` the
        rest (accumulators, lambda_b), ``weight`` the block's own where not given; with
        ``segments``, the sketch of the squared norms (``per_item["norms"]``) counted
        segment by segment into it."""
        shift = None if block.shift is None else block.shift.reshape(-1)
        w = block.weight if weight is None else weight
        m = self.shape[0]
        k = block.count
        pieces: Iterator[tuple[int, int, int, int, int]] | list[tuple[int, int, int, int, int]] = \
            [(-1, 0, 1, 0, k)] if block.first is None else calls(block.first, k, self.n_positive)
        for level, j, count, a, b in pieces:
            whole = a == 0 and b == k
            outputs: dict[str, Any] = {name: np.empty(shape) for name, shape in sums.items()}
            if per_item:
                outputs.update({name: value if whole else value[a:b] for name, value in per_item.items()})
            side = None if riding is None else np.empty(1 + m + m * m)
            extra: dict[str, Any] = {} if riding is None else {"baseline": riding.model, "baseline_sums": side}
            items = block.items if whole else taken(block.items, slice(a, b))
            counted = segments is not None and block.first is not None and segments.whole(block.first + a,
                                                                                           block.first + b)
            if counted:
                assert segments is not None
                extra.update(sketch_weight=segments.sketch.weight, sketch_weighted=segments.sketch.weighted)
            value = float(_engine.sums(sigma, model, items, w if whole else w[a:b],
                                       block.scale if whole else block.scale[a:b], shift=shift,
                                       n_threads=self.n_threads, **outputs, **fixed, **extra))
            if segments is not None and not counted:
                assert block.first is not None
                segments.add(block.first + a, outputs["norms"], w if whole else w[a:b])
            parts: list[Any] = [value, *(outputs[name] for name in sums)]
            if side is not None:
                parts.append(side)
            merged.add(None if block.first is None else (level, j, count), parts)

    def _merged(self, merged: _Merged, riding: _Riding | None, sums: dict[str, tuple[int, ...]]) -> list[Any]:
        """A pass's totals [objective, *sums] (zeros where it read no item); the riding
        targets' sums kept on ``riding``."""
        total = merged.total(self.n_positive)
        m = self.shape[0]
        if total is None:
            total = [0.0, *(np.zeros(shape) for shape in sums.values())]
            if riding is not None:
                total.append(np.zeros(1 + m + m * m))
        if riding is not None:
            riding.side = total.pop()
        self._rode(riding)
        return total

    def objective(self, model: Array, sigma: float) -> float:
        kept = self._kept.at(model, sigma)
        if kept is not None:
            return kept.objective
        p = self.shape[0] * self.shape[1]
        riding, merged = self._riding(sigma), _Merged()
        sums: dict[str, tuple[int, ...]] = {"gradient": (p,), "magnitude": (p,), "hessian": (p, p)}
        for block in self._blocks("objective", watch=merged.finite):
            self._read(block, model, sigma, riding, merged, sums)
        value, g_value, size, hessian = self._merged(merged, riding, sums)
        self._kept.keep(model, sigma, value, Gradient(g_value, size), hessian)
        return float(value)

    def derivatives(self, model: Array, sigma: float, lambda_b: float) -> tuple[Array, Array]:
        kept = self._kept.derivatives(model, sigma, lambda_b)
        if kept is not None:
            return kept
        p = self.shape[0] * self.shape[1]
        riding, merged = self._riding(sigma), _Merged()
        sums: dict[str, tuple[int, ...]] = {"gradient": (p,), "hessian": (p, p)}
        for block in self._blocks("derivatives", watch=merged.finite):
            self._read(block, model, sigma, riding, merged, sums, lambda_b=lambda_b)
        _, gradient, matrix = self._merged(merged, riding, sums)
        return gradient, matrix

    def gradient(self, model: Array, sigma: float) -> Gradient:
        kept = self._kept.gradient(model, sigma)
        if kept is not None:
            return kept
        p = self.shape[0] * self.shape[1]
        riding, merged = self._riding(sigma), _Merged()
        sums: dict[str, tuple[int, ...]] = {"gradient": (p,), "magnitude": (p,)}
        for block in self._blocks("gradient", watch=merged.finite):
            self._read(block, model, sigma, riding, merged, sums)
        _, value, size = self._merged(merged, riding, sums)
        return Gradient(value, size)

    def scan(self, model: Array, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        """One engine read of each block gives its relative weights, the sketch of the
        squared norms (counted in the items' order, segment by segment), and with ``meat``
        the middle, the Hessian, the gradient (whose objective is kept), the score's moments
        and with ``normal`` the normal matrix, and, where the weights are kept (a source in
        memory), the residuals and the fitted values; the per-group scores (groups) from
        ``group_scores``, in NumPy, added block after block into one array."""
        source = self.source
        keep = keep_weights and source.holds_items
        if self._relative is None:
            self._relative = np.empty(source.largest)
        relative = self._relative
        m = self.shape[0]
        p = m * self.shape[1]
        result = Scan(Sketch.empty())
        if meat and keep and self.defer is not None:
            self.defer(model.copy(), sigma, source.shift)
        elif meat and keep:
            result.residuals = np.empty((self.n_items, m))
            result.fitted = np.empty((self.n_items, m))
        sums: dict[str, tuple[int, ...]] = {}
        if meat:
            sums = {"meat": (p, p), "hessian": (p, p), "gradient": (p,), "psi": (5,)}
            if normal:
                sums["normal"] = (p, p)
        groups = np.zeros((source.group_count, p + 1)) if meat and source.group_count is not None else None
        riding, merged = self._riding(sigma), _Merged()
        segments: _Segments | None = None
        at = 0
        for block in self._blocks("weights", grouped=meat, watch=merged.finite):
            k = block.count
            per_item: dict[str, Array] = {"relative": relative[:k]}
            fixed: dict[str, Any] = {}
            if sketch:
                per_item["norms"] = np.empty(k)
                if block.first is None:
                    fixed.update(sketch_weight=result.sketch.weight, sketch_weighted=result.sketch.weighted)
                elif segments is None:
                    segments = _Segments(result.sketch, self.n_positive)
            if meat:
                if result.residuals is not None and result.fitted is not None:
                    per_item.update(residuals=result.residuals[at : at + k], fitted=result.fitted[at : at + k])
                elif block.codes is not None:
                    per_item["residuals"] = np.empty((k, m))  # for the groups' scores
            self._read(block, model, sigma, riding, merged, sums, per_item, segments=segments, **fixed)
            if groups is not None and block.codes is not None:
                group_scores(block.items, block.shift, block.weight, block.scale, sigma, relative[:k],
                             per_item["residuals"], block.codes, groups)
            at += k
        total = self._merged(merged, riding, sums)
        if meat:
            named = dict(zip(sums, total[1:]))
            covariance = CovarianceSums(named["meat"], named["hessian"], named.get("normal", np.zeros((p, p))),
                                        named["psi"], named["gradient"], groups)
            covariance.ways = source.ways
            result.sums = covariance
            # the same read's objective, gradient and Hessian, as an objective pass keeps them
            self._kept.keep(model, sigma, float(total[0]), Gradient(covariance.gradient.copy()),
                            covariance.hessian.copy())
        if keep:
            # the buffer becomes the weights (no second N-vector); a later scan makes another.
            # The engine's 1 / sqrt(1 + u^2) is at most 1 as computed (sqrt(s) >= 1 for s >= 1).
            result.weights = relative
            self._relative = None
        return result

    def reweighted_meat(self, model: Array, sigma: float, h_inv: Array, power: int, frequency: bool) -> Reweighted:
        """The middle at the leverage-reweighted weights: each block's leverages from
        native-layout temporaries of at most LEVERAGE_BLOCK items (each item's own value),
        then its middle from one more engine read at those weights."""
        p = self.shape[0] * self.shape[1]
        merged, top = _Merged(), 0.0
        sums: dict[str, tuple[int, ...]] = {"meat": (p, p)}
        for block in self._blocks("reweighted"):
            k = block.count
            h = np.empty(k)
            for a in range(0, k, LEVERAGE_BLOCK):
                b = min(k, a + LEVERAGE_BLOCK)
                h[a:b] = item_leverages(native_block(block.items, a, b, block.shift), block.weight[a:b],
                                        block.scale[a:b], model, sigma, h_inv, power, self.n_threads)
            w, block_top = leverage_weights(np.asarray(block.weight), h, power, frequency)
            top = max(top, block_top)
            self._read(block, model, sigma, None, merged, sums, weight=w)
        total = merged.total(self.n_positive)
        return Reweighted(np.zeros((p, p)) if total is None else total[1], top)

    def reduce_blocks(self, what: str, fn: Callable[[Array, Array, Array], Any],
                      combine: Callable[[list[Any]], Any]) -> Any:
        """``fn(data, weight, scale)`` on every block in the native layout (less its shift),
        the values combined in the source's order: one pass, for the sums of a basis's fit."""
        values = [fn(native_block(block.items, 0, block.count, block.shift), np.asarray(block.weight),
                     np.asarray(block.scale)) for block in self._blocks(what)]
        return combine(values)

    def largest_target(self) -> float:
        return self.facts.reach

    def column_moments(self) -> ColumnMoments:
        return self.facts.moments

    def _derived(self, source: Source, facts: Facts, kept: KeptSums | None = None) -> BlockPasses:
        """The provider over another view of the same items."""
        return BlockPasses(source, facts, self.progress, n_threads=self.n_threads, kept=kept)

    def centred(self, shift: Array) -> BlockPasses:
        """The same items less ``shift``: the engine subtracts it as it reads them (no
        copy).  Their reach is the larger distance of the targets' extremes from the shift
        for one row of unit scales (the same bits as the shifted items' own: rounding is
        monotone), else from one more first pass, over the shifted targets."""
        source = self.source.centred(shift)
        total = source.shift
        assert total is not None
        facts = self.facts
        if self.shape[0] == 1 and self.source.unit_scale:
            centre = float(total[0, -1])
            reach = max(float(facts.highest[0] - centre), float(centre + facts.lowest[0]), 0.0) \
                if facts.n_positive else 0.0
        else:
            reach = max((first_pass(block.items, block.weight, block.scale, n_threads=self.n_threads,
                                    shift=block.shift).reach for block in source.blocks(False)), default=0.0)
        out = self._derived(source, facts.shifted(shift, reach))
        out.defer = self.defer
        return out

    def targets(self) -> BlockPasses:
        """The targets alone: a view of each block (the engine reads them strided: no
        copy), answering first from the sums that rode on this provider's passes."""
        return self._derived(self.source.targets(), self.facts.of_targets(), self._side)

    def subsample(self, stride: int) -> EnginePasses | None:
        """Every ``stride``-th item of positive weight, in the items' order, read less the
        same shift: from the source where it holds them (a view where every item counts),
        else gathered in one pass where they are no more than the largest block's items,
        so that the memory stays bounded by it; else None."""
        source = self.source.sample(stride, self.n_positive)
        if source is None:
            source = self._gathered(stride)
        if source is None:
            return None
        sample = EnginePasses(source.items, source.weight, source.scale, source.unit, n_threads=self.n_threads,
                              shift=source.shift)
        self.sample = sample
        return sample

    def _gathered(self, stride: int) -> MemorySource | None:
        m, n = self.shape
        count = len(range(0, self.n_positive, stride))
        if count > self.source.largest:
            return None
        data = np.empty((count, m, n))
        unit = np.ones(count)
        weight = unit if self.source.unit_weights else np.empty(count)
        scale = unit if self.source.unit_scale else np.empty(count)
        seen = got = 0  # items of positive weight seen, items taken
        for block in self._blocks("sample"):
            first = -seen % stride
            if weight is unit:
                take: slice | Array = slice(first, None, stride)
                here = block.count
                j = len(range(first, here, stride))
            else:
                positive = np.flatnonzero(block.weight > 0)
                take, here = positive[first::stride], positive.size
                j = take.size
            data[got : got + j] = native_block(taken(block.items, take), 0, j, block.shift)
            if weight is not unit:
                weight[got : got + j] = block.weight[take]
            if scale is not unit:
                scale[got : got + j] = block.scale[take]
            seen += here
            got += j
        return MemorySource(data, weight, scale, unit)


class EnginePasses(BlockPasses):
    """Passes over items in memory (``MemorySource``): one engine call each.

    ``data`` is the native layout (N, m, n) or a pair (X, Y); ``shift`` (m, n), where
    given, is subtracted from every item's entries as the engine reads them (the centred
    fit's items, with no copy).  ``facts``, where not given, come from one first pass here;
    ``kept``, where given, the sums this provider answers from first."""

    def __init__(self, data: Items, weight: Array, scale: Array, unit: Array | None = None,
                 progress: Progress | None = None, groups: Groups | None = None, *, n_threads: int = 1,
                 shift: Array | None = None, facts: Facts | None = None, kept: KeptSums | None = None) -> None:
        source = MemorySource(data, weight, scale, unit, groups, shift)
        super().__init__(source, facts if facts is not None else first_pass(data, weight, scale, n_threads=n_threads),
                         progress, n_threads=n_threads, kept=kept)
        self.data, self.weight, self.scale, self.unit = data, weight, scale, source.unit
        self.unit_weights, self.unit_scale = source.unit_weights, source.unit_scale
        self.groups, self.shift = groups, shift

    def _derived(self, source: Source, facts: Facts, kept: KeptSums | None = None) -> EnginePasses:
        assert isinstance(source, MemorySource)
        return EnginePasses(source.items, source.weight, source.scale, source.unit, self.progress, source.groups,
                            n_threads=self.n_threads, shift=source.shift, facts=facts, kept=kept)


def item_values(items: Items, weight: Array, scale: Array, model: Array, sigma: float, shift: Array | None,
                what: str, *, n_threads: int = 1) -> Array:
    """Each item's ``what`` ("fitted" or "residuals"), (N, m), at ``model`` of the items
    less ``shift``: one engine read, the same bits as a scan's (``BlockPasses.scan``)."""
    n_items, m, _ = items_shape(items)
    out = np.empty((n_items, m))
    outputs: dict[str, Any] = {what: out}
    _engine.sums(sigma, model, items, weight, scale, shift=None if shift is None else shift.reshape(-1),
                 n_threads=n_threads, **outputs)
    return out
