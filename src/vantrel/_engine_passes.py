"""The fit's passes on the engine (``vantrel._engine``): every core, the same bits on any
number of them.

A source of items in memory is an array in the native layout (N, m, n), or a design X
(N, n - 1) and targets Y (N, m) held apart, as the estimator and the command line have them:
the engine reads either through its own pointers and strides, and a centring is a shift it
subtracts as it reads, so that no pass copies the items.  ``first_pass`` reads them once for
what the fit gathers before its passes (counts, total weight, reach, finiteness, the
columns' moments); ``EnginePasses`` is the solver's provider over such a source.

The per-chunk work of ``_passes`` (``chunk_objective``, ``chunk_derivs``,
``chunk_gradient``, ``chunk_scan``) with the same signatures and ``n_threads`` besides
serves the chunked and Dask providers.  The native core stays the exact public layer and
the engine's oracle in the tests.
"""

from __future__ import annotations

import dataclasses
import numbers
from collections import Counter
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from . import _engine
from ._checks import LARGEST, check_bad_item
from ._passes import (ColumnMoments, CovarianceSums, Gradient, Groups, Reweighted, Scan, Sketch, leverage_weights,
                      leverages)

if TYPE_CHECKING:
    from ._progress import Progress

Array = np.ndarray[Any, Any]
# The intercepts' models whose sums ride on one provider's passes, at most.
RIDES = 4

# The native layout (N, m, n), or (X (N, n - 1), Y (N, m)).
Items = Union[Array, tuple[Array, Array]]

__all__ = ["EnginePasses", "Facts", "KeptSums", "check_threads", "chunk_first_pass", "chunk_objective", "chunk_derivs",
           "chunk_gradient", "chunk_reweighted_meat", "chunk_scan", "chunk_sums_at", "first_pass", "group_scores", "item_leverages",
           "native_block", "unit_vector"]


def check_threads(n_threads: Any, name: str = "n_threads", none: bool = True) -> int:
    """``n_threads`` as a count: None (where ``none`` allows it) gives the cores this
    process may use."""
    if n_threads is None and none:
        return int(_engine.available_cores())
    if isinstance(n_threads, (bool, np.bool_)) or not isinstance(n_threads, numbers.Integral) or n_threads < 1:
        raise ValueError(f"{name} must be a positive integer{' or None' if none else ''}, got {n_threads!r}")
    return int(n_threads)


def chunk_objective(data: Array, weight: Array, scale: Array, model: Array, sigma: float, *,
                    n_threads: int = 1) -> float:
    return float(_engine.sums(sigma, model, data, weight, scale, n_threads=n_threads))


def chunk_derivs(data: Array, weight: Array, scale: Array, model: Array, sigma: float, lambda_b: float,
                 atot: Array, AlBtot: Array, *, n_threads: int = 1) -> None:
    """Adds the chunk's gradient and A + lambda_b*B into ``atot`` and ``AlBtot``."""
    p = atot.shape[0]
    gradient, matrix = np.empty(p), np.empty((p, p))
    _engine.sums(sigma, model, data, weight, scale, lambda_b=lambda_b, gradient=gradient, hessian=matrix,
                 n_threads=n_threads)
    atot += gradient
    AlBtot += matrix


def chunk_gradient(data: Array, weight: Array, scale: Array, model: Array, sigma: float, *,
                   n_threads: int = 1) -> Gradient:
    """The objective's gradient, with the sum of the absolute values of its terms."""
    p = data.shape[1] * data.shape[2]
    g = Gradient(np.empty(p), np.empty(p))
    _engine.sums(sigma, model, data, weight, scale, gradient=g.value, magnitude=g.magnitude, n_threads=n_threads)
    return g


def chunk_scan(data: Array, weight: Array, scale: Array, unit: Array, model: Array, sigma: float,
               relative: Array, sketch: Sketch | None, sums: CovarianceSums | None = None, unit_scale: bool = False,
               codes: Array | None = None, residuals: Array | None = None, normal: bool = False, *,
               n_threads: int = 1) -> float:
    """One chunk's part of a scan, and its objective, in one engine read of its items: its
    relative weights into ``relative``, its squared norms counted into ``sketch``; where
    ``sums`` is given, the covariances' sums added into it (the middle, the Hessian and the
    gradient, which the certificate reads, the score's moments, with ``normal`` the normal
    matrix) and its residuals into ``residuals`` where given; the per-group gradients then
    from ``group_scores``.  (``unit`` and ``unit_scale``, which the native form needs, are
    not used.)"""
    n_items, m, n = data.shape
    p = m * n
    outputs: dict[str, Any] = {"relative": relative}
    if sketch is not None:
        # the engine counts the norms into the sketch's bins, in the items' order
        outputs.update(norms=np.empty(n_items), sketch_weight=sketch.weight, sketch_weighted=sketch.weighted)
    rest = None
    if sums is not None:
        rest = CovarianceSums.empty(p, None if sums.groups is None else sums.groups.shape[0])
        outputs.update(meat=rest.meat, hessian=rest.hessian, gradient=rest.gradient, psi=rest.psi)
        if normal:
            outputs["normal"] = rest.normal
        if residuals is not None or codes is not None:
            outputs["residuals"] = residuals if residuals is not None else np.empty((n_items, m))
    value = float(_engine.sums(sigma, model, data, weight, scale, n_threads=n_threads, **outputs))
    if sums is not None and rest is not None:
        if codes is not None and rest.groups is not None:
            group_scores(data, None, weight, scale, sigma, relative, outputs["residuals"], codes, rest.groups)
        sums.merge(rest)
    return value


def chunk_sums_at(data: Array, weight: Array, scale: Array, model: Array, sigma: float, gradient: Gradient,
                  hessian: Array, *, n_threads: int = 1) -> float:
    """The chunk's objective, with its gradient (and the sum of its terms' sizes) and its
    Hessian added into ``gradient`` and ``hessian``: all three from one read of the items."""
    p = hessian.shape[0]
    g, size, matrix = np.empty(p), np.empty(p), np.empty((p, p))
    value = float(_engine.sums(sigma, model, data, weight, scale, gradient=g, magnitude=size, hessian=matrix,
                               n_threads=n_threads))
    gradient.value += g
    gradient.magnitude += size
    hessian += matrix
    return value


def item_leverages(data: Array, weight: Array, scale: Array, model: Array, sigma: float, h_inv: Array, power: int,
                   n_threads: int = 1) -> Array:
    """Each item's leverage of a block in the native layout, from the relative weights of
    one engine read (zeros where ``power`` is 0: HC0's and HC1's middle needs none)."""
    if not power:
        return np.zeros(data.shape[0])
    relative = np.empty(data.shape[0])
    _engine.sums(sigma, model, data, weight, scale, relative=relative, n_threads=n_threads)
    return leverages(data, weight, scale, model, sigma, relative, h_inv, n_threads)


def chunk_reweighted_meat(data: Array, weight: Array, scale: Array, model: Array, sigma: float, h_inv: Array,
                          power: int, frequency: bool, *, n_threads: int = 1) -> Reweighted:
    """One chunk's reweighted middle (``PassProvider.reweighted_meat``): the relative
    weights from one engine read, the leverages from them in NumPy (each item's own), and
    the middle from a second engine read at the reweighted weights."""
    p = data.shape[1] * data.shape[2]
    h = item_leverages(data, weight, scale, model, sigma, h_inv, power, n_threads)
    w, top = leverage_weights(weight, h, power, frequency)
    meat = np.empty((p, p))
    _engine.sums(sigma, model, data, w, scale, meat=meat, n_threads=n_threads)
    return Reweighted(meat, top)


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



def unit_vector(n_items: int) -> Array:
    """n ones that cost no memory (one value, stride 0): the default weight and scale."""
    out: Array = np.broadcast_to(np.float64(1.0), (n_items,))
    return out


def items_shape(items: Items) -> tuple[int, int, int]:
    """(N, m, n) of a source."""
    if isinstance(items, tuple):
        x, y = items
        return x.shape[0], y.shape[1], x.shape[1] + 1
    n_items, m, n = items.shape
    return n_items, m, n


def native_block(items: Items, a: int, b: int, shift: Array | None = None) -> Array:
    """Items [a, b) in the native layout, less ``shift`` (m, n) where given: the source
    itself where it is an array and no shift is asked, else a block-sized temporary."""
    if isinstance(items, tuple):
        x, y = items
        d = x.shape[1]
        out = np.empty((b - a, y.shape[1], d + 1))
        out[:, :, :d] = x[a:b, None, :]
        out[:, :, d] = y[a:b]
    elif shift is None:
        return items[a:b]
    else:
        out = np.array(items[a:b], dtype=np.float64)
    if shift is not None:
        out -= shift
    return out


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
    c_total = float(out[2])
    top = out[5 : 5 + p].reshape(m, n).copy()
    s1, s2 = out[5 + p : 5 + 2 * p], out[5 + 2 * p : 5 + 3 * p]
    if c_total > 0:
        # (values beyond the fit's range overflow here: the estimator reads those anew, scaled)
        with np.errstate(over="ignore", invalid="ignore"):
            offset = s1 / c_total
            mean = (pivot + offset) if shift is None else offset
            squares = np.maximum(s2 - s1 * offset, 0.0)
        moments = ColumnMoments(c_total, mean.reshape(m, n), squares.reshape(m, n))
    else:
        moments = ColumnMoments.empty((m, n))
    return Facts(int(out[0]), float(out[1]), float(out[3]), int(out[4]), top, moments,
                 out[5 + 3 * p : 5 + 3 * p + m].copy(), out[5 + 3 * p + m :].copy())


def chunk_first_pass(data: Array, weight: Array | None, scale: Array | None, name: str, *,
                     n_threads: int = 1) -> tuple[float, ColumnMoments]:
    """One chunk's check of its values (a ValueError naming ``name`` and the item), its
    reach and its columns' moments (``first_pass``), in one read; None stands for unit
    weights or scales."""
    arr = data if data.dtype == np.float64 else np.asarray(data, dtype=np.float64)
    unit = unit_vector(arr.shape[0])
    facts = first_pass(arr, unit if weight is None else weight, unit if scale is None else scale,
                       n_threads=n_threads)
    check_bad_item(arr, facts.first_bad, name)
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


class EnginePasses:
    """Passes over items in memory, on ``n_threads`` threads: one engine call each.

    ``data`` is the native layout (N, m, n) or a pair (X, Y); ``shift`` (m, n), where
    given, is subtracted from every item's entries as the engine reads them (the centred
    fit's items, with no copy).  ``facts``, where not given, come from one first pass here.

    Every objective pass forms the gradient and the Hessian too and keeps them
    (``KeptSums``): the derivatives (lambda_b = 1) and the gradient at that model, and the
    final scan's Hessian, then cost no pass.  Each sum is the same bits whichever others
    one engine call forms with it.

    ``passes`` counts the passes made over all the items, by kind (those over the warm
    start's sample are counted by the sample's own provider, ``sample``)."""

    def __init__(self, data: Items, weight: Array, scale: Array, unit: Array | None = None,
                 progress: Progress | None = None, groups: Groups | None = None, *, n_threads: int = 1,
                 shift: Array | None = None, facts: Facts | None = None) -> None:
        self.data = data
        self.n_items, m, n = items_shape(data)
        self.shape = (m, n)
        self.weight, self.scale = weight, scale
        self.unit = unit if unit is not None else unit_vector(self.n_items)
        self.unit_weights = weight is self.unit
        self.unit_scale = scale is self.unit
        self.groups = groups
        self.progress = progress
        self.n_threads = n_threads
        self.shift = shift
        self.facts = facts if facts is not None else first_pass(data, weight, scale, n_threads=n_threads)
        self.n_positive = self.facts.n_positive
        self.total_weight = float(self.n_items) if self.unit_weights else self.facts.total_weight
        self.passes: Counter[str] = Counter()
        self.sample: EnginePasses | None = None
        self._kept = KeptSums()
        self._relative: Array | None = None  # the scans' buffer, made by the first that needs it
        # The targets' sums formed beside this provider's passes (``ride``), which its
        # targets provider answers from.
        self._side = KeptSums(RIDES)
        self._ride: tuple[Array, float, Callable[[Array, Array, Array], Array | None]] | None = None

    def _tick(self, what: str) -> None:
        self.passes[what] += 1
        if self.progress is not None:
            self.progress.start_pass(what)

    def _done(self) -> None:
        if self.progress is not None:
            self.progress.advance(self.n_items)

    def ride(self, model: Array, sigma: float, advance: Callable[[Array, Array, Array], Array | None]) -> None:
        """The targets alone at ``model`` and ``sigma`` (the intercepts' fit of the measure
        of fit) are summed in this provider's next pass at that sigma, in the same read, and
        kept for ``targets()``; then at ``advance(model, gradient, hessian)`` of those sums,
        in the pass after, while it gives a model (RIDES models at most)."""
        self._ride = (np.asarray(model, dtype=np.float64), float(sigma), advance)
        self._side = KeptSums(RIDES)  # (a targets provider made before keeps the old)

    def _sums(self, model: Array, sigma: float, **outputs: Any) -> float:
        ride = self._ride
        if ride is None or ride[1] != sigma:
            return float(_engine.sums(sigma, model, self.data, self.weight, self.scale, shift=self._flat_shift(),
                                      n_threads=self.n_threads, **outputs))
        b, _, advance = ride
        m = self.shape[0]
        side = np.empty(1 + m + m * m)
        value = float(_engine.sums(sigma, model, self.data, self.weight, self.scale, shift=self._flat_shift(),
                                   baseline=b, baseline_sums=side, n_threads=self.n_threads, **outputs))
        gradient, hessian = side[1 : 1 + m].copy(), side[1 + m :].reshape(m, m).copy()
        self._side.keep(b, sigma, float(side[0]), Gradient(gradient), hessian)
        following = advance(b, gradient, hessian) if len(self._side.kept) < RIDES else None
        self._ride = None if following is None else (following, sigma, advance)
        return value

    def _flat_shift(self) -> Array | None:
        return None if self.shift is None else self.shift.reshape(-1)

    def objective(self, model: Array, sigma: float) -> float:
        kept = self._kept.at(model, sigma)
        if kept is not None:
            return kept.objective
        self._tick("objective")
        p = self.shape[0] * self.shape[1]
        g, hessian = Gradient(np.empty(p), np.empty(p)), np.empty((p, p))
        assert g.magnitude is not None
        value = self._sums(model, sigma, gradient=g.value, magnitude=g.magnitude, hessian=hessian)
        self._kept.keep(model, sigma, value, g, hessian)
        self._done()
        return value

    def derivatives(self, model: Array, sigma: float, lambda_b: float) -> tuple[Array, Array]:
        kept = self._kept.derivatives(model, sigma, lambda_b)
        if kept is not None:
            return kept
        self._tick("derivatives")
        p = self.shape[0] * self.shape[1]
        atot, AlBtot = np.empty(p), np.empty((p, p))
        self._sums(model, sigma, lambda_b=lambda_b, gradient=atot, hessian=AlBtot)
        self._done()
        return atot, AlBtot

    def gradient(self, model: Array, sigma: float) -> Gradient:
        kept = self._kept.gradient(model, sigma)
        if kept is not None:
            return kept
        self._tick("gradient")
        p = self.shape[0] * self.shape[1]
        g = Gradient(np.empty(p), np.empty(p))
        self._sums(model, sigma, gradient=g.value, magnitude=g.magnitude)
        self._done()
        return g

    def scan(self, model: Array, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        """One engine read gives the relative weights, the sketch of the squared norms, and
        with ``meat`` the middle, the Hessian, the gradient (whose objective is kept), the
        score's moments and with ``normal`` the normal matrix, and where the weights are
        kept, the residuals and the fitted values; the per-group scores (groups) from
        ``group_scores``, in NumPy."""
        self._tick("weights")
        if self._relative is None:
            self._relative = np.empty(self.n_items)
        relative = self._relative
        m = self.shape[0]
        p = m * self.shape[1]
        result = Scan(Sketch.empty())
        codes = None if self.groups is None else self.groups.codes
        outputs: dict[str, Any] = {"relative": relative}
        if sketch:
            # the engine counts each item's norm into the sketch's bins, in the items' order
            outputs.update(norms=np.empty(self.n_items), sketch_weight=result.sketch.weight,
                           sketch_weighted=result.sketch.weighted)
        sums = None
        if meat:
            sums = result.sums = CovarianceSums.empty(p, None if self.groups is None else self.groups.count)
            sums.ways = None if self.groups is None else self.groups.ways
            outputs.update(meat=sums.meat, hessian=sums.hessian, gradient=sums.gradient, psi=sums.psi)
            if normal:
                outputs["normal"] = sums.normal
            if keep_weights:
                result.residuals = outputs["residuals"] = np.empty((self.n_items, m))
                result.fitted = outputs["fitted"] = np.empty((self.n_items, m))
            elif codes is not None:
                outputs["residuals"] = np.empty((self.n_items, m))  # for the groups' scores
        value = self._sums(model, sigma, **outputs)
        if sums is not None:
            if codes is not None and sums.groups is not None:
                group_scores(self.data, self.shift, self.weight, self.scale, sigma, relative, outputs["residuals"],
                             codes, sums.groups)
            self._kept.keep(model, sigma, value, Gradient(sums.gradient.copy()), sums.hessian.copy())
        if keep_weights:
            # the buffer becomes the weights (no second N-vector); a later scan makes another.
            # The engine's 1 / sqrt(1 + u^2) is at most 1 as computed (sqrt(s) >= 1 for s >= 1).
            result.weights = relative
            self._relative = None
        self._done()
        return result

    def largest_target(self) -> float:
        return self.facts.reach

    def column_moments(self) -> ColumnMoments:
        return self.facts.moments

    def reweighted_meat(self, model: Array, sigma: float, h_inv: Array, power: int, frequency: bool) -> Reweighted:
        """The middle at the leverage-reweighted weights (see ``chunk_reweighted_meat``): the
        leverages block by block from native-layout temporaries (each item's own value)."""
        self._tick("reweighted")
        m, n = self.shape
        h = np.empty(self.n_items)
        step = 1 << 16
        for a in range(0, self.n_items, step):
            b = min(self.n_items, a + step)
            h[a:b] = item_leverages(native_block(self.data, a, b, self.shift), self.weight[a:b], self.scale[a:b],
                                    model, sigma, h_inv, power, self.n_threads)
        w, top = leverage_weights(np.asarray(self.weight), h, power, frequency)
        meat = np.empty((m * n, m * n))
        _engine.sums(sigma, model, self.data, w, self.scale, shift=self._flat_shift(), meat=meat,
                     n_threads=self.n_threads)
        self._done()
        return Reweighted(meat, top)

    def _like(self, data: Items, weight: Array, scale: Array, unit: Array, facts: Facts | None,
              shift: Array | None, groups: Groups | None) -> EnginePasses:
        return EnginePasses(data, weight, scale, unit, self.progress, groups, n_threads=self.n_threads, shift=shift,
                            facts=facts)

    def centred(self, shift: Array) -> EnginePasses:
        """The same items less ``shift``: the engine subtracts it as it reads them (no
        copy).  Their reach is the larger distance of the targets' extremes from the shift
        for one row of unit scales (the same bits as the shifted items' own: rounding is
        monotone), else from one more first pass, over the shifted targets."""
        total = shift if self.shift is None else self.shift + shift
        facts = self.facts
        if self.shape[0] == 1 and self.unit_scale:
            centre = float(total[0, -1])
            reach = max(float(facts.highest[0] - centre), float(centre + facts.lowest[0]), 0.0) \
                if facts.n_positive else 0.0
        else:
            reach = first_pass(self.data, self.weight, self.scale, n_threads=self.n_threads, shift=total).reach
        return self._like(self.data, self.weight, self.scale, self.unit, self.facts.shifted(shift, reach), total,
                          self.groups)

    def subsample(self, stride: int) -> EnginePasses:
        """Every ``stride``-th item of positive weight, read less the same shift: a view of the
        items where every item counts, else a copy in the native layout (a few percent of
        the data)."""
        if self.unit_weights or self.n_positive == self.n_items:
            take: slice | Array = slice(None, None, stride)
        else:
            take = np.flatnonzero(self.weight > 0)[::stride]
        data: Items
        if isinstance(take, slice):
            # a view: the engine reads every stride-th item where it is
            data = (self.data[0][take], self.data[1][take]) if isinstance(self.data, tuple) else self.data[take]
            if not isinstance(data, tuple) and abs(data.strides[0]) >= 4096:
                # items a page apart or more cost a miss each, pass after pass: a copy (the
                # sample holds at most about 2^18 of them there) costs that once
                data = np.ascontiguousarray(data)
        elif isinstance(self.data, tuple):
            x, y = self.data[0][take], self.data[1][take]
            d = x.shape[1]
            data = np.empty((x.shape[0], y.shape[1], d + 1))
            data[:, :, :d] = x[:, None, :]
            data[:, :, d] = y
        else:
            data = np.ascontiguousarray(self.data[take])
        unit = unit_vector(items_shape(data)[0])
        weight = unit if self.unit_weights else self.weight[take]
        scale = unit if self.unit_scale else self.scale[take]
        sample = EnginePasses(data, weight, scale, unit, n_threads=self.n_threads, shift=self.shift)
        self.sample = sample
        return sample

    def targets(self) -> EnginePasses:
        """The targets alone: a view of the source (the engine reads them strided: no copy)."""
        if isinstance(self.data, tuple):
            x, y = self.data
            data: Items = (x[:, :0], y)
        else:
            data = self.data[:, :, -1:]
        shift = None if self.shift is None else self.shift[:, -1:].copy()
        m = self.shape[0]
        facts = dataclasses.replace(self.facts, top=self.facts.top[:, -1:].copy(),
                                    moments=ColumnMoments.empty((m, 1)))
        passes = self._like(data, self.weight, self.scale, self.unit, facts, shift, None)
        passes._kept = self._side  # what rode on this provider's passes
        return passes
