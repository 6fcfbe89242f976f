#!/usr/bin/env python3
"""A robust fit of a Dask array on worker processes, with ``vantrel.dask.fit``.

The blocks are made on the workers (each from its own seed) and stay there: every pass of
the fit sends the model vector and brings back a few sums per block.  Two rows per item
(two outputs sharing the regressors' layout), 10% gross outliers.  At the end the same
items are fetched once, only to compare with ``vantrel.fit`` in this process.

Needs ``pip install 'vantrel[dask]'``.  Run it as
``.venv/bin/python examples/dask_chunks.py [--items N] [--blocks K] [--workers W]``.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Sequence

import numpy as np

TRUE_MODEL = np.array([2.0, -1.0, 0.5, 0.3, 1.0, -2.0])  # [A | b] row by row, m = 2, n = 3
SIGMA = 0.5


def make_block(seed: int, k: int) -> np.ndarray:
    """k items of two rows (x1, x2, y), Gaussian noise and 10% outliers either way.  Runs on a worker."""
    rng = np.random.default_rng(seed)
    coef = TRUE_MODEL.reshape(2, 3)
    block = np.empty((k, 2, 3))
    block[:, :, :2] = rng.uniform(-3, 3, size=(k, 2, 2))
    block[:, :, 2] = np.einsum("imk,mk->im", block[:, :, :2], coef[:, :2]) + coef[:, 2]
    block[:, :, 2] += rng.normal(0, SIGMA, size=(k, 2))
    bad = rng.random(k) < 0.1
    block[bad, :, 2] += rng.uniform(10, 30, size=(bad.sum(), 1)) * rng.choice([-1, 1], size=(bad.sum(), 1))
    return block


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=1_000_000, help="items (default 1000000)")
    parser.add_argument("--blocks", type=int, default=16, help="blocks of the array (default 16)")
    parser.add_argument("--workers", type=int, default=4, help="worker processes (default 4)")
    args = parser.parse_args(argv)
    if min(args.items, args.blocks, args.workers) < 1:
        parser.error("--items, --blocks and --workers must be at least 1")

    import dask
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    import vantrel
    import vantrel.dask

    sizes = np.diff(np.linspace(0, args.items, args.blocks + 1).astype(int))
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        blocks = [da.from_delayed(dask.delayed(make_block)(seed, int(k)), shape=(int(k), 2, 3), dtype=float)
                  for seed, k in enumerate(sizes)]
        data = da.concatenate(blocks, axis=0)
        began = time.perf_counter()
        res = vantrel.dask.fit(data, sigma=None)
        seconds = time.perf_counter() - began
        print(f"{args.items:,} items in {args.blocks} blocks on {args.workers} worker processes: "
              f"{res.n_iter} iterations in {seconds:.2f} s")
        print(res.summary())
        local = vantrel.fit(data.compute(), sigma=None, tol=1e-8)  # for the comparison only
    gap = np.abs(res.model - local.model).max()
    print(f"largest difference from vantrel.fit in this process: {gap:.1e}; "
          f"from the true model: {np.abs(res.model - TRUE_MODEL).max():.3f}")


if __name__ == "__main__":
    main()
