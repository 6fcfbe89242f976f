"""Plain-text tables whose columns never run together, whatever the values."""

from __future__ import annotations

import math
from collections.abc import Sequence

__all__ = ["number", "table", "coefficient_summary"]

# Columns are parted by at least this many spaces.
GAP = 2
# A summary is at least as wide as a terminal's classic 78 columns.
MIN_WIDTH = 78


def number(value: float, digits: int = 6, fixed: int | None = None) -> str:
    """``value`` in at most ``digits`` significant digits (``g``); with ``fixed``, in that many
    decimals while that stays short (z statistics, p-values), in exponent form beyond."""
    if not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if fixed is not None and abs(value) < 1e6:
        return f"{value:.{fixed}f}"
    return f"{value:.{digits}g}"


def table(headers: Sequence[str], rows: Sequence[Sequence[str]], *, min_width: int = 0) -> list[str]:
    """The lines of a table: the first column left-aligned, the others right-aligned, each
    as wide as its widest cell, parted by ``GAP`` spaces; the header line first.  The first
    column is widened so that the line is at least ``min_width`` wide."""
    widths = [len(h) for h in headers]
    for row in rows:
        if len(row) != len(headers):
            raise ValueError(f"a row has {len(row)} cells where the table has {len(headers)} columns")
        widths = [max(w, len(cell)) for w, cell in zip(widths, row)]
    total = sum(widths) + GAP * (len(widths) - 1)
    if total < min_width:
        widths[0] += min_width - total

    def line(cells: Sequence[str]) -> str:
        first = f"{cells[0]:<{widths[0]}}"
        rest = "".join(f"{'':{GAP}}{cell:>{w}}" for cell, w in zip(cells[1:], widths[1:]))
        return (first + rest).rstrip() if len(cells) == 1 else first + rest

    return [line(headers)] + [line(row) for row in rows]


def coefficient_summary(title: str, facts: Sequence[tuple[str, str]], names: Sequence[str],
                        params: Sequence[float], bse: Sequence[float], zvalues: Sequence[float],
                        pvalues: Sequence[float], interval: Sequence[tuple[float, float]], alpha: float,
                        notes: Sequence[str], law: str = "z") -> str:
    """The text of a results summary: ``title``, the ``facts`` (label, value) in two columns,
    the coefficient table, then ``notes``.  Every width comes from the values shown; ``law``
    heads the statistic's columns (z, or t)."""
    lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
    rows = [[name, number(est), number(se, 4), number(z, 3, fixed=3), number(p, 3, fixed=3), number(a), number(b)]
            for name, est, se, z, p, (a, b) in zip(names, params, bse, zvalues, pvalues, interval)]
    half = (len(facts) + 1) // 2
    pairs = [(label, value) for label, value in facts]
    left, right = pairs[:half], pairs[half:]
    label_w = max((len(label) for label, _ in pairs), default=0)
    value_w = max((len(value) for _, value in pairs), default=0)
    heads = ["", "coef", "std err", law, f"P>|{law}|", lo, hi]
    lines = table(heads, rows)
    width = max(len(lines[0]), 2 * (label_w + value_w + GAP) + GAP, len(title), MIN_WIDTH)
    column = (width - GAP) // 2
    head = [f"{title:^{width}}".rstrip(), "=" * width]
    for k in range(half):
        cells = []
        for side in (left, right):
            if k < len(side):
                label, value = side[k]
                cells.append(f"{label:<{label_w}}{value:>{column - label_w}}")
            else:
                cells.append(" " * column)
        head.append((cells[0] + " " * (width - 2 * column) + cells[1]).rstrip())
    body = table(heads, rows, min_width=width)
    return "\n".join(head + ["=" * width, body[0], "-" * width, *body[1:], "=" * width, *notes])
