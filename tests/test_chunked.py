"""Feeding a data set to the module in chunks of consecutive items.

weighted_derivs adds into atot and AlBtot and never clears them, so chunks fed
one after the other into the same arrays repeat exactly the additions of one
call, in the same order: the same bits, the lower triangle included, since every
call ends by copying the upper triangle into the lower one.  Partial sums that
start from zero and are added afterwards (the way vantrel.dask adds the sums
of its blocks) group the additions differently and agree within the
rounding of a sum of N terms.
"""

import math
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
N = 40
SHAPES = [(1, 1), (1, 2), (2, 3), (3, 2)]  # (m, n): rows and columns per item
# Chunk sizes, in order; each list adds up to N.
SPLITS = {
    "one chunk": [N],
    "halves with empty chunks": [0, N // 2, 0, N - N // 2, 0],
    "uneven": [1, 7, 13, N - 21],
    "single items": [1] * N,
}


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def assert_same_bits(actual, expected, what):
    same = bits(actual) == bits(expected)
    where = np.argwhere(~same)[:5].tolist()
    assert same.all(), f"{what} differs at {where}: {actual[~same][:5]} vs {expected[~same][:5]}"


def make_problem(rows, cols, layout, seed=0):
    """Random items with outliers among them, in a C, Fortran or reversed memory layout."""
    rng = np.random.default_rng([seed, rows, cols])
    data = rng.normal(size=(N, rows, cols))
    data[::5, :, -1] += rng.uniform(20.0, 50.0, size=(N // 5 + (N % 5 > 0), rows))
    if layout == "fortran":
        data = np.asfortranarray(data)
    elif layout == "reversed":
        buffer = data[::-1].copy()
        data = buffer[::-1]  # the same items, negative stride along the item axis
        assert data.strides[0] < 0
    weight = rng.uniform(0.2, 3.0, N)
    scale = rng.uniform(0.5, 2.0, N)
    model = rng.normal(size=rows * cols)
    return 0.7, model, data, weight, scale


def chunks(sizes):
    bounds = np.cumsum([0] + sizes)
    return [slice(a, b) for a, b in zip(bounds, bounds[1:])]


def derivs_state(rows, cols, rng, lower):
    """atot and AlBtot as a caller may hand them over: earlier sums above the
    diagonal and whatever ``lower`` says below it."""
    p = rows * cols
    atot = rng.normal(size=p)
    AlBtot = rng.normal(size=(p, p))
    AlBtot[np.tril_indices(p, -1)] = lower
    return atot, AlBtot


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("layout", ["c", "fortran", "reversed"])
@pytest.mark.parametrize("lambda_b", [1.0, 0.3])
@pytest.mark.parametrize("rows,cols", SHAPES)
def test_chunks_in_sequence_give_the_bits_of_one_call(m, rows, cols, lambda_b, layout, split):
    sigma, model, data, weight, scale = make_problem(rows, cols, layout)

    # One call.  Its lower triangle holds garbage on entry...
    atot, AlBtot = derivs_state(rows, cols, np.random.default_rng(1), lower=-123.0)
    residual, grad = np.zeros(rows), np.zeros((rows, cols))
    m.linear_regressor_pseudo_huber_weighted_derivs(
        sigma, lambda_b, model, data, weight, scale, residual, grad, atot, AlBtot
    )

    # ...and the chunked calls start from the same sums above the diagonal but
    # NaN below it, which must never be read.
    c_atot, c_AlBtot = derivs_state(rows, cols, np.random.default_rng(1), lower=np.nan)
    c_residual, c_grad = np.zeros(rows), np.zeros((rows, cols))
    for part in chunks(split):
        m.linear_regressor_pseudo_huber_weighted_derivs(
            sigma, lambda_b, model, data[part], weight[part], scale[part], c_residual, c_grad, c_atot, c_AlBtot
        )

    assert_same_bits(c_atot, atot, "atot")
    assert_same_bits(c_AlBtot, AlBtot, "AlBtot")  # both triangles
    assert_same_bits(c_AlBtot, c_AlBtot.T, "the chunked AlBtot against its transpose")
    # The work arrays end holding the last item's values either way.
    assert_same_bits(c_residual, residual, "residual")
    assert_same_bits(c_grad, grad, "grad")


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("rows,cols", SHAPES)
def test_weight_update_by_chunks_gives_the_bits_of_one_call(m, rows, cols, split):
    sigma, model, data, weight, scale = make_problem(rows, cols, "reversed")
    whole = np.full(N, np.nan)
    m.linear_regressor_pseudo_huber_update_weights(sigma, model, data, weight, scale, np.zeros(rows), whole)
    chunked = np.full(N, np.nan)
    for part in chunks(split):
        m.linear_regressor_pseudo_huber_update_weights(
            sigma, model, data[part], weight[part], scale[part], np.zeros(rows), chunked[part]
        )
    assert_same_bits(chunked, whole, "new_weight")


def within_rounding(value, terms):
    """Whether ``value`` is a floating-point sum of ``terms`` (axis 0), in any
    grouping: at most gamma_N * sum |terms| from their exact sum."""
    u = 2.0**-53
    n = len(terms)
    gamma = n * u / (1 - n * u)
    terms = np.asarray(terms)
    exact = np.array([math.fsum(col) for col in terms.reshape(n, -1).T]).reshape(terms.shape[1:])
    bound = gamma * np.abs(terms).sum(axis=0)
    return np.abs(value - exact) <= bound


@pytest.mark.parametrize("split", [SPLITS["uneven"], SPLITS["halves with empty chunks"]], ids=["uneven", "empty"])
@pytest.mark.parametrize("rows,cols", SHAPES)
def test_partial_sums_added_afterwards_agree_within_rounding(m, rows, cols, split):
    sigma, model, data, weight, scale = make_problem(rows, cols, "c", seed=2)
    p = rows * cols

    def derivs(part):
        atot, AlBtot = np.zeros(p), np.zeros((p, p))
        m.linear_regressor_pseudo_huber_weighted_derivs(
            sigma, 1.0, model, data[part], weight[part], scale[part], np.zeros(rows), np.zeros((rows, cols)),
            atot, AlBtot,
        )
        return atot, AlBtot

    def objective(part):
        return m.linear_regressor_pseudo_huber_objective_func(
            sigma, model, data[part], weight[part], scale[part], np.zeros(rows)
        )

    # A call over one item from zero stores that item's terms exactly (0 + t = t).
    items = [slice(i, i + 1) for i in range(N)]
    atot_terms, AlBtot_terms = zip(*map(derivs, items))
    objective_terms = [objective(item) for item in items]

    parts = [derivs(part) for part in chunks(split)]
    added = sum(a for a, _ in parts), sum(b for _, b in parts)
    one = derivs(slice(None))
    for atot, AlBtot in (added, one):
        assert within_rounding(atot, atot_terms).all()
        assert within_rounding(AlBtot, AlBtot_terms).all()
    assert within_rounding(sum(objective(part) for part in chunks(split)), objective_terms)
    assert within_rounding(objective(slice(None)), objective_terms)


def test_dask_example_fits_on_worker_processes():
    pytest.importorskip("dask.distributed")
    run = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "dask_chunks.py"),
         "--items", "20000", "--blocks", "5", "--workers", "2"],
        capture_output=True, text=True, timeout=240,
    )
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert "Pseudo-Huber regression results" in out
    gaps = re.findall(r"largest difference from vantrel.fit in this process: (\S+); from the true model: (\S+)", out)
    assert len(gaps) == 1, out
    here, true = map(float, gaps[0])
    assert here < 1e-9 and true < 0.2, out
