"""The fit's pass engine (sources in src/vantrel/engine/): one read of the items forms every
sum asked for, on n_threads threads, the same bits on any count.  Shapes, with N items of m
rows and n columns and P = m * n: model (P,), data (N, m, n), weight and scale (N,);
outputs, each overwritten where given: gradient and magnitude (P,), hessian and meat (P, P),
relative and norms (N,).  Inputs may be read-only; outputs must be writable."""

from collections.abc import Buffer
from typing import SupportsFloat, SupportsIndex

BLOCK_ITEMS: int
TREE_FANOUT: int
TARGET: str

def sums(
    sigma: SupportsFloat | SupportsIndex,
    model: Buffer,
    data: Buffer,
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
    n_threads: int | None = None,
    target: str | None = None,
) -> float:
    """The objective sum_i weight_i * rho_i; the outputs given are filled."""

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
