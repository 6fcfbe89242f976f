"""Random fitting problems, and what any minimiser of the objective must satisfy there.

``problem(seed)`` draws one of the kinds of data a new user brings: offsets up to 1e9 over
spreads of 1, column scales from 1e-6 to 1e6, leverage points, Cauchy noise, 0-40% gross
outliers, weights, scales, 1 to 3 rows per item, near-collinear pairs.  The judges read a
result in long double (``decrement``) and against scipy (``scipy_objective``).
"""

from __future__ import annotations

import dataclasses

import numpy as np


@dataclasses.dataclass
class Problem:
    data: np.ndarray  # (N, m, n)
    weight: np.ndarray | None
    scale: np.ndarray | None
    sigma: float
    kind: str

    @property
    def w(self) -> np.ndarray:
        return np.ones(len(self.data)) if self.weight is None else self.weight

    @property
    def s(self) -> np.ndarray:
        return np.ones(len(self.data)) if self.scale is None else self.scale


KINDS = ("plain", "offset", "scales", "leverage", "cauchy", "collinear", "outliers")


def problem(seed: int, kind: str | None = None, n_items: int | None = None) -> Problem:
    rng = np.random.default_rng(seed)
    kind = kind or KINDS[seed % len(KINDS)]
    m = int(rng.integers(1, 4))
    d = int(rng.integers(1, 5))
    n_items = n_items or int(rng.choice([12, 40, 300, 2000]))
    x = rng.normal(size=(n_items, d))
    if kind == "offset":
        x = x * 10.0 ** rng.uniform(0, 1.5, d) + 10.0 ** rng.uniform(3, 9, d)
    elif kind == "scales":
        x = x * 10.0 ** rng.uniform(-6, 6, d)
    elif kind == "leverage":
        lev = rng.random(n_items) < 0.05
        x[lev] *= 30.0
    elif kind == "collinear" and d >= 2:
        x[:, 1] = x[:, 0] + 1e-6 * rng.normal(size=n_items)
    coef = rng.normal(size=(m, d)) / np.maximum(np.abs(x).mean(axis=0), 1e-300)
    sigma = float(10.0 ** rng.uniform(-1, 1))
    scale = rng.uniform(0.5, 2.0, n_items) if rng.random() < 0.4 else None
    weight = rng.uniform(0.0, 3.0, n_items) if rng.random() < 0.4 else None
    if weight is not None:
        weight[rng.random(n_items) < 0.1] = 0.0
        weight[0] = 1.0
    noise = rng.standard_cauchy((n_items, m)) if kind == "cauchy" else rng.normal(size=(n_items, m))
    noise *= sigma * (1.0 if scale is None else scale[:, None])
    y = x @ coef.T + rng.normal(size=m) + noise
    share = rng.uniform(0, 0.4) if kind == "outliers" else rng.choice([0.0, 0.1])
    bad = rng.random(n_items) < share
    y[bad] += rng.uniform(10, 100, (int(bad.sum()), 1)) * sigma * rng.choice([-1, 1], (int(bad.sum()), 1))
    data = np.empty((n_items, m, d + 1))
    data[:, :, :d] = x[:, None, :]
    data[:, :, d] = y
    return Problem(data, weight, scale, sigma, kind)


def _parts(p: Problem, model: np.ndarray, sigma: float):
    """Per-item residuals, factors and design rows in long double, the design centred by
    its weighted means (the decrement does not depend on the basis; its rounding does)."""
    data = p.data.astype(np.longdouble)
    n_items, m, n = data.shape
    w, s = p.w.astype(np.longdouble), p.s.astype(np.longdouble)
    coef = model.astype(np.longdouble).reshape(m, n)
    design = data.copy()
    design[:, :, n - 1] = 1
    r = np.einsum("imk,mk->im", design, coef) - data[:, :, n - 1]
    inv_var = 1 / (np.longdouble(sigma) * s) ** 2
    u = np.einsum("im,im->i", r, r) * inv_var
    root = np.sqrt(1 + u)
    return design, r, w, inv_var, root


def decrement(p: Problem, model: np.ndarray, sigma: float) -> float:
    """g^T H^+ g / sum(weight) at ``model``, in long double: the squared weighted RMS
    distance, in noise scales, of the fitted values from those of Newton's next model."""
    design, r, w, inv_var, root = _parts(p, model, sigma)
    n_items, m, n = design.shape
    keep = w > 0
    c = (w * inv_var / root)
    # centring: J -> J - mean J over the regressors (an exact change of basis)
    mu = (c[keep, None] * design[keep, 0, : n - 1]).sum(0) / c[keep].sum()
    J = design.copy()
    J[:, :, : n - 1] -= mu
    g = np.einsum("i,im,imk->mk", c, r, J).reshape(-1)
    P = m * n
    H = np.zeros((P, P), dtype=np.longdouble)
    for j in range(m):
        Jj = J[:, j, :]
        H[j * n:(j + 1) * n, j * n:(j + 1) * n] += np.einsum("i,ik,il->kl", c, Jj, Jj)
    # the B part: -sum w inv_var^2 / root^3 (J^T r)(J^T r)^T
    G = (r[:, :, None] * J).reshape(n_items, P)
    b = w * inv_var * inv_var / root ** 3
    H -= np.einsum("i,ik,il->kl", b, G, G)
    d = np.sqrt(np.abs(np.diag(H)).astype(float))
    d[d == 0] = 1
    Hs = H.astype(float) / d[:, None] / d[None, :]
    gs = g.astype(float) / d
    step = np.linalg.lstsq(Hs, gs, rcond=1e-13)[0]
    return float(gs @ step) / float(p.w.sum())


def objective(p: Problem, model: np.ndarray, sigma: float) -> float:
    design, r, w, inv_var, root = _parts(p, model, sigma)
    return float((w * (root - 1)).sum())


def scipy_objective(p: Problem, model: np.ndarray, sigma: float) -> float:
    """The lowest objective scipy's BFGS reaches from ``model``, in a centred basis."""
    from scipy.optimize import minimize

    n_items, m, n = p.data.shape
    w, s = p.w, p.s
    mu = (w[:, None] * p.data[:, 0, : n - 1]).sum(0) / w.sum()
    spread = np.sqrt((w[:, None] * (p.data[:, 0, : n - 1] - mu) ** 2).sum(0) / w.sum())
    spread[spread == 0] = 1
    x = (p.data[:, :, : n - 1] - mu) / spread
    y = p.data[:, :, n - 1]

    def to_raw(theta):
        t = theta.reshape(m, n)
        a = t[:, : n - 1] / spread
        return np.concatenate([a, (t[:, n - 1] - a @ mu)[:, None]], axis=1).reshape(-1)

    def f(theta):
        t = theta.reshape(m, n)
        r = np.einsum("imk,mk->im", x, t[:, : n - 1]) + t[:, n - 1] - y
        root = np.sqrt(1 + (r * r).sum(1) / (sigma * s) ** 2)
        c = w / (sigma * s) ** 2 / root
        grad = np.concatenate([np.einsum("i,im,imk->mk", c, r, x), (c[:, None] * r).sum(0)[:, None]], axis=1)
        return float((w * (root - 1)).sum()), grad.reshape(-1)

    coef = model.reshape(m, n)
    theta0 = np.concatenate([coef[:, : n - 1] * spread, (coef[:, n - 1] + coef[:, : n - 1] @ mu)[:, None]],
                            axis=1).reshape(-1)
    res = minimize(f, theta0, jac=True, method="BFGS", options={"gtol": 1e-12, "maxiter": 2000})
    return objective(p, to_raw(res.x), sigma)


def moved(p: Problem, model: np.ndarray, other: np.ndarray, sigma: float) -> float:
    """The largest change of an item's fitted values between two models, in noise scales,
    over the items of positive weight."""
    n = p.data.shape[2]
    delta = (model - other).reshape(p.data.shape[1], n)
    design = p.data.astype(np.longdouble)
    change = np.einsum("imk,mk->im", design[:, :, : n - 1], delta[:, : n - 1]) + delta[:, n - 1]
    change = np.abs(change) / (sigma * p.s[:, None])
    return float(change[p.w > 0].max())


def rounding(p: Problem, model: np.ndarray, sigma: float) -> float:
    """The rounding of the fitted values that a model held in doubles carries, in noise
    scales: one unit in the last place of the largest term a_k x_k or b of an item."""
    n = p.data.shape[2]
    coef = model.reshape(p.data.shape[1], n)
    terms = np.abs(p.data[:, :, : n - 1] * coef[:, : n - 1]).max(axis=2)
    terms = np.maximum(terms, np.abs(coef[:, n - 1]))
    return float((np.finfo(float).eps * terms / (sigma * p.s[:, None]))[p.w > 0].max())
