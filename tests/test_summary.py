"""The summary table: columns that never run together, whatever the values."""

import math

import numpy as np
import pytest

from vantrel._table import coefficient_summary, number, table


def parse_rows(text, n_rows):
    """The coefficient rows of a summary, each split back into its name and six numbers."""
    lines = text.splitlines()
    dashes = next(k for k, line in enumerate(lines) if line and set(line) == {"-"})
    rows = lines[dashes + 1 : dashes + 1 + n_rows]
    parsed = []
    for line in rows:
        fields = line.split()
        parsed.append((" ".join(fields[:-6]), [float(f) for f in fields[-6:]]))
    assert all(len(line) == len(lines[1]) for line in rows)
    return parsed


def extreme_values(rng, n):
    """Values of every size from 1e-300 to 1e300, of both signs, with a few zeros."""
    values = np.sign(rng.normal(size=n)) * 10.0 ** rng.uniform(-300, 300, n)
    values[::7] = 0.0
    return values


@pytest.mark.parametrize("seed", range(4))
def test_every_row_parses_back_into_its_fields(seed):
    rng = np.random.default_rng(seed)
    n = 40
    names = [f"target {k}:column with spaces {k}" if k % 3 == 0 else f"c{k}" for k in range(n)]
    params, bse = extreme_values(rng, n), np.abs(extreme_values(rng, n))
    with np.errstate(over="ignore"):
        z = np.divide(params, bse, out=np.full(n, np.nan), where=bse > 0)
    z[1] = -1e300
    p = np.where(np.isfinite(z), rng.uniform(0, 1, n), np.nan)
    interval = list(zip(params - bse, params + bse))
    text = coefficient_summary("title", [("Items:", "1"), ("sigma:", number(1e-300))], names, params, bse, z, p,
                               interval, 0.05, ["note"])
    rows = parse_rows(text, n)
    assert [name for name, _ in rows] == names
    for (_, fields), expected in zip(rows, zip(params, bse, z, p, params - bse, params + bse)):
        # Each field is its value in the column's precision (6, 4 or 3 significant digits).
        for got, want, rel in zip(fields, expected, (1e-5, 1e-3, 1e-2, 1e-2, 1e-5, 1e-5)):
            if math.isnan(want):
                assert math.isnan(got)
            elif abs(want) < 1e6 and rel == 1e-2:
                assert got == pytest.approx(want, abs=5e-4)
            else:
                assert got == pytest.approx(want, rel=rel)


def test_columns_are_as_wide_as_their_widest_cell():
    lines = table(["name", "value"], [["a", "1"], ["a much longer name", "-1.23457e+300"]])
    assert lines == ["name                        value",
                     "a                               1",
                     "a much longer name  -1.23457e+300"]
    with pytest.raises(ValueError, match="a row has 1 cells where the table has 2 columns"):
        table(["name", "value"], [["a"]])
