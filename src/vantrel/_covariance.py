"""The covariance of the fitted model, as statsmodels names its choices (``cov_type``).

Every choice is made from the sums of one final pass over the items (``CovarianceSums``),
so it costs the same bounded memory for arrays, chunks and Dask blocks.  With H the
Hessian of the objective at the solution, g_i item i's gradient, n the items of positive
weight, m the rows of an item and p the free parameters (so that m*n - p is the residual
degrees of freedom):

- ``"HC0"``: the sandwich H^-1 (sum_i g_i g_i^T) H^-1;
- ``"HC1"``: HC0 times m*n / (m*n - p);
- ``"HC2"``, ``"HC3"``: the sandwich whose middle divides g_i g_i^T by (1 - h_i), or
  (1 - h_i)^2, h_i = w_i psi'_i x_i^T H^-1 x_i the M-estimator's leverage of item i (for
  items of m rows, the mean over its rows: tr(H^-1 H_i) / m, H_i the item's part of H);
  made from one more pass (``PassProvider.reweighted_meat``);
- ``"cluster"``: H^-1 (sum_G s_G s_G^T) H^-1 with s_G = sum_{i in G} g_i, times
  G/(G - 1) * (m*n - 1)/(m*n - p), the small-sample factor of statsmodels and Stata;
  with several groupings, the multiway covariance of Cameron, Gelbach and Miller
  (``_multiway``);
- ``"nonrobust"``: the model-based covariance of an M-estimator (statsmodels RLM's default,
  Huber's H1): k^2 * m*n/(m*n - p) * mean(a) / mean(b)^2 * N^-1, with N the normal matrix
  sum_i w_i J_i^T J_i / (sigma*scale_i)^2, a the squared score per row and b the mean of
  the score's derivative, k = 1 + p/(m*n) * var(b)/mean(b)^2; means weighted by w_i.

Weights are read by ``weight_type``.  "analytic": a weight is a relative precision, and
every choice is the same when all weights are multiplied by a constant (the normal matrix
of "nonrobust" is that of the weights over their mean; n the items of positive weight).
"frequency": an integer weight k is k copies of the item, for every choice (the middle
sums w_i u_i u_i^T, u_i the gradient of one copy; n the sum of the weights).
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ._linalg import inverse
from ._multiway import multiway_groups, multiway_middle, positive_part, way_counts
from ._passes import CovarianceSums, Groups

__all__ = ["COV_TYPES", "WEIGHT_TYPES", "check_cov_type", "check_group_count", "check_use_t", "check_weight_type",
           "covariance", "describe",
           "group_count", "item_groups", "leverage_power", "n_observations"]

COV_TYPES = ("HC0", "HC1", "HC2", "HC3", "cluster", "nonrobust")
WEIGHT_TYPES = ("analytic", "frequency")

DESCRIPTIONS = {
    "HC0": "sandwich H^-1 (sum_i g_i g_i^T) H^-1 (HC0)",
    "HC1": "sandwich with the small-sample factor N/(N-P) (HC1)",
    "HC2": "sandwich, each item's term over 1 - h_i, h_i its leverage (HC2)",
    "HC3": "sandwich, each item's term over (1 - h_i)^2, h_i its leverage (HC3)",
    "cluster": "clustered by group, H^-1 (sum_G s_G s_G^T) H^-1 times G/(G-1) (N-1)/(N-P)",
    "nonrobust": "model-based M-estimator covariance (as statsmodels RLM's H1)",
}


def check_cov_type(cov_type: Any, groups: Any) -> str:
    """``cov_type`` checked against the choices, and against whether ``groups`` are given."""
    if not isinstance(cov_type, str) or cov_type not in COV_TYPES:
        raise ValueError(f"cov_type must be one of {', '.join(map(repr, COV_TYPES))}, got {cov_type!r}")
    if cov_type == "cluster" and groups is None:
        raise ValueError("cov_type='cluster' needs groups=, each item's group")
    if cov_type != "cluster" and groups is not None:
        raise ValueError(f"groups= applies to cov_type='cluster', not {cov_type!r}")
    return cov_type


def check_weight_type(weight_type: Any) -> str:
    """``weight_type`` checked against the choices."""
    if not isinstance(weight_type, str) or weight_type not in WEIGHT_TYPES:
        raise ValueError(f"weight_type must be one of {', '.join(map(repr, WEIGHT_TYPES))}, got {weight_type!r}")
    return weight_type


def check_use_t(use_t: Any) -> bool:
    if not isinstance(use_t, (bool, np.bool_)):
        raise ValueError(f"use_t must be True or False, got {use_t!r}")
    return bool(use_t)


def check_group_count(count: int, name: str = "groups") -> None:
    """A clustered covariance needs two groups at least (its factor G/(G-1))."""
    if count < 2:
        raise ValueError(f"{name} must hold at least two groups (of items of positive weight) for "
                         f"cov_type='cluster', got {count}")


def leverage_power(cov_type: str) -> int:
    """The power of 1/(1 - h_i) on each item's term of the middle: 1 for HC2, 2 for HC3."""
    return {"HC2": 1, "HC3": 2}.get(cov_type, 0)


def n_observations(sums: CovarianceSums, weight_type: str) -> float:
    """N: the items of positive weight, or the sum of the weights for frequency weights."""
    return float(sums.psi[1] if weight_type == "frequency" else sums.psi[0])


def item_groups(groups: Any, n_items: int, name: str = "groups", weight: np.ndarray | None = None,
                multiway: bool = False) -> Groups:
    """Each item's group label (any values that NumPy can sort: integers, strings) as codes;
    with ``multiway``, an (N, k) array of k groupings too (their intersection's cells)."""
    try:
        labels = np.asarray(groups)
    except Exception as err:  # ragged lists and the like
        raise ValueError(f"{name} must be an array of labels, one per item: {err}") from None
    if labels.ndim == 2 and labels.shape[0] == n_items and labels.shape[1] > 1 and multiway:
        found = multiway_groups(labels, name)
        assert found.ways is not None
        used = found.codes if weight is None else found.codes[weight > 0]
        for j in range(found.ways.shape[1]):
            check_group_count(int(np.unique(found.ways[used, j]).size), f"{name} (column {j})")
        return found
    if labels.ndim == 2 and labels.shape[1:] == (1,):
        labels = labels[:, 0]
    if labels.shape != (n_items,):
        several = f" or ({n_items}, k) for k groupings" if multiway else ""
        raise ValueError(f"{name} must have shape ({n_items},){several}, one label per item, got {labels.shape}")
    if labels.dtype.kind == "f" and not np.isfinite(labels).all():
        raise ValueError(f"{name} must not hold NaN or infinity")
    try:
        values, codes = np.unique(labels, return_inverse=True)
    except TypeError as err:
        raise ValueError(f"{name} must hold labels of one kind that can be sorted: {err}") from None
    codes = codes.astype(np.int64).reshape(-1)
    check_group_count(int(values.size) if weight is None else int(np.unique(codes[weight > 0]).size), name)
    return Groups(codes, int(values.size))


def describe(cov_type: str) -> str:
    return DESCRIPTIONS[cov_type]


def group_count(sums: CovarianceSums) -> int | None:
    """The groups with items of positive weight, where groups were given."""
    if sums.groups is not None and sums.ways is not None:
        return min(way_counts(sums.ways, sums.groups))  # the fewest, as fixest reports
    return None if sums.groups is None else int(np.count_nonzero(sums.groups[:, -1] > 0))


def covariance(cov_type: str, sums: CovarianceSums, m: int, free: np.ndarray | None,
               weight_type: str = "analytic", meat: np.ndarray | None = None) -> np.ndarray:
    """The (P, P) covariance of ``cov_type`` from ``sums``; zero over the fixed parameters.
    ``meat``: the middle of the pass that reweights it (HC2, HC3, or frequency weights),
    in place of ``sums.meat``.  Where the degrees of freedom leave a factor undefined it is
    NaN."""
    p_total = sums.meat.shape[0]
    p = p_total if free is None else int(np.count_nonzero(free))
    rows = m * n_observations(sums, weight_type)
    dof = rows - p
    if cov_type == "nonrobust":
        count, total, score, slope, slope2 = sums.psi
        mean_slope = slope / total
        var_slope = max(slope2 / total - mean_slope * mean_slope, 0.0)
        k = 1.0 + p / rows * var_slope / (mean_slope * mean_slope)
        factor = k * k * _ratio(rows, dof) * (score / total) / (mean_slope * mean_slope)
        if weight_type == "analytic":
            # the normal matrix of the weights over their mean: free of their scale
            factor *= total / count
        cov: np.ndarray = factor * inverse(sums.normal, free)
        symmetric: np.ndarray = 0.5 * (cov + cov.T)
        return symmetric
    h_inv = inverse(sums.hessian, free)
    if cov_type == "cluster" and sums.ways is not None:
        assert sums.groups is not None
        fixed = positive_part(multiway_middle(sums.ways, sums.groups, rows, dof), sums.meat, free)
        multi: np.ndarray = h_inv @ fixed @ h_inv
        symmetric_multi: np.ndarray = 0.5 * (multi + multi.T)
        return symmetric_multi
    if cov_type == "cluster":
        assert sums.groups is not None
        scores = sums.groups[sums.groups[:, -1] > 0, :-1]  # groups with items of positive weight
        n_groups = scores.shape[0]
        middle = scores.T @ scores
        factor = _ratio(n_groups, n_groups - 1) * _ratio(rows - 1, dof)
    else:
        middle = sums.meat if meat is None else meat
        factor = _ratio(rows, dof) if cov_type == "HC1" else 1.0
    sandwich: np.ndarray = factor * (h_inv @ middle @ h_inv)
    result: np.ndarray = 0.5 * (sandwich + sandwich.T)
    return result


def _ratio(a: float, b: float) -> float:
    return a / b if b > 0 else math.nan
