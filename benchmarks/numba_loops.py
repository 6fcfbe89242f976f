"""The three functions as Numba ``@njit`` loops, item by item in the module's order.

Imported only when numba is installed (the ``bench`` extra); the runner skips the column
otherwise. Single-threaded, no fastmath: the same sequential arithmetic as the module.
"""

from __future__ import annotations

import math

from numba import njit


@njit(cache=True)
def _residual(model, data, i, residual):
    """Stores the residuals of item i and returns their squared norm. The running sums are
    kept in locals (a user's natural loop); the operations and their order are the module's."""
    m = data.shape[1]
    n = data.shape[2]
    dim = n - 1
    rsqr = 0.0
    for j in range(m):
        r = 0.0
        for k in range(dim):
            r = r + model[j * n + k] * data[i, j, k]
        r = r + (model[j * n + dim] - data[i, j, dim])
        residual[j] = r
        rsqr = rsqr + r * r
    return rsqr


@njit(cache=True)
def objective_func(sigma, model, data, weight, scale, residual):
    tot = 0.0
    for i in range(data.shape[0]):
        rsqr = _residual(model, data, i, residual)
        this_sigma = sigma * scale[i]
        inv_var = 1.0 / (this_sigma * this_sigma)
        tot = tot + weight[i] * (math.sqrt(1.0 + rsqr * inv_var) - 1.0)
    return tot


@njit(cache=True)
def update_weights(sigma, model, data, weight, scale, residual, new_weight):
    for i in range(data.shape[0]):
        rsqr = _residual(model, data, i, residual)
        this_sigma = sigma * scale[i]
        inv_var = 1.0 / (this_sigma * this_sigma)
        new_weight[i] = weight[i] * (inv_var / math.sqrt(1.0 + rsqr * inv_var))


@njit(cache=True)
def weighted_derivs(sigma, lambda_b, model, data, weight, scale, residual, grad, atot, AlBtot):
    N = data.shape[0]
    m = data.shape[1]
    n = data.shape[2]
    dim = n - 1
    for i in range(N):
        rsqr = _residual(model, data, i, residual)
        for j in range(m):
            for k in range(dim):
                grad[j, k] = data[i, j, k] * residual[j]
            grad[j, dim] = residual[j]
        this_sigma = sigma * scale[i]
        inv_var = 1.0 / (this_sigma * this_sigma)
        u = 1.0 + rsqr * inv_var
        rhop = inv_var / math.sqrt(u)
        Bterm = ((-inv_var) * inv_var) * math.pow(u, -1.5)
        w = weight[i]
        lb = lambda_b * Bterm
        wr = w * rhop
        c = (lambda_b * w) * Bterm
        for j in range(m):
            off = j * n
            for k in range(dim):
                atot[off + k] += wr * grad[j, k]
                for l in range(k, dim):
                    AlBtot[off + k, off + l] += (
                        ((lb * grad[j, k]) * grad[j, l]) + ((rhop * data[i, j, k]) * data[i, j, l])) * w
                AlBtot[off + k, off + dim] += (
                    ((lb * grad[j, k]) * grad[j, dim]) + (rhop * data[i, j, k])) * w
            atot[off + dim] += wr * grad[j, dim]
            AlBtot[off + dim, off + dim] += (((lb * grad[j, dim]) * grad[j, dim]) + rhop) * w
            for jp in range(j + 1, m):
                offp = jp * n
                for k in range(n):
                    for l in range(n):
                        AlBtot[off + k, offp + l] += (c * grad[j, k]) * grad[jp, l]
    P = m * n
    for k in range(P):
        for l in range(k + 1, P):
            AlBtot[l, k] = AlBtot[k, l]
