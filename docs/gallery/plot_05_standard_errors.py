"""
Standard errors and coverage
============================

The sandwich covariance of the fit, checked by simulation: 300 data sets with 10% gross
outliers and noise whose level varies from item to item, each fitted, and the share of
nominal 95% intervals that hold the true slope and intercept.
"""

import matplotlib.pyplot as plt
import numpy as np

import vantrel

TRUE = np.array([1.2, -0.7])  # slope, intercept
n, repeats = 1_000, 300
z = []
covered = np.zeros(2)
for seed in range(repeats):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, n)
    y = TRUE[0] * x + TRUE[1] + rng.normal(0, 0.3, n) * rng.uniform(0.5, 1.5, n)
    bad = rng.random(n) < 0.1
    y[bad] += rng.choice([-1, 1], bad.sum()) * rng.uniform(3, 9, bad.sum())
    res = vantrel.fit(np.stack([x, y], axis=1).reshape(n, 1, 2))
    z.append((res.model - TRUE) / res.stderr)
    covered += np.abs(z[-1]) <= 1.959964
z = np.array(z)
print(f"coverage of the 95% intervals: slope {covered[0] / repeats:.1%}, intercept {covered[1] / repeats:.1%}")
print("the last fit:")
print(res.summary(["slope", "intercept"]))

# %%
# If the standard errors are right, the standardised errors follow the standard normal law.
fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
grid = np.linspace(-4, 4, 200)
for ax, k, name in zip(axes, range(2), ("slope", "intercept")):
    ax.hist(z[:, k], bins=25, density=True, color="0.6", label="(estimate - truth) / stderr")
    ax.plot(grid, np.exp(-grid**2 / 2) / np.sqrt(2 * np.pi), "k", label="standard normal")
    ax.set(xlabel="z", title=f"{name}: {covered[k] / repeats:.1%} covered")
axes[0].legend(loc="upper left", fontsize="small")
fig.tight_layout()
plt.show()
