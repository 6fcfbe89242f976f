"""The absorbed fit of k > 1 coupled targets: residual vectors r_i in R^k whose norm enters
the loss, y_i = B x_i + sum_h a_h[g_h(i)] + r_i with B (k, d) and a_h (G_h, k).

The Hessian of an item is then a k x k matrix, H_i = w_i / (sigma s_i)^2 (q_i I - q_i^3
u_i u_i^T), whose working residual is again z_i = r_i (1 + |u_i|^2).  Each Newton step's
system is solved as for one target (``_absorb``), with the effects projected out under
those matrix weights: per level, the k x k sum of the items' H_i; one way exactly, more
ways by conjugate gradients to the fit's tolerance.  The slopes' "columns" are the kd
fields x_ij e_t, each projected on its own.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

from . import _absorb
from ._passes import Sketch
from ._progress import Progress
from ._sigma import SIGMA_RTOL, ScaleRule, estimate_sigma

__all__ = ["CoupledFit"]

Array = np.ndarray[Any, Any]
_EPS = float(np.finfo(float).eps)


class FieldProjector:
    """The projection of fields V (N, k) onto the complement of the effects under matrix
    weights H (N, k, k)."""

    def __init__(self, ways: Any, H: Array, tol: float, share: float, max_sweeps: int,
                 pool: ThreadPoolExecutor | None) -> None:
        self.ways, self.H, self.tol, self.share, self.max_sweeps, self.pool = ways, H, tol, share, max_sweeps, pool
        k = H.shape[1]
        self.inv = []
        for way in range(len(ways.codes)):
            sums = np.empty((ways.counts[way], k, k))
            for a in range(k):
                for b in range(a, k):
                    sums[:, a, b] = ways.sums(way, np.ascontiguousarray(H[:, a, b]))
                    sums[:, b, a] = sums[:, a, b]
            self.inv.append(np.linalg.inv(sums))
        self.sweeps = 0

    def _level(self, way: int, field: Array) -> Array:
        """Per level, (sum H_i)^-1 sum H_i field_i: (G, k)."""
        out: Array = np.einsum("gab,gb->ga", self.inv[way], self._sums(way, np.einsum("nab,nb->na", self.H, field)))
        return out

    def _gather(self, way: int, coef: Array) -> Array:
        out: Array = coef[self.ways.codes[way]]
        return out

    def _sums(self, way: int, hv: Array) -> Array:
        return np.stack([self.ways.sums(way, np.ascontiguousarray(hv[:, a])) for a in range(hv.shape[1])], axis=1)

    def project_one(self, field: Array) -> tuple[Array, list[Array], int]:
        """One way: its per-level solve, exact.  More: conjugate gradients on the effects'
        equations, preconditioned by their block diagonal (the per-level k x k sums), as
        ``_absorb.Projector`` does for one target."""
        ways, H = self.ways, self.H
        n_ways = len(ways.codes)
        if n_ways == 1:
            a = self._level(0, field)
            return field - self._gather(0, a), [a], 1
        r = [self._sums(way, np.einsum("nab,nb->na", H, field)) for way in range(n_ways)]
        x = [np.zeros_like(rk) for rk in r]
        z = [np.einsum("gab,gb->ga", self.inv[way], r[way]) for way in range(n_ways)]
        p = [zk.copy() for zk in z]
        rz = sum(float((rk * zk).sum()) for rk, zk in zip(r, z))
        size = max(float(np.einsum("na,nab,nb->", field, H, field)), 0.0)
        target = (self.share * self.tol) ** 2 * size
        sweeps = 0
        while rz > target and sweeps < self.max_sweeps:
            sweeps += 1
            hf = np.einsum("nab,nb->na", H, self.fitted(p))
            Ap = [self._sums(way, hf) for way in range(n_ways)]
            pAp = sum(float((pk * ak).sum()) for pk, ak in zip(p, Ap))
            if not pAp > 0:
                break
            step = rz / pAp
            for way in range(n_ways):
                x[way] += step * p[way]
                r[way] -= step * Ap[way]
                z[way] = np.einsum("gab,gb->ga", self.inv[way], r[way])
            rz, previous = sum(float((rk * zk).sum()) for rk, zk in zip(r, z)), rz
            for way in range(n_ways):
                p[way] = z[way] + (rz / previous) * p[way]
        return field - self.fitted(x), x, sweeps

    def project(self, fields: list[Array]) -> tuple[list[Array], list[list[Array]]]:
        work: Callable[[Array], tuple[Array, list[Array], int]] = self.project_one
        parts = list(self.pool.map(work, fields)) if self.pool is not None and len(fields) > 1 \
            else [work(f) for f in fields]
        self.sweeps += sum(p[2] for p in parts)
        return [p[0] for p in parts], [p[1] for p in parts]

    def fitted(self, coef: list[Array]) -> Array:
        out = self._gather(0, coef[0])
        for way in range(1, len(coef)):
            out = out + self._gather(way, coef[way])
        return out


@dataclasses.dataclass
class CoupledState:
    B: Array  # (k, d)
    coef: list[Array]  # per way (G_h, k)
    sigma: float
    r: Array  # (N, k)
    objective: float


@dataclasses.dataclass
class CoupledStep:
    dB: Array
    dcoef: list[Array]
    change: Array
    decrement: float
    fields: list[Array]  # the projected slope fields, (t, j) in order t * d + j
    gram: Array
    proj: FieldProjector


class CoupledFit:
    """Newton's iteration over B and the effects of k coupled targets: the rules of
    ``_absorb._Fit`` (least-squares start, the majoriser's first step, halvings, sigma
    re-estimated while it moves, a continuation for a small given sigma, the certificate
    at the final model)."""

    def __init__(self, X: Array, Y: Array, w: Array, s: Array, ways: Any, tol: float, max_iter: int, alpha: float,
                 pool: ThreadPoolExecutor | None, lost: Array) -> None:
        self.X, self.Y, self.w, self.s, self.ways, self.pool = X, Y, w, s, ways, pool  # X (d, N), Y (N, k)
        # the regressors the effects absorb, held at zero in every row of B
        self.lost = np.tile(lost, Y.shape[1])
        self.tol, self.max_iter, self.alpha, self.c = tol, max_iter, alpha, _absorb  # its rules
        self.k, self.d = Y.shape[1], X.shape[0]
        self.total = float(w.sum())
        self.rule = ScaleRule.for_rows(self.k)
        self.passes = 0
        self.rounding_rel = 8.0 * _EPS * math.sqrt(w.size)
        self.rounding_abs = 8.0 * _EPS * self.total
        reach = float(np.max(np.sqrt((Y * Y).sum(axis=1)) / s)) if w.size else 0.0
        self.floor = max(math.ldexp(reach, -44), 1e-150)
        self.n_iter = 0
        self.history: list[float] = []
        self.sigmas: list[float] = []
        self.progress: Progress | None = None

    def objective(self, r: Array, B: Array, sigma: float) -> float:
        self.passes += 1
        u2 = (r * r).sum(axis=1) / (sigma * self.s) ** 2
        return float(np.sum(self.w * u2 / (np.sqrt(1.0 + u2) + 1.0))) + self.alpha * float((B * B).sum())

    def rounding(self, f: float) -> float:
        return self.rounding_rel * abs(f) + self.rounding_abs

    def sigma_at(self, r: Array, start: float | None) -> float:
        sketch = Sketch.empty()
        sketch.add((r * r).sum(axis=1) / self.s ** 2, self.w)
        return estimate_sigma(sketch, self.rule, start, self.floor)

    def weights(self, st: CoupledState, newton: bool) -> tuple[Array, Array]:
        """H (N, k, k) and z (N, k): Newton's, or the majoriser's (q I, z = r)."""
        sv2 = (st.sigma * self.s) ** 2
        u2 = (st.r * st.r).sum(axis=1) / sv2
        q = 1.0 / np.sqrt(1.0 + u2)
        eye = np.eye(self.k)
        if not newton:
            return (self.w * q / sv2)[:, None, None] * eye, st.r
        H = (self.w * q / sv2)[:, None, None] * eye \
            - (self.w * q ** 3 / (sv2 * sv2))[:, None, None] * np.einsum("na,nb->nab", st.r, st.r)
        return H, st.r * (1.0 + u2)[:, None]

    def solve(self, st: CoupledState, H: Array, z: Array) -> CoupledStep:
        k, d = self.k, self.d
        proj = FieldProjector(self.ways, H, self.tol, self.c.SWEEP_SHARE, self.c.MAX_SWEEPS, self.pool)
        fields = []
        for t in range(k):
            for j in range(d):
                f = np.zeros((self.w.size, k))
                f[:, t] = self.X[j]
                fields.append(f)
        projected, coefs = proj.project(fields + [z])
        self.passes += 3 + proj.sweeps // (k * d + 1)
        zt, a_z = projected[-1], coefs[-1]
        Et = np.stack(projected[:-1]) if fields else np.zeros((0, self.w.size, k))  # (kd, N, k)
        HE = np.einsum("nab,fnb->fna", H, Et)
        gram = np.einsum("fna,gna->fg", HE, Et) + 2.0 * self.alpha * np.eye(k * d)
        rhs = np.einsum("fna,na->f", HE, zt) - 2.0 * self.alpha * st.B.reshape(-1)
        if self.lost.any():
            gram[self.lost, :] = 0.0
            gram[:, self.lost] = 0.0
            gram[self.lost, self.lost] = 1.0
            rhs[self.lost] = 0.0
        dflat = _absorb._inverse(gram) @ rhs if k * d else np.zeros(0)
        dB = dflat.reshape(k, d)
        dcoef = [a_z[way] - sum(dflat[f] * coefs[f][way] for f in range(k * d)) for way in range(len(a_z))]
        change = np.einsum("td,dn->nt", dB, self.X) + proj.fitted(dcoef)
        decrement = float(np.einsum("na,nab,nb->", change, H, change)) + 2.0 * self.alpha * float((dB * dB).sum())
        return CoupledStep(dB, dcoef, change, decrement, projected[:-1], gram, proj)

    def take(self, st: CoupledState, step: CoupledStep, t: float) -> CoupledState:
        B = st.B + t * step.dB
        coef = [a + t * b for a, b in zip(st.coef, step.dcoef)]
        r = st.r - t * step.change
        return CoupledState(B, coef, st.sigma, r, self.objective(r, B, st.sigma))

    def accept(self, new: CoupledState, old: CoupledState, hidden: bool) -> bool:
        return new.objective < old.objective or (hidden and new.objective <= old.objective
                                                 + 2.0 * self.rounding(old.objective))

    def meets(self, decrement: float, resolution: float) -> bool:
        return 0.0 <= decrement <= resolution * resolution * self.total

    def resigma(self, st: CoupledState, sigma: float) -> CoupledState:
        new = CoupledState(st.B, st.coef, sigma, st.r, self.objective(st.r, st.B, sigma))
        self.history[-1], self.sigmas[-1] = new.objective, sigma
        return new

    def within_rounding(self, st: CoupledState) -> bool:
        sv2 = (st.sigma * self.s) ** 2
        q = 1.0 / np.sqrt(1.0 + (st.r * st.r).sum(axis=1) / sv2)
        psi = (self.w * q / sv2)[:, None] * st.r  # (N, k)
        g = -np.einsum("dn,nt->td", self.X, psi) + 2.0 * self.alpha * st.B
        size = np.einsum("dn,nt->td", np.abs(self.X), np.abs(psi)) + np.abs(2.0 * self.alpha * st.B)
        if not np.all(np.abs(g) <= self.c.GRADIENT_ROUNDING * _EPS * size):
            return False
        for way in range(len(self.ways.codes)):
            for t in range(self.k):
                column = np.ascontiguousarray(psi[:, t])
                if not np.all(np.abs(self.ways.sums(way, column))
                              <= self.c.GRADIENT_ROUNDING * _EPS * self.ways.sums(way, np.abs(column))):
                    return False
        return True

    def run(self, given: float | None) -> tuple[CoupledState, CoupledStep, bool, str]:
        k, d = self.k, self.d
        zero = CoupledState(np.zeros((k, d)), [np.zeros((g, k)) for g in self.ways.counts], 1.0, self.Y.copy(),
                            math.inf)
        saved, self.alpha = self.alpha, 0.0
        ls = self.solve(zero, (self.w / self.s ** 2)[:, None, None] * np.eye(k), self.Y)
        self.alpha = saved
        r = self.Y - ls.change
        sigma = given if given is not None else self.sigma_at(r, None)
        st = CoupledState(ls.dB, ls.dcoef, sigma, r, self.objective(r, ls.dB, sigma))
        self.history, self.sigmas = [st.objective], [sigma]
        if given is not None and st.objective > self.c.CONTINUATION_RATIO * self.total:
            top = given * st.objective / self.total
            count = math.ceil(math.log(top / given) / math.log(self.c.CONTINUATION_STEP))
            ratio = (top / given) ** (1.0 / count)
            for stage in range(count - 1, 0, -1):
                st = self.resigma(st, given * ratio**stage)
                st, _, _, _ = self.loop(st, self.c.CONTINUATION_TOL, True, final=False)
            st = self.resigma(st, given)
        st, last, ok, reason = self.loop(st, self.tol, given is not None, final=True)
        assert last is not None
        return st, last, ok, reason

    def step(self, st: CoupledState, newton: bool) -> CoupledStep:
        """Newton's step (``newton``), or the majoriser's."""
        return self.solve(st, *self.weights(st, newton=newton))

    def loop(self, st: CoupledState, tol: float, settled: bool,
             final: bool) -> tuple[CoupledState, CoupledStep | None, bool, str]:
        """Newton's iteration from ``st`` (``_absorb.held_loop``), sigma followed to
        SIGMA_RTOL."""
        return _absorb.held_loop(self, st, tol, settled, final, sigma_rtol=SIGMA_RTOL, stop_cycles=False)
