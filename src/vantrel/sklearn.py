"""scikit-learn estimator for the pseudo-Huber linear fit.

This module is the ``sklearn`` extra: it imports scikit-learn when it is
imported, while ``import vantrel`` itself never does.
"""

from __future__ import annotations

from numbers import Integral, Real
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

try:
    from sklearn.base import BaseEstimator, RegressorMixin, _fit_context
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.utils import Tags
    from sklearn.utils._param_validation import Interval, StrOptions
    from sklearn.utils.validation import (
        _check_sample_weight,
        check_array,
        check_consistent_length,
        check_is_fitted,
        validate_data,
    )
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "vantrel.sklearn needs scikit-learn; install it with "
        "`pip install vantrel[sklearn]`"
    ) from exc

from ._checks import check_item_vector
from ._covariance import COV_TYPES, WEIGHT_TYPES
from ._design import fit_xy
from ._result import FitResult

__all__ = ["PseudoHuberRegressor"]


def __dir__() -> list[str]:
    # The public names only: the imports (np, Any, ...) are this module's own business.
    return list(__all__)


def _threads(n_jobs: int | None) -> int:
    """scikit-learn's n_jobs as a thread count, by joblib's own reading of it (None is 1
    outside a parallel_config context, -1 every processor this process may use, -2 all
    but one)."""
    from joblib import effective_n_jobs

    return max(1, int(effective_n_jobs(n_jobs)))


def _check_sample_scale(
    sample_scale: ArrayLike | float | None, X: NDArray[np.float64]
) -> NDArray[np.float64] | None:
    """Validate a per-item noise scale: finite, positive, one value per row of X."""
    if sample_scale is None:
        return None
    n_samples = X.shape[0]
    if isinstance(sample_scale, Real):
        sample_scale = np.full(n_samples, float(sample_scale))
    scale = check_array(
        sample_scale,
        accept_sparse=False,
        ensure_2d=False,
        dtype=np.float64,
        order="C",
        input_name="sample_scale",
    )
    return check_item_vector(scale, n_samples, "sample_scale", positive=True)


def _target_names(y: Any) -> list[str] | None:
    """The targets' names: a Series' name, a DataFrame's columns; None without them."""
    columns = getattr(y, "columns", None)
    if columns is not None:
        return [str(c) for c in columns]
    name = getattr(y, "name", None)
    if name is not None and getattr(y, "ndim", 2) == 1:
        return [str(name)]
    return None


class PseudoHuberRegressor(RegressorMixin, BaseEstimator):
    """Linear regression scored with the pseudo-Huber loss.

    Minimises ``sum_i w_i * (sqrt(1 + |r_i|^2 / (sigma * s_i)^2) - 1)`` over the
    coefficients and intercepts, where ``r_i`` is the residual of item ``i`` (a
    scalar for 1-D ``y``, a vector of ``t`` values for ``y`` of shape
    ``(n_samples, t)``), ``w_i`` its sample weight and ``s_i`` its sample scale.
    Residuals well below ``sigma * s_i`` are weighted as in least squares,
    residuals far beyond it only linearly, so outliers pull the fit much less.

    Parameters
    ----------
    sigma : float or None, default=None
        Transition scale of the loss, in the units of ``y``. ``None`` estimates
        it robustly from the data; the value used is stored in ``sigma_``.
    fit_intercept : bool, default=True
        Whether to fit an intercept per output. With ``False`` the data are
        assumed centred.
    tol : float, default=1e-8
        The fit ends after a Newton step that moves the fitted values by at
        most ``tol`` noise scales (weighted RMS over the items).
    max_iter : int, default=100
        Maximum number of solver iterations. A ``ConvergenceWarning`` is
        issued when the solver stops on this limit.
    warm_start : bool, default=False
        Start from the previous fit's ``coef_`` and ``intercept_`` when they
        have the shapes of the new problem.
    cov_type : {"HC0", "HC1", "HC2", "HC3", "cluster", "nonrobust"}, default="HC0"
        The covariance of the estimates (see ``vantrel.fit``): the sandwich,
        its small-sample forms (HC1's factor, HC2's and HC3's leverages),
        clustered by the ``groups`` given to ``fit``, or model-based as
        statsmodels RLM's default.
    n_jobs : int or None, default=None
        Threads over the samples in every pass of the fit, in scikit-learn's
        meaning: ``None`` means 1 unless in a :func:`joblib.parallel_config`
        context, ``-1`` means all the processors this process may use, ``-2``
        all but one. The fitted model is the same, bit for bit, for every value.
    weight_type : {"analytic", "frequency"}, default="analytic"
        How the covariance reads ``sample_weight`` (see ``vantrel.fit``):
        relative precisions whose scale does not matter, or counts of copies.
    use_t : bool, default=False
        Take the p-values and intervals of ``result_`` from Student's t with
        ``df_resid`` degrees of freedom, else from the normal law.
    alpha : float, default=0.0
        L2 penalty: the objective plus ``alpha * ||coef_||^2`` (the intercepts
        are not penalised), in the units of ``X`` and ``y``. The default 0 fits
        the unpenalised model. scikit-learn's HuberRegressor has the same form,
        with ``alpha=1e-4`` by default, but another loss: its quadratic zone
        weighs ``r^2 / sigma`` against our ``r^2 / (2 sigma^2)``, so the same
        balance between the loss and the penalty there is
        ``alpha = alpha_huber / (2 * sigma)``. The standard errors are the
        sandwich of the penalised fit; ``cov_type="nonrobust"`` is refused.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Coefficients; 2-D when ``y`` is 2-D.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercepts; ``0.0`` (or zeros) when ``fit_intercept=False``.
    sigma_ : float
        The loss scale used, estimated when ``sigma`` is ``None``.
    n_iter_ : int
        Number of solver iterations run (at least 1).
    objective_ : float
        Final value of the (dimensionless) objective above.
    coef_stderr_ : ndarray of the shape of ``coef_``
        Standard errors of ``coef_``, of the covariance ``cov_type``.
    intercept_stderr_ : float or ndarray of the shape of ``intercept_``
        Standard errors of ``intercept_`` (zero when it is not fitted).
    weights_ : ndarray of shape (n_samples,)
        Relative weight of each item at the solution,
        ``1 / sqrt(1 + |r_i|^2 / (sigma_ * s_i)^2)``, in (0, 1].
    outliers_ : ndarray of shape (n_samples,), dtype bool
        Items whose weight is below ``1 / sqrt(1 + c^2)``, with ``c`` the 99%
        quantile of the chi distribution with ``n_targets`` degrees of
        freedom: those whose residual norm exceeds ``c * sigma_ * s_i``, which
        Gaussian noise of scale ``sigma_ * s_i`` does only 1% of the time.
    result_ : vantrel.FitResult
        The fit in the layout of ``vantrel.fit`` (a row per target, the
        features and then the intercept), in the units of ``X`` and ``y``: its
        ``params``, ``bse``, ``pvalues``, ``conf_int()``, ``resid``,
        ``rsquared``, ``get_prediction()``, ``t_test()`` and the rest, named
        after the features and targets (``param_names``); ``resid`` and
        ``fittedvalues`` are 1-D for a 1-D ``y``. Where ``X`` is a float64
        ndarray, they are formed from ``X`` and ``y`` on first access (no
        N-vector is kept by the fit): read them before changing ``X`` or
        ``y`` in place.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (``n_features_in_``,)
        Names of features seen during fit, when ``X`` has string column names.

    See Also
    --------
    sklearn.linear_model.HuberRegressor : Huber loss with a jointly fitted scale.
    vantrel.fit : The same fit on data in the native ``(N, m, n)`` layout.

    Examples
    --------
    >>> import numpy as np
    >>> from vantrel.sklearn import PseudoHuberRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 2))
    >>> y = X @ [2.0, -1.0] + 0.5 + 0.1 * rng.normal(size=200)
    >>> y[:10] += 50.0
    >>> est = PseudoHuberRegressor().fit(X, y)
    >>> np.round(est.coef_, 1), round(est.intercept_, 1)
    (array([ 2., -1.]), 0.5)
    >>> bool(est.outliers_[:10].all())
    True
    """

    _parameter_constraints: dict[str, list[Any]] = {
        "sigma": [None, Interval(Real, 0, None, closed="neither")],
        "fit_intercept": ["boolean"],
        "tol": [Interval(Real, 0, None, closed="neither")],
        "max_iter": [Interval(Integral, 1, None, closed="left")],
        "warm_start": ["boolean"],
        "cov_type": [StrOptions(set(COV_TYPES))],
        "n_jobs": [None, Integral],
        "weight_type": [StrOptions(set(WEIGHT_TYPES))],
        "use_t": ["boolean"],
        "alpha": [Interval(Real, 0, None, closed="left")],
    }

    def __init__(
        self,
        sigma: float | None = None,
        fit_intercept: bool = True,
        tol: float = 1e-8,
        max_iter: int = 100,
        warm_start: bool = False,
        cov_type: str = "HC0",
        n_jobs: int | None = None,
        weight_type: str = "analytic",
        use_t: bool = False,
        alpha: float = 0.0,
    ) -> None:
        self.sigma = sigma
        self.fit_intercept = fit_intercept
        self.tol = tol
        self.max_iter = max_iter
        self.warm_start = warm_start
        self.cov_type = cov_type
        self.n_jobs = n_jobs
        self.weight_type = weight_type
        self.use_t = use_t
        self.alpha = alpha

    coef_: NDArray[np.float64]
    intercept_: float | NDArray[np.float64]
    coef_stderr_: NDArray[np.float64]
    intercept_stderr_: float | NDArray[np.float64]

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: ArrayLike | float | None = None,
        sample_scale: ArrayLike | float | None = None,
        groups: ArrayLike | None = None,
    ) -> PseudoHuberRegressor:
        """Fit the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Regressors.
        y : array-like of shape (n_samples,) or (n_samples, n_targets)
            Targets. A 2-D ``y`` makes each sample one item whose residual is
            the vector of its ``n_targets`` residuals.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weight of each item; ``None`` gives unit weights. An
            integer weight is equivalent to repeating the row.
        sample_scale : array-like of shape (n_samples,), default=None
            Positive noise scale of each item, relative to ``sigma``; ``None``
            gives unit scales. Scale ``s`` is equivalent to dividing the item's
            row of ``X``, its ``y`` and its intercept column by ``s``.
        groups : array-like of shape (n_samples,), default=None
            Each item's group label, for ``cov_type="cluster"``.

        Returns
        -------
        self : PseudoHuberRegressor
            The fitted estimator.
        """
        targets = _target_names(y)
        given = X
        if y is None:
            raise ValueError(
                f"{type(self).__name__} requires y to be passed, but the target y is None."
            )
        # The engine reads X and y where they are (no copy); NaN and infinity in either
        # are refused by the fit's first pass, which reads them anyway: no scan of them here.
        X = validate_data(
            self, X, accept_sparse=False, dtype=np.float64, ensure_all_finite=False
        )
        if not (
            isinstance(y, np.ndarray) and y.dtype == np.float64 and y.ndim in (1, 2)
        ):
            # (a float64 array of one or two dimensions is what this would return)
            y = check_array(
                y,
                accept_sparse=False,
                ensure_2d=False,
                dtype=np.float64,
                ensure_all_finite=False,
                input_name="y",
            )
        if np.shape(y)[0] != np.shape(X)[0]:
            check_consistent_length(X, y)  # raises, in scikit-learn's words
        X, y = np.asarray(X, dtype=np.float64), np.asarray(y, dtype=np.float64)
        weight = None
        if sample_weight is not None:
            weight = _check_sample_weight(
                sample_weight, X, dtype=np.float64, ensure_non_negative=True
            )
        scale = _check_sample_scale(sample_scale, X)

        Y = y.reshape(-1, 1) if y.ndim == 1 else y
        n_targets, n_features = Y.shape[1], X.shape[1]
        coef0 = intercept0 = None
        if self.warm_start and hasattr(self, "coef_"):
            # A previous fit of another shape is no start: begin afresh.
            prev_coef = np.atleast_2d(self.coef_)
            if prev_coef.shape == (n_targets, n_features):
                coef0 = prev_coef
                intercept0 = np.reshape(self.intercept_, (n_targets,))

        res = fit_xy(
            X,
            Y,
            sample_weight=weight,
            sample_scale=scale,
            sigma=None if self.sigma is None else float(self.sigma),
            fit_intercept=self.fit_intercept,
            tol=float(self.tol),
            max_iter=int(self.max_iter),
            coef=coef0,
            intercept=intercept0,
            warning_category=ConvergenceWarning,
            check_finite=True,
            cov_type=self.cov_type,
            groups=groups,
            n_threads=_threads(self.n_jobs),
            feature_names=[str(f) for f in getattr(self, "feature_names_in_", [f"x{k}" for k in range(n_features)])],
            target_names=targets if targets is not None and len(targets) == n_targets
            else (["y"] if y.ndim == 1 else [f"y{j}" for j in range(n_targets)]),
            squeeze=y.ndim == 1,
            weight_type=self.weight_type,
            use_t=bool(self.use_t),
            alpha=float(self.alpha),
            # the caller's own X (not a converted copy): result_ forms its per-item values
            # from it on first access, where a copy would be kept alive for them
            hold_items=isinstance(given, np.ndarray) and np.may_share_memory(X, given),
        )

        if y.ndim == 1:
            self.coef_ = res.coef[0].copy()
            self.intercept_ = float(res.intercept[0])
            self.coef_stderr_ = res.coef_stderr[0].copy()
            self.intercept_stderr_ = float(res.intercept_stderr[0])
        else:
            self.coef_ = res.coef
            self.intercept_ = res.intercept
            self.coef_stderr_ = res.coef_stderr
            self.intercept_stderr_ = res.intercept_stderr
        # A given sigma comes back through the solver's rescaling: report it as given.
        self.sigma_ = float(res.sigma) if self.sigma is None else float(self.sigma)
        self.n_iter_ = int(res.n_iter)
        self.objective_ = float(res.objective)
        self.weights_ = res.weights
        self.result_ = res.result
        return self

    @property
    def outliers_(self) -> NDArray[np.bool_]:
        # formed from weights_ on access: no N-vector made or kept by every fit
        check_is_fitted(self)
        flagged: NDArray[np.bool_] = self.weights_ < self.result_.outlier_threshold
        return flagged

    def summary(self, alpha: float = 0.05) -> str:
        """The coefficient table of the fit, as ``FitResult.summary`` prints it.

        Each coefficient is named ``target:feature`` after the fit's feature names (``x0``,
        ``x1``, ... without them) and targets (a Series' name or a DataFrame's columns;
        else ``y``, or ``y0``, ``y1``, ...).

        Parameters
        ----------
        alpha : float, default=0.05
            One minus the intervals' level.

        Returns
        -------
        str
            The table, lines separated by newlines.
        """
        check_is_fitted(self)
        result: FitResult = self.result_
        return result.summary(alpha=alpha)

    def to_frame(self, alpha: float = 0.05) -> Any:
        """The coefficient table as a pandas DataFrame, indexed by (target, term).

        Parameters
        ----------
        alpha : float, default=0.05
            One minus the intervals' level.

        Returns
        -------
        pandas.DataFrame
            As ``FitResult.to_frame`` gives it, in the fit's names.
        """
        check_is_fitted(self)
        result: FitResult = self.result_
        return result.to_frame(alpha=alpha)

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict with the fitted linear model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Regressors.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,) or (n_samples, n_targets)
            Predictions, 2-D when the model was fitted on a 2-D ``y``.
        """
        check_is_fitted(self)
        X = np.asarray(validate_data(self, X, accept_sparse=False, dtype=np.float64, reset=False))
        return np.asarray(X @ np.asarray(self.coef_).T + self.intercept_, dtype=np.float64)

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        tags.target_tags.single_output = True
        tags.input_tags.sparse = False
        return tags
