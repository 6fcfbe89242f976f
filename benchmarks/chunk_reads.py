"""How many times ``vantrel.fit_chunks`` reads its chunks: ``python -m benchmarks.chunk_reads``.

The items of ``tests/test_sources.py`` (300,000 of (1, 3) in uneven chunks, an empty one
among them, 5% of weight zero, weights and scales), plain and offset by 1e5 (the fit then
centres them), sigma given and estimated; each read is one call of the source.  Prints a
markdown table.
"""

from __future__ import annotations

import warnings

import numpy as np

import vantrel

SIZES = (70_001, 0, 1, 129_998, 100_000)


def main() -> None:
    rng = np.random.default_rng(0)
    n_items = sum(SIZES)
    bounds = np.cumsum((0, *SIZES))
    print("| items | sigma | reads of the chunks | iterations |\n|---|---|---:|---:|")
    for offset in (0.0, 1e5):
        x = rng.normal(size=(n_items, 2)) + offset
        y = x @ [1.5, -0.5] + 0.7 + 0.3 * rng.standard_t(2, size=n_items)
        data = np.concatenate([x, y[:, None]], axis=1)[:, None, :]
        weight = rng.uniform(0.5, 2.0, n_items)
        weight[rng.random(n_items) < 0.05] = 0.0
        scale = rng.uniform(0.5, 2.0, n_items)
        parts = [(data[a:b], weight[a:b], scale[a:b]) for a, b in zip(bounds[:-1], bounds[1:])]
        for sigma in (0.5, None):
            reads = [0]

            def source() -> object:
                reads[0] += 1
                return iter(parts)

            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                res = vantrel.fit_chunks(source, sigma=sigma)
            print(f"| {'offset 1e5 (centred)' if offset else 'plain'} | {sigma} | {reads[0]} | {res.n_iter} |")


if __name__ == "__main__":
    main()
