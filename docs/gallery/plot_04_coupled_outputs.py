"""
Coupled outputs
===============

Each item here is one measurement of two quantities, both linear in the same regressor.
A gross error spoils the whole measurement, but shows in only one of the two outputs at
random. Fitted together (one item of two rows), an item that is an outlier in either
output is down-weighted in both; fitted output by output, the bad item's clean-looking
output is kept.
"""

import matplotlib.pyplot as plt
import numpy as np

from vantrel.sklearn import PseudoHuberRegressor

rng = np.random.default_rng(4)
n = 4_000
x = rng.uniform(-2, 2, (n, 1))
truth = np.array([[1.0], [-0.5]])  # coef_ (2 outputs, 1 regressor)
Y = x @ truth.T + [0.5, 1.0] + rng.normal(0, 0.3, (n, 2))
bad = rng.random(n) < 0.15
which = rng.integers(0, 2, n)
# a spoilt measurement: one output far off, the other off by a little (1.5 sigma)
Y[bad, which[bad]] += rng.uniform(4, 8, bad.sum())
Y[bad, 1 - which[bad]] += 0.45

# %%
# One fit of both outputs, with a 2-D ``y``: ``coef_`` is (2, 1).
coupled = PseudoHuberRegressor().fit(x, Y)
separate = [PseudoHuberRegressor().fit(x, Y[:, j]) for j in range(2)]
for j in range(2):
    print(f"output {j}: coupled intercept {coupled.intercept_[j]:.4f}, "
          f"separate {separate[j].intercept_:.4f}, truth {[0.5, 1.0][j]}")
# The difference is in the output where a spoilt item's error does *not* show: the
# separate fit of that output sees an ordinary item, the coupled fit down-weights it.
quiet = [bad & (which != j) for j in range(2)]
print(f"spoilt items flagged: coupled {coupled.outliers_[bad].mean():.0%}; separate, in the output "
      f"without the gross error, {np.mean([separate[j].outliers_[quiet[j]].mean() for j in range(2)]):.0%}")

# %%
# The coupled fit's weights are shared by the two outputs, so the small offset of a
# spoilt item's other output does not pull the fit.
fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharex=True)
for j, ax in enumerate(axes):
    ax.scatter(x[:, 0], Y[:, j], s=3, c=coupled.weights_, cmap="viridis", vmin=0, vmax=1)
    grid = np.array([-2.0, 2.0])
    ax.plot(grid, coupled.coef_[j, 0] * grid + coupled.intercept_[j], color="tab:blue", lw=2, label="coupled")
    ax.plot(grid, separate[j].coef_[0] * grid + separate[j].intercept_, color="tab:orange", lw=2, ls="--",
            label="separate")
    ax.set(xlabel="x", ylabel=f"output {j}", title=f"Output {j}, coloured by the coupled weight")
    ax.legend(loc="upper left")
fig.tight_layout()
plt.show()
