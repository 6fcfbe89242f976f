"""The robust fit with one absorbed way of effects over chunks read one after another.

One way keeps the effects' block of each Newton system diagonal, so the system needs only
sums that add up chunk by chunk: per level, the Hessian weights' sum S_h, the weighted
regressors' S_hx and the weighted working residual's S_hz; over all items, sum h x x^T and
sum h x z.  The slopes' Schur complement and right-hand side are then

    sum h x x^T - sum_g S_hx S_hx^T / S_h,    sum h x z - sum_g S_hx S_hz / S_h,

and the effects' step (S_hz - S_hx . dbeta) / S_h: one pass a Newton step, with the
objective (and sigma's sketch) of each candidate in another.  The rules are those of the
fit in memory (``_absorb``); the sums over the items are NumPy's, chunk by chunk in the
source's order.  Two or more ways are not implemented over chunks: their projections would
need a sweep over every chunk per alternation.
"""

from __future__ import annotations

import dataclasses
import math
import os
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

from . import _absorb
from ._checks import check_options, check_sigma
from ._covariance import check_cov_type
from ._passes import Sketch
from ._penalty import check_alpha
from ._result import ConvergenceWarning
from ._sigma import ScaleRule, estimate_sigma, sigma_tolerance

__all__ = ["fit_absorbed_chunks"]

Array = np.ndarray[Any, Any]
_EPS = float(np.finfo(float).eps)
_PACKAGE = os.path.dirname(__file__)


@dataclasses.dataclass
class _Chunk:
    X: Array
    y: Array
    code: Array
    w: Array  # zero for the items left out (singletons)
    s: Array
    groups: Array | None


@dataclasses.dataclass
class _Sums:
    """A Newton system's sums at one model (and the sandwich's pieces where asked)."""

    S_h: Array
    S_hx: Array
    S_hz: Array
    hxx: Array
    hxz: Array
    # the score psi's pieces: per level sum psi^2 and sum psi^2 x, and sum psi^2 x x^T;
    # the gradient's per level and for the slopes, and its terms' sizes
    p2: Array | None = None
    p2x: Array | None = None
    p2xx: Array | None = None
    g_a: Array | None = None
    g_a_size: Array | None = None
    g_b: Array | None = None
    g_b_size: Array | None = None


class _Source:
    """The chunks, checked once; each pass a new read of them."""

    def __init__(self, read: Callable[[], Iterable[Any]], grouped: bool) -> None:
        self.read, self.grouped = read, grouped
        self.n_items, self.d, self.G, self.n_clusters = 0, -1, 0, 0
        counts = np.zeros(0, dtype=np.int64)
        for i, chunk in enumerate(self._raw(check=True)):
            X, y, code, w, _, groups = chunk
            if self.d < 0:
                self.d = X.shape[1]
            if X.shape[1] != self.d:
                raise ValueError(f"chunk {i}: X has {X.shape[1]} columns, the first chunk {self.d}")
            top = int(code.max()) + 1 if code.size else 0
            if top > max(16 * self.n_items + 16 * y.size, 1 << 24):
                raise ValueError(f"chunk {i}: the effect must hold compact codes 0..G-1: its largest, {top - 1}, is "
                                 "far beyond the items (its per-level sums are as long as the largest code)")
            if top > counts.size:
                counts = np.concatenate([counts, np.zeros(top - counts.size, dtype=np.int64)])
            counts[: top] += np.bincount(code[w > 0], minlength=top)
            if grouped:
                if groups is None:
                    raise ValueError(f"chunk {i}: cov_type='cluster' needs each chunk's groups")
                self.n_clusters = max(self.n_clusters, int(groups.max()) + 1 if groups.size else 0)
            self.n_items += y.size
        if self.n_items == 0:
            raise ValueError("source gives no items")
        self.counts = counts
        self.G = counts.size

    def _raw(self, check: bool = False) -> Iterable[tuple[Array, Array, Array, Array, Array, Array | None]]:
        """The chunks as arrays; their values checked where ``check`` (the first pass),
        their shapes in every pass."""
        for i, item in enumerate(self.read()):
            if not isinstance(item, (tuple, list)) or not 3 <= len(item) <= 6:
                raise ValueError(f"chunk {i} must be (X, y, effect) or (X, y, effect, weight, scale, groups)")
            parts = list(item) + [None] * (6 - len(item))
            X = np.asarray(parts[0], dtype=np.float64)
            y = np.asarray(parts[1], dtype=np.float64).reshape(-1)
            code = np.asarray(parts[2])
            n = y.size
            if X.ndim != 2 or X.shape[0] != n:
                raise ValueError(f"chunk {i}: X must be ({n}, d), one row per target, got {X.shape}")
            if code.ndim == 2:
                raise NotImplementedError(
                    f"chunk {i}: {code.shape[1]} ways of effects: over chunks only one way is implemented (its "
                    "Newton system needs one pass of per-level sums); more ways would need a sweep over every "
                    "chunk per alternation: fit them in memory with fit_absorbed")
            if code.shape != (n,) or code.dtype.kind not in "iu" or (n and int(code.min()) < 0):
                raise ValueError(f"chunk {i}: effect must be {n} integer codes 0..G-1")
            if check and not (np.isfinite(X).all() and np.isfinite(y).all()):
                raise ValueError(f"chunk {i}: X and y must be finite")
            w = np.ones(n) if parts[3] is None else np.asarray(parts[3], dtype=np.float64).reshape(-1)
            s = np.ones(n) if parts[4] is None else np.asarray(parts[4], dtype=np.float64).reshape(-1)
            if w.shape != (n,) or (check and not (np.isfinite(w).all() and (w >= 0).all())):
                raise ValueError(f"chunk {i}: weight must be {n} finite non-negative numbers")
            if s.shape != (n,) or (check and not (np.isfinite(s).all() and (s > 0).all())):
                raise ValueError(f"chunk {i}: scale must be {n} finite positive numbers")
            groups = None if parts[5] is None else np.asarray(parts[5])
            if groups is not None and (groups.shape != (n,) or groups.dtype.kind not in "iu"):
                raise ValueError(f"chunk {i}: groups must be {n} integer codes")
            yield X, y, code.astype(np.int64), w, s, groups

    def chunks(self) -> Iterable[_Chunk]:
        """The chunks, singletons' weights at zero."""
        for i, (X, y, code, w, s, groups) in enumerate(self._raw()):
            if code.size and int(code.max()) >= self.counts.size:
                raise ValueError(f"chunk {i}: its effect codes changed since the first pass")
            keep = self.counts[code] > 1
            yield _Chunk(X, y, code, np.where(keep, w, 0.0), s, groups)


def fit_absorbed_chunks(source: Callable[[], Iterable[Any]], *, sigma: float | None = None, cov_type: str = "HC0",
                        tol: float = 1e-8, max_iter: int = 100, alpha: float = 0.0,
                        feature_names: Sequence[str] | None = None,
                        effect_name: str = "fe0") -> _absorb.AbsorbedFitResult:
    """The fit of ``_absorb.fit_absorbed`` with one way of effects, over chunks.

    ``source()`` returns a new iterable of chunks (X (n, d), y (n,), effect codes (n,)
    [, weight, scale, cluster codes]) each time it is called: every pass reads them all
    again, in the same order (memory-mapped files are read a chunk at a time).  The result
    is ``fit_absorbed``'s, except that ``weights``, ``resid`` and ``fittedvalues`` are None.
    ``cov_type`` is "HC0", "HC1" or "cluster" (with each chunk's cluster codes).
    """
    sigma_value = check_sigma(sigma)
    tol, max_iter = check_options(tol, max_iter)
    if cov_type == "nonrobust":
        raise ValueError("cov_type='nonrobust' is not implemented for the absorbed fit over chunks")
    cov_type = check_cov_type(cov_type, True if cov_type == "cluster" else None)
    alpha = check_alpha(alpha, cov_type)
    if not callable(source):
        raise ValueError("source must be a function returning a new iterable of (X, y, effect[, weight, scale, "
                         "groups]) chunks each time it is called")
    src = _Source(source, cov_type == "cluster")
    fit = _ChunkFit(src, tol, max_iter, alpha)
    return fit.result(sigma_value, cov_type, feature_names, effect_name)


class _ChunkFit:
    def __init__(self, src: _Source, tol: float, max_iter: int, alpha: float) -> None:
        self.src, self.tol, self.max_iter, self.alpha = src, tol, max_iter, alpha
        d, G = src.d, src.G
        self.passes = 1
        # the centring (the effects absorb it) and the totals, in one pass
        total, cx, cy, wsum, n_pos = 0.0, np.zeros(d), 0.0, 0.0, 0
        reach = 0.0
        top, bottom = -math.inf, math.inf
        for ch in src.chunks():
            c = ch.w / (ch.s * ch.s)
            total += float(c.sum())
            cx += np.einsum("n,nj->j", c, ch.X)
            cy += float(np.einsum("n,n->", c, ch.y))
            wsum += float(ch.w.sum())
            n_pos += int(np.count_nonzero(ch.w))
            if ch.y.size:
                top, bottom = max(top, float(np.max(ch.y / ch.s))), min(bottom, float(np.min(ch.y / ch.s)))
        if not total > 0:
            raise ValueError("every item of positive weight is a singleton of the effect: nothing is left to fit")
        self.passes += 1
        self.mean_x, self.mean_y = cx / total, cy / total
        self.total, self.n_pos = wsum, n_pos
        # the targets' reach from their centre, within the scales' spread: it only sets
        # sigma's floor, far below any residual the data resolve
        reach = max(top - self.mean_y, self.mean_y - bottom, 0.0)
        self.floor = max(math.ldexp(reach, -44), 1e-150)
        self.rule = ScaleRule.for_rows(1)
        self.rounding_rel = 8.0 * _EPS * math.sqrt(n_pos)
        self.rounding_abs = 8.0 * _EPS * wsum
        self.present = src.counts > 1
        self.n_singletons = int(np.count_nonzero(src.counts == 1))
        self.d, self.G = d, G

    # one pass each

    def columns(self, ch: _Chunk) -> Array:
        """The chunk's regressors less their means, a row per regressor (d, n): each
        contiguous, for the sums' loops."""
        out: Array = np.ascontiguousarray(ch.X.T) - self.mean_x[:, None]
        return out

    def residual(self, ch: _Chunk, x: Array, beta: Array, a: Array) -> Array:
        r: Array = (ch.y - self.mean_y) - np.einsum("jn,j->n", x, beta) - a[ch.code]
        return r

    def objective(self, beta: Array, a: Array, sigma: float, sketch: bool) -> tuple[float, Sketch | None]:
        self.passes += 1
        f = 0.0
        sk = Sketch.empty() if sketch else None
        for ch in self.src.chunks():
            r = self.residual(ch, self.columns(ch), beta, a)
            u2 = (r / (sigma * ch.s)) ** 2
            f += float(np.sum(ch.w * u2 / (np.sqrt(1.0 + u2) + 1.0)))
            if sk is not None:
                sk.add((r / ch.s) ** 2, ch.w)
        return f + self.alpha * float(beta @ beta), sk

    def sums(self, beta: Array, a: Array, sigma: float, mode: str, final: bool = False) -> _Sums:
        """mode "ls": least squares from the zero model; "newton" or "majoriser"."""
        self.passes += 1
        d, G = self.d, self.G
        out = _Sums(np.zeros(G), np.zeros((G, d)), np.zeros(G), np.zeros((d, d)), np.zeros(d))
        if final:
            out.p2, out.p2x, out.p2xx = np.zeros(G), np.zeros((G, d)), np.zeros((d, d))
            out.g_a, out.g_a_size, out.g_b, out.g_b_size = np.zeros(G), np.zeros(G), np.zeros(d), np.zeros(d)
        for ch in self.src.chunks():
            x = self.columns(ch)
            if mode == "ls":
                r = ch.y - self.mean_y
                h, z = ch.w / (ch.s * ch.s), r
            else:
                r = self.residual(ch, x, beta, a)
                sv = sigma * ch.s
                u2 = (r / sv) ** 2
                q = 1.0 / np.sqrt(1.0 + u2)
                h = ch.w * (q ** 3 if mode == "newton" else q) / (sv * sv)
                z = r * (1.0 + u2) if mode == "newton" else r
            out.S_h += np.bincount(ch.code, h, minlength=G)
            hx = x * h
            for j in range(d):
                out.S_hx[:, j] += np.bincount(ch.code, hx[j], minlength=G)
            hz = h * z
            out.S_hz += np.bincount(ch.code, hz, minlength=G)
            out.hxx += np.einsum("jn,kn->jk", hx, x)
            out.hxz += np.einsum("jn,n->j", x, hz)
            if final:
                psi = ch.w * q * r / (sv * sv)
                p2 = psi * psi
                assert out.p2 is not None and out.p2x is not None and out.p2xx is not None
                assert out.g_a is not None and out.g_a_size is not None
                assert out.g_b is not None and out.g_b_size is not None
                out.p2 += np.bincount(ch.code, p2, minlength=G)
                p2x = x * p2
                for j in range(d):
                    out.p2x[:, j] += np.bincount(ch.code, p2x[j], minlength=G)
                out.p2xx += np.einsum("jn,kn->jk", p2x, x)
                out.g_a -= np.bincount(ch.code, psi, minlength=G)
                out.g_a_size += np.bincount(ch.code, np.abs(psi), minlength=G)
                out.g_b -= np.einsum("jn,n->j", x, psi)
                out.g_b_size += np.einsum("jn,n->j", np.abs(x), np.abs(psi))
        return out

    def step(self, S: _Sums, beta: Array) -> tuple[Array, Array, float, Array]:
        """(dbeta, da, decrement, the Schur complement) from a system's sums."""
        inv = np.divide(1.0, S.S_h, out=np.zeros_like(S.S_h), where=S.S_h > 0)
        mean_x = S.S_hx * inv[:, None]
        gram = S.hxx - np.einsum("gj,gk->jk", S.S_hx, mean_x) + 2.0 * self.alpha * np.eye(self.d)
        rhs = S.hxz - np.einsum("gj,g->j", mean_x, S.S_hz) - 2.0 * self.alpha * beta
        dbeta = _absorb._inverse(gram) @ rhs
        da = (S.S_hz - S.S_hx @ dbeta) * inv
        dec = float(dbeta @ S.hxx @ dbeta + 2.0 * dbeta @ (S.S_hx.T @ da) + S.S_h @ (da * da)
                    + 2.0 * self.alpha * dbeta @ dbeta)
        return dbeta, da, dec, gram

    def meets(self, dec: float, resolution: float) -> bool:
        return 0.0 <= dec <= resolution * resolution * self.total

    def rounding(self, f: float) -> float:
        return self.rounding_rel * abs(f) + self.rounding_abs

    def within_rounding(self, S: _Sums, beta: Array) -> bool:
        assert S.g_b is not None and S.g_b_size is not None and S.g_a is not None and S.g_a_size is not None
        g_b = S.g_b + 2.0 * self.alpha * beta
        size_b = S.g_b_size + np.abs(2.0 * self.alpha * beta)
        k = _absorb.GRADIENT_ROUNDING * _EPS
        return bool(np.all(np.abs(g_b) <= k * size_b) and np.all(np.abs(S.g_a) <= k * S.g_a_size))

    def run(self, given: float | None) -> tuple[Array, Array, float, float, bool, str, int, list[float],
                                                list[float], _Sums, Array]:
        d, G = self.d, self.G
        beta, a = np.zeros(d), np.zeros(G)
        saved, self.alpha = self.alpha, 0.0
        dbeta, da, _, _ = self.step(self.sums(beta, a, 1.0, "ls"), beta)
        self.alpha = saved
        beta, a = dbeta, da
        f, sketch = self.objective(beta, a, 1.0, True)
        assert sketch is not None
        sigma = given if given is not None else estimate_sigma(sketch, self.rule, None, self.floor)
        f, _ = self.objective(beta, a, sigma, False)
        history, sigmas = [f], [sigma]
        settled = given is not None
        n_iter, first = 0, True
        reason = f"the stopping rule was not met within max_iter={self.max_iter} iterations"
        pending: _Sums | None = None
        # sigma follows its fixed point to the model's tolerance; a sigma met before is a
        # cycle of the sketch's bins, and stops there
        seen: set[float] = set()
        while n_iter < self.max_iter:
            n_iter += 1
            S = pending if pending is not None else self.sums(beta, a, sigma, "majoriser" if first else "newton")
            pending = None
            dbeta, da, dec, _ = self.step(S, beta)
            small = self.meets(dec, self.tol)
            hidden = 0.5 * dec <= self.rounding(f)
            t, taken = 1.0, False
            for _ in range(_absorb.HALVINGS + 1):
                f_new, sk = self.objective(beta + t * dbeta, a + t * da, sigma, not settled)
                if f_new < f or (hidden and t == 1.0 and f_new <= f + 2.0 * self.rounding(f)):
                    taken = True
                    break
                t *= 0.5
            first = False
            if taken:
                beta, a, f = beta + t * dbeta, a + t * da, f_new
            history.append(f)
            sigmas.append(sigma)
            if not settled:
                if not taken:
                    _, sk = self.objective(beta, a, sigma, True)
                assert sk is not None
                new_sigma = estimate_sigma(sk, self.rule, sigma, self.floor)
                if abs(new_sigma - sigma) > sigma_tolerance(self.tol) * sigma and new_sigma not in seen:
                    seen.add(sigma)
                    sigma = new_sigma
                    f, _ = self.objective(beta, a, sigma, False)
                    history[-1], sigmas[-1] = f, sigma
                    continue
                settled = small
            if not (small or not taken):
                continue
            S = self.sums(beta, a, sigma, "newton", final=True)
            _, _, dec, gram = self.step(S, beta)
            if self.meets(dec, _absorb.CERTIFY_SLACK * self.tol) or self.within_rounding(S, beta):
                return beta, a, sigma, f, True, "", n_iter, history, sigmas, S, gram
            moved = math.sqrt(max(dec, 0.0) / self.total)
            reason = (f"the gradient at the final model is not zero to working accuracy: a Newton step on it would "
                      f"move the fitted values by {moved:.3g} noise scales (weighted RMS), more than tol={self.tol:g}")
            if not taken:
                return beta, a, sigma, f, False, reason, n_iter, history, sigmas, S, gram
            pending = S
        S = self.sums(beta, a, sigma, "newton", final=True)
        return beta, a, sigma, f, False, reason, n_iter, history, sigmas, S, self.step(S, beta)[3]

    def result(self, given: float | None, cov_type: str, feature_names: Sequence[str] | None,
               effect_name: str) -> _absorb.AbsorbedFitResult:
        d, G = self.d, self.G
        beta, a, sigma, f, converged, reason, n_iter, history, sigmas, S, gram = self.run(given)
        if not converged:
            warnings.warn(f"vantrel: the absorbed fit did not converge: {reason}; the result is the last accepted "
                          "model", ConvergenceWarning, skip_file_prefixes=(_PACKAGE,))
        assert S.p2 is not None and S.p2x is not None and S.p2xx is not None
        inv_h = np.divide(1.0, S.S_h, out=np.zeros_like(S.S_h), where=S.S_h > 0)
        m = S.S_hx * inv_h[:, None]  # per level, the regressors' mean under the final h
        # sum psi^2 (x - m_g)(x - m_g)^T from the per-level pieces
        cross = np.einsum("gj,gk->jk", m, S.p2x)
        meat = S.p2xx - cross - cross.T + np.einsum("g,gj,gk->jk", S.p2, m, m)
        rows = self.n_pos
        effect_dof = int(np.count_nonzero(self.present))
        n_groups, cluster_dof = None, effect_dof
        if cov_type == "cluster":
            per = np.zeros((self.src.n_clusters, d))
            members = np.zeros(self.src.n_clusters, dtype=np.int64)
            first_cluster = np.full(G, -1, dtype=np.int64)
            nested = True
            self.passes += 1
            for ch in self.src.chunks():
                assert ch.groups is not None
                x = self.columns(ch)
                r = self.residual(ch, x, beta, a)
                sv = sigma * ch.s
                psi = ch.w * r / (sv * sv) / np.sqrt(1.0 + (r / sv) ** 2)
                for j in range(d):
                    score = (x[j] - m[ch.code, j]) * psi
                    per[:, j] += np.bincount(ch.groups, score, minlength=self.src.n_clusters)
                live = ch.w > 0
                members += np.bincount(ch.groups[live], minlength=self.src.n_clusters)
                seen = first_cluster[ch.code[live]]
                nested = nested and bool(np.all((seen < 0) | (seen == ch.groups[live])))
                first_cluster[ch.code[live]] = ch.groups[live]
            per = per[members > 0]
            n_groups = int(per.shape[0])
            meat = np.einsum("gj,gk->jk", per, per)
            cluster_dof = 1 if nested else effect_dof
            factor = _absorb._ratio(n_groups, n_groups - 1) * _absorb._ratio(rows - 1, rows - d - cluster_dof)
        else:
            factor = _absorb._ratio(rows, rows - d - effect_dof) if cov_type == "HC1" else 1.0
        inv = _absorb._inverse(gram)
        cov = factor * (inv @ meat @ inv)
        covariance = np.zeros((d + 1, d + 1))
        covariance[:d, :d] = 0.5 * (cov + cov.T)
        values = np.where(self.present, a + self.mean_y - float(self.mean_x @ beta), np.nan)
        names = [f"x{j}" for j in range(d)] if feature_names is None else [str(x) for x in feature_names]
        free = np.ones(d + 1, dtype=bool)
        free[d] = False
        return _absorb.AbsorbedFitResult(
            model=np.append(beta, 0.0), sigma=float(sigma), objective=float(f), n_iter=n_iter, converged=converged,
            history=np.array(history), covariance=covariance, weights=None, n_items=self.src.n_items,
            shape=(1, d + 1), outlier_threshold=self.rule.outlier_threshold, cov_type=cov_type,
            history_sigma=np.array(sigmas), free=free, n_groups=n_groups, feature_names=tuple(names),
            effect_names=(effect_name,), effect_values=(values,), n_singletons=self.n_singletons,
            effect_dof=effect_dof, cluster_dof=cluster_dof, passes=self.passes, alpha=self.alpha)
