"""The small P x P systems of the fit: equilibrated, solved by Cholesky, or in the
minimum-norm least-squares sense where they are singular or indefinite; and the basis of
an ill-conditioned design's R factor, in which the fit's Newton systems are well
conditioned."""

from __future__ import annotations

import contextvars
import dataclasses
import math
from typing import Any

import numpy as np

__all__ = ["RCOND", "POOR_CONDITION", "Basis", "solve", "unseen_gradient", "inverse", "undetermined",
           "covariance_map", "mapped_stderr", "condition", "within_condition", "basis_from_factor", "merge_factors",
           "dropped_directions", "quiet"]

_EPS = float(np.finfo(float).eps)

try:
    # np.linalg's own kernels, called as np.linalg.cholesky and np.linalg.solve call them
    # (the same bits): their wrappers' checks and error contexts cost about 30 us each
    # right after an engine pass has streamed the caches out, twice the kernel's own time,
    # and the fit makes one or more such solves after nearly every pass
    from numpy.linalg import _umath_linalg

    _kernels: Any = _umath_linalg
except ImportError:  # pragma: no cover - numpy without it: its public functions
    _kernels = None


def _kernels_agree() -> bool:
    """Whether the kernels take the calls made of them here and give np.linalg's bits (a
    NumPy that changed them falls back to its public functions, never to an error)."""
    a = np.array([[4.0, 1.0, 0.5], [1.0, 3.0, 0.25], [0.5, 0.25, 2.0]])
    b = np.array([1.0, -2.0, 0.5])
    try:
        with np.errstate(all="ignore"):
            return bool(_kernels.cholesky_lo(a, signature="d->d").tobytes() == np.linalg.cholesky(a).tobytes()
                        and _kernels.solve1(a, b, signature="dd->d").tobytes() == np.linalg.solve(a, b).tobytes()
                        and _kernels.solve(a, a, signature="dd->d").tobytes() == np.linalg.solve(a, a).tobytes())
    except Exception:  # pragma: no cover - whatever a changed NumPy raises
        return False


if _kernels is not None and not _kernels_agree():  # pragma: no cover
    _kernels = None
# Whether the floating-point errors of this context are ignored already (``quiet``).
_QUIETED: contextvars.ContextVar[bool] = contextvars.ContextVar("vantrel_quiet", default=False)


class quiet:
    """Floating-point errors ignored for the duration: the fit's numerics read their own
    infinities and NaN (and warn in words where a result is not to be trusted).  Entered
    once a fit (``_solver.run``), it makes every one inside free: a numpy error context
    costs about 20 us right after an engine pass, and the fit's small steps after each pass
    would each enter one."""

    __slots__ = ("_state", "_token")

    def __enter__(self) -> None:
        self._state: Any = None
        if not _QUIETED.get():
            self._state = np.errstate(over="ignore", divide="ignore", under="ignore", invalid="ignore")
            self._state.__enter__()
            self._token = _QUIETED.set(True)

    def __exit__(self, *exc: object) -> None:
        if self._state is not None:
            _QUIETED.reset(self._token)
            self._state.__exit__(*exc)


def _cholesky(a: np.ndarray) -> np.ndarray | None:
    """np.linalg.cholesky's lower factor of a finite symmetric ``a`` (NaN entries or None
    where it is not positive definite), under ``quiet``."""
    if _kernels is not None and a.dtype == np.float64:
        out: np.ndarray = _kernels.cholesky_lo(a, signature="d->d")
        return out
    try:
        return np.linalg.cholesky(a)
    except np.linalg.LinAlgError:
        return None


def _lapack_solve(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """np.linalg.solve of ``a`` (square, not singular) and ``b`` (one or more columns),
    under ``quiet``."""
    if _kernels is None or a.dtype != np.float64 or b.dtype != np.float64:
        return np.linalg.solve(a, b)
    out: np.ndarray = (_kernels.solve1 if b.ndim == 1 else _kernels.solve)(a, b, signature="dd->d")
    return out
# Singular values of the equilibrated P x P systems below this share of the largest are
# treated as zero: their directions are not determined by the data.
RCOND = 64 * _EPS


def solve(H: np.ndarray, g: np.ndarray, free: np.ndarray | None = None) -> np.ndarray:
    """x with H x = g over the free parameters (zero elsewhere), robustly.

    The system is equilibrated by its diagonal and solved by Cholesky; a singular or
    indefinite matrix (collinear columns, fewer items than parameters) gets the
    minimum-norm least-squares solution instead, which stays finite.
    """
    return _solve(H, g, free)[0]


class _Factor:
    """The equilibrated free block of a P x P matrix H, as every small solve here reads
    it: ``idx`` the free parameters (None: all), ``d`` the equilibration, ``hs`` the
    equilibrated block, ``L`` its Cholesky factor where it is positive definite to working
    precision (else None), and on first need its eigen-decomposition."""

    def __init__(self, H: np.ndarray, free: np.ndarray | None) -> None:
        self.idx = None if free is None or free.all() else np.flatnonzero(free)
        h = H if self.idx is None else H[np.ix_(self.idx, self.idx)]
        self.size = h.shape[0]
        d = np.sqrt(np.abs(h.diagonal()))
        # the free parameters whose diagonal is zero or not a number (None: none)
        self.not_positive: np.ndarray | None = None
        # (the checks of a few numbers in Python: a NumPy reduction costs several us right
        # after an engine pass, and the fit factors a matrix after most passes)
        if not all(0.0 < v < math.inf for v in d.tolist()):  # (NaN fails)
            self.not_positive = ~(d > 0)
            d[self.not_positive | ~np.isfinite(d)] = 1.0
        self.d = d
        self.hs = h / d[:, None] / d[None, :]
        # (a finite sum has no term that is not finite; an overflowing one is read entry by entry)
        self.finite = math.isfinite(float(self.hs.sum())) or bool(np.isfinite(self.hs).all())
        self.L: np.ndarray | None = None
        if self.finite:
            L = _cholesky(self.hs)
            if L is not None:
                diag = L.diagonal().tolist()
                # (a factor that failed is NaN: it fails this too)
                if math.isfinite(sum(diag)) and min(diag) ** 2 >= RCOND * max(diag) ** 2:
                    self.L = L
        self._eigh: tuple[np.ndarray, np.ndarray] | None = None

    def eigh(self) -> tuple[np.ndarray, np.ndarray]:
        found = self._eigh
        if found is None:
            values, vectors = np.linalg.eigh(self.hs)
            found = self._eigh = (values, vectors)
        return found


_Key = tuple[str, tuple[int, ...], bytes, bytes | None]
# The last matrix factored, by its bytes: the final model's Hessian is solved, inverted and
# searched for undetermined directions one after another, and factored once for all.
_LAST: tuple[_Key, _Factor] | None = None
# The last few solutions, by the bytes of the system: a step on the same sums is asked for
# again (the certificate after the last check, the drop test after a step, the baseline's
# step after the one that rode on a pass); each is the same bits as the solve's.
_SOLVED: tuple[tuple[_Key, _Key, tuple[np.ndarray, bool]], ...] = ()
_SOLVED_KEPT = 4


def _key(H: np.ndarray, free: np.ndarray | None) -> _Key:
    return H.dtype.str, H.shape, H.tobytes(), None if free is None else free.tobytes()


def _factor(H: np.ndarray, free: np.ndarray | None, key: _Key | None = None) -> _Factor:
    """H's factor (``_Factor``), made once for the same matrix; under ``quiet``."""
    global _LAST
    key = _key(H, free) if key is None else key
    last = _LAST
    if last is not None and last[0] == key:
        return last[1]
    factor = _Factor(H, free)
    _LAST = (key, factor)
    return factor


def _solve(H: np.ndarray, g: np.ndarray, free: np.ndarray | None) -> tuple[np.ndarray, bool]:
    """``solve``'s solution, and whether it dropped directions (a least-squares solve)."""
    global _SOLVED
    if g.shape[0] == 0 or (free is not None and not free.any()):
        return np.zeros(g.shape), False
    key, rhs_key = _key(H, free), _key(g, None)
    for k, r, (x, dropped) in _SOLVED:
        if r == rhs_key and k == key:
            return x.copy(), dropped
    with quiet():  # (the kernels' own context, for the factor and its solves)
        solved = _solved(_factor(H, free, key), g)
    _SOLVED = ((key, rhs_key, (solved[0].copy(), solved[1])),) + _SOLVED[: _SOLVED_KEPT - 1]
    return solved


def _solved(f: _Factor, g: np.ndarray) -> tuple[np.ndarray, bool]:
    """The solution of the factored system for ``g``, and whether it dropped directions."""
    rhs = g if f.idx is None else g[f.idx]
    scale = f.d[:, None] if rhs.ndim == 2 else f.d
    rs = rhs / scale
    dropped = False
    if f.L is not None:
        x = _lapack_solve(f.L.T, _lapack_solve(f.L, rs))
    elif f.finite:
        x = np.linalg.lstsq(f.hs, rs, rcond=RCOND)[0]
        dropped = True
    else:
        x = np.zeros(rs.shape)
        dropped = True
    if f.idx is None:
        solution: np.ndarray = x / scale
        return solution, dropped
    out = np.zeros(g.shape)
    out[f.idx] = x / scale
    return out, dropped


def unseen_gradient(H: np.ndarray, g: np.ndarray, free: np.ndarray | None = None) -> np.ndarray:
    """The part of g that ``solve`` leaves out (zero where H is positive definite to
    working precision): g less H times its solution, over the free parameters.  A
    direction the solve drops is then still measured by the gradient along it."""
    x, dropped = _solve(H, g, free)
    if not dropped:
        return np.zeros(g.shape)
    out: np.ndarray = g - H @ x
    if free is not None:
        out[~free] = 0.0
    return out


def dropped_directions(H: np.ndarray, free: np.ndarray | None = None) -> np.ndarray:
    """The directions (P, k) that ``solve`` drops where H is not positive definite to
    working precision: the eigenvectors of the equilibrated free block with eigenvalues
    at most RCOND of the largest, in the parameters' own units (zero rows elsewhere)."""
    p = H.shape[0]
    idx = np.arange(p) if free is None else np.flatnonzero(free)
    if idx.size == 0 or not _solve(H, np.zeros(p), free)[1]:
        return np.zeros((p, 0))
    with quiet():
        f = _factor(H, free)
    if f.finite:
        d = f.d
        values, vectors = f.eigh()
    else:
        h = H[np.ix_(idx, idx)]
        if not np.isfinite(h).all():
            return np.zeros((p, 0))
        d = np.sqrt(np.abs(np.diag(h)))
        d[~(d > 0)] = 1.0
        values, vectors = np.linalg.eigh(h / d[:, None] / d[None, :])
    low = values <= RCOND * max(float(np.abs(values).max()), 0.0)
    out = np.zeros((p, int(low.sum())))
    out[idx] = vectors[:, low] / d[:, None]
    return out


def inverse(H: np.ndarray, free: np.ndarray | None = None) -> np.ndarray:
    return solve(H, np.eye(H.shape[0]), free)


# A coefficient is undetermined when the null space of the equilibrated matrix holds more
# than this share of its unit vector (squared).
NULL_SHARE = 1e-6


def undetermined(H: np.ndarray, free: np.ndarray | None = None) -> np.ndarray:
    """The free parameters that the data do not determine: those with a share of the null
    space (eigenvalues of the equilibrated H below RCOND of the largest, or not positive)."""
    p = H.shape[0]
    idx = np.arange(p) if free is None else np.flatnonzero(free)
    out = np.zeros(p, dtype=bool)
    if idx.size == 0:
        return out
    with quiet():
        f = _factor(H, free)
    if f.finite:
        # (a finite equilibrated block is that of a finite H: the factor's own decomposition)
        if f.not_positive is not None:
            out[idx[f.not_positive]] = True
        elif _clear_of_zero(f.hs, NULL_MARGIN):
            return out  # no eigenvalue near RCOND of the largest: none is null
        values, vectors = f.eigh()
    else:
        h = H[np.ix_(idx, idx)]
        if not np.isfinite(h).all():
            out[idx] = True
            return out
        d = np.sqrt(np.abs(np.diag(h)))
        out[idx[~(d > 0)]] = True
        d[~(d > 0)] = 1.0
        values, vectors = np.linalg.eigh(h / d[:, None] / d[None, :])
    null = values <= RCOND * max(float(values.max()), 0.0)
    if null.any():
        out[idx] |= (vectors[:, null] ** 2).sum(axis=1) > NULL_SHARE
    return out


def covariance_map(L: np.ndarray, C: np.ndarray) -> np.ndarray:
    """L C L^T for a change of parametrisation, where NaN marks undetermined coefficients:
    a new coefficient is undetermined where it depends on one (and only there)."""
    lost = np.isnan(np.diag(C))
    out: np.ndarray = L @ np.where(np.isnan(C), 0.0, C) @ L.T
    gone = (np.abs(L) @ lost.astype(float)) > 0
    out[gone, :] = np.nan
    out[:, gone] = np.nan
    return out


def mapped_stderr(L: np.ndarray, C: np.ndarray) -> np.ndarray:
    """sqrt(diag(L C L^T)) without forming it: each row of L scaled by its largest entry
    first, so that a standard error up to the largest double stays finite (NaN where the
    row depends on an undetermined coefficient)."""
    top = np.abs(L).max(axis=1)
    top[top == 0] = 1.0
    rows = L / top[:, None]
    lost = np.isnan(np.diag(C))
    variance = np.einsum("ij,jk,ik->i", rows, np.where(np.isnan(C), 0.0, C), rows)
    out: np.ndarray = top * np.sqrt(np.maximum(variance, 0.0))
    out[(np.abs(L) @ lost.astype(float)) > 0] = np.nan
    return out


# A design whose equilibrated normal matrix has a condition number beyond this is fitted in
# the coordinates of its R factor: the raw Hessian's sums lose about eps times its
# condition number of the weakest direction's curvature, and beyond 1e8 a Newton step can
# no longer be trusted to see that direction.
POOR_CONDITION = 1e8


# Gershgorin's discs bound the eigenvalues of a symmetric matrix: where they keep the
# smallest above NULL_MARGIN of the largest, the eigenvalues' own rounding (a few eps of the
# largest) cannot bring one below RCOND of it, and the decomposition is not needed.
NULL_MARGIN = 1e-6


def _clear_of_zero(h: np.ndarray, share: float) -> bool:
    """Whether the Gershgorin discs of a finite symmetric h keep its smallest eigenvalue
    above ``share`` of its largest (each disc: the diagonal entry, and as its radius the
    sum of the row's other magnitudes)."""
    low, high = math.inf, -math.inf
    for centre, row in zip(h.diagonal().tolist(), np.abs(h).sum(axis=1).tolist()):
        radius = row - abs(centre)
        low, high = min(low, centre - radius), max(high, centre + radius)
    return low > share * high


def within_condition(H: np.ndarray, limit: float, free: np.ndarray | None = None) -> bool:
    """Whether ``condition(H, free) <= limit``: from Gershgorin's discs of the equilibrated
    block where they bound the condition number within half the limit (no eigenvalue's
    rounding can then bring it beyond), else from the eigenvalues.  The block's factor is
    the one a solve on H then reads (the least-squares start's)."""
    if H.shape[0] and (free is None or free.any()):
        with quiet():
            f = _factor(H, free)
        if f.not_positive is None and f.finite and _clear_of_zero(f.hs, 2.0 / limit):
            return True
    return condition(H, free) <= limit


def condition(H: np.ndarray, free: np.ndarray | None = None) -> float:
    """The condition number of the equilibrated free block of a symmetric H (inf where it
    is singular, indefinite or not finite)."""
    idx = np.arange(H.shape[0]) if free is None else np.flatnonzero(free)
    if idx.size == 0:
        return 1.0
    h = H[np.ix_(idx, idx)]
    if not np.isfinite(h).all():
        return float("inf")
    d = np.sqrt(np.abs(np.diag(h)))
    if not (d > 0).all():
        return float("inf")
    values = np.linalg.eigvalsh(h / d[:, None] / d[None, :])
    return float(values[-1] / values[0]) if values[0] > 0 else float("inf")


@dataclasses.dataclass(frozen=True)
class Basis:
    """beta_j = T_j theta_j per row j of the model: ``basis`` (m, n, n) holds the T_j,
    ``free`` (P,) the entries of theta that are fitted (the design's rank per row), and
    ``undetermined`` (P,) the free entries of beta that the design does not determine."""

    basis: np.ndarray
    free: np.ndarray
    undetermined: np.ndarray

    @property
    def matrix(self) -> np.ndarray:
        """The block-diagonal P x P map from theta to beta."""
        m, n, _ = self.basis.shape
        out = np.zeros((m * n, m * n))
        for j in range(m):
            out[j * n : (j + 1) * n, j * n : (j + 1) * n] = self.basis[j]
        return out

    def to_theta(self, model: np.ndarray) -> np.ndarray:
        """The theta whose beta is nearest ``model`` (exactly it within the design's span)."""
        out: np.ndarray = np.linalg.pinv(self.matrix) @ model
        out[~self.free] = 0.0
        return out


def basis_from_factor(R: np.ndarray, free: np.ndarray | None) -> Basis:
    """The basis of the R factors (m, n, n) of each row's weighted design over its free
    columns: with the columns equilibrated, R_S D^-1 = U S V^T and T = D^-1 V S^-1 over
    the singular values above RCOND of the largest, so that the design's rows in theta,
    z T, are orthonormal.  The directions below are not determined by the design: they
    are left out of theta, and a coefficient with a share of them is undetermined."""
    m, n, _ = R.shape
    mask = np.ones((m, n), dtype=bool) if free is None else free.reshape(m, n)
    basis = np.zeros((m, n, n))
    theta_free = np.zeros((m, n), dtype=bool)
    lost = np.zeros((m, n), dtype=bool)
    for j in range(m):
        cols = np.flatnonzero(mask[j])
        if cols.size == 0:
            continue
        sub = np.linalg.qr(R[j][:, cols], mode="r") if cols.size < n else R[j]
        d = np.sqrt((sub * sub).sum(axis=0))
        zero = ~(d > 0) | ~np.isfinite(d)
        d[zero] = 1.0
        scaled = sub / d[None, :]
        scaled[:, zero] = 0.0
        _, values, vt = np.linalg.svd(scaled)
        keep = values > RCOND * values[0] if values.size and values[0] > 0 else np.zeros(values.size, dtype=bool)
        rank = int(np.count_nonzero(keep))
        basis[j][np.ix_(cols, np.arange(rank))] = (vt[keep].T / values[keep][None, :]) / d[:, None]
        theta_free[j, :rank] = True
        null_share = (vt[~keep] ** 2).sum(axis=0)
        lost[j, cols] = (null_share > NULL_SHARE) | zero
    return Basis(basis, theta_free.reshape(-1), lost.reshape(-1))


def merge_factors(factors: list[np.ndarray]) -> np.ndarray:
    """The R factor (m, n, n) of blocks stacked in order, from theirs: merged pairwise in a
    fixed tree, level by level (neighbours (2k, 2k + 1), an odd last one carried up), each
    merge the R of the two factors stacked, with a non-negative diagonal.  The tree depends
    on the number of blocks alone."""
    parts = list(factors)
    while len(parts) > 1:
        merged = []
        for k in range(0, len(parts) - 1, 2):
            pair = np.concatenate([parts[k], parts[k + 1]], axis=1)
            r = np.linalg.qr(pair, mode="r")
            signs = np.where(np.diagonal(r, axis1=1, axis2=2) < 0, -1.0, 1.0)
            merged.append(r * signs[:, :, None])
        if len(parts) % 2:
            merged.append(parts[-1])
        parts = merged
    return parts[0]
