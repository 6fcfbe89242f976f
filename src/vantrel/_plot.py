"""Plots of a fit, shared by the ``vantrel`` command and the examples.

matplotlib (the ``plot`` extra) is imported only when a figure is made, and
without pyplot: the figures are drawn straight to files, so no GUI backend or
global figure state is involved.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from ._fit import FitResult

MISSING = "matplotlib is not installed (pip install 'vantrel[plot]')"

# More points than this only blacken the scatter and slow the drawing.
MAX_POINTS = 4000
# About the rounding of a sum of many terms, relative to it.
ROUNDING = 1e-16


def available() -> bool:
    """Whether matplotlib can be imported."""
    try:
        import matplotlib.figure  # noqa: F401
    except ImportError:
        return False
    return True


def figure(panels: int) -> tuple[Figure, list[Axes]]:
    """A figure of ``panels`` side by side.

    Raises
    ------
    ImportError
        When matplotlib is not installed, with a message that says how to get it.
    """
    try:
        from matplotlib.figure import Figure
    except ImportError as err:
        raise ImportError(MISSING) from err
    fig = Figure(figsize=(5.5 * panels, 4.8))
    axes = fig.subplots(1, panels, squeeze=False)[0]
    return fig, list(axes)


def predictions(data: np.ndarray, model: np.ndarray) -> np.ndarray:
    """A·x + b per item and row, shape (N, m), of ``data`` (N, m, n) and a model (m*n,)."""
    _, m, n = data.shape
    coef = np.asarray(model, dtype=np.float64).reshape(m, n)
    predicted: np.ndarray = np.einsum("irk,rk->ir", data[:, :, : n - 1], coef[:, : n - 1]) + coef[:, n - 1]
    return predicted


def fit_panel(
    ax: Axes,
    data: np.ndarray,
    lines: Sequence[tuple[str, np.ndarray, Mapping[str, Any]]],
    *,
    outliers: np.ndarray | None = None,
    outlier_label: str = "outliers",
    title: str = "",
    labels: tuple[str, str] = ("x", "y"),
    seed: int = 0,
) -> None:
    """The data and the fitted models of one data set.

    With one row of one regressor (n = 2, m = 1) the data are drawn against x
    with a line per model; otherwise observed values against predicted ones,
    all rows together, where a good fit puts the inliers on the diagonal.

    Parameters
    ----------
    ax
        Where to draw.
    data
        (N, m, n) in the native layout.
    lines
        ``(label, model, style)`` per model, the main fit last; ``style`` goes
        to matplotlib (``color``, ``ls``).
    outliers
        (N,) bool: items drawn apart, against the prediction of the last model.
    outlier_label, title, labels
        Legend entry of the outliers, panel title, axis names (x, y).
    seed
        Seeds the choice of the points drawn when there are many.
    """
    n_items, m, n = data.shape
    shown = np.random.default_rng(seed).permutation(n_items)[:MAX_POINTS]
    flagged = np.zeros(shown.size, bool) if outliers is None else np.asarray(outliers, bool)[shown]
    if m == 1 and n == 2:
        x, y = data[shown, 0, 0], data[shown, 0, 1]
        ax.scatter(x[~flagged], y[~flagged], s=4, alpha=0.4, color="tab:blue", label="data")
        if flagged.any():
            ax.scatter(x[flagged], y[flagged], s=6, alpha=0.6, color="tab:red", label=outlier_label)
        grid = np.array([data[:, 0, 0].min(), data[:, 0, 0].max()])
        for label, model, style in lines:
            ax.plot(grid, model[0] * grid + model[1], lw=2, label=label, **style)
        ax.set_xlabel(labels[0])
        ax.set_ylabel(labels[1])
    else:
        observed = data[shown, :, n - 1]
        last = None
        for label, model, style in lines:
            predicted = predictions(data[shown], model)
            ax.scatter(predicted[~flagged].ravel(), observed[~flagged].ravel(), s=4, alpha=0.3,
                       label=f"data, {label}", **style)
            last = predicted
        if flagged.any() and last is not None:
            ax.scatter(last[flagged].ravel(), observed[flagged].ravel(), s=6, alpha=0.6, color="tab:red",
                       label=outlier_label)
        if last is not None:
            lo, hi = float(last.min()), float(last.max())
            ax.plot([lo, hi], [lo, hi], "k:", lw=2, label="observed = predicted")
        ax.set_xlabel(f"predicted {labels[1]}")
        ax.set_ylabel(f"observed {labels[1]}")
    if title:
        ax.set_title(title)
    ax.legend(loc="upper left", fontsize=8, markerscale=2)


def convergence_panel(ax: Axes, histories: Mapping[str, np.ndarray], note: str = "") -> None:
    """The objective at the start and after each iteration, as its relative distance to the lowest one."""
    highest = ROUNDING
    for label, history in histories.items():
        values = np.asarray(history, dtype=np.float64)
        lowest = float(values.min())
        gap = np.maximum((values - lowest) / max(abs(lowest), np.finfo(float).tiny), ROUNDING)
        highest = max(highest, float(gap.max()))
        ax.semilogy(np.arange(values.size), gap, "o-", label=label)
    # A history that starts at the minimum would otherwise get an axis of a few ulps.
    ax.set_ylim(ROUNDING / 3, max(highest * 3, ROUNDING * 1e3))
    ax.axhline(ROUNDING, color="grey", ls="--", lw=1)
    ax.text(0, ROUNDING * 1.5, "rounding", color="grey", fontsize=8)
    if note:
        ax.text(0.98, 0.98, note, transform=ax.transAxes, ha="right", va="top", fontsize=8, color="grey")
    from matplotlib.ticker import MaxNLocator

    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("iteration")
    ax.set_ylabel("(objective - lowest) / lowest")
    ax.set_title("convergence")
    ax.legend(fontsize=8, loc="center right")


def save(fig: Figure, path: str | os.PathLike[str], format: str = "png") -> None:
    """Write ``fig`` in ``format`` (png, svg or pdf)."""
    fig.tight_layout()
    fig.savefig(path, dpi=110, format=format)


def plot_fit(
    path: str | os.PathLike[str],
    data: np.ndarray,
    result: FitResult,
    *,
    title: str = "",
    labels: tuple[str, str] = ("x", "y"),
    format: str = "png",
) -> None:
    """Write the plot of one fit: the data with the outliers it flags, and its convergence.

    ``result`` is a :class:`vantrel.FitResult` of ``data`` (N, m, n).
    """
    fig, (left, right) = figure(2)
    fit_panel(left, data, [("pseudo-Huber", result.model, {"color": "tab:green"})], outliers=result.outliers,
              outlier_label="flagged as outliers", title=title, labels=labels)
    # Objectives compare only at one sigma: the iterations at the final one are drawn.
    history = result.history if result.history_sigma is None else result.history[result.history_sigma == result.sigma]
    steps = len(history) - 1
    note = "" if steps >= result.n_iter else f"the last {steps} of {result.n_iter} iterations, at the final sigma"
    convergence_panel(right, {"pseudo-Huber": history}, note)
    save(fig, path, format)
