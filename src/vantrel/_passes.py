"""Passes over a data set: what the fit needs from the items, one full pass each.

The solver (``_solver``) sees the data only through these few sums, so the same loop runs
over arrays in memory, over chunks read one after another, or over blocks on other
machines; each kind of source is read by a provider with the methods of ``PassProvider``
(``_engine_passes.BlockPasses`` for memory and chunks).  The value types of a pass and how
they merge are here, with the per-block NumPy work that the Dask provider and the solver
share.
"""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

from .native import linear_regressor_pseudo_huber_fast as native

if TYPE_CHECKING:
    from ._progress import Progress

Array = np.ndarray[Any, Any]

# The noise-scale sketch: squared residual norms (in units of each item's scale) are
# counted on a fixed grid, whatever the data, so that sketches of different chunks add up
# bin by bin.  A bin is a value of the top bits of the double: its exponent and the first
# _MANTISSA_BITS bits of its mantissa, BINS_PER_OCTAVE bins an octave (at most 1.6% wide).
_MANTISSA_BITS = 6
BINS_PER_OCTAVE = 1 << _MANTISSA_BITS
_N_BINS = 2048 * BINS_PER_OCTAVE  # every finite non-negative double, and +inf
# Items per block of the NumPy work (the sandwich's middle), a few hundred KiB a block.
BLOCK_BYTES = 1 << 21
SKETCH_BLOCK = 1 << 17


@dataclasses.dataclass
class Sketch:
    """Per bin of squared residual norm: total weight and total weighted norm."""

    weight: np.ndarray
    weighted: np.ndarray

    @classmethod
    def empty(cls) -> Sketch:
        return cls(np.zeros(_N_BINS), np.zeros(_N_BINS))

    def add(self, v: np.ndarray, w: np.ndarray, scratch: tuple[np.ndarray, np.ndarray] | None = None) -> None:
        """Counts the squared norms ``v`` (>= 0) with weights ``w``; ``scratch``, where
        given, holds the temporaries (int64 and float64, at least v's size)."""
        # v >= 0 (never NaN), so its bits order like its values
        if scratch is None:
            index = np.ascontiguousarray(v, dtype=np.float64).view(np.int64) >> (52 - _MANTISSA_BITS)
            product = w * v
        else:
            k = v.shape[0]
            index = np.right_shift(np.ascontiguousarray(v, dtype=np.float64).view(np.int64), 52 - _MANTISSA_BITS,
                                   out=scratch[0][:k])
            product = np.multiply(w, v, out=scratch[1][:k])
        self.weight += np.bincount(index, weights=w, minlength=_N_BINS)
        self.weighted += np.bincount(index, weights=product, minlength=_N_BINS)

    def merge(self, other: Sketch) -> None:
        self.weight += other.weight
        self.weighted += other.weighted

    def compressed(self) -> tuple[np.ndarray, np.ndarray]:
        """(representative norm, weight) of the occupied bins, in increasing norm."""
        used = self.weight > 0
        w = self.weight[used]
        return self.weighted[used] / w, w


@dataclasses.dataclass(frozen=True)
class Groups:
    """Each item's group, as codes 0 <= code < count (the clusters of cov_type="cluster")."""

    codes: np.ndarray  # (N,) int64
    count: int
    # with several groupings: the codes are the cells of their intersection, and this
    # (count, k) array each cell's group in every grouping (``_multiway``)
    ways: np.ndarray | None = None


@dataclasses.dataclass
class CovarianceSums:
    """The sums over the items, at one model, that every covariance of the fit is made from.

    With u_i = r_i / (sigma*scale_i), q_i = 1/sqrt(1 + |u_i|^2), the score psi_i = q_i u_i
    and g_i = w_i q_i J_i^T r_i / (sigma*scale_i)^2 item i's gradient:

    - ``meat``: sum_i g_i g_i^T, the sandwich's middle;
    - ``gradient``: sum_i g_i, from the same terms (whose rounding the meat's diagonal
      bounds: it certifies the fit);
    - ``hessian``: the objective's Hessian;
    - ``normal``: sum_i w_i J_i^T J_i / (sigma*scale_i)^2, the normal matrix in noise scales
      (zero where the scan was not asked for it);
    - ``psi``: [items of positive weight, sum w_i, sum w_i a_i, sum w_i b_i, sum w_i b_i^2],
      with a_i = |psi_i|^2 / m and b_i = (1 + |u_i|^2 (1 - 1/m)) q_i^3 the mean of the
      diagonal of psi's derivative (psi'(u) = (1 + u^2)^(-3/2) for one row); a provider may
      leave the last three at zero where the normal matrix was not asked for (only the
      model-based covariance reads them);
    - ``groups``: per group, the sum of g_i over its items and then the sum of their
      weights (G, P + 1), where groups are given.
    """

    meat: np.ndarray
    hessian: np.ndarray
    normal: np.ndarray
    psi: np.ndarray
    gradient: np.ndarray
    groups: np.ndarray | None = None
    ways: np.ndarray | None = None  # the groups' cells in each grouping, as ``Groups.ways``

    @classmethod
    def empty(cls, p: int, n_groups: int | None = None) -> CovarianceSums:
        return cls(np.zeros((p, p)), np.zeros((p, p)), np.zeros((p, p)), np.zeros(5), np.zeros(p),
                   None if n_groups is None else np.zeros((n_groups, p + 1)))

    def merge(self, other: CovarianceSums) -> None:
        self.meat += other.meat
        self.gradient += other.gradient
        self.hessian += other.hessian
        self.normal += other.normal
        self.psi += other.psi
        if self.groups is not None and other.groups is not None:
            self.groups += other.groups


@dataclasses.dataclass
class Scan:
    """What one pass of relative weights gives: the sketch, and optionally the sums of the
    covariances (with the Hessian and the gradient at the scanned model, from the same
    per-item terms), the per-item weights and residuals."""

    sketch: Sketch
    sums: CovarianceSums | None = None
    weights: np.ndarray | None = None
    # (N, m), observed minus fitted, where the weights are kept.
    residuals: np.ndarray | None = None
    # (N, m), the fitted values, where a provider forms them in the same read.
    fitted: np.ndarray | None = None


@dataclasses.dataclass
class Gradient:
    """The objective's gradient, and where a provider sums it, the sum of the absolute
    values of its terms.

    ``value[k] = sum_i w_i rhop_i (J_i^T r_i)[k]`` and ``magnitude[k]`` (or None) the same
    sum over ``|w_i rhop_i (J_i)[., k] r_i|`` term by term: the gradient's rounding is a
    few roundings of ``magnitude``.
    """

    value: np.ndarray
    magnitude: np.ndarray | None = None

    def add(self, other: Gradient) -> None:
        self.value += other.value
        if self.magnitude is not None and other.magnitude is not None:
            self.magnitude += other.magnitude
        else:
            self.magnitude = None


@dataclasses.dataclass
class ColumnMoments:
    """Per entry (row j, column k) of an item: the least-squares weighted mean and sum of
    squared deviations of ``data[:, j, k]``, with weights ``c_i = weight_i / scale_i^2``
    (items of zero weight count for nothing).  Moments of parts merge exactly in exact
    arithmetic (Chan's update), so chunks and blocks add up to the moments of the whole."""

    total: float
    mean: np.ndarray  # (m, n)
    squares: np.ndarray  # (m, n), sum_i c_i (x_i - mean)^2

    @classmethod
    def empty(cls, shape: tuple[int, int]) -> ColumnMoments:
        return cls(0.0, np.zeros(shape), np.zeros(shape))

    def merge(self, other: ColumnMoments) -> None:
        if not other.total > 0:
            return
        total = self.total + other.total
        delta = other.mean - self.mean
        self.squares += other.squares + delta * delta * (self.total * other.total / total)
        self.mean += delta * (other.total / total)
        self.total = total

    def shift(self) -> np.ndarray:
        """A centring near the mean: each entry's mean rounded to a multiple of a power of
        two at most 2^-8 of its spread.  Items within a factor of two of it (all but those
        hundreds of spreads away, where centring is asked for) then lose no bit when it is
        subtracted, and sums of the same items in another order, whose means differ in
        their last bits, give the same shift as a rule."""
        mean, spread = self.mean, self.spread
        out = mean.copy()
        some = (spread > 0) & np.isfinite(spread) & np.isfinite(mean)
        grid = np.ldexp(1.0, np.frexp(spread[some])[1] - 9)
        out[some] = np.round(mean[some] / grid) * grid
        return out

    @property
    def spread(self) -> np.ndarray:
        """The weighted standard deviation of each entry, (m, n)."""
        if not self.total > 0:
            return np.zeros_like(self.mean)
        spread: np.ndarray = np.sqrt(self.squares / self.total)
        return spread


class PassProvider(Protocol):
    """A data set, seen through full passes over its items: all the solver knows of it.

    Every method is one pass (or none: the attributes and ``largest_target`` and
    ``column_moments`` are gathered when the provider is made).  The sums are over the
    items ``i`` of the loss ``w_i (sqrt(1 + |r_i|^2 / (sigma*scale_i)^2) - 1)``, ``r_i`` the
    residual of item i under ``model`` ([A | b] row by row, P = m*n entries).  Providers
    may add the items in any fixed order: the solver asks for no bit pattern, only for
    sums within a few roundings of the exact ones.

    Attributes
    ----------
    n_items : int
        N, the number of items (those of weight zero included).
    n_positive : int
        The items of positive weight: the only ones that any rule of the fit counts.
    shape : tuple of int
        (m, n): rows of an item, and columns of a row (n - 1 regressors, the target).
    total_weight : float
        sum_i w_i.
    progress : Progress or None
        Where set, every pass reports its items to it.
    """

    n_items: int
    n_positive: int
    shape: tuple[int, int]
    total_weight: float
    progress: Progress | None

    def objective(self, model: Array, sigma: float) -> float:
        """The objective at ``model``: sum_i w_i (sqrt(1 + |r_i|^2/(sigma*scale_i)^2) - 1)."""
        ...

    def gradient(self, model: Array, sigma: float) -> Gradient:
        """The objective's gradient at ``model`` (and, where the provider sums it, the sum
        of its absolute terms), in blocks, so that its rounding stays a few roundings of
        that magnitude."""
        ...

    def derivatives(self, model: Array, sigma: float, lambda_b: float) -> tuple[Array, Array]:
        """(gradient, A + lambda_b*B) at ``model``: the gradient (P,) and a P x P matrix.

        lambda_b = 1 gives the Hessian of the objective; lambda_b = 0 the matrix A alone,
        sum_i w_i rhop_i J_i^T J_i, which bounds the Hessian from above (the loss is
        concave in |r|^2) and is positive semi-definite.  The gradient of this pass need
        not be as accurate as ``gradient``'s."""
        ...

    def scan(self, model: Array, sigma: float, *, meat: bool, keep_weights: bool, normal: bool = False,
             sketch: bool = True) -> Scan:
        """The final scan at ``model``: the sketch of the squared residual norms |r_i|^2 /
        scale_i^2 (sigma's rule; empty with ``sketch=False``, where sigma is settled); with ``meat``, the sums of every covariance
        (``CovarianceSums``: the sandwich's middle, and the Hessian and the gradient sum_i g_i
        at the same model, from the same terms and in blocks, which certify the fit; the
        score's moments, the per-group scores where the provider was given groups, and with
        ``normal`` the normal matrix, which only the model-based covariance reads); with ``keep_weights`` (where the provider can hold N numbers), each
        item's relative weight 1/sqrt(1 + |r_i|^2/(sigma*scale_i)^2) and, with ``meat``,
        its residuals (observed minus fitted)."""
        ...

    def reweighted_meat(self, model: Array, sigma: float, h_inv: Array, power: int, frequency: bool) -> Reweighted:
        """One more pass: the sandwich's middle sum_i c_i^2 g_i g_i^T at ``model``, c_i =
        (1 - h_i)^(-power/2) with h_i item i's leverage on ``h_inv``, H^-1 (``leverages``;
        power 0 leaves them out), and with ``frequency`` the middle of w_i copies of each
        item (g_i / sqrt(w_i) in place of g_i, h_i / w_i that of one copy)."""
        ...

    def largest_target(self) -> float:
        """max_i |y_i| / scale_i over the items of positive weight, y_i the item's m
        targets: how far the observations reach (the least-squares start's sigma, the
        stopping rule's resolution, sigma's floor)."""
        ...

    def column_moments(self) -> ColumnMoments:
        """Weighted means and spreads of every entry of an item, for centring (from a
        sample where that is cheaper: a shift near the mean serves)."""
        ...

    def centred(self, shift: Array) -> PassProvider:
        """The same items less ``shift`` (m, n): item i's entry (j, k) is data[i, j, k] -
        shift[j, k].  Providers that must not copy the data subtract it chunk by chunk in
        every pass."""
        ...

    def subsample(self, stride: int) -> PassProvider | None:
        """Every ``stride``-th item of positive weight, in the items' order, as a provider in
        memory (the warm start), or None where the provider cannot hold such a sample."""
        ...

    def targets(self) -> PassProvider:
        """The same items with their targets alone (n = 1: item i's rows hold y_i only), for
        the fit of the intercepts alone: its passes read and sum m numbers an item, not
        m*n."""
        ...


# --------------------------------------------------------------------------------------
# The per-block work in NumPy (the Dask provider's and the solver's).


@dataclasses.dataclass
class Reweighted:
    """The middle of a reweighted pass, and the largest leverage among its items (a
    leverage of 1 leaves HC2 and HC3 undefined)."""

    meat: np.ndarray
    top: float = 0.0

    def merge(self, other: Reweighted) -> None:
        self.meat += other.meat
        self.top = max(self.top, other.top)


def _matrix_root(matrix: Array) -> Array:
    """L with L L^T = ``matrix`` (symmetric, positive semi-definite up to rounding: the
    eigenvalues below zero are rounding, and are dropped)."""
    values, vectors = np.linalg.eigh(0.5 * (matrix + matrix.T))
    root: Array = vectors * np.sqrt(np.maximum(values, 0.0))
    return root


def leverages(data: Array, weight: Array, scale: Array, model: Array, sigma: float, relative: Array,
              h_inv: Array, n_threads: int = 1, basis: Array | None = None) -> Array:
    """Each item's leverage h_i = tr(H^-1 H_i) / m, H_i = w_i (rhop_i J_i^T J_i + Bterm_i
    G_i G_i^T) its part of the Hessian (G_i = J_i^T r_i, rhop = inv_var q, Bterm =
    -inv_var^2 q^3, q the relative weight); for one row, w_i psi'_i z_i^T H^-1 z_i with
    psi' = inv_var q^3 and z_i = [x_i, 1].  Each quadratic form is |z^T L|^2, L L^T = H^-1.
    Block by block, on ``n_threads`` threads; each item's value is its own (no sum over
    items), so the threads change no bit.  With ``basis`` (m, n, n), ``h_inv`` is in the
    parameters theta of beta_j = T_j theta_j, and the forms are taken as |z^T T L|^2 (the
    roots of the well-conditioned inverse, not of T H^-1 T^T)."""
    n_items, m, n = data.shape
    p = m * n
    coef = model.reshape(m, n)
    lin = coef.copy()
    lin[:, n - 1] = -1.0
    root = _matrix_root(h_inv)
    roots = [_matrix_root(h_inv[j * n : (j + 1) * n, j * n : (j + 1) * n]) for j in range(m)]
    if basis is not None:
        T = np.zeros((p, p))
        for j in range(m):
            T[j * n : (j + 1) * n, j * n : (j + 1) * n] = basis[j]
        root = T @ root
        roots = [basis[j] @ roots[j] for j in range(m)]
    out = np.empty(n_items)
    step = max(1, min(16384, BLOCK_BYTES // (8 * p)))

    def block_of(a: int) -> None:
        b = min(n_items, a + step)
        block = data[a:b]
        inv_var = 1.0 / (sigma * scale[a:b]) ** 2
        q = np.minimum(relative[a:b], 1.0)
        z = block.copy()
        z[:, :, n - 1] = 1.0
        if m == 1:
            y = np.einsum("ik,kl->il", z[:, 0], root)
            out[a:b] = weight[a:b] * inv_var * q * q * q * np.einsum("il,il->i", y, y)
            return
        own = np.zeros(b - a)
        for j in range(m):
            y = np.einsum("ik,kl->il", z[:, j], roots[j])
            own += np.einsum("il,il->i", y, y)
        r = np.einsum("imk,mk->im", block, lin) + coef[:, n - 1]
        y = np.einsum("ik,kl->il", (z * r[:, :, None]).reshape(b - a, p), root)
        cross = np.einsum("il,il->i", y, y)
        out[a:b] = weight[a:b] * (inv_var * q * own - inv_var * inv_var * q * q * q * cross) / m

    starts = range(0, n_items, step)
    if n_threads > 1 and len(starts) > 1:
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(max_workers=n_threads) as pool:
            list(pool.map(block_of, starts))
    else:
        for a in starts:
            block_of(a)
    return out


def leverage_weights(weight: Array, h: Array, power: int, frequency: bool) -> tuple[Array, float]:
    """The weights at which an item's gradient is c_i g_i (see ``reweighted_meat``): the
    gradient is linear in the weight, so the middle at these weights is the reweighted one.
    Returns them and the largest leverage (of one copy, for frequency weights)."""
    positive = weight > 0
    if frequency:
        h = np.divide(h, weight, out=np.zeros(h.shape), where=positive)
        base = np.sqrt(weight)
    else:
        base = weight
    top = float(h[positive].max(initial=0.0))
    if power == 0:
        return base, top
    with np.errstate(divide="ignore", invalid="ignore"):
        factor = np.where(positive, (1.0 - np.minimum(h, 1.0)) ** (-0.5 * power), 0.0)
    return base * factor, top


def chunk_relative_weights(data: Array, unit: Array, scale: Array, model: Array, sigma: float, out: Array,
                           unit_scale: bool = False) -> None:
    """Writes 1/sqrt(1 + |r_i|^2/(sigma*scale_i)^2) into ``out`` (within a few roundings,
    which may leave it a hair above 1).

    The native update with unit weights gives inv_var/sqrt(...); multiplying back by
    (sigma*scale)^2 leaves the factor.
    """
    native.linear_regressor_pseudo_huber_update_weights(
        sigma, model, data, unit, scale, np.empty(data.shape[1]), out
    )
    out *= sigma * sigma
    if not unit_scale:
        out *= scale
        out *= scale


def score_moments(u2: Array, w: Array, m: int) -> Array:
    """The score's moments of ``CovarianceSums.psi`` from the items' |u_i|^2 and weights
    (from |u|^2 itself: 1 - q^2 would cancel for small residuals)."""
    with np.errstate(over="ignore", invalid="ignore"):
        q = 1.0 / np.sqrt(1.0 + u2)
        score = u2 * q * q / m
        slope = (1.0 + u2 * (1.0 - 1.0 / m)) * q * q * q
    return np.array([np.count_nonzero(w > 0), w.sum(), w @ score, w @ slope, w @ (slope * slope)])


def chunk_residuals(data: Array, model: Array, out: Array) -> None:
    """Observed minus fitted, (N, m), into ``out``, block by block."""
    n_items, m, n = data.shape
    coef = model.reshape(m, n)
    # y - x.a - b: one product with the whole row, [x, y] . [-a, 1], less b
    lin = -coef
    lin[:, n - 1] = 1.0
    step = max(1, min(16384, BLOCK_BYTES // (8 * m * n)))
    for a in range(0, n_items, step):
        b = min(n_items, a + step)
        if m == 1:
            np.matmul(data[a:b, 0, :], lin[0], out=out[a:b, 0])
        else:
            np.einsum("imk,mk->im", data[a:b], lin, out=out[a:b])
        out[a:b] -= coef[:, n - 1]


def chunk_meat(data: Array, weight: Array, scale: Array, model: Array, sigma: float, relative: Array,
               sums: CovarianceSums, codes: Array | None = None, residuals: Array | None = None,
               model_sums: bool = True, normal: bool = True) -> None:
    """Adds the chunk's part of every sum of ``sums`` (see CovarianceSums), in blocks of a
    bounded size: sum_i g_i g_i^T, g_i being item i's gradient weight_i * rhop_i * J_i^T r_i;
    the Hessian sum_i w_i (rhop_i J_i^T J_i + Bterm_i G_i G_i^T) at the same model
    (G_i = J_i^T r_i, rhop = inv_var/s, Bterm = -inv_var^2/s^3); sum_i g_i (by a product with ones: BLAS reads the rows
    once); the normal matrix; the score's moments; and, with ``codes`` (each item's group, 0 <= code < G), g_i summed per
    group.  ``residuals`` (N, m), where given, receives observed minus fitted.
    ``model_sums=False`` leaves out the middle, the Hessian and the gradient (a caller that
    forms them elsewhere), ``normal=False`` the normal matrix."""
    meat, hessian = sums.meat, sums.hessian
    n_items, m, n = data.shape
    p = m * n
    coef = model.reshape(m, n)
    # r = [x, y] . [a, -1] + b: the residual of a row as one product with the whole row
    lin = coef.copy()
    lin[:, n - 1] = -1.0
    step = max(1, min(16384, BLOCK_BYTES // (8 * p)))
    g = np.empty((min(step, n_items), m, n))
    z = np.empty((min(step, n_items), n))
    ones = np.ones(min(step, n_items))
    for a in range(0, n_items, step):
        b = min(n_items, a + step)
        block = data[a:b]
        if m == 1:
            r = (block[:, 0, :] @ lin[0])[:, None]
        else:
            r = np.einsum("imk,mk->im", block, lin)
        r += coef[:, n - 1]
        if residuals is not None:
            np.negative(r, out=residuals[a:b])
        this_sigma = sigma * scale[a:b]
        inv_var = 1.0 / (this_sigma * this_sigma)
        rel = relative[a:b]
        w = weight[a:b]
        rhop = inv_var * rel
        gb = g[: b - a]
        flat = gb.reshape(b - a, p)
        sums.psi += score_moments(np.einsum("im,im->i", r, r) * inv_var, w, m)
        zb = z[: b - a]
        if normal:
            root_n = np.sqrt(w * inv_var)
            for j in range(m):
                np.multiply(block[:, j, :], root_n[:, None], out=zb)
                zb[:, n - 1] = root_n
                sums.normal[j * n : (j + 1) * n, j * n : (j + 1) * n] += zb.T @ zb
        if model_sums and m == 1:
            # rhop + Bterm r^2 = inv_var / s^3 >= 0: one product, no cancellation
            root = np.sqrt(w * rhop * rel * rel)
            np.multiply(block[:, 0, :], root[:, None], out=zb)
            zb[:, n - 1] = root
            hessian += zb.T @ zb
        elif model_sums:
            root = np.sqrt(w * rhop)
            for j in range(m):
                np.multiply(block[:, j, :], root[:, None], out=zb)
                zb[:, n - 1] = root
                hessian[j * n : (j + 1) * n, j * n : (j + 1) * n] += zb.T @ zb
            # the B part, -sum w inv_var^2/s^3 G G^T
            rb = r * np.sqrt(w * rhop * inv_var * rel * rel)[:, None]
            np.multiply(block, rb[:, :, None], out=gb)
            gb[:, :, n - 1] = rb
            hessian -= flat.T @ flat
        if not model_sums and codes is None:
            continue
        r *= (w * rhop)[:, None]
        np.multiply(block, r[:, :, None], out=gb)
        gb[:, :, n - 1] = r
        if model_sums:
            meat += flat.T @ flat
            # a product with ones: BLAS reads the rows once (a sum over axis 0 is slower)
            sums.gradient += ones[: b - a] @ flat
        if codes is not None and sums.groups is not None:
            where = codes[a:b]
            count = sums.groups.shape[0]
            into = sums.groups
            if count > 4 * (b - a):
                # far more groups than items (the cells of several groupings): the block's
                # groups only, summed in the same order, so the same bits
                present, where = np.unique(where, return_inverse=True)
                count, into = present.size, np.zeros((present.size, p + 1))
            for k in range(p):
                into[:, k] += np.bincount(where, weights=flat[:, k], minlength=count)
            into[:, p] += np.bincount(where, weights=w, minlength=count)
            if into is not sums.groups:
                sums.groups[present] += into


def chunk_largest_target(data: Array, weight: Array | None, scale: Array | None) -> float:
    """max_i |y_i| / scale_i over the items of positive weight: how far the observations
    reach, for the least-squares start (0 for none).  None stands for unit weights or
    scales (no division, no selection)."""
    y = data[:, :, -1]
    if y.shape[1] == 1:
        norm = np.abs(y[:, 0])
    else:
        # |y| by its largest entry first, so that no square overflows
        top = np.abs(y).max(axis=1)
        safe = np.where(top > 0, top, 1.0)[:, None]
        norm = top * np.sqrt(np.einsum("im,im->i", y / safe, y / safe))
    if scale is not None:
        norm /= scale
    if weight is not None:
        return float(np.max(norm, where=weight > 0, initial=0.0))
    return float(norm.max()) if norm.size else 0.0


def positive_count(weight: Array, unit: Array | None = None) -> int:
    """The items of positive weight: the only ones that any rule of the fit counts."""
    return len(weight) if weight is unit else int(np.count_nonzero(weight > 0))


def centre_into(data: Array, shift: Array, out: Array) -> Array:
    """``data - shift`` (each item's entries less the shift of its row and column) into
    ``out``, block by block."""
    step = max(1, BLOCK_BYTES // (8 * max(1, data.shape[1] * data.shape[2])))
    for a in range(0, data.shape[0], step):
        np.subtract(data[a : a + step], shift, out=out[a : a + step])
    return out
