"""Native inner loops of a robust linear regression scored with the pseudo-Huber loss.

Every array argument is a writable, one-, two- or three-dimensional buffer of
float64 values (a NumPy array of dtype float64, for example), or None for an
empty array.  Read-only buffers are refused, also for the arrays that are only
read.  Shapes, with N items of m rows and n columns and P = m * n:

    model (>= P,)   data (N, m, n)   weight (>= N,)   scale (>= N,)
    residual (>= m,)   grad (>= m, >= n)   atot (>= P,)   AlBtot (>= P, >= P)
    new_weight (>= N,)
"""

from collections.abc import Buffer
from typing import SupportsFloat, SupportsIndex

__test__: dict[str, object]  # empty; the module's doctest table

def linear_regressor_pseudo_huber_objective_func(
    sigma: SupportsFloat | SupportsIndex,
    model: Buffer | None,
    data: Buffer | None,
    weight: Buffer | None,
    scale: Buffer | None,
    residual: Buffer | None,
) -> float:
    """Sum over the items of weight[i] * (sqrt(1 + |r_i|**2 / (sigma * scale[i])**2) - 1).

    r_i is the residual vector of item i (prediction minus observation).
    ``residual`` is a work array; it ends holding the residuals of the last item.
    """

def linear_regressor_pseudo_huber_weighted_derivs(
    sigma: SupportsFloat | SupportsIndex,
    lambda_b: SupportsFloat | SupportsIndex,
    model: Buffer | None,
    data: Buffer | None,
    weight: Buffer | None,
    scale: Buffer | None,
    residual: Buffer | None,
    grad: Buffer | None,
    atot: Buffer | None,
    AlBtot: Buffer | None,
) -> None:
    """Add the gradient of the objective into ``atot`` and A + lambda_b * B into ``AlBtot``.

    Nothing is cleared: zero both arrays first for the sums of one call.  With
    lambda_b = 1 the matrix added is the Hessian of the objective; with
    lambda_b = 0 it is the positive semi-definite reweighting matrix A.  The
    leading P x P block of ``AlBtot`` is made symmetric at the end by copying its
    upper triangle into the lower one.  ``residual`` and ``grad`` are work arrays.
    """

def linear_regressor_pseudo_huber_update_weights(
    sigma: SupportsFloat | SupportsIndex,
    model: Buffer | None,
    data: Buffer | None,
    weight: Buffer | None,
    scale: Buffer | None,
    residual: Buffer | None,
    new_weight: Buffer | None,
) -> None:
    """Write weight[i] * inv_var / sqrt(1 + |r_i|**2 * inv_var) into new_weight[i].

    inv_var = 1 / (sigma * scale[i])**2.  ``residual`` is a work array.
    """
