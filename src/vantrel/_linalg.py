"""The small P x P systems of the fit: equilibrated, solved by Cholesky, or in the
minimum-norm least-squares sense where they are singular or indefinite."""

from __future__ import annotations

import numpy as np

__all__ = ["RCOND", "solve", "inverse"]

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
