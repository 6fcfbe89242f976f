"""The multiway cluster covariance of Cameron, Gelbach and Miller (2011).

With k groupings of the items, every non-empty subset S of them defines the clusters of
the items that share a group in each grouping of S (their intersection).  The covariance
is the sum over the subsets of the one-way cluster covariance of S's clusters, each with
its own small-sample factor G_S/(G_S - 1) (N-1)/(N-P), signed (-1)^(|S|+1):

    V = sum_S (-1)^(|S|+1) c_S H^-1 (sum_{G in S} s_G s_G^T) H^-1.

The pass layer needs nothing new: it sums the gradients per cell of the finest grouping
(the intersection of all k), and every coarser cluster is a union of such cells, so its
score is the sum of its cells' scores.  The sum V need not be positive semi-definite;
where it is not beyond rounding, its negative eigenvalues are set to zero, as Cameron,
Gelbach and Miller suggest, with a warning (in a metric that makes the fix independent of
the parametrisation: ``positive_part``).
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import os
import warnings
from collections.abc import Sequence

import numpy as np

from ._passes import Groups

__all__ = ["LabelCells", "multiway_groups", "multiway_middle", "positive_part", "way_counts"]

# An eigenvalue below -_ROUNDING * eps * the largest one counts as a negative variance,
# not as the rounding of a zero one.
_ROUNDING = 64.0
_PACKAGE = os.path.dirname(__file__)


def multiway_groups(labels: np.ndarray, name: str) -> Groups:
    """The finest cells of an (N, k) array of labels (each column one grouping), with each
    cell's code in every grouping; any labels NumPy can sort, column by column."""
    ways, counts = [], []
    for j in range(labels.shape[1]):
        column = labels[:, j]
        if column.dtype.kind == "f" and not np.isfinite(column).all():
            raise ValueError(f"{name} must not hold NaN or infinity (column {j})")
        try:
            values, codes = np.unique(column, return_inverse=True)
        except TypeError as err:
            raise ValueError(f"{name}: column {j} must hold labels of one kind that can be sorted: {err}") from None
        ways.append(codes.reshape(-1).astype(np.int64))
        counts.append(int(values.size))
    cells, codes = _cells(np.stack(ways, axis=1), counts)
    return Groups(codes, int(cells.shape[0]), cells)


def _cells(codes: np.ndarray, counts: Sequence[int]) -> tuple[np.ndarray, np.ndarray]:
    """The distinct rows of ``codes`` (each column's codes below its count), in increasing
    order, and each row's index among them."""
    if math.prod(counts) < 2**62:
        # one integer per row in mixed radix: a sort of N numbers, not of N rows
        found, index = np.unique(_keys(codes, counts), return_inverse=True)
        cells = np.empty((found.size, len(counts)), dtype=np.int64)
        for j in range(len(counts) - 1, -1, -1):
            found, cells[:, j] = np.divmod(found, counts[j])
        return cells, index.reshape(-1).astype(np.int64)
    cells, index = np.unique(codes, axis=0, return_inverse=True)
    return cells.astype(np.int64), index.reshape(-1).astype(np.int64)


def _keys(codes: np.ndarray, counts: Sequence[int]) -> np.ndarray:
    key = np.zeros(codes.shape[0], dtype=np.int64)
    for j, count in enumerate(counts):
        key = key * count + codes[:, j]
    return key


@dataclasses.dataclass(frozen=True)
class LabelCells:
    """The cells of k groupings whose labels come in parts (chunks): each grouping's
    labels, sorted, and the cells' codes in them with their mixed-radix keys, sorted."""

    columns: list[np.ndarray]
    cells: np.ndarray  # (C, k)
    keys: np.ndarray  # (C,)

    @classmethod
    def of(cls, rows: np.ndarray, name: str) -> LabelCells:
        """The cells of the (M, k) label rows ``rows`` (repeats allowed)."""
        columns = [np.unique(rows[:, j]) for j in range(rows.shape[1])]
        counts = [c.size for c in columns]
        if math.prod(counts) >= 2**62:
            raise ValueError(f"{name}: the groupings have too many labels together ({' x '.join(map(str, counts))}) "
                             "for their cells to be found chunk by chunk")
        codes = np.stack([np.searchsorted(c, rows[:, j]) for j, c in enumerate(columns)], axis=1)
        cells = _cells(codes.astype(np.int64), counts)[0]
        return cls(columns, cells, _keys(cells, counts))

    def codes(self, rows: np.ndarray) -> np.ndarray | None:
        """Each of ``rows``' cell, or None where a row is not one of the cells."""
        parts = []
        for j, column in enumerate(self.columns):
            at = np.minimum(np.searchsorted(column, rows[:, j]), column.size - 1)
            if not np.array_equal(column[at], rows[:, j]):
                return None
            parts.append(at.astype(np.int64))
        key = _keys(np.stack(parts, axis=1), [c.size for c in self.columns])
        at = np.minimum(np.searchsorted(self.keys, key), self.keys.size - 1)
        found: np.ndarray = at.astype(np.int64)
        return found if np.array_equal(self.keys[at], key) else None


def _subsets(k: int) -> list[tuple[int, ...]]:
    return [s for size in range(1, k + 1) for s in itertools.combinations(range(k), size)]


def _clusters(cells: np.ndarray, cell_sums: np.ndarray, subset: tuple[int, ...]) -> np.ndarray:
    """The scores and weights (G_S, P + 1) of the clusters of ``subset``'s intersection
    that hold items of positive weight, from those of the finest cells."""
    if len(subset) == cells.shape[1]:
        sums = cell_sums
    else:
        part = cells[:, subset]
        counts = [int(c) for c in part.max(axis=0) + 1]
        codes = part[:, 0] if len(subset) == 1 else _cells(part, counts)[1]
        count = int(codes.max()) + 1
        sums = np.stack([np.bincount(codes, weights=cell_sums[:, c], minlength=count)
                         for c in range(cell_sums.shape[1])], axis=1)
    kept: np.ndarray = sums[sums[:, -1] > 0]
    return kept


def way_counts(cells: np.ndarray, cell_sums: np.ndarray) -> list[int]:
    """The clusters with items of positive weight in each grouping alone."""
    return [_clusters(cells, cell_sums, (j,)).shape[0] for j in range(cells.shape[1])]


def multiway_middle(cells: np.ndarray, cell_sums: np.ndarray, rows: float, dof: float) -> np.ndarray:
    """sum_S (-1)^(|S|+1) c_S sum_G s_G s_G^T, the middle of the multiway sandwich, with
    c_S = G_S/(G_S - 1) (rows - 1)/dof (NaN where a factor is undefined)."""
    p = cell_sums.shape[1] - 1
    middle = np.zeros((p, p))
    for subset in _subsets(cells.shape[1]):
        scores = _clusters(cells, cell_sums, subset)[:, :-1]
        g = scores.shape[0]
        factor = (g / (g - 1) if g > 1 else math.nan) * ((rows - 1) / dof if dof > 0 else math.nan)
        # summed in the clusters' order, without BLAS: the same bits on any BLAS threads
        outer = np.einsum("gi,gj->ij", scores, scores)
        middle += (factor if len(subset) % 2 else -factor) * outer
    return middle


def positive_part(middle: np.ndarray, meat: np.ndarray, free: np.ndarray | None) -> np.ndarray:
    """``middle`` itself where it is positive semi-definite up to rounding; else, with a
    warning, its negative eigenvalues set to zero in the metric of ``meat`` (sum_i g_i g_i^T,
    the heteroskedasticity-robust middle), over the fitted parameters.

    Cameron, Gelbach and Miller clip the eigenvalues of the covariance itself, which
    depends on the units and the centring of the regressors; in the metric of ``meat``
    (which changes with them as ``middle`` does) the fixed matrix is the same whatever the
    parametrisation, and the eigenvalues are the multiway variances over the robust ones,
    direction by direction.  Directions where every item's score is zero are zero in both."""
    index = np.arange(middle.shape[0]) if free is None else np.flatnonzero(free)
    block, base = middle[np.ix_(index, index)], meat[np.ix_(index, index)]
    if block.size == 0 or not (np.isfinite(block).all() and np.isfinite(base).all()):
        return middle
    spread, basis = np.linalg.eigh(0.5 * (base + base.T))
    keep = spread > _ROUNDING * np.finfo(float).eps * max(float(spread[-1]), 0.0)
    if not keep.any():
        return middle
    root = basis[:, keep] * np.sqrt(spread[keep])  # meat = root root^T over its range
    inv = basis[:, keep].T / np.sqrt(spread[keep])[:, None]
    relative = inv @ block @ inv.T
    values, vectors = np.linalg.eigh(0.5 * (relative + relative.T))
    top = float(np.abs(values).max())
    if values[0] >= -_ROUNDING * np.finfo(float).eps * top:
        return middle
    warnings.warn(f"vantrel: the multiway cluster covariance is not positive semi-definite (in one direction "
                  f"{values[0]:.3g} times the robust HC0 variance); its negative eigenvalues are set to zero, as "
                  "Cameron, Gelbach and Miller (2011) suggest", RuntimeWarning, skip_file_prefixes=(_PACKAGE,))
    side = root @ vectors
    fixed = (side * np.maximum(values, 0.0)) @ side.T
    out = middle.copy()
    out[np.ix_(index, index)] = 0.5 * (fixed + fixed.T)
    return out
