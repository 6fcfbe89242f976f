"""The robust fit with absorbed fixed effects: y_i = x_i beta + sum_h alpha_h[g_h(i)] + r_i.

The effects alpha_h (one value per level of each way h of ``effects``) are parameters of
the pseudo-Huber objective like the slopes beta, but never columns of a design: each Newton
step's weighted least-squares system

    min  sum_i h_i (z_i - x_i dbeta - sum_h dalpha_h[g_h(i)])^2 + alpha |beta + dbeta|^2

(h_i = w_i q_i^3 / (sigma s_i)^2 the Hessian's weight, z_i = r_i (1 + u_i^2) the working
residual, u_i = r_i / (sigma s_i), q_i = 1 / sqrt(1 + u_i^2)) is solved with the effects
projected out under that step's weights (Frisch-Waugh-Lovell): the slope step from the
projected regressors, the effects' step from the projection's own coefficients.

The projection (``Projector``) is exact where it can be: one way by the per-level weighted
means (the effects' block of the system is diagonal); two or more ways, where all the ways
but the largest hold at most SCHUR_LEVELS levels together, by the Schur complement of the
largest way's diagonal block (a dense system of those levels, formed from per-cell sums).
Otherwise by conjugate gradients on the effects' equations, preconditioned by their
diagonal (a step of which is a sweep of alternating projections, one weighted mean per way
in turn), to a tolerance tied to the fit's own, counted in sweeps.  Every sum is a NumPy ``bincount``,
``reduceat`` or ``einsum`` over the items in one fixed order (sorted by the largest way's
level), each column's on its own: the same bits on any thread count.

Several coupled targets (a 2-D Y) are fitted by ``_coupled``, one way of effects over
chunks by ``_absorb_chunks``, both by the same rules.

Singletons (items alone in a level of some way, found again after each removal, as fixest
drops them) fit their own level exactly and say nothing of the slopes: they are left out
of the fit and of N.  The degrees of freedom count the slopes and the effects' levels less
their redundancies (the rank lost between ways); for ``cov_type="cluster"``, a way whose
every level lies within one cluster (nested in it) counts 1, for its constant, in place
of its G levels (fixest's and pyfixest's "nonnested").
"""

from __future__ import annotations

import dataclasses
import math
import os
import warnings
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Protocol, TypeVar

import numpy as np

from . import _table
from ._checks import check_item_vector, check_options, check_sigma, check_xy
from ._covariance import check_cov_type, describe, item_groups
from ._engine_passes import check_threads
from ._passes import Sketch
from ._penalty import check_alpha
from ._progress import Progress
from ._result import ConvergenceWarning, FitResult, UndeterminedWarning
from ._sigma import ScaleRule, estimate_sigma, sigma_tolerance

__all__ = ["AbsorbedFitResult", "fit_absorbed"]

Array = np.ndarray[Any, Any]
_EPS = float(np.finfo(float).eps)
_PACKAGE = os.path.dirname(__file__)

# All the ways but the largest together hold at most SCHUR_LEVELS levels (and the largest
# times those at most SCHUR_CELLS cells): their effects are then eliminated exactly.
SCHUR_LEVELS = 2000
SCHUR_CELLS = 1 << 25
# Conjugate gradients over the effects stop when their equations' residual is at most this
# share of the fit's tol (of the weighted norm of each column), or after MAX_SWEEPS steps.
SWEEP_SHARE = 1e-4
MAX_SWEEPS = 10_000
# A given sigma below the typical residual of least squares by more than CONTINUATION_RATIO
# is reached by fits at sigmas CONTINUATION_STEP apart, each to CONTINUATION_TOL from the
# last (the loss is then nearly the sum of the absolute residuals, whose Newton steps are
# good only within sigma of the minimum).
CONTINUATION_RATIO = 64.0
CONTINUATION_STEP = 16.0
CONTINUATION_TOL = 1e-3
# A largest target (less the median) beyond OUTLYING_TARGET times the typical one is a
# gross outlier: the start is then a reweighted step with a spread of START_SPREAD typical
# targets, in place of least squares.
OUTLYING_TARGET = 2.0**20
START_SPREAD = 16.0
MEDIAN_SAMPLE = 1 << 12
# Columns of fewer items are projected on the calling thread alone.
THREADED_ITEMS = 1 << 16
# A Newton step refused by the objective is tried this many times more, each half as long.
HALVINGS = 40
# The certificate: the decrement of the gradient at the final model meets the stopping
# rule with CERTIFY_SLACK times its resolution, or each entry of the gradient lies within
# GRADIENT_ROUNDING roundings of the sum of its terms' sizes.
CERTIFY_SLACK = 4.0
GRADIENT_ROUNDING = 64.0
# A regressor whose projection's weighted square is at most this share of its own is
# absorbed by the effects (what is left is the rounding of its values).
ABSORBED_SHARE = 1e-24
# The pseudo-inverse of the Schur complement drops the directions whose eigenvalue is below
# this share of the largest (on the system scaled to a unit diagonal): the redundancies.
NULL_SHARE = 1e-11


# --------------------------------------------------------------------------------------
# The ways of the effects


@dataclasses.dataclass(frozen=True)
class Ways:
    """The effects' codes over the items of the fit (0..count-1 each, every level used),
    the items in the order of the largest way's levels: its sums and gathers are then
    runs over contiguous items."""

    codes: list[Array]
    counts: list[int]
    # per way, the caller's level of each of ours
    levels: list[Array]
    # the largest way; the first item and the number of items of each of its levels
    big: int
    starts: Array
    sizes: Array

    def sums(self, k: int, values: Array) -> Array:
        """Per level of way k, the sums of ``values`` (N,) or of each row of (c, N)."""
        if k == self.big:
            out: Array = np.add.reduceat(values, self.starts, axis=-1)
            return out
        code, g = self.codes[k], self.counts[k]
        if values.ndim == 1:
            return np.bincount(code, values, minlength=g)
        return np.stack([np.bincount(code, row, minlength=g) for row in values])

    def gather(self, k: int, coef: Array, out: Array) -> None:
        """``coef[g_k(i)]`` for every item, into ``out`` (N,): for the largest way a read in
        order, its items being sorted by level."""
        np.take(coef, self.codes[k], out=out, mode="clip")  # (mode="raise" buffers out)


def _drop_singletons(codes: list[Array], keep: Array) -> tuple[Array, int]:
    """``keep`` less the items alone in a level of some way, removed until none is left
    (a removal can leave another item alone); and how many were removed."""
    keep = keep.copy()
    start = int(keep.sum())
    while True:
        lone = np.zeros(keep.size, dtype=bool)
        for c in codes:
            count = np.bincount(c[keep], minlength=int(c.max()) + 1 if c.size else 0)
            lone |= keep & (count[c] == 1)
        if not lone.any():
            return keep, start - int(keep.sum())
        keep &= ~lone


def _fitted_items(codes: list[Array], w: Array) -> tuple[Ways, Array, int]:
    """The ways over the items a fit keeps (positive weight, no singleton of any way), their
    index, and the singletons dropped; ValueError where nothing is left."""
    keep, n_singletons = _drop_singletons(codes, w > 0)
    if not keep.any():
        raise ValueError("effects: every item of positive weight is a singleton of some way: nothing is left to fit")
    ways, index = _compact(codes, keep)
    return ways, index, n_singletons


def _compact(codes: list[Array], keep: Array) -> tuple[Ways, Array]:
    """The ways over the kept items, and the kept items' indices in the order of the
    largest way's levels (stable: the items' own order within a level)."""
    out, counts, levels = [], [], []
    for c in codes:
        kept = c[keep]
        present = np.flatnonzero(np.bincount(kept))
        ours = np.zeros(int(present[-1]) + 1, dtype=np.int64)
        ours[present] = np.arange(present.size)
        out.append(ours[kept])
        counts.append(int(present.size))
        levels.append(present)
    big = int(np.argmax(counts))
    # (codes of 16 bits sort by radix)
    key = out[big].astype(np.uint16) if counts[big] <= 1 << 16 else out[big]
    order = np.argsort(key, kind="stable")
    out = [c[order] for c in out]
    sizes = np.bincount(out[big], minlength=counts[big])
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
    return Ways(out, counts, levels, big, starts, sizes), np.flatnonzero(keep)[order]


# --------------------------------------------------------------------------------------
# The projection


class Projector:
    """The projection onto the complement of the effects under weights ``h`` (N,).

    Columns are rows here: V is (c, N), each column contiguous.  ``solve(V)`` gives, per
    way, the effects' coefficients (c, G_h) of the weighted least-squares fit of each
    column on the effects' dummies; ``project(V)`` V less that fit."""

    def __init__(self, ways: Ways, h: Array, tol: float, pool: ThreadPoolExecutor | None = None) -> None:
        self.ways, self.h, self.tol, self.pool = ways, h, tol, pool
        self.diag = [ways.sums(k, h) for k in range(len(ways.codes))]
        # a level whose items all weigh nothing (a vanishing q^3) has no effect to solve for
        self.inv = [np.divide(1.0, d, out=np.zeros_like(d), where=d > 0) for d in self.diag]
        self.sweeps = 0
        self.redundant = 0
        self.schur: tuple[int, list[int], Array, Array] | None = None
        if len(ways.codes) > 1:
            big = ways.big
            rest = [k for k in range(len(ways.codes)) if k != big]
            n_rest = sum(ways.counts[k] for k in rest)
            if n_rest <= SCHUR_LEVELS and ways.counts[big] * n_rest <= SCHUR_CELLS:
                self.schur = self._schur(big, rest)
            else:
                self.redundant = len(ways.codes) - 1  # as for a connected design

    def _cells(self, a: int, b: int) -> Array:
        """Per pair of levels of ways a and b, the sum of the weights of their items."""
        ga, gb = self.ways.counts[a], self.ways.counts[b]
        cells: Array = np.bincount(self.ways.codes[a] * gb + self.ways.codes[b], self.h,
                                   minlength=ga * gb).reshape(ga, gb)
        return cells

    def _schur(self, big: int, rest: list[int]) -> tuple[int, list[int], Array, Array]:
        """The Schur complement S of the largest way's (diagonal) block, over the levels of
        the other ways, and its inverse on the complement of its null directions."""
        counts = self.ways.counts
        offsets = np.cumsum([0] + [counts[k] for k in rest])
        C = np.concatenate([self._cells(big, k) for k in rest], axis=1)  # (G_big, R)
        n_rest = int(offsets[-1])
        B = np.zeros((n_rest, n_rest))
        for i, k in enumerate(rest):
            sl = slice(offsets[i], offsets[i + 1])
            B[sl, sl] = np.diag(self.diag[k])
            for j in range(i + 1, len(rest)):
                cross = self._cells(k, rest[j])
                B[sl, offsets[j]:offsets[j + 1]] = cross
                B[offsets[j]:offsets[j + 1], sl] = cross.T
        # (einsum: no threaded BLAS over the levels, whose start-up costs more than the
        # product where cores are shared)
        S = B - np.einsum("gr,gs->rs", C * self.inv[big][:, None], C)
        S = 0.5 * (S + S.T)
        # scaled to a unit diagonal, so that the cut of the null directions reads alike
        # for every level's weight
        d = np.sqrt(np.maximum(np.diag(S), 0.0))
        d[d == 0] = 1.0
        Ss = S / d[:, None] / d[None, :]
        # A connected design loses one direction per way beyond the first: the constant of
        # each remaining way against the largest (S 1_way = 0).  Those directions, known,
        # are filled in with unit eigenvalues; the inverse then solves every consistent
        # system exactly, by a Cholesky-checked inverse (no eigendecomposition, slow where
        # LAPACK's threads contend).
        null = np.zeros((n_rest, len(rest)))
        for i in range(len(rest)):
            null[offsets[i]:offsets[i + 1], i] = d[offsets[i]:offsets[i + 1]]
        null /= np.sqrt((null * null).sum(axis=0))
        filled = Ss + null @ null.T
        try:
            L = np.linalg.cholesky(filled)
            pivots = np.diag(L) ** 2
            ok = bool(pivots.min() > NULL_SHARE * pivots.max())
        except np.linalg.LinAlgError:
            ok = False
        if ok:
            self.redundant = len(rest)
            pinv = np.linalg.inv(filled)
        else:
            # more directions lost (a design in several unconnected parts): the
            # pseudo-inverse by the eigendecomposition
            values, vectors = np.linalg.eigh(Ss)
            top = float(values.max()) if values.size else 0.0
            kept = values > NULL_SHARE * top
            self.redundant = int(np.count_nonzero(~kept))
            pinv = (vectors[:, kept] / values[kept]) @ vectors[:, kept].T
        pinv = pinv / d[:, None] / d[None, :]
        return big, rest, C, pinv

    def _columns(self, work: Callable[[int], Any], count: int) -> list[Any]:
        """``work`` on every column, on the pool's threads where there is one (each column's
        sums are its own: the same bits on any number of threads)."""
        if self.pool is None or count < 2:
            return [work(j) for j in range(count)]
        return list(self.pool.map(work, range(count)))

    def _level_sums(self, V: Sequence[Array]) -> list[Array]:
        """Per way, the (c, G_h) sums of h times each column over each level's items."""
        ways = self.ways

        def column(j: int) -> list[Array]:
            hv = V[j] * self.h
            return [ways.sums(k, hv) for k in range(len(ways.codes))]

        parts = self._columns(column, len(V))
        return [np.stack([part[k] for part in parts]) for k in range(len(ways.codes))]

    def solve(self, V: Sequence[Array]) -> list[Array]:
        """Per way, the coefficients (c, G_h) of the columns of V: (c, N), or c arrays (N,)."""
        ways = self.ways
        if len(ways.codes) > 1 and self.schur is None:
            return self._alternate(V)
        sums = self._level_sums(V)
        if len(ways.codes) == 1:
            return [sums[0] * self.inv[0]]
        if self.schur is not None:
            big, rest, C, pinv = self.schur
            s_big = sums[big]  # (c, G_big)
            s_rest = np.concatenate([sums[k] for k in rest], axis=1)  # (c, R)
            a_rest = np.einsum("cr,rs->cs", s_rest - np.einsum("cg,gr->cr", s_big * self.inv[big], C), pinv)
            a_big = (s_big - np.einsum("cr,gr->cg", a_rest, C)) * self.inv[big]
            out: list[Array] = [np.empty(0)] * len(ways.codes)
            out[big] = a_big
            at = 0
            for k in rest:
                out[k] = a_rest[:, at:at + ways.counts[k]]
                at += ways.counts[k]
            return out
        raise AssertionError("unreachable")

    def _alternate(self, V: Sequence[Array]) -> list[Array]:
        """The effects' normal equations (D^T H D) a = D^T H v of each column solved by
        conjugate gradients, preconditioned by their diagonal (each way's per-level sums of
        h: one step of it is a sweep of alternating projections, which alone converge far
        more slowly where the ways are poorly connected).  A column stops when the residual
        of its equations, in the metric of that diagonal, is below SWEEP_SHARE * tol of
        the column's weighted norm."""
        ways, h = self.ways, self.h
        n_ways, size_n = len(ways.codes), h.size

        def apply(p: list[Array], f: Array, step: Array) -> list[Array]:
            ways.gather(0, p[0], f)
            for k in range(1, n_ways):
                ways.gather(k, p[k], step)
                f += step
            f *= h
            return [ways.sums(k, f) for k in range(n_ways)]

        def dot(a: list[Array], b: list[Array]) -> float:
            return sum(float(np.einsum("g,g->", x, y)) for x, y in zip(a, b))

        def column(j: int) -> tuple[list[Array], int]:
            v = V[j]
            hv = h * v
            r = [ways.sums(k, hv) for k in range(n_ways)]
            x = [np.zeros(g) for g in ways.counts]
            z = [rk * ik for rk, ik in zip(r, self.inv)]
            p = [zk.copy() for zk in z]
            rz = dot(r, z)
            size = float(np.einsum("n,n->", hv, v))
            target = (SWEEP_SHARE * self.tol) ** 2 * size
            f, step = np.empty(size_n), np.empty(size_n)
            sweeps = 0
            while rz > target and sweeps < MAX_SWEEPS:
                sweeps += 1
                Ap = apply(p, f, step)
                pAp = dot(p, Ap)
                if not pAp > 0:
                    break
                a = rz / pAp
                for k in range(n_ways):
                    x[k] += a * p[k]
                    r[k] -= a * Ap[k]
                    z[k] = r[k] * self.inv[k]
                rz, previous = dot(r, z), rz
                for k in range(n_ways):
                    p[k] = z[k] + (rz / previous) * p[k]
            return x, sweeps

        parts = self._columns(column, len(V))
        self.sweeps += sum(sweeps for _, sweeps in parts)
        return [np.stack([coef[k] for coef, _ in parts]) for k in range(len(ways.codes))]

    def fitted(self, coef: list[Array]) -> Array:
        """sum_h coef_h[:, g_h(i)] per item: (c, N)."""
        out: Array = np.empty((coef[0].shape[0], self.h.size))
        self._columns(lambda j: self._fitted_column(coef, j, out[j]), out.shape[0])
        return out

    def _fitted_column(self, coef: list[Array], j: int, out: Array, less: Array | None = None) -> None:
        """Column j of ``fitted`` into ``out``, or ``less`` minus it."""
        self.ways.gather(0, coef[0][j], out)
        step = np.empty(out.size)
        for k in range(1, len(coef)):
            self.ways.gather(k, coef[k][j], step)
            out += step
        if less is not None:
            np.subtract(less, out, out=out)

    def project(self, V: Sequence[Array]) -> tuple[Array, list[Array]]:
        """V (c columns) less its fit on the effects, (c, N), and that fit's coefficients."""
        coef = self.solve(V)
        out: Array = np.empty((len(V), self.h.size))
        self._columns(lambda j: self._fitted_column(coef, j, out[j], V[j]), len(V))
        return out, coef


# --------------------------------------------------------------------------------------
# The objective and its derivatives


def _objective(r: Array, w: Array, sv: Array, beta: Array, alpha: float) -> float:
    u2 = (r / sv) ** 2
    # sqrt(1 + u^2) - 1 without cancellation for small u
    return float(np.sum(w * u2 / (np.sqrt(1.0 + u2) + 1.0))) + alpha * float(beta @ beta)


def _rows(X: Array, beta: Array) -> Array:
    """X beta for X held as (d, N), without BLAS (the same sums in the same order)."""
    out: Array = np.einsum("jn,j->n", X, beta)
    return out


@dataclasses.dataclass
class _State:
    beta: Array
    coef: list[Array]  # per way (G_h,)
    sigma: float
    r: Array
    objective: float


# --------------------------------------------------------------------------------------
# The result


@dataclasses.dataclass(frozen=True, eq=False)
class AbsorbedFitResult(FitResult):
    """The result of a fit with absorbed fixed effects (``vantrel._absorb.fit_absorbed``).

    A ``FitResult`` of shape (1, d + 1) whose intercept ``b`` is held at zero (the effects
    absorb it): ``A`` holds the slopes, ``covariance`` their sandwich (zero over ``b``).
    ``summary()`` and ``to_frame()`` list the slopes alone; ``fixef()`` gives the effects.
    ``nobs`` counts the items of the fit (singletons left out), ``df_resid`` is ``nobs``
    less the slopes and the effects' degrees of freedom.  ``predict`` gives the slopes'
    part x beta alone.  ``weights``, ``resid`` and ``fittedvalues`` are NaN for the items
    left out (zero weight, singletons).

    With k targets (a 2-D Y), the shape is (k, d + 1), a row of slopes per target, and each
    way's effects are (G, k).

    Beyond ``FitResult``'s: ``feature_names``, ``target_name`` (the first),
    ``target_names`` and ``effect_names``; ``effect_values`` (per way, what ``fixef()``
    returns); ``n_singletons``;
    ``effect_dof`` (the effects' levels less their redundancies: in P of HC1) and
    ``cluster_dof`` (less the nested ways' levels but their constants: in P of the
    clustered covariance); ``passes`` (reads of the items, about: every objective, every
    projection's sums and gathers, every step of conjugate gradients); ``alpha``.
    """

    feature_names: tuple[str, ...] = ()
    target_name: str = "y"
    target_names: tuple[str, ...] = ("y",)
    effect_names: tuple[str, ...] = ()
    effect_values: tuple[Array, ...] = ()
    n_singletons: int = 0
    effect_dof: int = 0
    cluster_dof: int = 0
    passes: int = 0
    alpha: float = 0.0

    def fixef(self) -> dict[str, Array]:
        """The fitted effects, per way.

        Every way after the first is shifted so that its first level present in the fit
        is 0, the shift carried by the first way (the effects' sums, which alone the data
        determine in a connected design, are unchanged); levels with no item in the fit
        (singletons) are NaN.

        Returns
        -------
        dict of str to ndarray
            Per way's name, the effect of each of its levels 0..G-1 (an array of shape
            (G,), or (G, k) for k targets).
        """
        return {name: values.copy() for name, values in zip(self.effect_names, self.effect_values)}

    @property
    def nobs(self) -> int:
        """The items of the fit: those of positive weight, less the singletons."""
        if self.weights is None:
            return self.n_items - self.n_singletons
        return int(np.count_nonzero(~np.isnan(self.weights)))

    @property
    def df_model(self) -> int:
        """The slopes."""
        return self.shape[0] * len(self.feature_names)

    @property
    def df_resid(self) -> int:
        """The rows of the items of the fit less the slopes and the effects' degrees of
        freedom (for each target)."""
        m = self.shape[0]
        return m * (self.nobs - len(self.feature_names) - self.effect_dof)

    def _slopes(self) -> Array:
        """The slopes' entries of ``model``."""
        m, n = self.shape
        return np.array([j * n + i for j in range(m) for i in range(n - 1)], dtype=np.int64)

    def _names(self) -> list[str]:
        if self.shape[0] == 1:
            return list(self.feature_names)
        return [f"{t}:{f}" for t in self.target_names for f in self.feature_names]

    def summary(self, names: Sequence[str] | None = None, alpha: float = 0.05) -> str:
        """A table of the slopes, with their standard errors and intervals.

        Parameters
        ----------
        names : sequence of str, optional
            A name per slope; default the fit's feature names (``target:feature`` for
            several targets).
        alpha : float, default 0.05
            One minus the intervals' level.

        Returns
        -------
        str
            The table, lines separated by newlines.

        Raises
        ------
        ValueError
            When ``names`` does not have one entry per slope.
        """
        sl = self._slopes()
        d = sl.size
        names = list(self._names() if names is None else names)
        if len(names) != d:
            raise ValueError(f"names must have {d} entries, not {len(names)}")
        facts = [("Items:", f"{self.nobs:,}"), ("Singletons dropped:", f"{self.n_singletons:,}"),
                 ("Effects:", ", ".join(f"{n} ({int(np.count_nonzero(~np.isnan(v))):,})"
                                        for n, v in zip(self.effect_names, self.effect_values))),
                 ("Converged:", str(self.converged)),
                 ("Outliers:", "not kept" if self.weights is None else
                  f"{int(np.count_nonzero(self.weights < self.outlier_threshold)):,}"),
                 ("Covariance:", self.cov_type + ("" if self.n_groups is None else f", {self.n_groups:,} groups")),
                 ("sigma:", _table.number(self.sigma)), ("Objective:", f"{self.objective:.10g}"),
                 ("Iterations:", f"{self.n_iter}"), ("Df model:", f"{self.df_model}"),
                 ("Df residuals:", f"{self.df_resid:,}")]
        notes = [f"Standard errors: {describe(self.cov_type)}; z against 0, normal law.",
                 "Fixed effects absorbed (fixef() gives them); their degrees of freedom count in P."]
        if self.alpha > 0:
            notes.append(f"L2 penalty alpha={self.alpha:g} on the slopes: the sandwich of the penalised fit.")
        interval = [(float(lo), float(hi)) for lo, hi in self.conf_int(alpha)[sl]]
        return _table.coefficient_summary("Pseudo-Huber regression with absorbed effects", facts, names,
                                          self.model[sl].tolist(), self.stderr[sl].tolist(),
                                          self.tvalues[sl].tolist(), self.pvalues[sl].tolist(), interval, alpha,
                                          notes)

    def to_frame(self, names: Sequence[str] | None = None, alpha: float = 0.05) -> Any:
        """The slopes' table as a pandas DataFrame (pandas must be installed).

        Parameters
        ----------
        names : sequence of str, optional
            The index, a name per slope; default the fit's feature names.
        alpha : float, default 0.05
            One minus the intervals' level.

        Returns
        -------
        pandas.DataFrame
            Columns coef, std err, z, P>|z| and the interval's bounds, indexed by ``names``.
        """
        sl = self._slopes()
        index = list(self._names() if names is None else names)
        if len(index) != sl.size:
            raise ValueError(f"names must have {sl.size} entries, not {len(index)}")
        full = [f"(absorbed {j})" for j in range(self.model.size)]
        for at, name in zip(sl, index):
            full[at] = name
        frame = super().to_frame(full, alpha)
        return frame.iloc[sl]


# --------------------------------------------------------------------------------------
# The fit


def _check_effects(effects: Any, n_items: int, names: Any) -> tuple[list[Array], list[str]]:
    if isinstance(effects, np.ndarray) and effects.ndim == 1:
        effects = [effects]
    elif isinstance(effects, np.ndarray) and effects.ndim == 2 and effects.shape[0] == n_items:
        effects = list(effects.T)  # a column per way
    if not isinstance(effects, (list, tuple)) or len(effects) == 0:
        raise ValueError("effects must be a non-empty list of (N,) integer code arrays, one per way")
    codes = []
    for k, e in enumerate(effects):
        arr = np.asarray(e)
        if arr.shape != (n_items,):
            raise ValueError(f"effects[{k}] must have shape ({n_items},), one code per item, got {arr.shape}")
        if arr.dtype.kind not in "iu":
            raise ValueError(f"effects[{k}] must hold integer codes 0..G-1, not {arr.dtype}")
        if arr.size and int(arr.min()) < 0:
            raise ValueError(f"effects[{k}] must hold codes 0..G-1: it holds {int(arr.min())}")
        if arr.size and int(arr.max()) >= max(16 * n_items, 1 << 20):
            # per-level arrays are as long as the largest code
            raise ValueError(f"effects[{k}] must hold compact codes 0..G-1: its largest, {int(arr.max())}, is far "
                             f"beyond the {n_items} items (recode it, e.g. np.unique(ids, return_inverse=True)[1])")
        codes.append(arr.astype(np.int64))
    if names is None:
        labels = [f"fe{k}" for k in range(len(codes))]
    else:
        labels = [str(x) for x in names]
        if len(labels) != len(codes):
            raise ValueError(f"effect_names must have {len(codes)} entries, one per way, not {len(labels)}")
    return codes, labels


def fit_absorbed(X: Any, Y: Any, effects: Any, *, weight: Any = None, scale: Any = None,
                 sigma: float | None = None, cov_type: str = "HC0", groups: Any = None, tol: float = 1e-8,
                 max_iter: int = 100, feature_names: Sequence[str] | None = None,
                 target_names: Sequence[str] | None = None, effect_names: Sequence[str] | None = None,
                 alpha: float = 0.0, progress: bool = False, n_threads: int | None = None) -> AbsorbedFitResult:
    """Fit ``Y`` on ``X`` and absorbed fixed effects by minimising the pseudo-Huber objective.

    sum_i w_i (sqrt(1 + r_i^2 / (sigma s_i)^2) - 1) + alpha |beta|^2, with
    r_i = y_i - x_i beta - sum_h alpha_h[g_h(i)]: the module's notes say how.

    Parameters
    ----------
    X : array_like of shape (N, d)
        The regressors, without an intercept column (the effects absorb it).
    Y : array_like of shape (N,) or (N, k)
        The target, or k coupled targets (each item's residual norm enters the loss, and
        every target has its slopes and its effects).
    effects : list of array_like of shape (N,), or array of shape (N, h)
        Per way, each item's level as an integer code 0..G-1.
    weight : array_like of shape (N,), optional
        Non-negative weight of each item (default 1); items of weight 0 are left out.
    scale : array_like of shape (N,), optional
        Positive noise scale of each item, relative to sigma (default 1).
    sigma : float, optional
        The loss's noise scale; None estimates it by ``vantrel.fit``'s rule.
    cov_type : {"HC0", "HC1", "cluster", "nonrobust"}, default "HC0"
        As in ``vantrel.fit``, with P the slopes and the effects' degrees of freedom
        ("nonrobust" for one target only).
    groups : array_like of shape (N,), optional
        Each item's cluster, for cov_type="cluster".
    tol : float, default 1e-8
        As in ``vantrel.fit``.
    max_iter : int, default 100
        As in ``vantrel.fit``.
    feature_names : sequence of str, optional
        A name per column of X (default x0, x1, ...).
    target_names : sequence of str, optional
        A name per target (default y, or y0, y1, ... for several).
    effect_names : sequence of str, optional
        A name per way (default fe0, fe1, ...), the keys of ``fixef()``.
    alpha : float, default 0.0
        The L2 penalty on the slopes (not on the effects).
    progress : bool, default False
        Show a line per iteration on stderr (or a tqdm bar).
    n_threads : int or None, default None
        Threads over the columns of every projection (X's and the working residual's);
        None: the cores this process may use.  The result is the same, bit for bit, for
        every count.

    Returns
    -------
    AbsorbedFitResult
        The slopes, their covariance, the effects (``fixef()``), sigma and the weights.

    Raises
    ------
    ValueError
        For inputs of the wrong shape or kind, naming the argument, before any work.
    NotImplementedError
        For Dask collections: the absorbed fit needs the data in memory for now.

    Warns
    -----
    ConvergenceWarning
        When the fit is not certified (the stopping rule not met within ``max_iter``, or
        the gradient at the final model with respect to the slopes and the effects not
        zero to working accuracy); ``converged`` is then False.
    UndeterminedWarning
        When the effects absorb a regressor (constant within the levels): its slope is
        held at 0 and its standard error is NaN.
    """
    for name, value in (("X", X), ("Y", Y), ("effects", effects)):
        if hasattr(value, "__dask_graph__"):
            raise NotImplementedError(
                f"{name} is a Dask collection: absorbed effects need the data in memory for now (NumPy arrays); "
                "over Dask blocks the effects' per-level sums would have to be merged across blocks in every "
                "projection, which is not implemented: compute() the arrays first (one way of effects over chunk "
                "files: vantrel._absorb_chunks.fit_absorbed_chunks)")
    sigma_value = check_sigma(sigma)
    tol, max_iter = check_options(tol, max_iter)
    threads = check_threads(n_threads)
    X, Y = check_xy(X, np.asarray(Y, dtype=np.float64).reshape(len(X), -1) if np.ndim(Y) == 1 else Y)
    n_items, d = X.shape
    k = Y.shape[1]
    cov_type = check_cov_type(cov_type, groups)
    if k > 1 and cov_type == "nonrobust":
        raise ValueError("cov_type='nonrobust' is not implemented for coupled targets with absorbed effects; use "
                         "'HC0', 'HC1' or 'cluster'")
    alpha = check_alpha(alpha, cov_type)
    w = np.ones(n_items) if weight is None else check_item_vector(weight, n_items, "weight", positive=False)
    s = np.ones(n_items) if scale is None else check_item_vector(scale, n_items, "scale", positive=True)
    codes, labels = _check_effects(effects, n_items, effect_names)
    clusters = None if groups is None else item_groups(groups, n_items)
    names = [f"x{k}" for k in range(d)] if feature_names is None else [str(x) for x in feature_names]
    if len(names) != d:
        raise ValueError(f"feature_names must have {d} entries, one per column of X, not {len(names)}")
    targets = (["y"] if k == 1 else [f"y{t}" for t in range(k)]) if target_names is None \
        else [str(x) for x in target_names]
    if len(targets) != k:
        raise ValueError(f"target_names must have {k} entries, one per column of Y, not {len(targets)}")
    if k > 1:
        return _fit_coupled(X, Y, w, s, codes, labels, names, targets, clusters, sigma_value, cov_type, tol,
                            max_iter, alpha, threads)
    y = Y[:, 0]
    target = targets[0]

    ways, index, n_singletons = _fitted_items(codes, w)
    yk, wk, sk = y[index], w[index], s[index]
    # The effects absorb any constant: the fit is made on the columns less their weighted
    # means (no digits lost to offsets such as calendar years), the shift put back on the
    # first way's effects at the end.  The columns are held as rows, each contiguous.
    c = wk / (sk * sk)
    total_c = float(c.sum())
    Xc = np.empty((d, yk.size))
    mean_x = np.empty(d)
    # one gather of the rows, or of each column where the columns are contiguous already
    rows = None if X.flags.f_contiguous else X[index]
    for j in range(d):
        column = X[index, j] if rows is None else rows[:, j]
        mean_x[j] = float(np.einsum("n,n->", c, column)) / total_c
        np.subtract(column, mean_x[j], out=Xc[j])
    mean_y = float(np.einsum("n,n->", c, yk)) / total_c
    yc = yk - mean_y
    bar = Progress(n_items, progress, desc="vantrel absorbed fit") if progress else None
    # the columns' projections run side by side, each on its own sums (where a column is
    # long enough to pay for handing it to a thread)
    workers = min(threads, d + 1) if yk.size >= THREADED_ITEMS else 1
    pool = ThreadPoolExecutor(max_workers=workers) if workers > 1 else None
    try:
        fit = _Fit(Xc, yc, wk, sk, ways, tol, max_iter, alpha, bar, pool)
        state, final, converged, reason, n_iter, history, sigmas = fit.run(sigma_value)
        sv = state.sigma * sk
        u2 = (state.r / sv) ** 2
        q = 1.0 / np.sqrt(1.0 + u2)
        normal = _normal(Xc, ways, wk, sv, tol, pool) if cov_type == "nonrobust" else None
    finally:
        if bar is not None:
            bar.close()
        if pool is not None:
            pool.shutdown()
    if not converged:
        warnings.warn(f"vantrel: the absorbed fit did not converge: {reason}; the result is the last accepted model",
                      ConvergenceWarning, skip_file_prefixes=(_PACKAGE,))

    # the covariance of the slopes, from the certificate's system at the final model: by
    # Frisch-Waugh-Lovell the slopes' block of the full sandwich is that of the regressors
    # projected under the Hessian's weights
    psi = wk * q * state.r / (sv * sv)
    Xt, hess = final.Xt, final.gram
    effect_dof = sum(ways.counts) - final.proj.redundant
    rows = int(index.size)
    cluster_dof = effect_dof
    n_groups = None
    if cov_type == "nonrobust":
        assert normal is not None
        cov = _nonrobust(normal, wk, q, u2, d + effect_dof)
    else:
        scores = Xt * psi
        if cov_type == "cluster":
            assert clusters is not None
            cl = clusters.codes[index]
            used = np.flatnonzero(np.bincount(cl))
            ours = np.zeros(int(used[-1]) + 1, dtype=np.int64)
            ours[used] = np.arange(used.size)
            cl = ours[cl]
            n_groups = int(used.size)
            per = np.stack([np.bincount(cl, row, minlength=n_groups) for row in scores])
            middle = np.einsum("jg,kg->jk", per, per)
            # a way nested in the clusters counts for its constant alone (fixest's and
            # pyfixest's "nonnested"): the cluster sums already hold its other levels
            nested = sum(g - 1 for g, way in zip(ways.counts, ways.codes) if _nested(way, cl, g))
            cluster_dof = effect_dof - nested
            factor = _ratio(n_groups, n_groups - 1) * _ratio(rows - 1, rows - d - cluster_dof)
        else:
            middle = np.einsum("jn,kn->jk", scores, scores)
            factor = _ratio(rows, rows - d - effect_dof) if cov_type == "HC1" else 1.0
        inv = _inverse(hess)
        cov = factor * (inv @ middle @ inv)
        cov = 0.5 * (cov + cov.T)
    covariance = np.zeros((d + 1, d + 1))
    covariance[:d, :d] = cov
    lost = fit.lost if fit.lost is not None else np.zeros(d, dtype=bool)
    if lost.any():
        covariance[:d][lost] = np.nan
        covariance[:, :d][:, lost] = np.nan
        warnings.warn(f"vantrel: the effects absorb {', '.join(n for n, gone in zip(names, lost) if gone)} (constant "
                      "within the levels of the effects): held at 0, their standard errors are NaN",
                      UndeterminedWarning, skip_file_prefixes=(_PACKAGE,))

    # the effects, normalised: every way after the first 0 at its first level, the shift
    # (and the columns' means) carried by the first
    coef = [a.copy() for a in state.coef]
    for k in range(1, len(coef)):
        shift = coef[k][0]
        coef[k] -= shift
        coef[0] += shift
    coef[0] += mean_y - float(mean_x @ state.beta)
    values = []
    for k, code in enumerate(codes):
        full = np.full(int(code.max()) + 1 if code.size else 0, np.nan)
        full[ways.levels[k]] = coef[k]
        values.append(full)

    weights = np.full(n_items, np.nan)
    weights[index] = q
    resid = np.full((n_items, 1), np.nan)
    resid[index, 0] = state.r
    model = np.append(state.beta, 0.0)
    free = np.ones(d + 1, dtype=bool)
    free[d] = False
    rule = ScaleRule.for_rows(1)
    return AbsorbedFitResult(
        model=model, sigma=float(state.sigma), objective=float(state.objective), n_iter=n_iter,
        converged=converged, history=np.array(history), covariance=covariance, weights=weights, n_items=n_items,
        shape=(1, d + 1), outlier_threshold=rule.outlier_threshold, cov_type=cov_type,
        history_sigma=np.array(sigmas), free=free, resid=resid, fittedvalues=y[:, None] - resid,
        n_groups=n_groups, feature_names=tuple(names), target_name=target, target_names=(target,),
        effect_names=tuple(labels),
        effect_values=tuple(values), n_singletons=n_singletons, effect_dof=effect_dof, cluster_dof=cluster_dof,
        passes=fit.passes, alpha=alpha)


def _fit_coupled(X: Array, Y: Array, w: Array, s: Array, codes: list[Array], labels: list[str], names: list[str],
                 targets: list[str], clusters: Any, sigma: float | None, cov_type: str, tol: float, max_iter: int,
                 alpha: float, threads: int) -> AbsorbedFitResult:
    """``fit_absorbed`` for k > 1 coupled targets (``_coupled``), from the checked inputs."""
    from . import _coupled

    n_items, d = X.shape
    k = Y.shape[1]
    ways, index, n_singletons = _fitted_items(codes, w)
    Yk, wk, sk = Y[index], w[index], s[index]
    c = wk / (sk * sk)
    mean_x = np.einsum("n,nj->j", c, X[index]) / c.sum()
    mean_y = np.einsum("n,nt->t", c, Yk) / c.sum()
    Xc = np.ascontiguousarray((X[index] - mean_x).T)
    Yc = Yk - mean_y
    # the regressors the effects absorb: those whose projection keeps only their rounding
    Xt0, _ = Projector(ways, c, tol).project(list(Xc))
    lost = np.einsum("jn,jn->j", Xt0 * c, Xt0) <= ABSORBED_SHARE * np.einsum("jn,jn->j", Xc * c, Xc)
    workers = min(threads, k * d + 1) if Yk.shape[0] >= THREADED_ITEMS else 1
    pool = ThreadPoolExecutor(max_workers=workers) if workers > 1 else None
    try:
        fit = _coupled.CoupledFit(Xc, Yc, wk, sk, ways, tol, max_iter, alpha, pool, lost)
        st, final, converged, reason = fit.run(sigma)
    finally:
        if pool is not None:
            pool.shutdown()
    if not converged:
        warnings.warn(f"vantrel: the absorbed fit did not converge: {reason}; the result is the last accepted model",
                      ConvergenceWarning, skip_file_prefixes=(_PACKAGE,))
    sv2 = (st.sigma * sk) ** 2
    u2 = (st.r * st.r).sum(axis=1) / sv2
    q = 1.0 / np.sqrt(1.0 + u2)
    psi = (wk * q / sv2)[:, None] * st.r
    Et = np.stack(final.fields) if final.fields else np.zeros((0, wk.size, k))
    scores = np.einsum("fna,na->fn", Et, psi)  # (kd, N)
    effect_dof = sum(ways.counts) - (len(ways.codes) - 1)  # as for a connected design
    rows = k * int(index.size)
    cluster_dof, n_groups = effect_dof, None
    if cov_type == "cluster":
        cl = clusters.codes[index]
        used = np.flatnonzero(np.bincount(cl))
        ours = np.zeros(int(used[-1]) + 1, dtype=np.int64)
        ours[used] = np.arange(used.size)
        cl = ours[cl]
        n_groups = int(used.size)
        per = np.stack([np.bincount(cl, row, minlength=n_groups) for row in scores])
        middle = np.einsum("jg,kg->jk", per, per)
        cluster_dof = effect_dof - sum(g - 1 for g, way in zip(ways.counts, ways.codes) if _nested(way, cl, g))
        factor = _ratio(n_groups, n_groups - 1) * _ratio(rows - 1, rows - k * (d + cluster_dof))
    else:
        middle = np.einsum("jn,kn->jk", scores, scores)
        factor = _ratio(rows, rows - k * (d + effect_dof)) if cov_type == "HC1" else 1.0
    inv = _inverse(final.gram)
    cov = factor * (inv @ middle @ inv)
    cov = 0.5 * (cov + cov.T)
    slopes = np.array([t * (d + 1) + j for t in range(k) for j in range(d)], dtype=np.int64)
    covariance = np.zeros((k * (d + 1), k * (d + 1)))
    covariance[np.ix_(slopes, slopes)] = cov
    lost_all = np.tile(lost, k)
    if lost.any():
        covariance[slopes[lost_all], :] = np.nan
        covariance[:, slopes[lost_all]] = np.nan
        warnings.warn(f"vantrel: the effects absorb {', '.join(n for n, gone in zip(names, lost) if gone)} (constant "
                      "within the levels of the effects): held at 0, their standard errors are NaN",
                      UndeterminedWarning, skip_file_prefixes=(_PACKAGE,))
    coef = [a.copy() for a in st.coef]
    for way in range(1, len(coef)):
        shift = coef[way][0].copy()
        coef[way] -= shift
        coef[0] += shift
    coef[0] += mean_y - st.B @ mean_x
    values = []
    for way, code in enumerate(codes):
        full = np.full((int(code.max()) + 1 if code.size else 0, k), np.nan)
        full[ways.levels[way]] = coef[way]
        values.append(full)
    weights = np.full(n_items, np.nan)
    weights[index] = q
    resid = np.full((n_items, k), np.nan)
    resid[index] = st.r
    model = np.zeros((k, d + 1))
    model[:, :d] = st.B
    free = np.ones((k, d + 1), dtype=bool)
    free[:, d] = False
    rule = ScaleRule.for_rows(k)
    return AbsorbedFitResult(
        model=model.reshape(-1), sigma=float(st.sigma), objective=float(st.objective), n_iter=fit.n_iter,
        converged=converged, history=np.array(fit.history), covariance=covariance, weights=weights,
        n_items=n_items, shape=(k, d + 1), outlier_threshold=rule.outlier_threshold, cov_type=cov_type,
        history_sigma=np.array(fit.sigmas), free=free.reshape(-1), resid=resid, fittedvalues=Y - resid,
        n_groups=n_groups, feature_names=tuple(names), target_name=targets[0], target_names=tuple(targets),
        effect_names=tuple(labels), effect_values=tuple(values), n_singletons=n_singletons, effect_dof=effect_dof,
        cluster_dof=cluster_dof, passes=fit.passes, alpha=alpha)


def _nested(way: Array, clusters: Array, count: int) -> bool:
    """Whether every level of ``way`` lies within one cluster."""
    first = np.full(count, -1, dtype=np.int64)
    first[way[::-1]] = clusters[::-1]  # the cluster of each level's first item
    return bool(np.all(first[way] == clusters))


def _weighted_median(values: Array, weight: Array) -> float:
    order = np.argsort(values)
    cum = np.cumsum(weight[order])
    return float(values[order][int(np.searchsorted(cum, 0.5 * cum[-1]))])


def _ratio(a: float, b: float) -> float:
    return a / b if b > 0 else math.nan


def _inverse(matrix: Array) -> Array:
    """The inverse of a symmetric positive semi-definite matrix, by its unit-diagonal
    scaling (pseudo-inverse where singular; NaN rows for undetermined slopes are the
    caller's business)."""
    d = np.sqrt(np.maximum(np.diag(matrix), 0.0))
    d[d == 0] = 1.0
    inv: Array = np.linalg.pinv(matrix / d[:, None] / d[None, :], rcond=1e-13, hermitian=True)
    out: Array = inv / d[:, None] / d[None, :]
    return out


def _normal(Xc: Array, ways: Ways, w: Array, sv: Array, tol: float, pool: ThreadPoolExecutor | None) -> Array:
    """The normal matrix of the regressors projected under the least-squares weights
    w / (sigma s)^2."""
    c = w / (sv * sv)
    Xt, _ = Projector(ways, c, tol, pool).project(list(Xc))
    normal: Array = np.einsum("jn,kn->jk", Xt * c, Xt)
    return normal


def _nonrobust(normal: Array, w: Array, q: Array, u2: Array, p: int) -> Array:
    """statsmodels RLM's H1 (``_covariance``'s "nonrobust") on the projected normal matrix."""
    rows = float(w.size)
    total = float(w.sum())
    score = float(np.sum(w * q * q * u2)) / total
    slope = float(np.sum(w * q ** 3)) / total
    slope2 = float(np.sum(w * q ** 6)) / total
    var_slope = max(slope2 - slope * slope, 0.0)
    k = 1.0 + p / rows * var_slope / (slope * slope)
    factor = k * k * _ratio(rows, rows - p) * score / (slope * slope)
    cov: Array = np.asarray(factor * _inverse(normal), dtype=np.float64)
    out: Array = 0.5 * (cov + cov.T)
    return out


@dataclasses.dataclass
class _Step:
    """A step: of the slopes, of the effects, of the fitted values, its decrement, and the
    projection it was solved with (its projected X and their effects' coefficients)."""

    dbeta: Array
    dcoef: list[Array]
    change: Array
    decrement: float
    proj: Projector
    Xt: Array  # (d, N)
    gram: Array  # the slopes' Hessian (Schur complement), penalty included


class _Fit:
    """Newton's iteration over the slopes and the effects, sigma following the model.
    ``X`` is held as (d, N), a regressor per row."""

    def __init__(self, X: Array, y: Array, w: Array, s: Array, ways: Ways, tol: float, max_iter: int, alpha: float,
                 progress: Progress | None, pool: ThreadPoolExecutor | None) -> None:
        self.X, self.y, self.w, self.s, self.ways, self.pool = X, y, w, s, ways, pool
        # the regressors the effects absorb (set by the first solve), held at zero
        self.lost: Array | None = None
        self.tol, self.max_iter, self.alpha, self.progress = tol, max_iter, alpha, progress
        self.total = float(w.sum())
        self.rule = ScaleRule.for_rows(1)
        self.passes = 0
        self.rounding_rel = 8.0 * _EPS * math.sqrt(y.size)
        self.rounding_abs = 8.0 * _EPS * self.total
        self.reach = float(np.max(np.abs(y) / s)) if y.size else 0.0
        self.floor = max(math.ldexp(self.reach, -44), 1e-150)

    # the pieces

    def objective(self, r: Array, beta: Array, sigma: float) -> float:
        self.passes += 1
        return _objective(r, self.w, sigma * self.s, beta, self.alpha)

    def rounding(self, f: float) -> float:
        return self.rounding_rel * abs(f) + self.rounding_abs

    def sigma_at(self, r: Array, start: float | None) -> float:
        sketch = Sketch.empty()
        sketch.add((r / self.s) ** 2, self.w)
        return estimate_sigma(sketch, self.rule, start, self.floor)

    def step(self, st: _State, newton: bool) -> _Step:
        """Newton's step (``newton``), or the majoriser's (q in place of q^3: a quadratic
        lying over the objective, whose step cannot raise it)."""
        sv = st.sigma * self.s
        u2 = (st.r / sv) ** 2
        q = 1.0 / np.sqrt(1.0 + u2)
        if newton:
            h = self.w * q ** 3 / (sv * sv)
            z = st.r * (1.0 + u2)
        else:
            h = self.w * q / (sv * sv)
            z = st.r
        return self.solve(st, h, z)

    def solve(self, st: _State, h: Array, z: Array) -> _Step:
        """The step of the weighted least-squares system of weights ``h`` and working
        residual ``z``, with the penalty: the slopes' from the projected regressors, the
        effects' from the projection's coefficients."""
        d = self.X.shape[0]
        proj = Projector(self.ways, h, self.tol, self.pool)
        V = [*self.X, z]
        Vt, coef = proj.project(V)
        Xt, zt = Vt[:d], Vt[d]
        # reads of the items: the weights, the level sums and gathers (or the sweeps), the step
        self.passes += 3 + (proj.sweeps // (d + 1) if proj.sweeps else 2 * len(self.ways.codes))
        hX = Xt * h
        gram = np.einsum("jn,kn->jk", hX, Xt) + 2.0 * self.alpha * np.eye(d)
        rhs = np.einsum("jn,n->j", hX, zt) - 2.0 * self.alpha * st.beta
        if self.lost is None:
            # a regressor whose projection keeps no more than the rounding of its values
            # (constant within a level: the effects absorb it) is not determined
            whole = np.einsum("jn,jn->j", self.X * h, self.X)
            self.lost = np.diag(gram) - 2.0 * self.alpha <= ABSORBED_SHARE * whole
        if self.lost.any():
            gram[self.lost, :] = 0.0
            gram[:, self.lost] = 0.0
            gram[self.lost, self.lost] = 1.0
            rhs[self.lost] = 0.0
        dbeta = _inverse(gram) @ rhs
        dcoef = [c[d] - dbeta @ c[:d] for c in coef]
        change = _rows(self.X, dbeta) + proj.fitted([c[None, :] for c in dcoef])[0]
        decrement = float(np.einsum("n,n,n->", h, change, change)) + 2.0 * self.alpha * float(dbeta @ dbeta)
        return _Step(dbeta, dcoef, change, decrement, proj, Xt, gram)

    def take(self, st: _State, step: _Step, t: float) -> _State:
        beta = st.beta + t * step.dbeta
        coef = [a + t * b for a, b in zip(st.coef, step.dcoef)]
        r = st.r - t * step.change
        return _State(beta, coef, st.sigma, r, self.objective(r, beta, st.sigma))

    def accept(self, new: _State, old: _State, hidden: bool) -> bool:
        return new.objective < old.objective or (hidden and new.objective <= old.objective
                                                 + 2.0 * self.rounding(old.objective))

    def meets(self, decrement: float, resolution: float) -> bool:
        return 0.0 <= decrement <= resolution * resolution * self.total

    def within_rounding(self, st: _State) -> bool:
        """Whether the gradient (slopes and effects, summed afresh) lies within its own
        rounding, entry by entry."""
        sv = st.sigma * self.s
        q = 1.0 / np.sqrt(1.0 + (st.r / sv) ** 2)
        psi = self.w * q * st.r / (sv * sv)
        g_beta = -np.einsum("jn,n->j", self.X, psi) + 2.0 * self.alpha * st.beta
        size_beta = np.einsum("jn,n->j", np.abs(self.X), np.abs(psi)) + np.abs(2.0 * self.alpha * st.beta)
        if not np.all(np.abs(g_beta) <= GRADIENT_ROUNDING * _EPS * size_beta):
            return False
        for k in range(len(self.ways.codes)):
            g_a = self.ways.sums(k, psi)
            size_a = self.ways.sums(k, np.abs(psi))
            if not np.all(np.abs(g_a) <= GRADIENT_ROUNDING * _EPS * size_a):
                return False
        return True

    def run(self, given: float | None) -> tuple[_State, _Step, bool, str, int, list[float], list[float]]:
        """The fit: least squares, then Newton's steps while sigma moves and until the
        stopping rule; the certificate is Newton's system at the final model (whose
        decrement meets the rule with CERTIFY_SLACK times its resolution, or whose gradient
        is within its rounding), which also serves the covariance.  A given sigma far
        below the residuals of least squares is reached through fits at sigmas
        CONTINUATION_STEP apart, each from the last, as ``vantrel.fit`` does."""
        d = self.X.shape[0]
        # the zero model: every effect at the targets' weighted median (of a sample of
        # MEDIAN_SAMPLE items at most: a start needs no more)
        every = slice(None, None, max(1, self.y.size // MEDIAN_SAMPLE))
        centre = _weighted_median(self.y[every], self.w[every])
        coef = [np.zeros(g) for g in self.ways.counts]
        coef[0] += centre
        y0 = self.y - centre
        zero = _State(np.zeros(d), coef, 1.0, y0, math.inf)
        deviation = np.abs(y0) / self.s
        typical = _weighted_median(deviation[every], self.w[every])
        if deviation.max() > OUTLYING_TARGET * typical > 0:
            # a gross outlier far beyond the typical target would set least squares: the
            # start is one reweighted step from the zero model in which no item pulls
            # beyond a few typical sizes
            sv = START_SPREAD * typical * self.s
            h = self.w / (sv * sv) / np.sqrt(1.0 + (y0 / sv) ** 2)
        else:
            h = self.w / (self.s * self.s)  # weighted least squares
        saved_alpha, self.alpha = self.alpha, 0.0  # the start ignores the penalty
        ls = self.solve(zero, h, y0)
        self.alpha = saved_alpha
        r = y0 - ls.change
        sigma = given if given is not None else self.sigma_at(r, None)
        coef = [a + b for a, b in zip(coef, ls.dcoef)]
        st = _State(ls.dbeta, coef, sigma, r, self.objective(r, ls.dbeta, sigma))
        self.history, self.sigmas = [st.objective], [sigma]
        self.n_iter = 0
        if given is not None and st.objective > CONTINUATION_RATIO * self.total:
            top = given * st.objective / self.total
            count = math.ceil(math.log(top / given) / math.log(CONTINUATION_STEP))
            ratio = (top / given) ** (1.0 / count)
            for k in range(count - 1, 0, -1):
                st = self.resigma(st, given * ratio**k)
                st, _, _, _ = self.loop(st, CONTINUATION_TOL, True, final=False)
            st = self.resigma(st, given)
        st, final, converged, reason = self.loop(st, self.tol, given is not None, final=True)
        assert final is not None
        return st, final, converged, reason, self.n_iter, self.history, self.sigmas

    def resigma(self, st: _State, sigma: float) -> _State:
        """The state at another sigma: the record's last entry becomes its objective there."""
        new = _State(st.beta, st.coef, sigma, st.r, self.objective(st.r, st.beta, sigma))
        self.history[-1], self.sigmas[-1] = new.objective, sigma
        return new

    def loop(self, st: _State, tol: float, settled: bool,
             final: bool) -> tuple[_State, _Step | None, bool, str]:
        """Newton's iteration from ``st`` (``held_loop``), sigma's moves followed to the
        model's own tolerance (``sigma_tolerance``) and cycles stopped."""
        return held_loop(self, st, tol, settled, final, sigma_rtol=sigma_tolerance(tol), stop_cycles=True)


class HeldState(Protocol):
    """A state of a fit over residuals held in memory: its sigma, residuals and objective."""

    sigma: float
    r: Array
    objective: float


class HeldStep(Protocol):
    """A step of such a fit: its decrement."""

    decrement: float


S = TypeVar("S", bound=HeldState)
T = TypeVar("T", bound=HeldStep)


class HeldFit(Protocol[S, T]):
    """A fit over residuals held in memory (``_Fit``, ``_coupled.CoupledFit``): its steps,
    their acceptance, sigma's rule and its record, for ``held_loop``."""

    n_iter: int
    max_iter: int
    total: float
    history: list[float]
    sigmas: list[float]
    progress: Progress | None

    def step(self, st: S, newton: bool) -> T: ...
    def take(self, st: S, step: T, t: float) -> S: ...
    def accept(self, new: S, old: S, hidden: bool) -> bool: ...
    def meets(self, decrement: float, resolution: float) -> bool: ...
    def rounding(self, f: float) -> float: ...
    def sigma_at(self, r: Array, start: float | None) -> float: ...
    def resigma(self, st: S, sigma: float) -> S: ...
    def within_rounding(self, st: S) -> bool: ...


def held_loop(fit: HeldFit[S, T], st: S, tol: float, settled: bool, final: bool, *, sigma_rtol: float,
              stop_cycles: bool) -> tuple[S, T | None, bool, str]:
    """Newton's iteration from ``st`` until the stopping rule at ``tol`` (sigma, unless
    ``settled``, re-estimated after every step while it moves by more than ``sigma_rtol``
    relative; with ``stop_cycles`` a sigma met before stops it) and, where ``final``, the
    certificate.  Returns the state, the certificate's step, whether certified and why
    not."""
    reason = f"the stopping rule was not met within max_iter={fit.max_iter} iterations"
    pending: T | None = None
    first = fit.n_iter == 0
    # a sigma met before is a cycle of the sketch's bins
    seen: set[float] = set()
    while fit.n_iter < fit.max_iter:
        fit.n_iter += 1
        # the first step from least squares, where the outliers pull hardest, is the
        # majoriser's (Newton's overshoots there as a rule)
        step = pending if pending is not None else fit.step(st, not first)
        pending = None
        small = fit.meets(step.decrement, tol)
        hidden = 0.5 * step.decrement <= fit.rounding(st.objective)
        new = fit.take(st, step, 1.0)
        taken = fit.accept(new, st, hidden)
        t = 1.0
        for _ in range(0 if taken else HALVINGS):
            t *= 0.5
            new = fit.take(st, step, t)
            if fit.accept(new, st, False):
                taken = True
                break
        if not taken and not first:
            new = fit.take(st, fit.step(st, False), 1.0)
            taken = fit.accept(new, st, False)
        first = False
        if taken:
            st = new
        fit.history.append(st.objective)
        fit.sigmas.append(st.sigma)
        if fit.progress is not None:
            fit.progress.end_iteration(fit.n_iter, st.objective, st.sigma)
        if not settled:
            new_sigma = fit.sigma_at(st.r, st.sigma)
            if abs(new_sigma - st.sigma) > sigma_rtol * st.sigma and not (stop_cycles and new_sigma in seen):
                seen.add(st.sigma)
                st = fit.resigma(st, new_sigma)
                continue
            settled = settled or small
        if not (small or not taken):
            continue
        if not final:
            return st, None, True, ""
        # the certificate, at the final model
        last = fit.step(st, True)
        if fit.meets(last.decrement, CERTIFY_SLACK * tol) or fit.within_rounding(st):
            return st, last, True, ""
        moved = math.sqrt(max(last.decrement, 0.0) / fit.total) if math.isfinite(last.decrement) else math.inf
        reason = (f"the gradient at the final model is not zero to working accuracy: a Newton step on it would "
                  f"move the fitted values by {moved:.3g} noise scales (weighted RMS), more than tol={tol:g}")
        if not taken:
            return st, last, False, "no step lowers the objective any more; " + reason
        pending = last
    return st, fit.step(st, True) if final else None, False, reason
