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
    """Sum over the items of ``weight[i] * (sqrt(1 + |r_i|**2 / (sigma * scale[i])**2) - 1)``.

    r_i is the residual vector of item i (prediction minus observation): row j of
    every item is predicted by row j of the model's [A | b].

    Parameters
    ----------
    sigma : float
        The common noise scale; item i has the scale ``sigma * scale[i]``.
    model : buffer of shape (P,)
        The m x n matrix [A | b] row by row, P = m * n; read.
    data : buffer of shape (N, m, n)
        The items: row j holds n - 1 regressor values and then the observed value; read.
    weight : buffer of shape (N,)
        The weight of each item; read.
    scale : buffer of shape (N,)
        The noise scale of each item, relative to ``sigma``; read.
    residual : buffer of shape (m,)
        A work array; it ends holding the residuals of the last item.

    Returns
    -------
    float
        The objective, summed over the items in their order.

    Raises
    ------
    TypeError
        For a wrong number of arguments, a ``sigma`` that is not a number, or an array
        argument without the buffer protocol.
    ValueError
        For a buffer that is read-only, of the wrong rank, or not of native float64.
    IndexError
        For an array shorter than the sizes above (the message names the axis).
    ZeroDivisionError
        Where ``(sigma * scale[i])**2`` is zero or underflows.

    Examples
    --------
    >>> import numpy as np
    >>> from vantrel.native import linear_regressor_pseudo_huber_fast as lr
    >>> data = np.array([[[1.0, 3.0]], [[2.0, 5.0]]])  # two items: (x, y) = (1, 3), (2, 5)
    >>> model = np.array([2.0, 1.0])                   # y = 2 x + 1 fits both exactly
    >>> lr.linear_regressor_pseudo_huber_objective_func(
    ...     1.0, model, data, np.ones(2), np.ones(2), np.empty(1))
    0.0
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
    Consecutive chunks of a data set added into the same two arrays give the bits
    of one call over the whole set.

    Parameters
    ----------
    sigma : float
        The common noise scale; item i has the scale ``sigma * scale[i]``.
    lambda_b : float
        The factor on the B part: 1 gives the Hessian, 0 the reweighting matrix.
    model : buffer of shape (P,)
        The m x n matrix [A | b] row by row, P = m * n; read.
    data : buffer of shape (N, m, n)
        The items, as for the objective; read.
    weight : buffer of shape (N,)
        The weight of each item; read.
    scale : buffer of shape (N,)
        The noise scale of each item, relative to ``sigma``; read.
    residual : buffer of shape (m,)
        A work array; it ends holding the residuals of the last item.
    grad : buffer of shape (m, n)
        A work array.
    atot : buffer of shape (P,)
        The gradient is added into it.
    AlBtot : buffer of shape (P, P)
        A + lambda_b * B is added into it above the diagonal, then mirrored below it.

    Raises
    ------
    TypeError
        For a wrong number of arguments, a ``sigma`` or ``lambda_b`` that is not a
        number, or an array argument without the buffer protocol.
    ValueError
        For a buffer that is read-only, of the wrong rank, or not of native float64.
    IndexError
        For an array shorter than the sizes above; the items before it stay added in.
    ZeroDivisionError
        Where ``(sigma * scale[i])**2`` is zero or underflows.

    Examples
    --------
    >>> import numpy as np
    >>> from vantrel.native import linear_regressor_pseudo_huber_fast as lr
    >>> data = np.array([[[1.0, 3.0]], [[2.0, 5.0]], [[3.0, 7.5]]])
    >>> model, atot, AlBtot = np.zeros(2), np.zeros(2), np.zeros((2, 2))
    >>> lr.linear_regressor_pseudo_huber_weighted_derivs(
    ...     1.0, 1.0, model, data, np.ones(3), np.ones(3), np.empty(1), np.empty((1, 2)), atot, AlBtot)
    >>> bool(np.array_equal(AlBtot, AlBtot.T))
    True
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
    """Write ``weight[i] * inv_var / sqrt(1 + |r_i|**2 * inv_var)`` into ``new_weight[i]``.

    inv_var = 1 / (sigma * scale[i])**2: the weights of an iteratively reweighted
    least-squares step.  ``residual`` is a work array.

    Parameters
    ----------
    sigma : float
        The common noise scale; item i has the scale ``sigma * scale[i]``.
    model : buffer of shape (P,)
        The m x n matrix [A | b] row by row, P = m * n; read.
    data : buffer of shape (N, m, n)
        The items, as for the objective; read.
    weight : buffer of shape (N,)
        The weight of each item; read.
    scale : buffer of shape (N,)
        The noise scale of each item, relative to ``sigma``; read.
    residual : buffer of shape (m,)
        A work array; it ends holding the residuals of the last item.
    new_weight : buffer of shape (N,)
        Written: the new weight of each item.

    Raises
    ------
    TypeError
        For a wrong number of arguments, a ``sigma`` that is not a number, or an array
        argument without the buffer protocol.
    ValueError
        For a buffer that is read-only, of the wrong rank, or not of native float64.
    IndexError
        For an array shorter than the sizes above; the items before it are written.
    ZeroDivisionError
        Where ``(sigma * scale[i])**2`` is zero or underflows.

    Examples
    --------
    >>> import numpy as np
    >>> from vantrel.native import linear_regressor_pseudo_huber_fast as lr
    >>> data = np.array([[[1.0, 3.0]], [[2.0, 5.0]]])
    >>> new_weight = np.empty(2)
    >>> lr.linear_regressor_pseudo_huber_update_weights(
    ...     1.0, np.array([2.0, 1.0]), data, np.ones(2), np.ones(2), np.empty(1), new_weight)
    >>> new_weight
    array([1., 1.])
    """
