"""The engine's sums in long double, item by item in NumPy: the oracle of tests/test_engine.py."""

from __future__ import annotations

from typing import Any

import numpy as np

LD = np.longdouble


def sums(sigma: float, lambda_b: float, model: Any, data: Any, weight: Any, scale: Any) -> dict[str, Any]:
    """Objective, gradient and the sum of its terms' sizes, A + lambda_b * B, sum_i g_i g_i^T, relative weights and squared norms."""
    data = np.asarray(data, dtype=LD)
    N, m, n = data.shape
    P = m * n
    coef = np.asarray(model, dtype=LD).reshape(m, n)
    w = np.asarray(weight, dtype=LD)
    sc = np.asarray(scale, dtype=LD)
    xt = data.copy()
    xt[:, :, n - 1] = 1  # each row's derivative vector: the regressors and 1 for the intercept
    r = np.einsum("imk,mk->im", data[:, :, : n - 1], coef[:, : n - 1]) + (coef[:, n - 1] - data[:, :, n - 1])
    rsqr = np.einsum("im,im->i", r, r)
    inv_var = 1 / (LD(sigma) * sc) ** 2
    s = np.sqrt(1 + rsqr * inv_var)
    rhop = inv_var / s
    bterm = -inv_var * inv_var / s**3
    G = (xt * r[:, :, None]).reshape(N, P)
    g = (w * rhop)[:, None] * G
    H = lambda_b * np.einsum("i,ip,iq->pq", w * bterm, G, G)
    for j in range(m):
        blk = slice(j * n, (j + 1) * n)
        H[blk, blk] += np.einsum("i,ik,il->kl", w * rhop, xt[:, j, :], xt[:, j, :])
    return {
        "objective": np.sum(w * (s - 1)),
        "gradient": g.sum(axis=0),
        "magnitude": np.abs(g).sum(axis=0),
        "hessian": H,
        "meat": g.T @ g,
        "relative": 1 / s,
        "norms": rsqr / (sc * sc),
    }
