"""The fit's pass engine (sources in src/vantrel/engine/): one read of the items forms every
sum asked for, on n_threads threads, the same bits on any count.  Shapes, with N items of m
rows and n columns and P = m * n: model (P,), data (N, m, n), weight and scale (N,);
outputs, each overwritten where given: gradient and magnitude (P,), hessian and meat (P, P),
relative and norms (N,), residuals and fitted (N, m).  ``data`` may instead be a pair (x, y)
of a design (N, n - 1) and targets (N, m); ``shift`` (P,) is subtracted from every item's
entries as they are read; with ``baseline`` (m,), ``baseline_sums`` (1 + m + m * m,) receives
the objective, gradient and Hessian of the targets alone at that model, from the same read;
with ``sketch_weight`` and ``sketch_weighted`` (SKETCH_BINS,) and ``norms``, each item's norm
(capped at 1e300) is added to its bin of the noise-scale sketch, in the items' order; ``normal``
(P, P) and ``psi`` (5,) are the normal matrix and the score's moments of
``_passes.CovarianceSums``.
Inputs may be read-only; outputs must be writable."""

from collections.abc import Buffer
from typing import SupportsFloat, SupportsIndex

BLOCK_ITEMS: int
TREE_FANOUT: int
SKETCH_BINS: int
SKETCH_SEGMENT: int
TARGET: str

def sums(
    sigma: SupportsFloat | SupportsIndex,
    model: Buffer,
    data: Buffer | tuple[Buffer, Buffer],
    weight: Buffer,
    scale: Buffer,
    *,
    lambda_b: SupportsFloat | SupportsIndex = 1.0,
    gradient: Buffer | None = None,
    magnitude: Buffer | None = None,
    hessian: Buffer | None = None,
    meat: Buffer | None = None,
    relative: Buffer | None = None,
    norms: Buffer | None = None,
    residuals: Buffer | None = None,
    fitted: Buffer | None = None,
    shift: Buffer | None = None,
    baseline: Buffer | None = None,
    baseline_sums: Buffer | None = None,
    sketch_weight: Buffer | None = None,
    sketch_weighted: Buffer | None = None,
    normal: Buffer | None = None,
    psi: Buffer | None = None,
    n_threads: int | None = None,
    target: str | None = None,
) -> float:
    """The objective sum_i weight_i * rho_i; the outputs given are filled."""

def facts(
    data: Buffer | tuple[Buffer, Buffer],
    weight: Buffer,
    scale: Buffer,
    out: Buffer,
    *,
    limit: SupportsFloat | SupportsIndex,
    pivot: Buffer | None = None,
    shifted: bool = False,
    n_threads: int | None = None,
    target: str | None = None,
) -> None:
    """The first pass into out (5 + 3 P + 2 m,): [items of positive weight, total weight,
    sum c, reach, first bad item or -1, top (P), sum c (v - pivot) (P), sum c (v - pivot)^2 (P),
    max y_ij (m), max -y_ij (m) over items of positive weight]."""

def available_cores() -> int:
    """The processors this process may run on."""

def design_factor(data: Buffer, weight: Buffer, scale: Buffer, out: Buffer, *, n_threads: int = 1) -> None:
    """Each row's R factor (m, n, n) of the design sqrt(w_i)/scale_i [x_ij, 1] into out."""

def basis_sums(
    sigma: float,
    model: Buffer,
    data: Buffer,
    weight: Buffer,
    scale: Buffer,
    basis: Buffer,
    *,
    lambda_b: float = 1.0,
    gradient: Buffer,
    magnitude: Buffer,
    hessian: Buffer,
    meat: Buffer | None = None,
    n_threads: int = 1,
    normal: Buffer | None = None,
) -> tuple[float, float, float]:
    """The objective (NaN where a term is not finite), sum_i |d rho_i/d r_i| times the size
    of r_i's terms, and sum_i w_i (that size / (sigma scale_i))^2; the sums in the basis's
    parameters."""
