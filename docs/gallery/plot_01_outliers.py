"""
Outliers against least squares
==============================

A straight line, with a tenth of the points thrown far off it, all on one side. Least
squares follows them; the pseudo-Huber fit barely moves, and flags them.
"""

import matplotlib.pyplot as plt
import numpy as np

import vantrel

rng = np.random.default_rng(1)
n = 2_000
x = rng.uniform(0, 10, n)
y = 2.5 * x - 1.0 + rng.normal(0, 0.5, n)
bad = rng.random(n) < 0.1
y[bad] += rng.uniform(10, 30, bad.sum())  # one-sided gross outliers

# %%
# The native layout: N items of one row, the regressor and then the observed value.
data = np.stack([x, y], axis=1).reshape(n, 1, 2)
res = vantrel.fit(data)
ls = np.polyfit(x, y, 1)
print(f"least squares: slope {ls[0]:.3f}, intercept {ls[1]:.3f}")
print(f"pseudo-Huber:  slope {res.A[0, 0]:.3f}, intercept {res.b[0]:.3f}, sigma {res.sigma:.3f}")
print(f"flagged {res.outliers.sum()} items; {(res.outliers & bad).sum()} of the {bad.sum()} outliers")

# %%
# The flagged items are those whose residual lies beyond the 99% point of Gaussian noise
# of the estimated sigma. The remaining error of the robust intercept is the bias that any
# convex loss keeps when all the outliers lie on one side: of the order of the outlier
# fraction times sigma, where least squares is off by that fraction times their offset.
grid = np.linspace(0, 10, 2)
fig, ax = plt.subplots(figsize=(7, 4.5))
ax.scatter(x[~res.outliers], y[~res.outliers], s=4, color="0.6", label="items")
ax.scatter(x[res.outliers], y[res.outliers], s=6, color="tab:red", label="flagged as outliers")
ax.plot(grid, np.polyval(ls, grid), color="tab:orange", lw=2, label="least squares")
ax.plot(grid, res.A[0, 0] * grid + res.b[0], color="tab:blue", lw=2, label="pseudo-Huber")
ax.plot(grid, 2.5 * grid - 1.0, "k--", lw=1, label="truth")
ax.set(xlabel="x", ylabel="y", title="One-sided outliers: least squares against pseudo-Huber")
ax.legend(loc="upper left")
fig.tight_layout()
plt.show()
