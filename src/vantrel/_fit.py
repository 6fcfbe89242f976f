"""``vantrel.fit``: the robust fit of data in the layout of the native functions.

``fit`` takes the data as (N, m, n): N items of m rows, each row n - 1 regressors and then
the observed value; the model holds the m x n matrix [A | b] row by row.  The rules of the
fit are the solver's (``_solver``), the checks ``_checks``', the result ``_result``'s.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _solver
from ._covariance import check_cov_type, check_use_t, check_weight_type, item_groups
from ._checks import check_bad_item, check_data, check_item_vector, check_model, check_options, check_sigma
from ._engine_passes import EnginePasses, check_threads, unit_vector
from ._penalty import check_alpha, slope_penalty
from ._result import ConvergenceWarning, FitResult, ItemValues
from ._sigma import OUTLIER_QUANTILE

__all__ = ["fit", "FitResult", "ConvergenceWarning", "OUTLIER_QUANTILE"]


def fit(data: Any, weight: Any = None, scale: Any = None, sigma: float | None = None, *,
        model: Any = None, tol: float = 1e-8, max_iter: int = 100, progress: bool = False,
        cov_type: str = "HC0", groups: Any = None, n_threads: int | None = None, weight_type: str = "analytic",
        use_t: bool = False, alpha: float = 0.0) -> FitResult:
    """Fit a linear model to ``data`` by minimising the pseudo-Huber objective.

    Parameters
    ----------
    data : array_like of shape (N, m, n)
        N items of m rows; row j of an item holds n - 1 regressor values and then the
        observed value.  A float64 array is used in place (any strides), never changed;
        anything else is copied once.  Where a column's mean exceeds 2^10 times its spread
        (calendar years, timestamps), the fit is made on the centred items, the means
        subtracted as the items are read (no copy), and mapped back exactly (see Notes).
        Values beyond 2^400 in magnitude, or targets all below 2^-200, are refused:
        rescale them (the estimator does).
    weight : array_like of shape (N,), or float, optional
        Non-negative weight of each item (default 1).  An integer weight gives the fit of
        the item repeated that many times; an item of weight zero is left out of every sum
        (where there are such items, the others are copied together once), and the result
        still gives its residual and relative weight.
    scale : array_like of shape (N,), or float, optional
        Positive noise scale of each item, relative to ``sigma`` (default 1).
    sigma : float, optional
        The loss's noise scale: residual norms well below sigma*scale[i] count as in least
        squares, those above it linearly.  None (the default) estimates it robustly, see
        the notes of ``vantrel.fit``'s module.  A given sigma must exceed 2^-500 times the
        largest ``|y| / scale``.
    model : array_like of shape (m*n,), optional
        A start ([A | b] row by row); default: weighted least squares.
    tol : float, default 1e-8
        The fit ends after a Newton step that moves the fitted values by at most ``tol``
        noise scales (weighted RMS).
    max_iter : int, default 100
        The most iterations; the fit warns (``vantrel.ConvergenceWarning``) and reports
        ``converged=False`` when they run out.
    progress : bool, default False
        Show a progress bar of the passes (tqdm where installed, else a line per
        iteration on stderr).
    cov_type : {"HC0", "HC1", "HC2", "HC3", "cluster", "nonrobust"}, default "HC0"
        The covariance of the estimates, as statsmodels names them: "HC0" the sandwich
        H^-1 (sum_i g_i g_i^T) H^-1 (H the Hessian, g_i item i's gradient); "HC1" the same
        times m*N/(m*N - P); "HC2" and "HC3" the sandwich whose middle divides each term by
        1 - h_i, or (1 - h_i)^2, h_i = w_i psi'_i x_i^T H^-1 x_i the item's leverage (one
        more pass); "cluster" the sandwich whose middle sums the gradients over each group
        of ``groups`` first, times G/(G-1) (m*N-1)/(m*N-P); "nonrobust" the model-based
        covariance of an M-estimator, as statsmodels RLM's default (H1).  N is ``nobs``
        (see ``weight_type``) and P the fitted parameters.
    groups : array_like of shape (N,) or (N, k), optional
        Each item's group (integers or strings), for cov_type="cluster": two groups at
        least; k columns give the multiway covariance of Cameron, Gelbach and Miller (see
        the user guide's page on formulas and clusters).
    n_threads : int or None, default None
        Threads over the items of every pass; None: the cores this process may use
        (``os.sched_getaffinity``).  The result is the same, bit for bit, for every count.
    weight_type : {"analytic", "frequency"}, default "analytic"
        How every covariance reads ``weight`` (the model is the same).  "analytic": a
        weight is a relative precision; every covariance is unchanged when all weights
        are multiplied by a constant, and N counts the items of positive weight.
        "frequency": an integer weight k stands for k copies of the item, for the model
        and every covariance, and N is the sum of the weights.
    use_t : bool, default False
        Take p-values and intervals from Student's t with ``df_resid`` degrees of freedom
        (as statsmodels' ``use_t``), else from the normal law.
    alpha : float, default 0.0
        The L2 penalty: the objective plus ``alpha`` times the sum of the squared entries
        of A (not the intercepts b), as scikit-learn's HuberRegressor has it.  The standard
        errors of a penalised fit are the sandwich of the penalised M-estimator, with the
        penalty's 2*alpha on the Hessian's diagonal; ``cov_type="nonrobust"`` is refused.

    Returns
    -------
    FitResult
        The model, its standard errors, sigma, the iterations and each item's weight.

    Raises
    ------
    ValueError
        For data of the wrong shape, non-finite values, negative or all-zero weights,
        non-positive scales, a sigma that is not a positive finite number (or is below
        the range above) or an alpha that is not a finite number >= 0, and for
        values beyond the ranges above; before any work is done.

    Warns
    -----
    ConvergenceWarning
        When the fit is not certified: the stopping rule not met within ``max_iter``, or
        the gradient at the final model (summed apart from the iteration's, with the
        Hessian of the final scan) not zero to working accuracy; ``converged`` is False.
    UndeterminedWarning
        When the data do not determine some coefficients (collinear columns, fewer items
        than parameters): their standard errors are NaN.

    Notes
    -----
    The centred fit: the items less their column means mu (weighted by weight/scale^2)
    are fitted by [A | b'] with b' = b + A mu_x - mu_y per row, so that the Hessian's sums
    keep their digits; the model and the covariance are mapped back to [A | b].

    Examples
    --------
    >>> import numpy as np, vantrel
    >>> rng = np.random.default_rng(0)
    >>> x = rng.uniform(0, 10, 1000)
    >>> y = 2 * x + 1 + rng.normal(0, 0.5, 1000)
    >>> y[::20] += 30                                   # gross outliers, both ways
    >>> y[10::20] -= 30
    >>> res = vantrel.fit(np.stack([x, y], axis=1).reshape(1000, 1, 2))
    >>> np.round(res.model, 1)
    array([2., 1.])
    """
    sigma_value = check_sigma(sigma)
    tol, max_iter = check_options(tol, max_iter)
    threads = check_threads(n_threads)
    arr = check_data(data, finite=False)
    n_items, m, n = arr.shape
    w = check_item_vector(weight, n_items, "weight", positive=False) if weight is not None else None
    s = check_item_vector(scale, n_items, "scale", positive=True) if scale is not None else None
    start = check_model(model, m * n)
    cov_type = check_cov_type(cov_type, groups)
    weight_type, use_t = check_weight_type(weight_type), check_use_t(use_t)
    alpha = check_alpha(alpha, cov_type)
    codes = None if groups is None else item_groups(groups, n_items, weight=w, multiway=True)
    # One vector of ones (of no memory) serves as every default (the passes only read it).
    unit = unit_vector(n_items)
    passes = EnginePasses(arr, w if w is not None else unit, s if s is not None else unit, unit, groups=codes,
                          n_threads=threads)
    check_bad_item(arr, passes.facts.first_bad, "data")  # the first pass's check, before any other
    values = None
    if isinstance(data, np.ndarray) and np.may_share_memory(arr, data):
        # the caller's own array: the result forms its per-item values from it on first access
        values = ItemValues(arr, threads)
        passes.defer = values.record
    res = _solver.run_with_progress(passes, progress, sigma=sigma_value, model=start, tol=tol, max_iter=max_iter,
                                    cov_type=cov_type, weight_type=weight_type, use_t=use_t,
                                    penalty=slope_penalty(alpha, m, n))
    return res if values is None else values.attach(res)
