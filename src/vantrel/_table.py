"""Plain-text tables whose columns never run together, whatever the values."""

from __future__ import annotations

import math
from collections.abc import Sequence

__all__ = ["number", "table"]

# Columns are parted by at least this many spaces.
GAP = 2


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
    as wide as its widest cell, parted by ``GAP`` spaces; the header line first.  The last
    column is widened so that the line is at least ``min_width`` wide."""
    widths = [len(h) for h in headers]
    for row in rows:
        if len(row) != len(headers):
            raise ValueError(f"a row has {len(row)} cells where the table has {len(headers)} columns")
        widths = [max(w, len(cell)) for w, cell in zip(widths, row)]
    total = sum(widths) + GAP * (len(widths) - 1)
    if total < min_width:
        widths[-1] += min_width - total

    def line(cells: Sequence[str]) -> str:
        first = f"{cells[0]:<{widths[0]}}"
        rest = "".join(f"{'':{GAP}}{cell:>{w}}" for cell, w in zip(cells[1:], widths[1:]))
        return (first + rest).rstrip() if len(cells) == 1 else first + rest

    return [line(headers)] + [line(row) for row in rows]
