"""``vantrel.fit_formula``: the robust fit of a model written as a formula over a table.

The formula is read by formulaic (the ``formula`` extra): categorical terms ``C(g)``,
interactions ``a:b`` and ``a*b``, transforms ``np.log(x)``, ``I(x**2)``; several targets on
the left (``y1 + y2 ~ x``) make one coupled fit, each row an item of as many outputs.  The
intercept of the formula is vantrel's own intercept, never a column of ones.  Absorbed
fixed effects follow a ``|``, as fixest writes them: ``y ~ x1 + x2 | firm + year``.
"""

from __future__ import annotations

import dataclasses
import importlib
import re
from collections.abc import Sequence
from typing import Any

import numpy as np

from ._covariance import check_cov_type
from ._result import FitResult

__all__ = ["fit_formula"]

_MISSING = ("drop", "raise")
# formulaic's name for the intercept column
_INTERCEPT = "Intercept"
_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_.]*$")


def _import_formulaic() -> tuple[Any, Any]:
    try:
        import formulaic  # type: ignore[import-untyped,unused-ignore]
        import pandas as pd  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        raise ImportError("vantrel.fit_formula needs formulaic and pandas: pip install 'vantrel[formula]'") from None
    return formulaic, pd


def _split(formula: Any) -> tuple[str, str, list[str]]:
    """(left side, right side before ``|``, absorbed effects) of ``formula``."""
    if not isinstance(formula, str):
        raise ValueError(f"formula must be a string such as 'y ~ x1 + x2', got {type(formula).__name__}")
    depth, bars = 0, []
    for k, ch in enumerate(formula):
        depth += ch in "([{"
        depth -= ch in ")]}"
        if ch == "|" and depth == 0:
            bars.append(k)
    if formula.count("~") != 1:
        raise ValueError(f"formula must have one '~' between the targets and the terms, got {formula!r}")
    if len(bars) > 1:
        raise ValueError(f"formula: one '|' before the absorbed effects, got {len(bars)} in {formula!r}")
    left, right = formula.split("~")
    if not left.strip():
        raise ValueError(f"formula must name the targets left of '~', got {formula!r}")
    effects: list[str] = []
    if bars:
        right, absorbed = right[: right.index("|")], right[right.index("|") + 1 :]
        effects = [term.strip() for term in absorbed.split("+")]
        for term in effects:
            if not all(_NAME.match(part.strip()) for part in term.split("^")):
                raise ValueError(f"formula: the absorbed effects after '|' are columns joined by '+' (or '^' for "
                                 f"their combinations), got {term!r}")
    return left.strip(), right.strip() or "1", effects


def _columns(value: Any, what: str) -> list[str] | None:
    """The column names that ``value`` names (a str, or a list of them for groups)."""
    if isinstance(value, str):
        return [value]
    if what == "groups" and isinstance(value, (list, tuple)) and value and all(isinstance(v, str) for v in value):
        return list(value)
    return None


def _frame(data: Any, pd: Any) -> Any:
    """``data`` as a DataFrame indexed by row position (no copy of a DataFrame's values)."""
    if not isinstance(data, pd.DataFrame):
        try:
            data = data.to_pandas() if hasattr(data, "to_pandas") else pd.DataFrame(data)
        except Exception as err:
            raise ValueError(f"data must be a pandas DataFrame or a table pandas reads: {err}") from None
    if not isinstance(data.index, pd.RangeIndex) or data.index.start != 0 or data.index.step != 1:
        data = data.reset_index(drop=True)
    return data


def _column(frame: Any, name: str, what: str) -> Any:
    if name not in frame.columns:
        raise ValueError(f"{what}: data has no column {name!r}")
    return frame[name]


def _item_values(value: Any, frame: Any, what: str, pd: Any) -> tuple[Any, list[tuple[str, np.ndarray]]]:
    """``value`` (weight, scale or groups) as per-row values over all of ``data``'s rows, and
    where each named part is missing: [(its name, mask)]."""
    n_rows = len(frame)
    names = _columns(value, what)
    if names is not None:
        parts = [_column(frame, name, what) for name in names]
        labels = [f"{what} (column {name!r})" for name in names]
    else:
        arr = np.asarray(value)
        if arr.ndim == 0 and what != "groups":
            arr = np.full(n_rows, arr)  # one weight or scale for every row, as vantrel.fit takes it
        if what == "groups" and arr.ndim == 2:
            parts = [pd.Series(arr[:, j]) for j in range(arr.shape[1])]
            labels = [f"groups (column {j})" for j in range(arr.shape[1])]
        else:
            parts, labels = [pd.Series(arr) if arr.ndim == 1 else arr], [what]
    for part in parts:
        if np.ndim(part) != 1 or len(part) != n_rows:
            raise ValueError(f"{what} must be a column name of data or an array with one value per row of data "
                             f"({n_rows}), got shape {np.shape(part)}")
    missing = [(label, np.asarray(pd.isna(part), dtype=bool)) for label, part in zip(labels, parts)]
    return parts, missing


def _codes(parts: Sequence[Any], pd: Any) -> np.ndarray:
    """Each row's code in each of ``parts`` (N,) or (N, k): labels of any kind, NaN apart."""
    codes = np.stack([np.asarray(pd.factorize(part, sort=True)[0], dtype=np.int64) for part in parts], axis=1)
    return codes[:, 0] if codes.shape[1] == 1 else codes


def _effect(frame: Any, term: str, pd: Any) -> tuple[Any, list[tuple[str, np.ndarray]]]:
    """The labels of an absorbed effect (``a`` or ``a^b``) and where they are missing."""
    parts = [_column(frame, name.strip(), f"absorbed effect {term!r}") for name in term.split("^")]
    missing = [(f"absorbed effect {term!r} (column {part.name!r})", np.asarray(pd.isna(part), dtype=bool))
               for part in parts]
    return parts, missing


def _matrix(frame: Any, formulaic: Any, spec: str, na_action: str) -> Any:
    try:
        return formulaic.model_matrix(spec, frame, na_action=na_action)
    except formulaic.errors.FormulaicError as err:
        raise ValueError(f"formula: {err}") from None


def _float(matrix: Any, side: str, leave: str | None = None) -> tuple[np.ndarray, list[str]]:
    """A model matrix as float64 values, but for the column ``leave``; infinite values are
    refused by the term that holds them."""
    if leave is not None and leave in matrix.columns:
        matrix = matrix.drop(columns=leave)
    names = [str(c) for c in matrix.columns]
    try:
        values = matrix.to_numpy(dtype=np.float64)
    except (TypeError, ValueError) as err:
        raise ValueError(f"formula: the {side} must be numeric: {err}") from None
    bad = ~np.isfinite(values).all(axis=0)
    if bad.any():
        raise ValueError(f"formula: the {side} term {names[int(np.argmax(bad))]!r} holds infinite values")
    return values, names


def fit_formula(formula: str, data: Any, *, weight: Any = None, scale: Any = None, sigma: float | None = None,
                cov_type: str | None = None, groups: Any = None, weight_type: str = "analytic",
                use_t: bool = False, missing: str = "drop", tol: float = 1e-8, max_iter: int = 100,
                progress: bool = False, n_threads: int | None = None, alpha: float = 0.0) -> FitResult:
    """Fit the model of ``formula`` to the rows of ``data`` by the pseudo-Huber loss.

    Parameters
    ----------
    formula : str
        Targets, ``~``, then terms, as formulaic reads them: ``"y ~ x1 + np.log(x2) +
        C(g)"``, ``"y ~ x1 * x2 - 1"``.  Several targets (``"y1 + y2 ~ x"``) make one
        coupled fit, each row an item of one output per target.  The intercept (``1``,
        implied unless ``- 1`` or ``0 +``) is the model's own, ``b``.  Absorbed fixed
        effects follow ``|``: ``"y ~ x | firm + year"``, or ``firm^year`` for their
        combination; they are not columns of the design.
    data : pandas.DataFrame
        The rows; a table that converts to a DataFrame (``to_pandas()``, or a mapping of
        columns) is converted.
    weight : str, array_like of shape (N,), or float, optional
        Each row's weight, as in ``vantrel.fit``: a column name of ``data`` or an array,
        one value per row of ``data``.
    scale : str, array_like of shape (N,), or float, optional
        Each row's noise scale, relative to sigma, as in ``vantrel.fit``; a column name or
        an array.
    sigma : float, optional
        The loss's noise scale; None (the default) estimates it, as in ``vantrel.fit``.
    cov_type : {"HC0", "HC1", "HC2", "HC3", "cluster", "nonrobust"}, optional
        The covariance of the estimates, as in ``vantrel.fit``; the default is "cluster"
        with ``groups`` and "HC0" without.
    groups : str, list of str, or array_like of shape (N,) or (N, k), optional
        The clusters of cov_type="cluster": a column name, or several for the multiway
        covariance of Cameron, Gelbach and Miller, or the labels themselves.
    weight_type : {"analytic", "frequency"}, default "analytic"
        How the weights are read, as in ``vantrel.fit``.
    use_t : bool, default False
        Student's t for the p-values and intervals, as in ``vantrel.fit``.
    missing : {"drop", "raise"}, default "drop"
        Rows with a missing value in any column the fit reads (the terms, the targets,
        weight, scale, groups, absorbed effects) are left out and counted in the
        result's ``n_dropped``; "raise" refuses them instead.
    tol : float, default 1e-8
        The stopping rule's tolerance, as in ``vantrel.fit``.
    max_iter : int, default 100
        The most iterations, as in ``vantrel.fit``.
    progress : bool, default False
        Show a progress bar of the passes.
    n_threads : int or None, default None
        Threads over the rows of every pass; None: the cores this process may use.  The
        result is the same, bit for bit, for every count.
    alpha : float, default 0.0
        The L2 penalty on the terms' coefficients (not the intercept, nor absorbed
        effects), as in ``vantrel.fit``, in the units of the design's columns.

    Returns
    -------
    FitResult
        The fit in the layout of ``vantrel.fit``: one item per row kept, t rows of the
        design's columns and then the target; ``nobs`` counts the rows kept and
        ``n_dropped`` those left out.  With one target, ``resid``, ``fittedvalues`` and
        ``predict`` give vectors.

    Raises
    ------
    ImportError
        Without formulaic and pandas (the ``formula`` extra).
    ValueError
        For a formula that does not parse or names no column of ``data``, a ``weight``,
        ``scale`` or ``groups`` that is neither a column nor an array of one value per
        row, infinite values in a term (named), and with ``missing="raise"`` a missing
        value (its column named); before any fitting.

    See Also
    --------
    vantrel.fit : The fit of data in the native layout.

    Examples
    --------
    >>> import numpy as np, pandas as pd, vantrel
    >>> rng = np.random.default_rng(0)
    >>> df = pd.DataFrame({"x": rng.uniform(0, 10, 500), "g": rng.choice(["a", "b"], 500)})
    >>> df["y"] = 2 * df.x + (df.g == "b") + 1 + rng.normal(0, 0.5, 500)
    >>> df.loc[::25, "y"] += 40                         # gross outliers
    >>> res = vantrel.fit_formula("y ~ x + C(g)", df)
    >>> np.round(res.model, 1)
    array([2., 1., 1.])
    """
    formulaic, pd = _import_formulaic()
    left, right, effects = _split(formula)
    if missing not in _MISSING:
        raise ValueError(f"missing must be 'drop' or 'raise', got {missing!r}")
    frame = _frame(data, pd)
    n_rows = len(frame)
    if cov_type is None:
        cov_type = "HC0" if groups is None else "cluster"
    check_cov_type(cov_type, groups)
    absorb: Any = None
    if effects:
        if weight_type != "analytic" or use_t is not False:
            raise ValueError("weight_type and use_t: a fit with absorbed effects takes the defaults only "
                             "(analytic weights, the normal law)")
        names = _columns(groups, "groups")
        if len(names) > 1 if names is not None else np.ndim(groups) == 2 and np.shape(groups)[1] > 1:
            raise ValueError("groups: a fit with absorbed effects is clustered one way only (one column)")
        try:
            absorb = importlib.import_module("._absorb", __package__)
        except ImportError:
            raise ValueError("formula: absorbed effects (after '|') are not in this build of vantrel") from None

    # where every column the fit reads is missing, before any matrix is made
    absent: list[tuple[str, np.ndarray]] = []
    try:
        needed = formulaic.Formula(f"{left} ~ {right}").required_variables
    except formulaic.errors.FormulaicError as err:
        raise ValueError(f"formula: {err}") from None
    for name in sorted(str(v) for v in needed):
        if name in frame.columns:
            absent.append((f"column {name!r}", np.asarray(pd.isna(frame[name]), dtype=bool)))
    per_row: dict[str, Any] = {}
    for what, value in (("weight", weight), ("scale", scale), ("groups", groups)):
        if value is not None:
            per_row[what], lost = _item_values(value, frame, what, pd)
            absent += lost
    effect_parts = []
    for term in effects:
        parts, lost = _effect(frame, term, pd)
        effect_parts.append(parts)
        absent += lost
    dropped = np.zeros(n_rows, dtype=bool)
    for label, where in absent:
        if missing == "raise" and where.any():
            count = int(where.sum())
            raise ValueError(f"{label} has {count:,} missing value{'s' * (count != 1)} (missing='raise')")
        dropped |= where
    # the copy without the dropped rows holds only the columns the formula reads
    read = [c for c in frame.columns if str(c) in {str(v) for v in needed}] or list(frame.columns)
    rows = frame if not dropped.any() else frame.loc[~dropped, read]

    matrices = _matrix(rows, formulaic, f"{left} ~ {right}", "raise" if missing == "raise" else "drop")
    for term, columns in matrices.lhs.model_spec.term_indices.items():
        if len(columns) != 1:
            raise ValueError(f"formula: the target {str(term)!r} is not numeric: it would make {len(columns)} "
                             "columns (one per level)")
    Y, targets = _float(matrices.lhs, "left side")
    # the formula's intercept is the model's own, not a column
    intercept = _INTERCEPT in matrices.rhs.columns
    X, features = _float(matrices.rhs, "right side", _INTERCEPT)
    # rows a transform made missing (np.log of a negative value) are dropped by formulaic
    kept = np.asarray(matrices.rhs.index, dtype=np.int64)

    def at_kept(parts: Sequence[Any]) -> list[np.ndarray]:
        return [np.asarray(part)[kept] for part in parts]

    w = None if weight is None else at_kept(per_row["weight"])[0]
    s = None if scale is None else at_kept(per_row["scale"])[0]
    codes = None if groups is None else _codes(at_kept(per_row["groups"]), pd)
    options: dict[str, Any] = dict(tol=tol, max_iter=max_iter, alpha=alpha)
    inference: dict[str, Any] = dict(weight_type=weight_type, use_t=use_t)
    if absorb is not None:
        # each effect as one code per row (a combination a^b by its distinct pairs)
        effect_codes = [np.asarray(pd.factorize(pd.MultiIndex.from_arrays(at_kept(parts)) if len(parts) > 1
                                                else at_kept(parts)[0], sort=True)[0], dtype=np.int64)
                        for parts in effect_parts]
        res: FitResult = absorb.fit_absorbed(X, Y if Y.shape[1] > 1 else Y[:, 0], effect_codes, weight=w, scale=s,
                                             sigma=sigma, cov_type=cov_type, groups=codes, feature_names=features,
                                             target_names=targets, effect_names=effects, progress=progress,
                                             n_threads=n_threads, **options)
    elif not features:
        if not intercept:
            raise ValueError(f"formula: the right side has no term and no intercept, got {formula!r}")
        from ._fit import fit

        # the intercepts alone: items of the targets only, in the native layout
        res = fit(Y[:, :, None], w, s, sigma, cov_type=cov_type, groups=codes, progress=progress,
                  n_threads=n_threads, **options, **inference)
        if len(targets) == 1 and res.resid is not None and res.fittedvalues is not None:
            res = dataclasses.replace(res, resid=res.resid[:, 0], fittedvalues=res.fittedvalues[:, 0], squeeze=True)
    else:
        from ._design import fit_xy

        res = fit_xy(X, Y, w, s, sigma, fit_intercept=intercept, cov_type=cov_type, groups=codes,
                     progress=progress, n_threads=n_threads, feature_names=features, target_names=targets,
                     squeeze=len(targets) == 1, hold_items=False, **options, **inference).result
    if not effects:
        res = res.with_names(features, targets)
    return dataclasses.replace(res, n_dropped=n_rows - kept.size)
