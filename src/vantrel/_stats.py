"""The few distribution functions the fit needs, in plain Python (no SciPy at import)."""

from __future__ import annotations

import functools
import math

__all__ = ["chi2_cdf", "chi2_quantile", "normal_sf2", "NORMAL_975"]

# The 97.5% point of the standard normal law: the half-width of a 95% interval.
NORMAL_975 = 1.959963984540054


def _lower_gamma_regularized(a: float, x: float) -> float:
    """P(a, x), the regularized lower incomplete gamma function."""
    if x <= 0.0:
        return 0.0
    log_front = a * math.log(x) - x - math.lgamma(a)
    if x < a + 1.0:
        # The series converges fast below the mode.
        term = total = 1.0 / a
        k = a
        for _ in range(10_000):
            k += 1.0
            term *= x / k
            total += term
            if abs(term) < abs(total) * 1e-17:
                break
        return min(1.0, total * math.exp(log_front))
    # Above it, the continued fraction of Q = 1 - P (modified Lentz).
    tiny = 1e-300
    b = x + 1.0 - a
    c = 1.0 / tiny
    d = 1.0 / b
    h = d
    for i in range(1, 10_000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1.0 / d
        step = d * c
        h *= step
        if abs(step - 1.0) < 1e-16:
            break
    return max(0.0, 1.0 - math.exp(log_front) * h)


def chi2_cdf(x: float, dof: int) -> float:
    """P(X <= x) for X chi-square distributed with ``dof`` degrees of freedom."""
    return _lower_gamma_regularized(0.5 * dof, 0.5 * x)


@functools.lru_cache(maxsize=256)
def chi2_quantile(q: float, dof: int) -> float:
    """The x with chi2_cdf(x, dof) = q, by bisection (monotone and cheap enough)."""
    lo, hi = 0.0, max(1.0, 2.0 * dof)
    while chi2_cdf(hi, dof) < q:
        hi *= 2.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if chi2_cdf(mid, dof) < q:
            lo = mid
        else:
            hi = mid
        if hi - lo <= 1e-15 * hi:
            break
    return 0.5 * (lo + hi)


def normal_sf2(z: float) -> float:
    """Two-sided tail probability P(|Z| >= |z|) of the standard normal law."""
    return math.erfc(abs(z) / math.sqrt(2.0))
