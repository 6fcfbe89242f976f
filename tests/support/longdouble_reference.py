"""A reference optimum of the pseudo-Huber objective (one row per item), in long double:
the design centred and whitened by its QR factor (Gram-Schmidt twice), Newton's method with
a backtracking line search, so that the Newton system is conditioned like the weights.
The test oracle of the conditioning tests: slow, simple, independent of the package."""

from __future__ import annotations

import numpy as np

LD = np.longdouble


def _solve(H: np.ndarray, g: np.ndarray) -> np.ndarray:
    """Gaussian elimination with partial pivoting, in long double (NumPy's solvers are
    double only)."""
    n = g.size
    a = np.concatenate([H.astype(LD), g.astype(LD)[:, None]], axis=1)
    for k in range(n):
        p = k + int(np.argmax(np.abs(a[k:, k])))
        a[[k, p]] = a[[p, k]]
        a[k + 1 :] -= np.outer(a[k + 1 :, k] / a[k, k], a[k])
    x = np.zeros(n, dtype=LD)
    for k in range(n - 1, -1, -1):
        x[k] = (a[k, n] - a[k, k + 1 : n] @ x[k + 1 :]) / a[k, k]
    return x


def _whiten(Z: np.ndarray, c: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Q (orthonormal columns in the weights c) and R with Z = Q R, by modified Gram-Schmidt
    run twice."""
    root = np.sqrt(c)[:, None]
    Q = Z * root
    n = Z.shape[1]
    R = np.eye(n, dtype=LD)
    for _ in range(2):
        step = np.zeros((n, n), dtype=LD)
        for k in range(n):
            for j in range(k):
                f = Q[:, j] @ Q[:, k]
                Q[:, k] -= f * Q[:, j]
                step[j, k] += f
            norm = np.sqrt(Q[:, k] @ Q[:, k])
            Q[:, k] /= norm
            step[k, k] = norm
        R = step @ R
    return Q / root, R


def objective(data: np.ndarray, model: np.ndarray, sigma: float, weight: np.ndarray | None = None,
              scale: np.ndarray | None = None) -> LD:
    """The objective at ``model`` of items (N, 1, n), in long double."""
    d = data[:, 0, :].astype(LD)
    w = np.ones(d.shape[0], dtype=LD) if weight is None else weight.astype(LD)
    s = np.ones(d.shape[0], dtype=LD) if scale is None else scale.astype(LD)
    beta = model.astype(LD)
    r = d[:, :-1] @ beta[:-1] + beta[-1] - d[:, -1]
    u2 = (r / (LD(sigma) * s)) ** 2
    keep = w > 0
    return LD((w[keep] * (u2[keep] / (1 + np.sqrt(1 + u2[keep])))).sum())


def optimum(data: np.ndarray, sigma: float, weight: np.ndarray | None = None,
            scale: np.ndarray | None = None, iterations: int = 200) -> tuple[np.ndarray, LD]:
    """The minimising model ([a | b], in long double) of items (N, 1, n) at a given sigma,
    and the objective there."""
    d = data[:, 0, :].astype(LD)
    N, n = d.shape
    w = np.ones(N, dtype=LD) if weight is None else weight.astype(LD)
    s = np.ones(N, dtype=LD) if scale is None else scale.astype(LD)
    keep = w > 0
    d, w, s = d[keep], w[keep], s[keep]
    c = w / (s * s)
    mean = (c @ d) / c.sum()
    Z = np.concatenate([d[:, :-1] - mean[:-1], np.ones((d.shape[0], 1), dtype=LD)], axis=1)
    y = d[:, -1] - mean[-1]
    Q, R = _whiten(Z, c)
    sig = LD(sigma) * s
    theta = _solve(Q.T @ (Q * c[:, None]), Q.T @ (c * y))  # least squares

    def f(t: np.ndarray) -> LD:
        u2 = ((Q @ t - y) / sig) ** 2
        return LD((w * (u2 / (1 + np.sqrt(1 + u2)))).sum())

    value = f(theta)
    for _ in range(iterations):
        r = Q @ theta - y
        inv = 1 / (sig * sig)
        root = np.sqrt(1 + r * r * inv)
        g = Q.T @ (w * inv * r / root)
        H = Q.T @ (Q * (w * inv / root**3)[:, None])
        step = -_solve(H, g)
        decrement = -(g @ step)
        t = LD(1)
        while True:
            candidate = theta + t * step
            fc = f(candidate)
            if fc <= value - LD(0.25) * t * decrement or t < 1e-30:
                break
            t /= 2
        if fc > value:
            break
        theta, value = candidate, fc
        if decrement <= LD(1e-30) * w.sum():
            break
    beta_c = _solve(R, theta)  # the centred model: Z beta_c = Q theta
    a = beta_c[:-1]
    b = beta_c[-1] - a @ mean[:-1] + mean[-1]
    model = np.concatenate([a, [b]])
    return model, value
