"""linear_regressor_pseudo_huber_weighted_derivs: first- and second-order sums."""

import math

import numpy as np
import pytest

from support import reference_model as rm
import support
from support import DERIVS, FAST_FILE, KERNEL_FILE, SUMS_KERNEL, kernel_entry, step_entry

OOB = "Out of bounds on buffer access (axis %d)"
SENTINEL = -999.0
ORDER = ("model", "data", "weight", "scale", "residual", "grad", "atot", "AlBtot")
NONE = "None"  # a size that stands for passing None


def derivs(m):
    return m.linear_regressor_pseudo_huber_weighted_derivs


def a(*values):
    return np.array(values, dtype=np.float64)


assert_failure = support.assert_failure


def numbered(shape):
    """Entry values that tell every element apart: 100 + 10 * row + column."""
    if len(shape) == 1:
        return 100.0 + np.arange(shape[0], dtype=np.float64)
    rows, cols = np.indices(shape)
    return 100.0 + 10.0 * rows + cols


def make_case(N, m, n, seed=7, **sizes):
    """Arguments for N items of m rows and n columns: deterministic inputs, outputs
    and work arrays filled with entry values.  ``sizes`` overrides the extent of an
    array (an int or a shape) or passes None for it (NONE)."""
    rng = np.random.default_rng(seed)
    P = m * n
    shapes = dict(model=(P,), data=(N, m, n), weight=(N,), scale=(N,), residual=(m,),
                  grad=(m, n), atot=(P,), AlBtot=(P, P))
    case = {}
    for name, shape in shapes.items():
        size = sizes.get(name, shape)
        if size == NONE:
            case[name] = None
            continue
        shape = (size,) if isinstance(size, int) else tuple(size)
        if name in ("model", "data"):
            case[name] = rng.uniform(-2.0, 2.0, shape)
        elif name in ("weight", "scale"):
            case[name] = rng.uniform(0.5, 2.0, shape)
        elif name in ("atot", "AlBtot"):
            case[name] = numbered(shape)
        else:
            case[name] = np.full(shape, SENTINEL)
    return case


def run(m, sigma, lambda_b, case, **changes):
    """Native call and model on copies; returns the native outcome and its arrays by name."""
    args = dict(case, **changes)
    outcome, after = rm.run_both(derivs(m), rm.weighted_derivs, sigma, lambda_b,
                                 *(args[k] for k in ORDER))
    return outcome, dict(zip(ORDER, after[2:]))


@pytest.mark.parametrize(("lambda_b", "A00", "A01", "A11"), [
    (1.0, 0.7954951288348658, 0.26516504294495524, 0.08838834764831842),
    (0.0, 1.590990257669732, 0.5303300858899106, 0.17677669529663687),
])
def test_worked_example(m, lambda_b, A00, A01, A11):
    for fn in (derivs(m), rm.weighted_derivs):
        residual, grad, atot, AlBtot = np.zeros(1), np.zeros((1, 2)), np.zeros(2), np.zeros((2, 2))
        assert fn(1.0, lambda_b, a(2.0, 1.0), np.array([[[3.0, 5.0]]]), a(1.0), a(2.0),
                  residual, grad, atot, AlBtot) is None
        assert residual.tolist() == [2.0]
        assert grad.tolist() == [[6.0, 2.0]]
        assert atot.tolist() == [1.0606601717798212, 0.35355339059327373]
        assert AlBtot.tolist() == [[A00, A01], [A01, A11]]


def upper(P):
    return {(r, c) for r in range(P) for c in range(r, P)}


def coupling(rows, cols):
    """The elements of the blocks that couple row j with a later row jp."""
    return {(j * cols + k, jp * cols + l) for j in range(rows) for jp in range(j + 1, rows)
            for k in range(cols) for l in range(cols)}


@pytest.mark.parametrize("lambda_b", [1.0, 0.0])
@pytest.mark.parametrize(("rows", "cols"), [(2, 2), (3, 1), (1, 3)])
def test_touched_elements(m, rows, cols, lambda_b):
    P = rows * cols
    case = make_case(1, rows, cols, AlBtot=(P + 1, P + 2), atot=P + 1, grad=(rows + 1, cols + 1),
                     residual=rows + 1)
    entry = case["AlBtot"].copy()
    outcome, after = run(m, 1.0, lambda_b, case)
    assert outcome is None
    A = after["AlBtot"]
    changed = {(r, c) for r in range(P + 1) for c in range(P + 2) if A[r, c] != entry[r, c]}
    lower = {(r, c) for r in range(P) for c in range(r)}
    # only Bterm reaches the coupling blocks; nothing beyond the leading P x P block
    want = upper(P) if lambda_b == 1.0 else upper(P) - coupling(rows, cols)
    assert changed - lower == want
    assert all(A[r, c] == A[c, r] for r, c in lower)  # the mirror
    assert (after["atot"][:P] != numbered((P,))).all() and after["atot"][P] == 100.0 + P
    assert (after["grad"][rows, :] == SENTINEL).all() and (after["grad"][:, cols] == SENTINEL).all()
    assert after["residual"][rows] == SENTINEL


def test_Bterm_of_minus_one_is_no_failure(m):
    # an exact fit with sigma * scale = 1: Bterm is exactly -1.0 and no exception is pending
    atot, AlBtot = np.zeros(1), np.zeros((1, 1))
    derivs(m)(1.0, 1.0, a(2.0), np.array([[[2.0]]]), a(1.0), a(1.0), np.zeros(1), np.zeros((1, 1)),
              atot, AlBtot)
    assert atot.tolist() == [0.0] and AlBtot.tolist() == [[1.0]]  # (-1 * 0 * 0 + rhop) * w


def test_lower_triangle_untouched_by_the_loop(m):
    # item 1 fails after item 0's sums were added: nothing below the diagonal was
    # written, and the mirroring has not run
    case = make_case(2, 2, 2, scale=1)
    entry = case["AlBtot"].copy()
    outcome, after = run(m, 1.0, 1.0, case)
    assert_failure(outcome, IndexError, OOB % 0, [support.step_entry("derivs", "scale")])
    A = after["AlBtot"]
    assert all(A[r, c] == entry[r, c] for r in range(4) for c in range(r))
    assert all(A[r, c] != entry[r, c] for r, c in upper(4))


@pytest.mark.parametrize("sizes", [
    dict(),  # P = 4: the lower triangle becomes the mirror of the upper
    dict(AlBtot=(5, 6)),  # surplus untouched
    dict(model=NONE, weight=NONE, scale=NONE, residual=NONE, grad=NONE, atot=NONE),
    dict(AlBtot=(3, 3)),  # the read of [0, 3] fails on axis 1
    dict(AlBtot=(4, 3)),
    dict(AlBtot=(3, 4)),  # the store to [3, 0] fails on axis 0
    dict(AlBtot=NONE),
], ids=["exact", "larger", "none-but-AlBtot", "3x3", "4x3", "3x4", "AlBtot-None"])
def test_no_items_mirrors_only(m, sizes):
    case = make_case(0, 2, 2, **sizes)
    outcome, after = run(m, 0.0, 1.0, case)  # sigma 0 is never used
    A = case["AlBtot"]
    if A is not None and A.shape[0] >= 4 and A.shape[1] >= 4:
        assert outcome is None
        want = A.copy()
        for r in range(4):
            for c in range(r):
                want[r, c] = A[c, r]
        assert after["AlBtot"].tolist() == want.tolist()
    else:
        axis = 0 if A is not None and A.shape[1] >= 4 else 1
        assert_failure(outcome, IndexError, OOB % axis, [support.step_entry("derivs", "mirror")])
    for name in ("residual", "grad", "atot"):
        if case[name] is not None:
            assert after[name].tolist() == case[name].tolist()


@pytest.mark.parametrize(("data", "AlBtot"), [(None, None), (np.empty((0, 1, 1)), None),
                                              (np.empty((0, 0, 3)), None)])
def test_nothing_to_mirror(m, data, AlBtot):
    assert derivs(m)(0.0, 1.0, None, data, None, None, None, None, None, AlBtot) is None


@pytest.mark.parametrize(("sizes", "outcome"), [
    (dict(), None),
    (dict(scale=NONE), (IndexError, OOB % 0, 33)),
    (dict(weight=NONE), (IndexError, OOB % 0, 37)),
    (dict(scale=(1,)), (IndexError, OOB % 0, 33)),
])
def test_items_without_rows(m, sizes, outcome):
    # m = 0: P = 0, so nothing but scale and weight is read
    case = dict(make_case(2, 0, 3, **sizes), model=None, residual=None, grad=None, atot=None,
                AlBtot=None)
    got, _ = run(m, 1.0, 1.0, case)
    if outcome is None:
        assert got is None
        got, _ = run(m, 1.0, 1.0, case, scale=a(1.0, 0.0))
        assert_failure(got, ZeroDivisionError, "float division", [support.step_entry("derivs", "zero_division")])
    else:
        exc_type, message, line = outcome
        assert_failure(got, exc_type, message, [(DERIVS, FAST_FILE, line)])


def sums_failure(line):
    return [support.step_entry("derivs", "sums"), (SUMS_KERNEL, KERNEL_FILE, line)]


@pytest.mark.parametrize(("shape", "sizes", "axis", "entries"), [
    # residual, gradient and per-item failures of the entry point
    ((2, 2, 2), dict(residual=1), 0, [step_entry("derivs", "residual"), kernel_entry("residual", "row")]),
    ((2, 2, 2), dict(model=3), 0, [step_entry("derivs", "residual"), kernel_entry("residual", "intercept")]),
    ((2, 2, 2), dict(grad=(1, 2)), 0, [step_entry("derivs", "grad"), kernel_entry("grad", "coefficient")]),
    ((2, 2, 2), dict(grad=(2, 1)), 1, [step_entry("derivs", "grad"), kernel_entry("grad", "intercept")]),
    ((2, 2, 2), dict(grad=NONE), 1, [step_entry("derivs", "grad"), kernel_entry("grad", "coefficient")]),
    ((2, 2, 1), dict(grad=(2, 0)), 1, [step_entry("derivs", "grad"), kernel_entry("grad", "intercept")]),
    ((2, 2, 2), dict(scale=1), 0, [step_entry("derivs", "scale")]),
    ((2, 2, 2), dict(weight=1), 0, [step_entry("derivs", "weight")]),
    # the sums kernel: the first target out of range
    ((1, 2, 2), dict(atot=3), 0, sums_failure(48)),
    ((1, 1, 3), dict(atot=1), 0, sums_failure(42)),
    ((1, 1, 2), dict(atot=NONE), 0, sums_failure(42)),
    ((1, 1, 3), dict(AlBtot=(1, 3)), 0, sums_failure(44)),
    ((1, 1, 3), dict(AlBtot=(3, 2)), 1, sums_failure(46)),
    ((1, 1, 3), dict(AlBtot=(2, 3)), 0, sums_failure(49)),
    ((1, 1, 1), dict(AlBtot=NONE), 1, sums_failure(49)),
    ((1, 2, 3), dict(AlBtot=(6, 4)), 1, sums_failure(54)),
    ((1, 2, 2), dict(AlBtot=(4, 3)), 1, sums_failure(56)),
    ((1, 2, 1), dict(AlBtot=(2, 1)), 1, sums_failure(61)),
])
def test_failures(m, shape, sizes, axis, entries):
    case = make_case(*shape, **sizes)
    outcome, after = run(m, 1.0, 1.0, case)
    assert_failure(outcome, IndexError, OOB % axis, entries)
    A, entry = after["AlBtot"], case["AlBtot"]
    if A is not None:  # no mirroring after a failure
        assert all(A[r, c] == entry[r, c]
                   for r in range(A.shape[0]) for c in range(min(r, A.shape[1])))


def test_short_atot_keeps_earlier_updates(m):
    case = make_case(1, 2, 2, atot=3)
    outcome, after = run(m, 1.0, 1.0, case)
    assert_failure(outcome, IndexError, OOB % 0, sums_failure(48))
    assert all(after["atot"] != case["atot"])  # atot[0 .. 2] all gained their terms
    A, entry = after["AlBtot"], case["AlBtot"]
    assert A[2, 3] != entry[2, 3] and A[3, 3] == entry[3, 3]  # stopped before [3, 3]


def test_two_calls_add_both(m):
    case = make_case(1, 2, 2)
    case["atot"], case["AlBtot"] = np.zeros(4), np.zeros((4, 4))
    args = [case[k] for k in ORDER]
    derivs(m)(1.3, 0.7, *args)
    once = (case["atot"].copy(), case["AlBtot"].copy())
    derivs(m)(1.3, 0.7, *args)
    assert (once[0] != 0.0).all()
    assert case["atot"].tolist() == (2.0 * once[0]).tolist()  # t + t is exact
    assert case["AlBtot"].tolist() == (2.0 * once[1]).tolist()


@pytest.mark.parametrize(("rows", "cols"), [(2, 3), (3, 1), (1, 2)])
def test_matches_finite_differences(m, rows, cols):
    # With atot and AlBtot zero on entry and lambda_b = 1 they are the gradient and
    # the second derivatives of the objective with respect to the model vector.
    case = make_case(6, rows, cols, seed=rows * 10 + cols)
    P, sigma = rows * cols, 0.8
    case["atot"], case["AlBtot"] = np.zeros(P), np.zeros((P, P))
    derivs(m)(sigma, 1.0, *(case[k] for k in ORDER))

    def f(model):
        return m.linear_regressor_pseudo_huber_objective_func(
            sigma, model, case["data"], case["weight"], case["scale"], np.zeros(rows))

    x, eye = case["model"], np.eye(P)
    h = 1e-5
    grad = [(f(x + h * eye[p]) - f(x - h * eye[p])) / (2 * h) for p in range(P)]
    np.testing.assert_allclose(case["atot"], grad, rtol=1e-6, atol=1e-8)
    h = 1e-4
    hess = np.array([[(f(x + h * (eye[p] + eye[q])) - f(x + h * (eye[p] - eye[q]))
                       - f(x - h * (eye[p] - eye[q])) + f(x - h * (eye[p] + eye[q]))) / (4 * h * h)
                      for q in range(P)] for p in range(P)])
    np.testing.assert_allclose(case["AlBtot"], hess, rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("fault", [None, "zero scale", "short weight"])
def test_large_call_matches_model(m, fault):
    # thousands of contiguous items, failing near the end or not at all
    case = make_case(2000, 2, 2, seed=13, weight=1997 if fault == "short weight" else 2000)
    if fault == "zero scale":
        case["scale"][1993] = 0.0
    outcome, _ = run(m, 0.9, 0.6, case)
    assert (outcome is None) == (fault is None)


def random_args(rng):
    draw = rm.RandomDraw(rng)
    data = draw.data()
    P = draw.m * draw.n
    model = draw.vector(P)
    weight = draw.vector(draw.N)
    scale = draw.scale()
    residual = draw.vector(draw.m)
    grad = draw.array((draw.extent(draw.m), draw.extent(draw.n)))
    atot = draw.vector(P)
    AlBtot = draw.array((draw.extent(P), draw.extent(P)))
    lambda_b = draw.scalar(specials=(0.0, 1.0, -1.0, math.nan))
    return draw.scalar(), lambda_b, model, data, weight, scale, residual, grad, atot, AlBtot


def test_matches_model(m):
    seen = rm.check_random_cases(derivs(m), rm.weighted_derivs, random_args, 37, 400)
    assert seen == {"NoneType", "IndexError", "ZeroDivisionError"}
