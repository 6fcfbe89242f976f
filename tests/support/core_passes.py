"""The native core's passes: the oracle of the pass layer's tests.

The same passes as ``vantrel._engine_passes.BlockPasses``, each by the native core's three
functions (``linear_regressor_pseudo_huber_fast``) or NumPy, over arrays in memory, one
block: other roundings of the same sums.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np

from vantrel._passes import (BLOCK_BYTES, SKETCH_BLOCK, ColumnMoments, CovarianceSums, Gradient, Groups, Reweighted, Scan, Sketch, centre_into,
                             chunk_largest_target, chunk_meat, chunk_relative_weights, leverage_weights, leverages,
                             positive_count)
from vantrel._progress import Progress
from vantrel.native import linear_regressor_pseudo_huber_fast as native

Array = np.ndarray[Any, Any]


def squared_norms(relative: np.ndarray, sigma: float) -> np.ndarray:
    """|r_i|^2 / scale_i^2 back from the relative weights 1/s, as (s^2 - 1) * sigma^2:
    never negative, never NaN, at most 1e300."""
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        v: np.ndarray = np.reciprocal(relative)
        v *= v
        v -= 1.0
        v *= sigma * sigma
    np.nan_to_num(v, copy=False, nan=1e300, posinf=1e300)
    np.maximum(v, 0.0, out=v)
    return v


# Large arrays take their columns' moments from every MOMENTS_STRIDE-th item, from
# MOMENTS_ITEMS such items on.
MOMENTS_STRIDE = 16
MOMENTS_ITEMS = 16384


def moments_of(data: Array, weight: Array, scale: Array) -> ColumnMoments:
    """The moments of one chunk, in blocks of bounded size."""
    moments = ColumnMoments.empty((data.shape[1], data.shape[2]))
    step = max(1, BLOCK_BYTES // (8 * max(1, data.shape[1] * data.shape[2])))
    for a in range(0, data.shape[0], step):
        b = a + step
        c = weight[a:b] / (scale[a:b] * scale[a:b])
        total = float(c.sum())
        if not total > 0:
            continue
        block = data[a:b]
        mean = np.einsum("i,imn->mn", c, block) / total
        dev = block - mean
        dev *= dev
        moments.merge(ColumnMoments(total, mean, np.einsum("i,imn->mn", c, dev)))
    return moments


def sampled_moments(data: Array, weight: Array, scale: Array) -> ColumnMoments:
    """The moments from every MOMENTS_STRIDE-th item of a large chunk, else, or where those
    items all weigh nothing, from all."""
    if data.shape[0] >= MOMENTS_STRIDE * MOMENTS_ITEMS:
        moments = moments_of(data[::MOMENTS_STRIDE], weight[::MOMENTS_STRIDE], scale[::MOMENTS_STRIDE])
        if moments.total > 0:
            return moments
    return moments_of(data, weight, scale)


def core_reweighted_meat(data: Array, weight: Array, scale: Array, model: Array, sigma: float, h_inv: Array,
                          power: int, frequency: bool) -> Reweighted:
    """One chunk's reweighted middle (``PassProvider.reweighted_meat``), in NumPy."""
    p = data.shape[1] * data.shape[2]
    relative = np.empty(data.shape[0])
    chunk_relative_weights(data, np.ones(data.shape[0]), scale, model, sigma, relative, False)
    h = leverages(data, weight, scale, model, sigma, relative, h_inv) if power else np.zeros(data.shape[0])
    w, top = leverage_weights(weight, h, power, frequency)
    sums = CovarianceSums.empty(p)
    chunk_meat(data, w, scale, model, sigma, relative, sums, normal=False)
    return Reweighted(sums.meat, top)


def core_objective(data: Array, weight: Array, scale: Array, model: Array, sigma: float) -> float:
    residual = np.empty(data.shape[1])
    return native.linear_regressor_pseudo_huber_objective_func(sigma, model, data, weight, scale, residual)


def core_derivs(data: Array, weight: Array, scale: Array, model: Array, sigma: float, lambda_b: float,
                 atot: Array, AlBtot: Array) -> None:
    """Adds the chunk's gradient and A + lambda_b*B into ``atot`` and ``AlBtot``."""
    _, m, n = data.shape
    native.linear_regressor_pseudo_huber_weighted_derivs(
        sigma, lambda_b, model, data, weight, scale, np.empty(m), np.empty((m, n)), atot, AlBtot
    )




def core_scan(data: Array, weight: Array, scale: Array, unit: Array, model: Array, sigma: float,
               relative: Array, sketch: Sketch | None, sums: CovarianceSums | None = None, unit_scale: bool = False,
               codes: Array | None = None, residuals: Array | None = None, normal: bool = False) -> None:
    """One chunk's part of a scan: writes its relative weights into ``relative``, counts its
    squared norms into ``sketch`` where given (in blocks, so that the temporaries stay small
    beside the data) and, where ``sums`` is given, adds the covariances' sums (``chunk_meat``; the
    normal matrix with ``normal``)."""
    chunk_relative_weights(data, unit, scale, model, sigma, relative, unit_scale)
    if sketch is not None:
        for a in range(0, data.shape[0], SKETCH_BLOCK):
            b = a + SKETCH_BLOCK
            sketch.add(squared_norms(relative[a:b], sigma), weight[a:b])
    if sums is not None:
        chunk_meat(data, weight, scale, model, sigma, relative, sums, codes, residuals, normal=normal)


def core_gradient(data: Array, weight: Array, scale: Array, model: Array, sigma: float) -> Gradient:
    """The objective's gradient sum_i w_i rhop_i J_i^T r_i, in NumPy, block by block."""
    n_items, m, n = data.shape
    coef = model.reshape(m, n)
    lin = coef.copy()
    lin[:, n - 1] = -1.0
    g = np.zeros((m, n))
    step = max(1, min(16384, BLOCK_BYTES // (8 * m * n)))
    for a in range(0, n_items, step):
        b = min(n_items, a + step)
        block = data[a:b]
        if m == 1:
            r = (block[:, 0, :] @ lin[0])[:, None]
        else:
            r = np.einsum("imk,mk->im", block, lin)
        r += coef[:, n - 1]
        this_sigma = sigma * scale[a:b]
        inv_var = 1.0 / (this_sigma * this_sigma)
        c = weight[a:b] * inv_var / np.sqrt(1.0 + np.einsum("im,im->i", r, r) * inv_var)
        r *= c[:, None]
        if m == 1:
            g[0] += r[:, 0] @ block[:, 0, :]
        else:
            g += np.einsum("im,imk->mk", r, block)
        # the last column holds the targets: the intercept's terms are the residuals alone
        g[:, n - 1] += r.sum(axis=0) - np.einsum("im,im->m", r, block[:, :, n - 1])
    return Gradient(g.reshape(-1))




class ArrayPasses:
    """Passes over arrays in memory: one native call each."""

    def __init__(self, data: np.ndarray, weight: np.ndarray, scale: np.ndarray, unit: np.ndarray,
                 progress: Progress | None = None, groups: Groups | None = None) -> None:
        self.data, self.weight, self.scale, self.unit = data, weight, scale, unit
        self.groups = groups
        self.n_items = data.shape[0]
        self.shape = (data.shape[1], data.shape[2])
        self.total_weight = float(np.sum(weight)) if weight is not unit else float(self.n_items)
        self.n_positive = positive_count(weight, unit)
        self.progress = progress
        self.unit_scale = scale is unit
        self._relative: np.ndarray | None = None  # the scans' buffer, made by the first that needs it
        self._moments: ColumnMoments | None = None
        self._reach: float | None = None

    def _tick(self, what: str) -> None:
        if self.progress is not None:
            self.progress.start_pass(what)

    def _done(self) -> None:
        if self.progress is not None:
            self.progress.advance(self.n_items)

    def objective(self, model: Array, sigma: float) -> float:
        self._tick("objective")
        value = core_objective(self.data, self.weight, self.scale, model, sigma)
        self._done()
        return value

    def derivatives(self, model: Array, sigma: float, lambda_b: float) -> tuple[Array, Array]:
        self._tick("derivatives")
        p = self.shape[0] * self.shape[1]
        atot, AlBtot = np.zeros(p), np.zeros((p, p))
        core_derivs(self.data, self.weight, self.scale, model, sigma, lambda_b, atot, AlBtot)
        self._done()
        return atot, AlBtot

    def scan(self, model: Array, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        self._tick("weights")
        if self._relative is None:
            self._relative = np.empty(self.n_items)
        relative = self._relative
        p = self.shape[0] * self.shape[1]
        result = Scan(Sketch.empty())
        groups = self.groups
        if meat:
            result.sums = CovarianceSums.empty(p, None if groups is None else groups.count)
            result.sums.ways = None if groups is None else groups.ways
            if keep_weights:
                result.residuals = np.empty((self.n_items, self.shape[0]))
        self._scan_items(model, sigma, result, None if groups is None else groups.codes, normal, sketch)
        if keep_weights:
            # the buffer becomes the weights (no second N-vector); a later scan makes another
            result.weights = np.minimum(relative, 1.0, out=relative)
            self._relative = None
        self._done()
        return result

    def _scan_items(self, model: Array, sigma: float, result: Scan, codes: Array | None, normal: bool,
                    sketch: bool) -> None:
        """The scan's one read of the items, into ``result`` and the relative weights."""
        assert self._relative is not None
        core_scan(self.data, self.weight, self.scale, self.unit, model, sigma, self._relative,
                   result.sketch if sketch else None, result.sums, self.unit_scale, codes, result.residuals, normal)

    def largest_target(self) -> float:
        """Made on the first call and kept."""
        if self._reach is None:
            self._reach = chunk_largest_target(self.data, None if self.weight is self.unit else self.weight,
                                               None if self.unit_scale else self.scale)
        return self._reach

    @property
    def held_moments(self) -> ColumnMoments | None:
        """The columns' moments where a pass has formed them already."""
        return self._moments

    def column_moments(self) -> ColumnMoments:
        """Made on the first call and kept (``ColumnMoments.sampled``)."""
        if self._moments is None:
            self._moments = sampled_moments(self.data, self.weight, self.scale)
        return self._moments

    def centred(self, shift: Array) -> ArrayPasses:
        """The same items less ``shift``, in a copy of the data (N*m*n doubles)."""
        data = centre_into(self.data, shift, np.empty(self.data.shape))
        passes = ArrayPasses(data, self.weight, self.scale, self.unit, self.progress, groups=self.groups)
        if self._moments is not None:
            moments = self._moments
            passes._moments = ColumnMoments(moments.total, moments.mean - shift, moments.squares.copy())
        return passes

    def subsample(self, stride: int) -> ArrayPasses:
        """Every ``stride``-th item of positive weight, copied together (a few percent of
        the data)."""
        if self.weight is self.unit or self.n_positive == self.n_items:
            take: slice | np.ndarray = slice(None, None, stride)
        else:
            take = np.flatnonzero(self.weight > 0)[::stride]
        data = np.ascontiguousarray(self.data[take])
        unit = np.ones(data.shape[0])
        weight = unit if self.weight is self.unit else self.weight[take].copy()
        scale = unit if self.unit_scale else self.scale[take].copy()
        return ArrayPasses(data, weight, scale, unit)

    def targets(self) -> ArrayPasses:
        """The targets, a view of the data (the passes read strided: no copy)."""
        data = self.data[:, :, -1:]
        passes = ArrayPasses(data, self.weight, self.scale, self.unit)
        passes._reach = self._reach
        return passes

    def gradient(self, model: Array, sigma: float) -> Gradient:
        return core_gradient(self.data, self.weight, self.scale, model, sigma)

    def reduce_blocks(self, what: str, fn: Callable[[Array, Array, Array], Any],
                      combine: Callable[[list[Any]], Any]) -> Any:
        """The items as one block."""
        return combine([fn(self.data, self.weight, self.scale)])

    def reweighted_meat(self, model: Array, sigma: float, h_inv: Array, power: int, frequency: bool) -> Reweighted:
        self._tick("reweighted")
        out = core_reweighted_meat(self.data, self.weight, self.scale, model, sigma, h_inv, power, frequency)
        self._done()
        return out
