"""The small P x P systems of the fit: equilibrated, solved by Cholesky, or in the
minimum-norm least-squares sense where they are singular or indefinite."""

from __future__ import annotations

import numpy as np

__all__ = ["RCOND", "solve", "inverse", "undetermined", "covariance_map", "mapped_stderr"]

_EPS = float(np.finfo(float).eps)
# Singular values of the equilibrated P x P systems below this share of the largest are
# treated as zero: their directions are not determined by the data.
RCOND = 64 * _EPS


def solve(H: np.ndarray, g: np.ndarray, free: np.ndarray | None = None) -> np.ndarray:
    """x with H x = g over the free parameters (zero elsewhere), robustly.

    The system is equilibrated by its diagonal and solved by Cholesky; a singular or
    indefinite matrix (collinear columns, fewer items than parameters) gets the
    minimum-norm least-squares solution instead, which stays finite.
    """
    p = g.shape[0]
    idx = np.arange(p) if free is None else np.flatnonzero(free)
    out = np.zeros(g.shape)
    if idx.size == 0:
        return out
    h = H[np.ix_(idx, idx)]
    rhs = g[idx]
    d = np.sqrt(np.abs(np.diag(h)))
    d[~(d > 0) | ~np.isfinite(d)] = 1.0
    hs = h / d[:, None] / d[None, :]
    rs = rhs / (d[:, None] if rhs.ndim == 2 else d)
    x = None
    if np.isfinite(hs).all():
        try:
            L = np.linalg.cholesky(hs)
        except np.linalg.LinAlgError:
            L = None
        if L is not None:
            diag = np.diag(L)
            if diag.min() ** 2 >= RCOND * diag.max() ** 2:
                x = np.linalg.solve(L.T, np.linalg.solve(L, rs))
        if x is None:
            x = np.linalg.lstsq(hs, rs, rcond=RCOND)[0]
    else:
        x = np.zeros(rs.shape)
    out[idx] = x / (d[:, None] if rs.ndim == 2 else d)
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
