#!/usr/bin/env python3
"""The derivative sums of a large data set, chunk by chunk on a Dask cluster.

linear_regressor_pseudo_huber_weighted_derivs adds into ``atot`` and ``AlBtot``
and never clears them, so the sums over a data set are the sums over its
chunks, added up.  This example

1. builds the synthetic data set of robust_fit.py (two rows per item by default),
   cuts it into chunks along the item axis and sends them to the worker
   processes of a Dask ``LocalCluster`` on this machine, where they stay;
2. computes the per-chunk ``atot`` and ``AlBtot`` on the workers, adds the
   partial sums here and compares them with one call over the whole data set:
   they agree within rounding, since the additions are grouped differently;
3. feeds the same chunks one after the other into one pair of arrays in this
   process, which gives exactly the bits of one call;
4. runs the whole pseudo-Huber fit of robust_fit.py with the two sums computed
   on the workers (only the model vector travels per iteration) and compares
   it with the fit in this process.

Needs ``pip install 'vantrel[dask]'``.  Run it as
``.venv/bin/python examples/dask_chunks.py [--items N] [--chunks K] [--workers W]``.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time
from collections.abc import Callable, Sequence

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import robust_fit  # noqa: E402  (the data set, least squares and the Newton loop)

Chunk = tuple[np.ndarray, np.ndarray, np.ndarray]  # data, weight, scale of consecutive items


def split(problem: robust_fit.Problem, chunks: int) -> list[Chunk]:
    """Consecutive slices of the items (views, not copies), in order."""
    bounds = np.linspace(0, problem.data.shape[0], chunks + 1).astype(int)
    return [(problem.data[a:b], problem.weight[a:b], problem.scale[a:b]) for a, b in zip(bounds, bounds[1:])]


def writable(chunk: Chunk) -> Chunk:
    """The module asks for writable buffers, also of the arrays it only reads; an
    array that arrived read-only is copied once, here, and not at every call."""
    return tuple(np.require(a, dtype=np.float64, requirements="W") for a in chunk)  # type: ignore[return-value]


def chunk_sums(chunk: Chunk, sigma: float, lambda_b: float, model: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """atot and AlBtot of one chunk, from zero.  Runs on a worker."""
    from vantrel.native import linear_regressor_pseudo_huber_fast as native

    data, weight, scale = chunk
    _, m, n = data.shape
    atot, AlBtot = np.zeros(m * n), np.zeros((m * n, m * n))
    native.linear_regressor_pseudo_huber_weighted_derivs(
        sigma, lambda_b, model, data, weight, scale, np.empty(m), np.empty((m, n)), atot, AlBtot
    )
    return atot, AlBtot


def chunk_objective(chunk: Chunk, sigma: float, model: np.ndarray) -> float:
    """The objective of one chunk.  Runs on a worker."""
    from vantrel.native import linear_regressor_pseudo_huber_fast as native

    data, weight, scale = chunk
    return native.linear_regressor_pseudo_huber_objective_func(
        sigma, model, data, weight, scale, np.empty(data.shape[1])
    )


def add_up(parts: Sequence[tuple[np.ndarray, np.ndarray]]) -> tuple[np.ndarray, np.ndarray]:
    """The partial sums added in chunk order, so that the result does not depend
    on which worker finished first."""
    atot, AlBtot = np.array(parts[0][0]), np.array(parts[0][1])
    for a, b in parts[1:]:
        atot += a
        AlBtot += b
    return atot, AlBtot


def sequential_sums(problem: robust_fit.Problem, chunks: Sequence[Chunk], lambda_b: float,
                    model: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """All chunks fed one after the other into the same atot and AlBtot."""
    from vantrel.native import linear_regressor_pseudo_huber_fast as native

    m, n = problem.rows, problem.cols
    atot, AlBtot = np.zeros(m * n), np.zeros((m * n, m * n))
    residual, grad = np.empty(m), np.empty((m, n))
    for data, weight, scale in chunks:
        native.linear_regressor_pseudo_huber_weighted_derivs(
            problem.sigma, lambda_b, model, data, weight, scale, residual, grad, atot, AlBtot
        )
    return atot, AlBtot


def relative_gap(a: np.ndarray, b: np.ndarray) -> float:
    """max |a - b| over max |b|: how far two sums of the same terms are apart."""
    return float(np.abs(a - b).max() / max(np.abs(b).max(), np.finfo(float).tiny))


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=400_000, help="items in the data set (default 400000)")
    parser.add_argument("--rows", type=int, choices=(1, 2), default=2, help="rows per item (default 2)")
    parser.add_argument("--outliers", type=float, default=0.1, help="fraction of gross outliers (default 0.1)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the data (default 0)")
    parser.add_argument("--chunks", type=int, default=8, help="number of chunks (default 8)")
    parser.add_argument("--workers", type=int, default=4, help="worker processes (default 4)")
    args = parser.parse_args(argv)
    if args.items < 1 or args.chunks < 1 or args.workers < 1:
        parser.error("--items, --chunks and --workers must be at least 1")
    return args


def main(argv: Sequence[str] | None = None, out: Callable[[str], None] = print) -> dict[str, object]:
    args = parse_args(argv)
    from dask.distributed import Client, LocalCluster

    problem = robust_fit.make_problem(args.items, args.rows, args.outliers, args.seed)
    start = robust_fit.least_squares(problem)
    chunks = split(problem, args.chunks)
    ph = robust_fit.PseudoHuber(problem)
    sigma = problem.sigma
    report: dict[str, object] = {}
    out(f"{problem.name}: {args.items:,} items in {args.chunks} chunks on {args.workers} worker processes")

    began = time.perf_counter()
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        out(f"  cluster started in {time.perf_counter() - began:.2f} s")
        # The chunks move to the workers once and stay there; each call below
        # sends only the model vector and gets back P + P*P numbers per chunk.
        remote = client.map(writable, client.scatter(chunks))

        def distributed_derivs(model: np.ndarray, lambda_b: float) -> tuple[np.ndarray, np.ndarray]:
            return add_up(client.gather(client.map(chunk_sums, remote, sigma=sigma, lambda_b=lambda_b,
                                                   model=model, pure=False)))

        def distributed_objective(model: np.ndarray) -> float:
            return float(sum(client.gather(client.map(chunk_objective, remote, sigma=sigma,
                                                      model=model, pure=False))))

        for lambda_b in (1.0, 0.0):
            t0 = time.perf_counter()
            d_atot, d_AlBtot = distributed_derivs(start, lambda_b)
            t1 = time.perf_counter()
            atot, AlBtot = (a.copy() for a in ph.derivs(start, lambda_b))
            t2 = time.perf_counter()
            gaps = relative_gap(d_atot, atot), relative_gap(d_AlBtot, AlBtot)
            s_atot, s_AlBtot = sequential_sums(problem, chunks, lambda_b, start)
            same = s_atot.tobytes() == atot.tobytes() and s_AlBtot.tobytes() == AlBtot.tobytes()
            out(f"  lambda_b = {lambda_b:g}: chunks on the workers {1e3 * (t1 - t0):.1f} ms, one call here "
                f"{1e3 * (t2 - t1):.1f} ms; relative difference atot {gaps[0]:.1e}, AlBtot {gaps[1]:.1e}")
            out(f"    chunks one after the other into the same arrays: "
                f"{'bit for bit the one call' if same else 'NOT the bits of the one call'}")
            report[f"lambda_b={lambda_b:g}"] = {"gap_atot": gaps[0], "gap_AlBtot": gaps[1], "sequential_same": same}

        distributed = robust_fit.fit_pseudo_huber(start, distributed_objective, distributed_derivs)
    local = robust_fit.fit_problem(problem, start, 1e-12)
    out(f"  fit with the sums on the workers: {len(distributed.history) - 1} iterations in "
        f"{distributed.seconds * 1e3:.0f} ms; in this process: {len(local.history) - 1} iterations in "
        f"{local.seconds * 1e3:.0f} ms")
    out(f"  {'coefficient':<12}{'true':>10}{'workers':>20}{'this process':>20}")
    for p, name in enumerate(robust_fit.coefficient_names(problem.rows, problem.cols)):
        out(f"  {name:<12}{problem.true_model[p]:10.4f}{distributed.model[p]:20.12f}{local.model[p]:20.12f}")
    report["distributed"] = distributed.model
    report["local"] = local.model
    report["true"] = problem.true_model
    return report


if __name__ == "__main__":
    main()
