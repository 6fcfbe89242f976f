"""linear_regressor_pseudo_huber_update_weights: the reweighting step."""

import math

import numpy as np
import pytest

from support import reference_model as rm
import support

INF, NAN = math.inf, math.nan
OOB = "Out of bounds on buffer access (axis %d)"
SENTINEL = -999.0
ORDER = ("model", "data", "weight", "scale", "residual", "new_weight")


def update(m):
    return m.linear_regressor_pseudo_huber_update_weights


def a(*values):
    return np.array(values, dtype=np.float64)


assert_failure = support.assert_failure


def run(m, sigma, case, **changes):
    """Native call and model on copies; returns the native outcome and its arrays by name."""
    args = dict(case, **changes)
    outcome, after = rm.run_both(update(m), rm.update_weights, sigma, *(args[k] for k in ORDER))
    return outcome, dict(zip(ORDER, after[1:]))


@pytest.fixture
def three_items():
    """Three items of two rows and two columns with residuals [2, -1.5], [-1, -0.5]
    and [0, 0]; ``new_weight`` has a spare entry, all holding a sentinel."""
    return dict(
        model=a(2.0, 1.0, -1.0, 0.5),
        data=np.array([[[3.0, 5.0], [1.0, 1.0]], [[1.0, 4.0], [2.0, -1.0]],
                       [[1.0, 3.0], [0.5, 0.0]]]),
        weight=a(1.0, 2.0, 3.0, 4.0),
        scale=a(1.0, 0.5, 2.0, 8.0),
        residual=a(SENTINEL, SENTINEL),
        new_weight=np.full(4, SENTINEL),
    )


def test_example(m):
    # rsqr 3, weight 2, sigma 1, scale 1: 2 * 1 / sqrt(4)
    for fn in (update(m), rm.update_weights):
        new_weight = a(SENTINEL, SENTINEL)
        assert fn(1.0, a(1.0, 1.0, 1.0), np.zeros((1, 3, 1)), a(2.0, 7.0), a(1.0, 7.0),
                  np.zeros(3), new_weight) is None
        assert new_weight.tolist() == [1.0, SENTINEL]


@pytest.mark.parametrize(("sigma", "scale", "weight", "want"), [
    (2.0, 0.5, 3.0, 3.0),
    (1.0, 4.0, 3.0, 0.1875),
    (-2.0, 0.25, 1.0, 4.0),
    (2.0, -0.25, 1.0, 4.0),
])
def test_exact_fit(m, sigma, scale, weight, want):
    # rsqr = 0: weight / (sigma * scale)^2
    new_weight = a(SENTINEL)
    update(m)(sigma, a(1.0, 2.0), np.array([[[1.0, 3.0]]]), a(weight), a(scale), a(9.0),
              new_weight)
    assert new_weight[0] == want
    assert rm.same_float(float(new_weight[0]), want)


@pytest.mark.parametrize("data", [None, np.empty((0, 2, 2))], ids=["None", "N=0"])
def test_no_items(m, data):
    new_weight, residual = a(SENTINEL), a(SENTINEL)
    assert update(m)(0.0, None, data, None, None, residual, new_weight) is None
    assert new_weight[0] == SENTINEL and residual[0] == SENTINEL


def test_items_are_written_in_order(m, three_items):
    outcome, after = run(m, 1.0, three_items)
    assert outcome is None
    assert after["residual"].tolist() == [0.0, 0.0]  # the last item's
    # item 2 fits exactly: 3 / 2^2
    assert after["new_weight"][2:].tolist() == [0.75, SENTINEL]


@pytest.mark.parametrize(("sigma", "scale", "failing_item"), [
    (0.0, a(1.0, 0.5, 2.0), 0),
    (1.0, a(1.0, 0.0, 2.0), 1),
    (1.0, a(1.0, 0.5, 1e-170), 2),  # its square underflows to zero
    (1e-100, a(1.0, 1e-100, 2.0), 1),
])
def test_zero_square_of_this_sigma(m, three_items, sigma, scale, failing_item):
    outcome, after = run(m, sigma, three_items, scale=scale)
    assert_failure(outcome, ZeroDivisionError, "float division", [support.step_entry("update", "zero_division")])
    new_weight = after["new_weight"].tolist()
    assert SENTINEL not in new_weight[:failing_item]
    assert new_weight[failing_item:] == [SENTINEL] * (4 - failing_item)
    assert after["residual"].tolist() == [[2.0, -1.5], [-1.0, -0.5], [0.0, 0.0]][failing_item]


@pytest.mark.parametrize(("changes", "exc_type", "message", "entries", "failing_item"), [
    (dict(scale=a(1.0, 0.5)), IndexError, OOB % 0, [support.step_entry("update", "scale")], 2),
    (dict(weight=a(1.0)), IndexError, OOB % 0, [support.step_entry("update", "weight")], 1),
    (dict(new_weight=np.full(2, SENTINEL)), IndexError, OOB % 0, [support.step_entry("update", "new_weight")], 2),
    (dict(scale=None), IndexError, OOB % 0, [support.step_entry("update", "scale")], 0),
    (dict(weight=None), IndexError, OOB % 0, [support.step_entry("update", "weight")], 0),
    (dict(new_weight=None), IndexError, OOB % 0, [support.step_entry("update", "new_weight")], 0),
    # the zero test comes before the weight's check
    (dict(weight=None, scale=a(0.0)), ZeroDivisionError, "float division",
     [support.step_entry("update", "zero_division")], 0),
    (dict(model=None), IndexError, OOB % 0,
     [support.step_entry("update", "residual"), support.kernel_entry("residual", "coefficient")], 0),
    (dict(residual=None), IndexError, OOB % 0,
     [support.step_entry("update", "residual"), support.kernel_entry("residual", "row")], 0),
    (dict(model=a(2.0, 1.0, -1.0)), IndexError, OOB % 0,
     [support.step_entry("update", "residual"), support.kernel_entry("residual", "intercept")], 0),
])
def test_failures_keep_earlier_items(m, three_items, changes, exc_type, message, entries,
                                     failing_item):
    outcome, after = run(m, 1.0, three_items, **changes)
    assert_failure(outcome, exc_type, message, entries)
    if after["new_weight"] is not None:
        new_weight = after["new_weight"].tolist()
        assert SENTINEL not in new_weight[:failing_item]
        assert new_weight[failing_item:] == [SENTINEL] * (len(new_weight) - failing_item)


@pytest.mark.parametrize(("sigma", "scale", "weight", "row", "want"), [
    (1.0, 2.0, 1.0, (3.0, 5.0), 0.17677669529663687),  # rsqr 4, inv_var 0.25
    (-1.0, 2.0, 1.0, (3.0, 5.0), 0.17677669529663687),
    (1.0, -2.0, 1.0, (3.0, 5.0), 0.17677669529663687),
    (INF, 2.0, 2.0, (3.0, 5.0), 0.0),  # inv_var 0
    (INF, 2.0, INF, (3.0, 5.0), NAN),  # inf * 0
    (1.0, 2.0, 2.0, (INF, 5.0), 0.0),  # rsqr inf
    (NAN, 2.0, 1.0, (3.0, 5.0), NAN),
    (1.0, NAN, 1.0, (3.0, 5.0), NAN),
    (1.0, 2.0, NAN, (3.0, 5.0), NAN),
    (1.0, 2.0, 1.0, (3.0, NAN), NAN),
    (1e-160, 1.0, 1.0, (3.0, 5.0), NAN),  # a subnormal square: inv_var inf
])
def test_special_values(m, sigma, scale, weight, row, want):
    outcome, after = rm.run_both(update(m), rm.update_weights, sigma, a(2.0, 1.0),
                                 np.array([[row]]), a(weight), a(scale), a(0.0), a(SENTINEL))
    assert outcome is None
    assert rm.same_float(float(after[6][0]), want), after[6][0]


def test_in_place(m, three_items):
    # weight[i] is read before new_weight[i] is written, and no later item reads it
    want = np.full(4, SENTINEL)
    update(m)(1.0, three_items["model"], three_items["data"], three_items["weight"],
             three_items["scale"], three_items["residual"], want)
    weights = rm.arrange(three_items["weight"], "reversed")
    outcome, after = rm.run_both(update(m), rm.update_weights, 1.0, three_items["model"],
                                 three_items["data"], weights, three_items["scale"],
                                 three_items["residual"], weights)
    assert outcome is None
    assert after[3].tolist() == want[:3].tolist() + [4.0]
    assert np.shares_memory(after[3], after[6])


@pytest.mark.parametrize("fault", [None, "zero scale", "short new_weight", "in place"])
def test_large_call_matches_model(m, fault):
    # thousands of contiguous items, failing near the end or not at all
    rng = np.random.default_rng(12)
    N, rows, cols = 3000, 3, 2
    scale = rng.uniform(0.5, 2.0, N)
    weight = rng.uniform(0.0, 2.0, N)
    new_weight = np.full(N - 3 if fault == "short new_weight" else N, SENTINEL)
    if fault == "zero scale":
        scale[N - 7] = 0.0
    if fault == "in place":
        new_weight = weight
    outcome = rm.check_against_model(update(m), rm.update_weights, 0.9, rng.normal(size=rows * cols),
                                     rng.normal(size=(N, rows, cols)), weight, scale,
                                     np.zeros(rows), new_weight)
    assert (outcome is None) == (fault in (None, "in place"))


def random_args(rng):
    draw = rm.RandomDraw(rng)
    data = draw.data()
    model = draw.vector(draw.m * draw.n)
    weight = draw.vector(draw.N)
    scale = draw.scale()
    residual = draw.vector(draw.m)
    new_weight = weight if rng.random() < 0.2 else draw.vector(draw.N)  # or in place
    return draw.scalar(), model, data, weight, scale, residual, new_weight


def test_matches_model(m):
    seen = rm.check_random_cases(update(m), rm.update_weights, random_args, 53, 500)
    assert seen == {"NoneType", "IndexError", "ZeroDivisionError"}
