"""The three functions written with NumPy as a user would: vectorised over the items.

Same arguments, same outputs as the module's functions (the return value, ``new_weight``,
``atot`` and ``AlBtot``, and the work arrays ``residual`` and ``grad`` left holding the last
item). Data layout: ``data`` is (N, m, n), row j of an item holds n-1 regressors and then the
observed value; ``model`` holds the m x n matrix [A | b] row by row.
"""

from __future__ import annotations

import numpy as np


def residuals(model, data):
    """(N, m) residuals: prediction minus observation, for every row of every item.

    One contraction over whole rows, the observed value taking the coefficient -1, is
    faster than slicing the regressors off (which makes NumPy walk a strided view)."""
    _, m, n = data.shape
    ab = model[: m * n].reshape(m, n)
    coef = np.concatenate([ab[:, :-1], -np.ones((m, 1))], axis=1)
    return np.einsum("ijk,jk->ij", data, coef) + ab[:, -1]


def _inv_var(sigma, scale, count):
    this_sigma = sigma * scale[:count]
    return 1.0 / (this_sigma * this_sigma)


def objective_func(sigma, model, data, weight, scale, residual):
    N, m, _ = data.shape
    r = residuals(model, data)
    rsqr = np.einsum("ij,ij->i", r, r)
    inv_var = _inv_var(sigma, scale, N)
    if N:
        residual[:m] = r[-1]
    return float(np.dot(weight[:N], np.sqrt(1.0 + rsqr * inv_var) - 1.0))


def update_weights(sigma, model, data, weight, scale, residual, new_weight):
    N, m, _ = data.shape
    r = residuals(model, data)
    rsqr = np.einsum("ij,ij->i", r, r)
    inv_var = _inv_var(sigma, scale, N)
    new_weight[:N] = weight[:N] * inv_var / np.sqrt(1.0 + rsqr * inv_var)
    if N:
        residual[:m] = r[-1]


def weighted_derivs(sigma, lambda_b, model, data, weight, scale, residual, grad, atot, AlBtot):
    N, m, n = data.shape
    P = m * n
    r = residuals(model, data)
    rsqr = np.einsum("ij,ij->i", r, r)
    inv_var = _inv_var(sigma, scale, N)
    u = 1.0 + rsqr * inv_var
    rhop = inv_var / np.sqrt(u)
    Bterm = -(inv_var * inv_var) * u**-1.5
    # d residual_j / d [A|b]_j: the regressors, and 1 for the intercept
    J = data.copy()
    J[:, :, -1] = 1.0
    G = (J * r[:, :, None]).reshape(N, P)
    wr = weight[:N] * rhop
    atot[:P] += wr @ G
    # B part over the whole P x P block (the BLAS route), A part on the diagonal blocks
    AlBtot[:P, :P] += G.T @ ((lambda_b * weight[:N] * Bterm)[:, None] * G)
    for j in range(m):
        Jj = J[:, j, :]
        AlBtot[j * n:(j + 1) * n, j * n:(j + 1) * n] += Jj.T @ (wr[:, None] * Jj)
    if N:
        residual[:m] = r[-1]
        grad[:m, :n] = G[-1].reshape(m, n)


def inputs_of_pow(sigma, model, data, scale):
    """The per-item arguments 1 + rsqr * inv_var of the one pow per item."""
    r = residuals(model, data)
    rsqr = np.einsum("ij,ij->i", r, r)
    return np.ascontiguousarray(1.0 + rsqr * _inv_var(sigma, scale, data.shape[0]))


def gradient_matrix(model, data):
    """The (N, P) matrix of flattened per-item gradients, the input of the BLAS bound."""
    N, m, n = data.shape
    r = residuals(model, data)
    J = data.copy()
    J[:, :, -1] = 1.0
    return np.ascontiguousarray((J * r[:, :, None]).reshape(N, m * n))
