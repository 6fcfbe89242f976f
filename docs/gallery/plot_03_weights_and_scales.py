"""
A weighted and scaled fit
=========================

Weights say how much an item counts; scales say how noisy it is. Here the same line is
measured with a noise that grows along x (a known noise scale per item), and the items
come as distinct values with their counts (integer weights).
"""

import matplotlib.pyplot as plt
import numpy as np

import vantrel

rng = np.random.default_rng(3)
n = 3_000
x = rng.uniform(0, 10, n)
scale = 0.2 + 0.3 * x  # the noise level grows along x, and is known
y = 0.8 * x + 3.0 + 0.5 * scale * rng.normal(size=n)
bad = rng.random(n) < 0.05
y[bad] -= rng.uniform(5, 15, bad.sum())
data = np.stack([x, y], axis=1).reshape(n, 1, 2)

# %%
# Scales
# ------
# With the scales, each residual is measured in units of ``sigma * scale[i]``: the quiet
# items at small x count for more, and a residual of 3 is an outlier there while it is
# ordinary noise at large x.
plain = vantrel.fit(data)
scaled = vantrel.fit(data, scale=scale)
for name, res in (("without scales", plain), ("with scales", scaled)):
    print(f"{name:15s} slope {res.A[0, 0]:.4f} ± {res.stderr_A[0, 0]:.4f}, "
          f"intercept {res.b[0]:.4f} ± {res.stderr_b[0]:.4f}, sigma {res.sigma:.3f}")

# %%
# Weights
# -------
# An integer weight is the item repeated that many times: the fit of the distinct items
# with their counts is the fit of the expanded data.
counts = rng.integers(1, 5, n).astype(float)
weighted = vantrel.fit(data, weight=counts, scale=scale)
expanded = vantrel.fit(np.repeat(data, counts.astype(int), axis=0), scale=np.repeat(scale, counts.astype(int)))
print("weighted:", weighted.model, " expanded:", expanded.model)
print("largest relative difference:", np.max(np.abs(weighted.model / expanded.model - 1)))

# %%
# The scales do not move the line much here, but they make it more precise: the quiet items
# are trusted for what they are worth.
fig, (ax, right) = plt.subplots(1, 2, figsize=(11, 4.5), gridspec_kw={"width_ratios": [3, 2]})
ax.scatter(x, y, s=3, c=scaled.weights, cmap="viridis", vmin=0, vmax=1)
grid = np.array([0.0, 10.0])
ax.plot(grid, plain.A[0, 0] * grid + plain.b[0], color="tab:orange", lw=2, label="no scales")
ax.plot(grid, scaled.A[0, 0] * grid + scaled.b[0], color="tab:blue", lw=2, ls="--", label="with scales")
ax.plot(grid, 0.8 * grid + 3.0, "k:", lw=1, label="truth")
ax.set(xlabel="x", ylabel="y", title="Items coloured by their final relative weight")
fig.colorbar(ax.collections[0], ax=ax, label="relative weight")
ax.legend(loc="upper left")
for shift, res, label, colour in ((-0.2, plain, "no scales", "tab:orange"), (0.2, scaled, "with scales", "tab:blue")):
    right.bar(np.arange(2) + shift, res.stderr, width=0.4, color=colour, label=label)
right.set_xticks(np.arange(2), ["slope", "intercept"])
right.set(ylabel="standard error", title="Standard errors")
right.legend()
fig.tight_layout()
plt.show()
