"""
A Dask fit on a LocalCluster
============================

:func:`vantrel.dask.fit` runs every pass where the blocks are: the blocks are made on the
workers (here each from its own seed, so the items never exist on the client), persisted
once, and each pass sends the model vector and brings back a few sums per block. Two small
worker processes, to keep the example quick.
"""

import time

import dask
import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from dask.distributed import Client, LocalCluster

import vantrel
import vantrel.dask

TRUE = np.array([2.0, -1.0, 0.5, 0.3, 1.0, -2.0])  # [A | b] row by row: m = 2 rows, n = 3
BLOCKS, K = 8, 25_000


def make_block(seed, k):
    """k items of two rows (x1, x2, y), Gaussian noise and 10% outliers either way."""
    rng = np.random.default_rng(seed)
    coef = TRUE.reshape(2, 3)
    block = np.empty((k, 2, 3))
    block[:, :, :2] = rng.uniform(-3, 3, size=(k, 2, 2))
    block[:, :, 2] = np.einsum("imk,mk->im", block[:, :, :2], coef[:, :2]) + coef[:, 2]
    block[:, :, 2] += rng.normal(0, 0.5, size=(k, 2))
    bad = rng.random(k) < 0.1
    block[bad, :, 2] += rng.uniform(10, 30, size=(bad.sum(), 1)) * rng.choice([-1, 1], size=(bad.sum(), 1))
    return block


cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
client = Client(cluster)
parts = [da.from_delayed(dask.delayed(make_block)(seed, K), shape=(K, 2, 3), dtype=float)
         for seed in range(BLOCKS)]
data = da.concatenate(parts, axis=0)
print(data)

# %%
# The fit, on the cluster's workers.
began = time.perf_counter()
res = vantrel.dask.fit(data, sigma=None)
print(f"fitted {res.n_items:,} items in {time.perf_counter() - began:.2f} s, {res.n_iter} iterations")
print(res.summary())

# %%
# For the comparison only, the items come to this process once.
local = vantrel.fit(data.compute())
print("largest difference from vantrel.fit:", np.max(np.abs(res.model - local.model)))
client.close()
cluster.close()

fig, ax = plt.subplots(figsize=(7, 4))
names = ["a[0,0]", "a[0,1]", "b[0]", "a[1,0]", "a[1,1]", "b[1]"]
ax.errorbar(np.arange(6), res.model - TRUE, yerr=1.96 * res.stderr, fmt="o", capsize=4)
ax.axhline(0, color="k", lw=1)
ax.set_xticks(np.arange(6), names)
ax.set(ylabel="estimate - truth", title="vantrel.dask.fit on 2 workers: errors and 95% intervals")
fig.tight_layout()
plt.show()
