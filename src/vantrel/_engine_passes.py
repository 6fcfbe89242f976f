"""The fit's passes on the engine (``vantrel._engine``): every core, the same bits on any
number of them.

The per-chunk work of ``_passes`` (``chunk_objective``, ``chunk_derivs``,
``chunk_gradient``, ``chunk_scan``) with the same signatures and ``n_threads`` besides, and
``EnginePasses``, the provider over arrays in memory.  One engine call reads the items once
and forms every sum a pass needs; the native core stays the exact public layer and the
engine's oracle in the tests.
"""

from __future__ import annotations

import dataclasses
import numbers
from collections import Counter
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _engine
from ._passes import (SKETCH_BLOCK, ArrayPasses, CovarianceSums, Gradient, Groups, Reweighted, Scan, Sketch,
                      chunk_meat, chunk_residuals, leverage_weights, leverages)

if TYPE_CHECKING:
    from ._progress import Progress

Array = np.ndarray[Any, Any]

__all__ = ["EnginePasses", "KeptSums", "check_threads", "chunk_objective", "chunk_derivs", "chunk_gradient",
           "chunk_reweighted_meat", "chunk_scan", "chunk_sums_at"]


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
    """One chunk's part of a scan, and its objective: its relative weights into ``relative`` and its squared
    norms into ``sketch``, in one read of its items; where ``sums`` is given, the
    covariances' sums added into it.  Of those, the middle, the Hessian and the gradient
    (which the certificate reads, and whose bits the fit depends on) come from the same
    engine read; ``residuals`` from one product with the model; the normal matrix and the
    score's moments (with ``normal``: only the model-based covariance reads them beyond the
    counts) and the per-group gradients from ``_passes.chunk_meat`` in NumPy.  (``unit`` and ``unit_scale``, which the native
    form needs, are not used.)"""
    p = data.shape[1] * data.shape[2]
    norms = np.empty(data.shape[0]) if sketch is not None else None
    middle = np.empty((p, p)) if sums is not None else None
    matrix = np.empty((p, p)) if sums is not None else None
    g = np.empty(p) if sums is not None else None
    value = float(_engine.sums(sigma, model, data, weight, scale, relative=relative, norms=norms, meat=middle,
                               hessian=matrix, gradient=g, n_threads=n_threads))
    rest = None if sums is None else CovarianceSums.empty(p, None if sums.groups is None else sums.groups.shape[0])
    if sketch is not None and norms is not None:
        # the sketch's bins take finite norms (a norm beyond 1e300 is an outlier all the same)
        np.minimum(norms, 1e300, out=norms)
        for a in range(0, data.shape[0], SKETCH_BLOCK):
            sketch.add(norms[a : a + SKETCH_BLOCK], weight[a : a + SKETCH_BLOCK])
    if sums is not None and rest is not None:
        if normal or codes is not None:
            chunk_meat(data, weight, scale, model, sigma, relative, rest, codes, residuals, model_sums=False,
                       normal=normal)
        else:
            # the score's moments beyond the counts are the model-based covariance's alone
            rest.psi[:2] = np.count_nonzero(weight > 0), weight.sum()
            if residuals is not None:
                chunk_residuals(data, model, residuals)
        rest.meat[...], rest.hessian[...], rest.gradient[...] = middle, matrix, g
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


def chunk_reweighted_meat(data: Array, weight: Array, scale: Array, model: Array, sigma: float, h_inv: Array,
                          power: int, frequency: bool, *, n_threads: int = 1) -> Reweighted:
    """One chunk's reweighted middle (``PassProvider.reweighted_meat``): the relative
    weights from one engine read, the leverages from them in NumPy (each item's own), and
    the middle from a second engine read at the reweighted weights."""
    p = data.shape[1] * data.shape[2]
    if power:
        relative = np.empty(data.shape[0])
        _engine.sums(sigma, model, data, weight, scale, relative=relative, n_threads=n_threads)
        h = leverages(data, weight, scale, model, sigma, relative, h_inv, n_threads)
    else:
        h = np.zeros(data.shape[0])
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
    """The objective, gradient and Hessian of a provider's last objective pass.

    The solver asks for the objective at a candidate model and, where it accepts it, for
    the gradient and the Hessian there next: a provider that forms all three in its
    objective pass (one read of the items gives them) answers those asks from here."""

    def __init__(self) -> None:
        self.last: _AtModel | None = None

    def keep(self, model: Array, sigma: float, objective: float, gradient: Gradient, hessian: Array) -> None:
        self.last = _AtModel((model.tobytes(), float(sigma)), objective, gradient, hessian)

    def at(self, model: Array, sigma: float) -> _AtModel | None:
        last = self.last
        return last if last is not None and last.key == (model.tobytes(), float(sigma)) else None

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


class EnginePasses(ArrayPasses):
    """Passes over arrays in memory, on ``n_threads`` threads: one engine call each.

    Every objective pass forms the gradient and the Hessian too and keeps them
    (``KeptSums``): the derivatives (lambda_b = 1) and the gradient at that model, and the
    final scan's Hessian, then cost no pass.  Each sum is the same bits whichever others
    one engine call forms with it.

    ``passes`` counts the passes made over all the items, by kind (those over the warm
    start's sample are counted by the sample's own provider, ``sample``)."""

    def __init__(self, data: Array, weight: Array, scale: Array, unit: Array, progress: Progress | None = None,
                 groups: Groups | None = None, *, n_threads: int = 1) -> None:
        super().__init__(data, weight, scale, unit, progress, groups)
        self.n_threads = n_threads
        self.passes: Counter[str] = Counter()
        self.sample: EnginePasses | None = None
        self._kept = KeptSums()

    def _tick(self, what: str) -> None:
        self.passes[what] += 1
        super()._tick(what)

    def objective(self, model: Array, sigma: float) -> float:
        kept = self._kept.at(model, sigma)
        if kept is not None:
            return kept.objective
        self._tick("objective")
        p = self.shape[0] * self.shape[1]
        g, hessian = Gradient(np.zeros(p), np.zeros(p)), np.zeros((p, p))
        value = chunk_sums_at(self.data, self.weight, self.scale, model, sigma, g, hessian, n_threads=self.n_threads)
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
        _engine.sums(sigma, model, self.data, self.weight, self.scale, lambda_b=lambda_b, gradient=atot,
                     hessian=AlBtot, n_threads=self.n_threads)
        self._done()
        return atot, AlBtot

    def gradient(self, model: Array, sigma: float) -> Gradient:
        kept = self._kept.gradient(model, sigma)
        if kept is not None:
            return kept
        self._tick("gradient")
        g = chunk_gradient(self.data, self.weight, self.scale, model, sigma, n_threads=self.n_threads)
        self._done()
        return g

    def _scan_items(self, model: Array, sigma: float, result: Scan, codes: Array | None, normal: bool,
                    sketch: bool) -> None:
        """With the covariances' sums, the same read's objective, gradient and Hessian are
        kept (the final scan made ahead of the objective's ask at the last step)."""
        assert self._relative is not None
        value = chunk_scan(self.data, self.weight, self.scale, self.unit, model, sigma, self._relative,
                           result.sketch if sketch else None, result.sums, self.unit_scale, codes, result.residuals, normal,
                           n_threads=self.n_threads)
        sums = result.sums
        if sums is not None:
            self._kept.keep(model, sigma, value, Gradient(sums.gradient.copy()), sums.hessian.copy())

    def reweighted_meat(self, model: Array, sigma: float, h_inv: Array, power: int, frequency: bool) -> Reweighted:
        self._tick("reweighted")
        out = chunk_reweighted_meat(self.data, self.weight, self.scale, model, sigma, h_inv, power, frequency,
                                    n_threads=self.n_threads)
        self._done()
        return out

    def _like(self, other: ArrayPasses) -> EnginePasses:
        """``other``'s items on this provider's threads."""
        passes = EnginePasses(other.data, other.weight, other.scale, other.unit, other.progress, other.groups,
                              n_threads=self.n_threads)
        passes._moments = other._moments
        return passes

    def centred(self, shift: Array) -> EnginePasses:
        return self._like(super().centred(shift))

    def subsample(self, stride: int) -> EnginePasses:
        self.sample = self._like(super().subsample(stride))
        return self.sample

    def targets(self) -> EnginePasses:
        passes = self._like(super().targets())
        passes._reach = self._reach
        return passes
