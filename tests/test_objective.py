"""linear_regressor_pseudo_huber_objective_func: the weighted pseudo-Huber objective."""

import math

import numpy as np
import pytest

from support import reference_model as rm
import support
from support import FAST_FILE, KERNEL_FILE, OBJECTIVE, RESIDUAL_KERNEL

INF, NAN = math.inf, math.nan
OOB = "Out of bounds on buffer access (axis %d)"
SENTINEL = -999.0


def objective(m):
    return m.linear_regressor_pseudo_huber_objective_func


def a(*values):
    return np.array(values, dtype=np.float64)


def assert_bits(got, want):
    assert type(got) is float and rm.same_float(got, want), "got %r, want %r" % (got, want)


assert_failure = support.assert_failure


@pytest.fixture
def two_items():
    """Two items of two rows and two columns.  Residuals: item 0 [2.0, -1.5],
    item 1 [-1.0, -0.5].  ``residual`` has one spare entry holding a sentinel."""
    return dict(
        model=a(2.0, 1.0, -1.0, 0.5),
        data=np.array([[[3.0, 5.0], [1.0, 1.0]], [[1.0, 4.0], [2.0, -1.0]]]),
        weight=a(1.0, 2.0),
        scale=a(1.0, 0.5),
        residual=a(SENTINEL, SENTINEL, SENTINEL),
    )


ORDER = ("model", "data", "weight", "scale", "residual")


def run(m, sigma, case, **changes):
    """Native call and model on copies; returns the native outcome and its arrays by name."""
    args = dict(case, **changes)
    outcome, after = rm.run_both(objective(m), rm.objective, sigma, *(args[k] for k in ORDER))
    return outcome, dict(zip(ORDER, after[1:]))


def test_worked_example(m):
    for fn in (objective(m), rm.objective):
        residual = a(0.0)
        got = fn(1.0, a(2.0, 1.0), np.array([[[3.0, 5.0]]]), a(1.0), a(2.0), residual)
        assert_bits(got, 0.41421356237309515)
        assert residual[0] == 2.0


def test_two_items_sum_in_order(m, two_items):
    # item 0: rsqr 6.25, inv_var 1; item 1: rsqr 1.25, inv_var 4, weight 2
    want = 0.0 + 1.0 * (math.sqrt(1.0 + 6.25) - 1.0)
    want = want + 2.0 * (math.sqrt(1.0 + 1.25 * 4.0) - 1.0)
    got, after = run(m, 1.0, two_items)
    assert_bits(got, want)
    assert after["residual"].tolist() == [-1.0, -0.5, SENTINEL]  # the last item's



def test_minus_one_is_a_result(m):
    # rsqr 3, inv_var 1: rho = sqrt(4) - 1 = 1; a weight of -1 makes the sum exactly -1.0
    got = objective(m)(1.0, a(1.0, 1.0, 1.0), np.zeros((1, 3, 1)), a(-1.0), a(1.0), np.zeros(3))
    assert_bits(got, -1.0)

@pytest.mark.parametrize("data", [None, np.empty((0, 2, 2))], ids=["None", "N=0"])
def test_no_items(m, data):
    residual = a(SENTINEL)
    assert_bits(objective(m)(0.0, None, data, None, None, residual), 0.0)
    assert residual[0] == SENTINEL


@pytest.mark.parametrize(("sigma", "scale", "failing_item"), [
    (0.0, a(1.0, 0.5), 0),
    (1.0, a(1.0, 0.0), 1),
    (1.0, a(1.0, -0.0), 1),
    (1e-100, a(1.0, 1e-100), 1),  # this_sigma 1e-200: its square underflows to zero
    (1.0, a(1.0, 1e-170), 1),
])
def test_zero_square_of_this_sigma(m, two_items, sigma, scale, failing_item):
    outcome, after = run(m, sigma, two_items, scale=scale)
    assert_failure(outcome, ZeroDivisionError, "float division", [support.step_entry("objective", "zero_division")])
    # the failing item's residuals were stored before the test
    want = [[2.0, -1.5], [-1.0, -0.5]][failing_item]
    assert after["residual"].tolist() == want + [SENTINEL]


TINY_R = 6.0 + (1.0 - (7.0 - 1e-5))


@pytest.mark.parametrize(("sigma", "scale", "weight", "row", "want"), [
    (-1.0, 2.0, 1.0, (3.0, 5.0), 0.41421356237309515),  # the sign of sigma does not matter
    (1.0, -2.0, 1.0, (3.0, 5.0), 0.41421356237309515),
    (INF, 2.0, 1.0, (3.0, 5.0), 0.0),  # inv_var 0
    (1.0, NAN, 1.0, (3.0, 5.0), NAN),
    (NAN, 2.0, 1.0, (3.0, 5.0), NAN),
    (1.0, 2.0, NAN, (3.0, 5.0), NAN),
    (1.0, 2.0, INF, (3.0, 7.0), NAN),  # an exact fit: inf * 0
    (1.0, 2.0, 0.0, (3.0, 5.0), 0.0),
    (1.0, 2.0, 1.0, (INF, 5.0), INF),  # rsqr inf
    (INF, 2.0, 1.0, (INF, 5.0), NAN),  # inf * 0 inside the loss
    (1.0, 2.0, 1.0, (NAN, 5.0), NAN),
    (1e-160, 1.0, 1.0, (3.0, 5.0), INF),  # a subnormal square: inv_var inf
    (1e-160, 1.0, 1.0, (3.0, 7.0), NAN),  # ... and 0 * inf
    # a tiny loss: sqrt(1 + x) - 1 as written, with its cancellation, not x / 2
    (1.0, 2.0, 1.0, (3.0, 7.0 - 1e-5), math.sqrt(1.0 + (TINY_R * TINY_R) * 0.25) - 1.0),
])
def test_special_values(m, sigma, scale, weight, row, want):
    got = rm.check_against_model(objective(m), rm.objective, sigma, a(2.0, 1.0),
                                 np.array([[row]]), a(weight), a(scale), a(0.0))
    assert_bits(got, want)


@pytest.mark.parametrize(("scale", "weight", "outcome"), [
    (a(1.0, 1.0, 1.0), a(1.0, 2.0, 3.0), 0.0),
    (a(1.0, 0.0, 1.0), a(1.0, 2.0, 3.0), (ZeroDivisionError, "float division", 18)),
    (a(1.0), a(1.0, 2.0, 3.0), (IndexError, OOB % 0, 17)),
    (a(1.0, 1.0, 1.0), a(1.0, 2.0), (IndexError, OOB % 0, 19)),
    (None, None, (IndexError, OOB % 0, 17)),
    (a(0.0), None, (ZeroDivisionError, "float division", 18)),
    (a(1.0, 1.0, 1.0), None, (IndexError, OOB % 0, 19)),
])
def test_items_without_rows(m, scale, weight, outcome):
    # m = 0: no model or residual is needed, but scale and weight are still read
    got = rm.check_against_model(objective(m), rm.objective, 1.0, None, np.empty((3, 0, 2)),
                                 weight, scale, None)
    if isinstance(outcome, float):
        assert_bits(got, outcome)
    else:
        exc_type, message, line = outcome
        assert_failure(got, exc_type, message, [(OBJECTIVE, FAST_FILE, line)])


def test_single_column(m):
    # n = 1: each row has only an intercept; model entries beyond m are ignored
    residual = a(SENTINEL, SENTINEL, SENTINEL)
    got = objective(m)(1.0, a(1.0, 2.0, 99.0), np.array([[[4.0], [6.0]]]), a(1.0), a(1.0),
                       residual)
    assert_bits(got, math.sqrt(26.0) - 1.0)
    assert residual.tolist() == [-3.0, -4.0, SENTINEL]


THREE_ROWS = np.array([[[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]])


@pytest.mark.parametrize(("sigma", "model", "data", "residual", "line", "axis", "left"), [
    # residual shorter than m: the rows before are stored
    (1.0, a(1, 1, 1, 1, 1, 1), THREE_ROWS, np.full(2, SENTINEL), 9, 0, [0.0, 0.0]),
    (1.0, a(1, 1, 1, 1, 1, 1), THREE_ROWS, None, 9, 0, None),
    # a residual failure is reported before a zero sigma
    (0.0, a(1, 1, 1, 1, 1, 1), THREE_ROWS, np.full(2, SENTINEL), 9, 0, [0.0, 0.0]),
    # model one short: the last intercept; the failing row keeps its products
    (1.0, a(1, 1, 1, 1, 2), THREE_ROWS, np.full(4, SENTINEL), 13, 0, [0.0, 0.0, 10.0, SENTINEL]),
    # model two short: the last row's coefficient
    (1.0, a(1, 1, 1, 1), THREE_ROWS, np.full(4, SENTINEL), 11, 0, [0.0, 0.0, 0.0, SENTINEL]),
    (1.0, None, THREE_ROWS, np.full(3, SENTINEL), 11, 0, [0.0, SENTINEL, SENTINEL]),
    (1.0, None, np.ones((1, 2, 1)), np.full(2, SENTINEL), 13, 0, [0.0, SENTINEL]),
    # items with no columns: the last-column index -1 stays out of range
    (1.0, a(1.0), np.ones((1, 2, 0)), np.full(2, SENTINEL), 13, 1, [0.0, SENTINEL]),
    (1.0, None, np.ones((1, 2, 0)), np.full(2, SENTINEL), 13, 0, [0.0, SENTINEL]),
])
def test_residual_kernel_failures(m, sigma, model, data, residual, line, axis, left):
    outcome, after = rm.run_both(objective(m), rm.objective, sigma, model, data,
                                 a(1.0), a(1.0), residual)
    assert_failure(outcome, IndexError, OOB % axis,
                   [support.step_entry("objective", "residual"), (RESIDUAL_KERNEL, KERNEL_FILE, line)])
    if left is not None:
        assert after[5].tolist() == left


@pytest.mark.parametrize(("changes", "exc_type", "message", "line", "failing_item"), [
    (dict(scale=a(1.0)), IndexError, OOB % 0, 17, 1),
    (dict(weight=a(1.0)), IndexError, OOB % 0, 19, 1),
    (dict(scale=None), IndexError, OOB % 0, 17, 0),
    (dict(weight=None), IndexError, OOB % 0, 19, 0),
    (dict(weight=None, scale=a(0.0, 1.0)), ZeroDivisionError, "float division", 18, 0),
])
def test_short_scale_or_weight(m, two_items, changes, exc_type, message, line, failing_item):
    outcome, after = run(m, 1.0, two_items, **changes)
    assert_failure(outcome, exc_type, message, [(OBJECTIVE, FAST_FILE, line)])
    want = [[2.0, -1.5], [-1.0, -0.5]][failing_item]
    assert after["residual"].tolist() == want + [SENTINEL]


@pytest.mark.parametrize("fault", [None, "zero scale", "short weight"])
def test_large_call_matches_model(m, fault):
    # thousands of contiguous items, failing near the end or not at all
    rng = np.random.default_rng(11)
    N, rows, cols = 3000, 2, 3
    scale = rng.uniform(0.5, 2.0, N)
    weight = rng.uniform(0.0, 2.0, N - 3 if fault == "short weight" else N)
    if fault == "zero scale":
        scale[N - 7] = 0.0
    outcome = rm.check_against_model(objective(m), rm.objective, 0.9, rng.normal(size=rows * cols),
                                     rng.normal(size=(N, rows, cols)), weight, scale,
                                     np.zeros(rows))
    assert (type(outcome) is float) == (fault is None)


def random_args(rng):
    draw = rm.RandomDraw(rng)
    data = draw.data()
    model = draw.vector(draw.m * draw.n)
    weight = draw.vector(draw.N)
    scale = draw.scale()
    residual = draw.vector(draw.m)
    return draw.scalar(), model, data, weight, scale, residual


def test_matches_model(m):
    seen = rm.check_random_cases(objective(m), rm.objective, random_args, 31, 500)
    assert seen == {"float", "IndexError", "ZeroDivisionError"}
