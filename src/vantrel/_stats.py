"""The few distribution functions the fit needs, in plain Python (no SciPy at import)."""

from __future__ import annotations

import functools
import math
import statistics

__all__ = ["chi2_cdf", "chi2_quantile", "chi2_sf", "f_sf", "normal_quantile2", "normal_sf2", "t_quantile2",
           "t_sf2", "NORMAL_975"]

# The 97.5% point of the standard normal law: the half-width of a 95% interval.
NORMAL_975 = 1.959963984540054


def _lower_gamma_regularized(a: float, x: float, upper: bool = False) -> float:
    """P(a, x), the regularized lower incomplete gamma function (Q = 1 - P with ``upper``,
    formed without the cancellation of 1 - P in the far tail)."""
    if x <= 0.0:
        return 1.0 if upper else 0.0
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
        p = min(1.0, total * math.exp(log_front))
        return 1.0 - p if upper else p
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
    q = min(1.0, math.exp(log_front) * h)
    return q if upper else max(0.0, 1.0 - q)


@functools.lru_cache(maxsize=256)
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


def chi2_sf(x: float, dof: float) -> float:
    """P(X >= x) for X chi-square distributed with ``dof`` degrees of freedom."""
    return _lower_gamma_regularized(0.5 * dof, 0.5 * x, upper=True)


def _beta_fraction(a: float, b: float, x: float) -> float:
    """The continued fraction of the incomplete beta function (modified Lentz), valid
    for x < (a + 1) / (a + b + 2)."""
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (tiny if abs(d) < tiny else d)
    h = d
    for k in range(1, 10_000):
        for num in (k * (b - k) * x / ((a + 2 * k - 1) * (a + 2 * k)),
                    -(a + k) * (a + b + k) * x / ((a + 2 * k) * (a + 2 * k + 1))):
            d = 1.0 + num * d
            d = 1.0 / (tiny if abs(d) < tiny else d)
            c = 1.0 + num / c
            c = tiny if abs(c) < tiny else c
            h *= c * d
        if abs(c * d - 1.0) < 1e-16:
            break
    return h


def beta_regularized(x: float, a: float, b: float, x1: float | None = None) -> float:
    """I_x(a, b), the regularized incomplete beta function, for 0 <= x <= 1 (``x1``: 1 - x,
    where the caller has it without cancellation)."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    y = 1.0 - x if x1 is None else x1
    log_front = math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log(y)
    if x < (a + 1.0) / (a + b + 2.0):
        return math.exp(log_front) * _beta_fraction(a, b, x) / a
    # the symmetry I_x(a, b) = 1 - I_{1-x}(b, a) keeps the fraction where it converges
    return 1.0 - math.exp(log_front) * _beta_fraction(b, a, y) / b


def t_sf2(t: float, dof: float) -> float:
    """Two-sided tail probability P(|T| >= |t|) of Student's t with ``dof`` degrees of
    freedom (NaN for dof <= 0)."""
    if not dof > 0 or math.isnan(t):
        return math.nan
    if math.isinf(t):
        return 0.0
    t2 = t * t
    # I_{dof/(dof+t^2)}(dof/2, 1/2), its argument and its complement formed without cancellation
    return beta_regularized(dof / (dof + t2), 0.5 * dof, 0.5, t2 / (dof + t2))


def f_sf(f: float, dof1: float, dof2: float) -> float:
    """P(F >= f) for F of Fisher's law with (``dof1``, ``dof2``) degrees of freedom."""
    if not (dof1 > 0 and dof2 > 0) or math.isnan(f):
        return math.nan
    if f <= 0.0:
        return 1.0
    if math.isinf(f):
        return 0.0
    return beta_regularized(dof2 / (dof2 + dof1 * f), 0.5 * dof2, 0.5 * dof1, dof1 * f / (dof2 + dof1 * f))


def normal_quantile2(alpha: float) -> float:
    """The z with P(|Z| >= z) = alpha: the half-width of a two-sided 1 - alpha interval."""
    return statistics.NormalDist().inv_cdf(1.0 - 0.5 * alpha)


@functools.lru_cache(maxsize=256)
def t_quantile2(alpha: float, dof: float) -> float:
    """The t with t_sf2(t, dof) = alpha, by bisection from the normal law's value (t's
    tails are heavier: its point lies above)."""
    if not dof > 0:
        return math.nan
    lo = normal_quantile2(alpha)
    hi = 2.0 * lo
    while t_sf2(hi, dof) > alpha:
        hi *= 2.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if t_sf2(mid, dof) > alpha:
            lo = mid
        else:
            hi = mid
        if hi - lo <= 4e-16 * hi:
            break
    return 0.5 * (lo + hi)
