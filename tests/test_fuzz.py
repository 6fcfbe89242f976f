"""Property-based comparison of the three functions with the bit-exact reference model.

Hypothesis draws the sizes (items, rows, columns), arrays that are too short, exactly
long enough or longer, None in place of any array, the memory layout of every array
(contiguous, Fortran order, reversed, stepped, unaligned with odd byte strides, stride 0)
and values that include NaN, infinities, subnormals, signed zeros and exact fits; each
call must end as the model does: the same result bits, or the same exception type,
message and traceback entries, and the same final contents of every array.

Each function is fuzzed twice: with small sizes drawn element by element, and with calls
large enough for the module's fast paths (up to 300 items, 17 columns, blocks of items and
their remainders), whose values come from a seeded generator with special values dropped
in.

In CI the run is fixed (derandomized) and bounded: ``VANTREL_FUZZ_EXAMPLES`` small examples
per function (default 500) and half as many large ones.  A longer run with fresh random
examples, whose failures are kept in the Hypothesis database and replayed first next time:

    VANTREL_FUZZ_EXAMPLES=20000 VANTREL_FUZZ_RANDOM=1 ./scripts/test tests/test_fuzz.py

and against the sanitized build:

    VANTREL_FUZZ_EXAMPLES=5000 VANTREL_FUZZ_RANDOM=1 ./scripts/sanitize tests/test_fuzz.py
"""

import math
import os

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from support import reference_model as ref

EXAMPLES = int(os.environ.get("VANTREL_FUZZ_EXAMPLES", "500"))
RANDOM = os.environ.get("VANTREL_FUZZ_RANDOM", "") not in ("", "0")

FUZZ = settings(
    max_examples=EXAMPLES,
    derandomize=not RANDOM,
    database=settings.default.database if RANDOM else None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)

SPECIAL = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324, -5e-324,
           2.2250738585072014e-308, 1e-200, -1e-200, 1e-160, 1e154, 1e300, -1.0, 1.0, 0.5]
# Mostly ordinary values, so that sums stay finite and exact fits happen; then the
# special ones; then anything at all.
VALUES = st.one_of(
    st.integers(-3, 3).map(float),
    st.floats(-8.0, 8.0, allow_subnormal=False),
    st.sampled_from(SPECIAL),
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
)
SCALARS = st.one_of(st.sampled_from([1.0, 0.5, 2.0, -1.5, 0.0, 1e-200, 1e-160, math.inf,
                                     math.nan]),
                    VALUES)
LAYOUTS = st.sampled_from(ref.LAYOUTS)


@st.composite
def array_arg(draw, shape, none_chance=True):
    """None, or a float64 array of ``shape`` in any of the reference model's layouts."""
    if none_chance and draw(st.integers(0, 19)) == 0:
        return None
    values = draw(hnp.arrays(np.float64, shape, elements=VALUES))
    return ref.arrange(values, draw(LAYOUTS))


@st.composite
def big_array_arg(draw, shape, none_chance=True):
    """Like ``array_arg`` for arrays too large to draw element by element: the values
    come from a generator seeded by Hypothesis, with a few special values dropped in."""
    if none_chance and draw(st.integers(0, 39)) == 0:
        return None
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    size = int(np.prod(shape))
    flavour = draw(st.sampled_from(["normal", "integers", "wide", "positive"]))
    if flavour == "normal":
        values = rng.normal(size=size)
    elif flavour == "integers":
        values = rng.integers(-3, 4, size=size).astype(np.float64)
    elif flavour == "wide":
        values = rng.normal(size=size) * 10.0 ** rng.integers(-300, 300, size=size)
    else:
        values = rng.uniform(0.25, 4.0, size=size)
    if size:
        for _ in range(draw(st.integers(0, 4))):
            values[draw(st.integers(0, size - 1))] = draw(st.sampled_from(SPECIAL))
    return ref.arrange(values.reshape(shape), draw(LAYOUTS))


def near(draw, needed):
    """A length around ``needed``: mostly enough, sometimes short, sometimes longer."""
    delta = draw(st.sampled_from([0] * 12 + [1, 2, -1, -2]))
    return max(needed + delta, 0)


@st.composite
def sizes(draw):
    return draw(st.integers(0, 4)), draw(st.integers(0, 3)), draw(st.integers(0, 3))


@st.composite
def alias_of(draw, candidates):
    """A rank-1 view of the memory of one of ``candidates`` (arrays or None): the whole
    array, shifted by one element either way, reversed, or one row or column of an item."""
    arrays = [a for a in candidates if isinstance(a, np.ndarray) and a.size > 0]
    if not arrays:
        return None
    a = draw(st.sampled_from(arrays))
    if a.ndim == 3:
        return draw(st.sampled_from([a[0, 0], a[0, :, -1], a[-1, -1]]))
    return draw(st.sampled_from([a, a[1:], a[:-1], a[::-1]]))


@st.composite
def common(draw, aliasing=False):
    """sigma, model, data, weight, scale, residual, and the sizes.  With ``aliasing``,
    the written ``residual`` may share memory with an array that is read: every element is
    then read and written in the order of the module's steps, as the model does."""
    N, m, n = draw(sizes())
    P = m * n
    sigma = draw(SCALARS)
    data = draw(array_arg((N, m, n)))
    if data is not None:
        N, m, n = data.shape
    else:
        N = m = n = 0
    model = draw(array_arg((near(draw, P),)))
    weight = draw(array_arg((near(draw, N),)))
    scale = draw(st.one_of(array_arg((near(draw, N),)), st.just(weight)))  # may alias
    residual = draw(array_arg((near(draw, m),)))
    if aliasing and draw(st.integers(0, 7)) == 0:
        residual = draw(alias_of([model, data, weight, scale]))
    return (sigma, model, data, weight, scale, residual), (N, m, n)


@st.composite
def big_common(draw, max_items, max_rows, max_cols, aliasing=False):
    """sigma, model, data, weight, scale, residual of calls large enough for the
    module's fast paths (blocks of items, one-row items, wide items)."""
    N = draw(st.one_of(st.integers(4, max_items), st.integers(0, max_items)))
    m = draw(st.one_of(st.integers(1, max_rows), st.integers(0, max_rows)))
    n = draw(st.one_of(st.integers(1, max_cols), st.integers(0, max_cols)))
    # Mostly every array long enough (where the fast paths may run), sometimes not.
    fits = draw(st.integers(0, 3)) > 0
    length = (lambda needed: needed + draw(st.integers(0, 2))) if fits else (
        lambda needed: near(draw, needed))
    none = not fits
    sigma = draw(st.sampled_from([1.0, 0.75, 2.0, -1.5, 0.0, 1e-160, math.inf, math.nan]))
    data = draw(big_array_arg((N, m, n), none_chance=False))
    model = draw(big_array_arg((length(m * n),), none))
    weight = draw(big_array_arg((length(N),), none))
    scale = draw(big_array_arg((length(N),), none))
    residual = draw(big_array_arg((length(m),), none))
    if aliasing and draw(st.integers(0, 7)) == 0:
        residual = draw(alias_of([model, data, weight, scale]))
    return (sigma, model, data, weight, scale, residual), (N, m, n, length, none)


@st.composite
def objective_args(draw):
    args, _ = draw(common(aliasing=True))
    return args


@st.composite
def update_args(draw):
    (sigma, model, data, weight, scale, residual), (N, m, n) = draw(common(aliasing=True))
    # new_weight may be weight itself (the weights are then updated in place), or share
    # memory with any other array in any other way
    new_weight = draw(st.one_of(array_arg((near(draw, N),)), st.just(weight),
                                alias_of([model, data, weight, scale, residual])))
    return sigma, model, data, weight, scale, residual, new_weight


@st.composite
def derivs_args(draw):
    (sigma, model, data, weight, scale, residual), (N, m, n) = draw(common())
    P = m * n
    lambda_b = draw(SCALARS)
    grad = draw(array_arg((near(draw, m), near(draw, n))))
    atot = draw(array_arg((near(draw, P),)))
    AlBtot = draw(array_arg((near(draw, P), near(draw, P))))
    return sigma, lambda_b, model, data, weight, scale, residual, grad, atot, AlBtot


def compare(native_fn, model_fn, args):
    got = ref.check_against_model(native_fn, model_fn, *args)
    # how the examples ended: see --hypothesis-show-statistics
    if isinstance(got, BaseException):
        event("raised %s (%s)" % (type(got).__name__, str(got)[-7:]))
    else:
        event("returned")


@FUZZ
@given(args=objective_args())
def test_objective_matches_the_model(m, args):
    compare(m.linear_regressor_pseudo_huber_objective_func, ref.objective, args)


@FUZZ
@given(args=update_args())
def test_update_weights_matches_the_model(m, args):
    compare(m.linear_regressor_pseudo_huber_update_weights, ref.update_weights, args)


@FUZZ
@given(args=derivs_args())
def test_weighted_derivs_matches_the_model(m, args):
    compare(m.linear_regressor_pseudo_huber_weighted_derivs, ref.weighted_derivs, args)


BIG = settings(FUZZ, max_examples=max(EXAMPLES // 2, 20))


@st.composite
def big_objective_args(draw):
    args, _ = draw(big_common(300, 4, 17, aliasing=True))
    return args


@st.composite
def big_update_args(draw):
    (sigma, model, data, weight, scale, residual), (N, m, n, length, none) = draw(
        big_common(300, 4, 17, aliasing=True))
    new_weight = draw(st.one_of(big_array_arg((length(N),), none), st.just(weight),
                                alias_of([model, data, weight, scale, residual])))
    return sigma, model, data, weight, scale, residual, new_weight


@st.composite
def big_derivs_args(draw):
    (sigma, model, data, weight, scale, residual), (N, m, n, length, none) = draw(
        big_common(24, 4, 7))
    P = m * n
    lambda_b = draw(st.sampled_from([1.0, 0.0, 0.5, -2.0, math.nan]))
    grad = draw(big_array_arg((length(m), length(n)), none))
    atot = draw(big_array_arg((length(P),), none))
    AlBtot = draw(big_array_arg((length(P), length(P)), none))
    return sigma, lambda_b, model, data, weight, scale, residual, grad, atot, AlBtot


@BIG
@given(args=big_objective_args())
def test_large_objective_matches_the_model(m, args):
    compare(m.linear_regressor_pseudo_huber_objective_func, ref.objective, args)


@BIG
@given(args=big_update_args())
def test_large_update_weights_matches_the_model(m, args):
    compare(m.linear_regressor_pseudo_huber_update_weights, ref.update_weights, args)


@BIG
@given(args=big_derivs_args())
def test_large_weighted_derivs_matches_the_model(m, args):
    compare(m.linear_regressor_pseudo_huber_weighted_derivs, ref.weighted_derivs, args)
