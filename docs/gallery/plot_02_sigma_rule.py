"""
The sigma rule on heavy tails
=============================

With ``sigma=None`` the noise scale is estimated with the model: the truncated mean of
the squared residuals, over the items within the 99% point of Gaussian noise, divided by
its Gaussian expectation. Here it is set against the plain median rule (the median of
``|r|`` over its Gaussian value 0.6745) as the share of gross outliers grows, and on noise
with heavy tails (Student's t with three degrees of freedom).
"""

import matplotlib.pyplot as plt
import numpy as np

import vantrel

SIGMA, N = 0.5, 20_000


def problem(rng, fraction, noise):
    x = rng.uniform(-1, 1, N)
    y = 1.5 * x + 2.0 + SIGMA * noise(rng, N)
    bad = rng.random(N) < fraction
    y[bad] += SIGMA * rng.uniform(10, 30, bad.sum())  # one-sided, 10-30 sigma
    return np.stack([x, y], axis=1).reshape(N, 1, 2)


def median_rule(data, res):
    r = data[:, 0, 0] * res.A[0, 0] + res.b[0] - data[:, 0, 1]
    return np.median(np.abs(r)) / 0.6745


gaussian = lambda rng, k: rng.normal(size=k)  # noqa: E731
fractions = np.linspace(0, 0.2, 9)
rule, median = [], []
for i, fraction in enumerate(fractions):
    data = problem(np.random.default_rng(i), fraction, gaussian)
    res = vantrel.fit(data)
    rule.append(res.sigma)
    median.append(median_rule(data, res))
    print(f"outliers {fraction:4.0%}: sigma rule {res.sigma:.3f}, median rule {median[-1]:.3f}")

# %%
# On Student's t noise there is no single "true" sigma; what matters is that the fit
# keeps the bulk in its quadratic zone and down-weights the tail. The flagged share is
# near 1% on Gaussian noise, by construction, and larger on heavy tails.
t3 = lambda rng, k: rng.standard_t(3, size=k)  # noqa: E731
heavy = problem(np.random.default_rng(99), 0.0, t3)
res_t = vantrel.fit(heavy)
print(f"t(3) noise: sigma {res_t.sigma:.3f}, slope {res_t.A[0, 0]:.4f}, intercept {res_t.b[0]:.4f}, "
      f"flagged {res_t.outliers.mean():.1%}")

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
left.plot(fractions, rule, "o-", label="vantrel's rule")
left.plot(fractions, median, "s-", label="median of |r| / 0.6745")
left.axhline(SIGMA, color="k", ls="--", lw=1, label="true sigma")
left.set(xlabel="share of one-sided gross outliers", ylabel="estimated sigma", title="Gaussian noise")
left.legend()
r = (heavy[:, 0, 0] * res_t.A[0, 0] + res_t.b[0] - heavy[:, 0, 1]) / res_t.sigma
right.hist(np.clip(r, -12, 12), bins=120, color="0.6")
cut = np.sqrt(1 / res_t.outlier_threshold**2 - 1)
for side in (-cut, cut):
    right.axvline(side, color="tab:red", lw=1)
right.set(xlabel="residual / sigma (clipped at 12)", ylabel="items", title="Student's t, 3 degrees of freedom")
fig.tight_layout()
plt.show()
