"""Input checks of every entry point: ``fit``, ``fit_chunks``, ``vantrel.dask.fit``, the
design fit of the estimator and of the command line.

Each check raises a ``ValueError`` that names the argument (and, for chunks and blocks,
the label the caller prefixes to the name), before any work.  Each message is written here
once; the entry points only choose the name.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

__all__ = [
    "LARGEST", "SCALE_RANGE", "as_float_array", "writable_float64", "check_real_dtype", "check_data_shape", "check_bad_item", "check_finite_blocks",
    "check_data", "check_item_vector", "check_reach", "SMALLEST_REACH", "check_total_weight", "check_sigma", "check_options", "check_model",
    "check_xy",
]


# The fit squares residuals and multiplies values by their weights in double precision:
# values up to LARGEST (2^400, about 2.6e120) and scales within SCALE_RANGE keep every
# square, product and sum of a pass finite, with room for millions of items.
LARGEST = 2.0**400
SCALE_RANGE = (2.0**-100, 2.0**100)


def check_real_dtype(dtype: np.dtype[Any], name: str) -> None:
    """Real numbers only: integers and floats, not booleans, complex numbers or objects."""
    if dtype == np.bool_:
        raise ValueError(f"{name} must hold real numbers, not booleans")
    if dtype.kind not in "fiu":
        raise ValueError(f"{name} must hold real numbers, not {dtype}")


def as_float_array(value: Any, name: str) -> np.ndarray:
    """``value`` as an array of real numbers (not yet converted to float64)."""
    try:
        arr = np.asarray(value)
    except Exception as err:  # ragged lists and the like
        raise ValueError(f"{name} must be an array of real numbers: {err}") from None
    check_real_dtype(arr.dtype, name)
    return arr


def writable_float64(arr: np.ndarray) -> np.ndarray:
    """``arr`` itself where it is a writable native float64 array, else a float64 copy."""
    # The native functions want writable float64 buffers, also for what they only read:
    # a read-only or other-typed array is copied, once.
    if arr.dtype == np.float64 and arr.flags.writeable and arr.dtype.isnative:
        return arr
    return np.array(arr, dtype=np.float64)


def check_data_shape(shape: tuple[Any, ...], name: str = "data", *, need_items: bool = True) -> None:
    """(N, m, n) with m, n >= 1 (and N >= 1 where ``need_items``)."""
    if len(shape) != 3:
        raise ValueError(f"{name} must have shape (N, m, n): N items of m rows of n - 1 regressors "
                         f"and the observed value; got an array of shape {shape}")
    n_items, m, n = shape
    if m < 1 or n < 1 or (need_items and n_items < 1):
        what = "at least one item, one row and one column" if need_items else "at least one row and one column"
        raise ValueError(f"{name} must have {what}, got shape {shape}")


def check_bad_item(arr: np.ndarray, bad: int, name: str) -> None:
    """Raises for item ``bad`` of ``arr`` (the first pass's first item holding a value that
    is not finite or beyond LARGEST in magnitude); nothing for -1."""
    if bad < 0:
        return
    item = np.asarray(arr[bad], dtype=np.float64)
    if not np.isfinite(item).all():
        raise ValueError(f"{name} must be finite: item {bad} holds NaN or infinity")
    raise ValueError(f"{name} must be at most {LARGEST:.3g} in magnitude, so that the fit's squares "
                     f"and sums stay finite: item {bad} holds {float(np.abs(item).max()):.3g}; "
                     "rescale it (the estimator and fit_xy scale their own copy)")


def check_finite_blocks(arr: np.ndarray, name: str) -> None:
    """Every value finite and at most LARGEST in magnitude: for items (N, m, n) of float64
    in one read of the engine's first pass, else in blocks of about a million values (no
    large temporary)."""
    if arr.ndim == 3 and arr.dtype == np.float64 and arr.dtype.isnative and arr.shape[0] > 0 \
            and arr.shape[1] > 0 and arr.shape[2] > 0:
        from ._engine_passes import first_pass, unit_vector  # (it reads this module's LARGEST)

        unit = unit_vector(arr.shape[0])
        check_bad_item(arr, first_pass(arr, unit, unit).first_bad, name)
        return
    step = max(1, (1 << 20) // max(1, arr[0].size if arr.ndim > 1 and arr.shape[0] else 1))
    for a in range(0, arr.shape[0], step):
        block = arr[a : a + step]
        # NaN fails both comparisons, infinities the bound
        if block.size == 0 or (float(block.max()) <= LARGEST and float(block.min()) >= -LARGEST):
            continue
        if not np.isfinite(block).all():
            bad = a + int(np.argwhere(~np.isfinite(block))[0][0])
            raise ValueError(f"{name} must be finite: item {bad} holds NaN or infinity")
        bad = a + int(np.argwhere(np.abs(block) > LARGEST)[0][0])
        raise ValueError(f"{name} must be at most {LARGEST:.3g} in magnitude, so that the fit's squares "
                         f"and sums stay finite: item {bad} holds {float(np.abs(arr[bad]).max()):.3g}; "
                         "rescale it (the estimator and fit_xy scale their own copy)")


def check_data(data: Any, *, finite: bool = True, name: str = "data") -> np.ndarray:
    """The items of a fit in memory, as a float64 array of shape (N, m, n): the caller's own
    where it is one (read-only or not), else a copy.  ``finite=False`` leaves the values'
    check to the caller (the first engine pass makes it)."""
    arr = as_float_array(data, name)
    check_data_shape(arr.shape, name)
    if arr.dtype != np.float64 or not arr.dtype.isnative:
        arr = np.array(arr, dtype=np.float64)
    if finite:
        check_finite_blocks(arr, name)
    return arr


# The smallest largest-target that the fit's arithmetic resolves: below it, the squares
# and products of the passes reach the subnormal range.
SMALLEST_REACH = 2.0**-200


def check_reach(reach: float, name: str = "data") -> None:
    """Targets (in noise-scale units, |y_i| / scale_i) that are not all zero must reach
    SMALLEST_REACH."""
    if 0.0 < reach < SMALLEST_REACH:
        raise ValueError(f"{name}: every target is below {SMALLEST_REACH:.3g} (|y| / scale, largest "
                         f"{reach:.3g}), too small for the fit's squares and products; rescale it (the estimator "
                         "and fit_xy scale their own copy)")


def check_total_weight(total: float) -> None:
    """Some weight somewhere: a fit to nothing has no answer."""
    if not total > 0:
        raise ValueError("weight must not be all zero")


def check_item_vector(value: Any, n_items: int, name: str, *, positive: bool,
                      whole: bool = True) -> np.ndarray:
    """One finite number per item, positive (scales) or non-negative (weights), as float64.

    ``whole`` says that the vector covers every item of the fit, so that an all-zero weight
    is refused here; a chunk's weights are only a part, and their total is checked later.
    A single number stands for that number for every item.
    """
    arr = as_float_array(value, name)
    if arr.ndim == 0:
        arr = np.full(n_items, arr, dtype=np.float64)
    if arr.shape != (n_items,):
        raise ValueError(f"{name} must have shape ({n_items},), one entry per item, got {arr.shape}")
    arr = writable_float64(arr)
    with np.errstate(invalid="ignore"):
        ok = np.isfinite(arr) & (arr > 0 if positive else arr >= 0)
    if not ok.all():
        i = int(np.argwhere(~ok)[0][0])
        what = "finite and positive" if positive else "finite and non-negative"
        raise ValueError(f"{name} must be {what}: entry {i} is {float(arr[i])!r}")
    lo, hi = SCALE_RANGE if positive else (0.0, LARGEST)
    outside = (arr < lo) | (arr > hi)
    if outside.any():
        i = int(np.argwhere(outside)[0][0])
        raise ValueError(f"{name} must lie between {lo:.3g} and {hi:.3g}, so that the fit's squares and "
                         f"sums stay finite: entry {i} is {float(arr[i])!r}")
    if whole and not positive:
        check_total_weight(float(arr.sum()))
    return arr


def _positive_real(value: Any) -> bool:
    return not isinstance(value, (bool, np.bool_)) and isinstance(value, numbers.Real) \
        and math.isfinite(float(value)) and float(value) > 0


def check_sigma(sigma: Any, name: str = "sigma") -> float | None:
    """A positive finite number, or None (estimate it)."""
    if sigma is None:
        return None
    if not _positive_real(sigma):
        raise ValueError(f"{name} must be a positive finite number or None, got {sigma!r}")
    value = float(sigma)
    if not 2.0**-400 <= value <= 2.0**400:
        raise ValueError(f"{name} must lie between {2.0**-400:.3g} and {2.0**400:.3g}, so that the fit's "
                         f"squares stay finite, got {sigma!r}")
    return value


def check_options(tol: Any, max_iter: Any) -> tuple[float, int]:
    """The stopping rule's ``tol`` (positive finite) and ``max_iter`` (a positive integer)."""
    if not _positive_real(tol):
        raise ValueError(f"tol must be a positive finite number, got {tol!r}")
    if isinstance(max_iter, (bool, np.bool_)) or not isinstance(max_iter, numbers.Integral) or max_iter < 1:
        raise ValueError(f"max_iter must be a positive integer, got {max_iter!r}")
    return float(tol), int(max_iter)


def check_model(model: Any, p: int, name: str = "model") -> np.ndarray | None:
    """A start: None, or the p finite entries of [A | b] row by row (copied)."""
    if model is None:
        return None
    arr = as_float_array(model, name)
    if arr.shape != (p,):
        raise ValueError(f"{name} must have shape ({p},), the m*n entries of [A | b] row by row, got {arr.shape}")
    arr = np.array(arr, dtype=np.float64)
    if not np.isfinite(arr).all():
        raise ValueError(f"{name} must be finite")
    return arr


def check_xy(X: Any, Y: Any, *, finite: bool = True) -> tuple[np.ndarray, np.ndarray]:
    """A design X (N, d) and targets Y (N, t), as float64 arrays."""
    X = np.asarray(X, dtype=np.float64)
    Y = np.asarray(Y, dtype=np.float64)
    if X.ndim != 2 or Y.ndim != 2 or X.shape[0] != Y.shape[0] or X.shape[0] < 1 or Y.shape[1] < 1:
        raise ValueError(f"X must be (N, d) and Y (N, t) with N >= 1, got {X.shape} and {Y.shape}")
    if finite and not (np.isfinite(X).all() and np.isfinite(Y).all()):
        raise ValueError("X and Y must be finite: they hold NaN or infinity")
    return X, Y
