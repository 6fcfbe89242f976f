"""Unusual and hostile argument objects.

Each call here ends in the stated exception or in the right result, never in a crash:
huge extents over zero strides, byte strides that are not multiples of 8, negative
strides, empty extents, ``_testbuffer`` exporters, a C exporter that fills in whatever
``Py_buffer`` it is told to (right or wrong) and counts its exports, Python classes whose
``__buffer__`` misbehaves, and scalars whose ``__float__`` / ``__index__`` raise, lie or
call back into the module.

"The right result" is that of the same call with plain contiguous NumPy arrays holding
the same values, or that of the reference model.
"""

import array
import sys
import warnings

import numpy as np
import pytest

from support import reference_model as ref
import support
from support.exporters import KINDS as EXPORTERS, PyExporter, raise_
from support.layouts import odd_view, overlapping, zero_strided
from support.outcomes import bits, outcome

NAMES, DOTTED, PARAMS, RANK = support.NAMES, support.DOTTED, support.PARAMS, support.RANK
ARG_LINE = support.ARG_LINE  # the line of a parameter's entry when its conversion or acquisition fails
MODEL_FN = {"objective": ref.objective, "derivs": ref.weighted_derivs, "update": ref.update_weights}
KINDS = sorted(NAMES)


def fn(m, kind):
    return getattr(m, NAMES[kind])


example = support.two_item_example


def plain_outcome(m, kind, args):
    """The outcome and final array contents of the call with plain contiguous copies."""
    plain = {k: (np.array(v, dtype=np.float64) if k in RANK and v is not None else v)
             for k, v in args.items()}
    got = outcome(lambda: fn(m, kind)(**plain))
    return got, {k: bits(v) for k, v in plain.items() if isinstance(v, np.ndarray)}


def assert_as_plain(m, kind, args, readback=None):
    """Calls ``kind`` with ``args`` and with plain copies of them; both must end alike.
    ``readback(name, obj)`` gives the values of a non-NumPy argument after the call."""
    readback = readback or (lambda name, obj: np.array(obj, dtype=np.float64))
    want, want_arrays = plain_outcome(m, kind, args)
    got = outcome(lambda: fn(m, kind)(**args))
    assert got == want
    for name, image in want_arrays.items():
        assert bits(readback(name, args[name])) == image, name
    return got




HUGE = 2 ** 40
RNG = np.random.default_rng(20240611)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, value", [("model", 0.5), ("weight", 0.75), ("scale", 2.0)])
def test_huge_zero_stride_input_reads_only_what_it_needs(m, kind, name, value):
    args = example(kind)
    args[name] = zero_strided(value, (HUGE,))
    plain = example(kind)
    plain[name] = np.full(4, value)
    got = outcome(lambda: fn(m, kind)(**args))
    want = outcome(lambda: fn(m, kind)(**plain))
    assert got == want and got[0] == "ok"
    for k, v in plain.items():
        if isinstance(v, np.ndarray) and k != name:
            assert bits(args[k]) == bits(v), k


HUGE_DATA_CASES = [
    # description, data shape, data values, overrides; each fails within a few items
    ("items, scale short", (HUGE, 2, 2), [[3.0, 5.0], [1.0, -2.0]],
     dict(scale=np.array([2.0, 0.5, 1.0]))),
    ("items, scale None", (HUGE, 2, 2), [[3.0, 5.0], [1.0, -2.0]], dict(scale=None)),
    ("items, sigma 0", (HUGE, 2, 2), [[3.0, 5.0], [1.0, -2.0]], dict(sigma=0.0)),
    ("items of no rows, weight short", (HUGE, 0, 3), np.zeros((0, 3)),
     dict(weight=np.array([1.0, 2.0, 3.0]), scale=np.ones(9))),
    ("rows, model short", (1, HUGE, 2), [1.0, 2.0],
     dict(residual=lambda: zero_strided(0.0, (HUGE,)))),
    ("columns, model short", (1, 1, HUGE), 1.0, dict(model=np.ones(5))),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("desc, shape, values, overrides", HUGE_DATA_CASES,
                         ids=[c[0] for c in HUGE_DATA_CASES])
def test_huge_zero_stride_data_fails_early_like_the_model(m, kind, desc, shape, values, overrides):
    def make():
        args = example(kind)
        args["data"] = zero_strided(values, shape)
        for k, v in overrides.items():
            if k in args:
                args[k] = v() if callable(v) else v.copy() if isinstance(v, np.ndarray) else v
        return args

    native_args, model_args = make(), make()
    got = outcome(lambda: fn(m, kind)(**native_args))
    try:
        MODEL_FN[kind](**model_args)
        want = ("ok", None)
    except ref.ModelError as e:
        want = ("raised", e.exc_type, e.message, e.entries)
    assert got[0] == "raised" and got == want
    for k, v in model_args.items():
        if isinstance(v, np.ndarray) and v.size < 100:
            assert bits(native_args[k]) == bits(v), k


@pytest.fixture
def tb():
    return pytest.importorskip("_testbuffer")


def empty_data(tb, shape):
    """A rank-3 buffer of no items whose other extents may be as large as any integer."""
    return tb.ndarray([1.0], shape=list(shape), strides=[0, 0, 0], format="d",
                      flags=tb.ND_WRITABLE)


OVERFLOWING_SHAPES = [(0, 2 ** 32, 2 ** 32), (0, 2 ** 62, 4), (0, 2 ** 63 - 1, 2),
                      (0, 3, 2 ** 62), (0, 1, 2 ** 63 - 1)]


@pytest.mark.parametrize("shape", OVERFLOWING_SHAPES, ids=str)
def test_mirroring_of_a_parameter_count_beyond_64_bits(m, tb, shape):
    """With no items the mirroring still runs over P = m * n parameters; a P that does
    not fit in 64 bits must still start the mirroring, which fails at AlBtot[0, 2]."""
    def make():
        args = example("derivs")
        args["data"] = empty_data(tb, shape)
        args["AlBtot"] = np.array([[1.0, 2.0], [3.0, 4.0]])
        return args

    native_args, model_args = make(), make()
    got = outcome(lambda: fn(m, "derivs")(**native_args))
    with pytest.raises(ref.ModelError) as want:
        ref.weighted_derivs(**model_args)
    assert got == ("raised", want.value.exc_type, want.value.message, want.value.entries)
    assert got[1:3] == (IndexError, "Out of bounds on buffer access (axis 1)")
    assert native_args["AlBtot"].tolist() == [[1.0, 2.0], [2.0, 4.0]]
    for k in ("residual", "grad", "atot"):
        assert bits(native_args[k]) == bits(model_args[k])


@pytest.mark.parametrize("kind", ["objective", "update"])
@pytest.mark.parametrize("shape", OVERFLOWING_SHAPES + [(0, 0, 2 ** 62)], ids=str)
def test_no_items_of_huge_extents(m, tb, kind, shape):
    args = example(kind)
    args["data"] = empty_data(tb, shape)
    before = {k: bits(v) for k, v in args.items() if isinstance(v, np.ndarray)}
    result = fn(m, kind)(**args)
    assert bits(result) == (bits(0.0) if kind == "objective" else None)
    assert {k: bits(v) for k, v in args.items() if isinstance(v, np.ndarray)} == before


def test_no_parameters_no_mirroring_whatever_the_items(m, tb):
    args = example("derivs")
    args["data"] = empty_data(tb, (0, 0, 2 ** 62))
    args["AlBtot"] = None
    assert fn(m, "derivs")(**args) is None


# --- byte strides that are not multiples of 8, negative strides -------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("offset, stride", [(1, 9), (3, 12), (7, 17), (5, -9), (2, -20)])
def test_unaligned_and_odd_strides_give_the_plain_result(m, kind, offset, stride):
    args = example(kind)
    for k, v in list(args.items()):
        if isinstance(v, np.ndarray):
            args[k] = odd_view(v, offset, stride, RNG)
    assert assert_as_plain(m, kind, args)[0] == "ok"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", ["model", "weight", "scale"])
@pytest.mark.parametrize("stride", [1, 3, 5])
def test_overlapping_elements_are_read_as_they_lie(m, kind, name, stride):
    args = example(kind)
    args[name] = overlapping(4 if name == "model" else 2, stride, 1, RNG)
    assert_as_plain(m, kind, args)


def test_overlapping_data_items(m):
    """Items one byte apart along every axis: each element is read from its own address."""
    raw = np.frombuffer(bytearray(RNG.bytes(64)), dtype=np.uint8)
    for kind in KINDS:
        args = example(kind)
        args["data"] = np.ndarray((2, 2, 2), dtype=np.float64, buffer=raw, offset=3,
                                  strides=(1, 2, 3))
        assert_as_plain(m, kind, args)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("layout", ["reversed", "F", "step"])
def test_negative_fortran_and_stepped_layouts(m, kind, layout):
    args = example(kind)
    for k, v in list(args.items()):
        if isinstance(v, np.ndarray):
            args[k] = ref.arrange(v, layout)
    assert_as_plain(m, kind, args)
    args = example(kind)
    for k, v in list(args.items()):
        if isinstance(v, np.ndarray):
            args[k] = ref.arrange(v, layout)
    ref.check_against_model(fn(m, kind), MODEL_FN[kind], *args.values())


# --- empty extents in any axis ------------------------------------------------------------

EMPTY_CASES = [(kind, name, axis) for kind in KINDS for name in PARAMS[kind] if name in RANK
               for axis in range(RANK[name])]


@pytest.mark.parametrize("kind, name, axis", EMPTY_CASES)
def test_an_empty_extent_in_any_axis(m, kind, name, axis):
    args = example(kind)
    shape = list(args[name].shape)
    shape[axis] = 0
    args[name] = np.zeros(shape)
    ref.check_against_model(fn(m, kind), MODEL_FN[kind], *args.values())


@pytest.mark.parametrize("kind", KINDS)
def test_every_array_empty(m, kind):
    args = example(kind)
    for k, v in list(args.items()):
        if isinstance(v, np.ndarray):
            args[k] = np.zeros((0,) * v.ndim)
    ref.check_against_model(fn(m, kind), MODEL_FN[kind], *args.values())


# --- _testbuffer exporters --------------------------------------------------------------


def tb_copy(tb, a, flags=None, **kw):
    """A _testbuffer ndarray with the values of the NumPy array ``a``."""
    flags = tb.ND_WRITABLE if flags is None else flags
    a = np.asarray(a, dtype=np.float64)
    return tb.ndarray(a.ravel().tolist() or [0.0], shape=list(a.shape), format="d",
                      flags=flags, **kw)


tb_released = EXPORTERS["testbuffer"].released


def tb_values(name, x):
    return np.array(x.tolist(), dtype=np.float64)


@pytest.mark.parametrize("kind", KINDS)
def test_testbuffer_arrays_give_the_plain_result(m, tb, kind):
    args = example(kind)
    for k, v in list(args.items()):
        if isinstance(v, np.ndarray):
            args[k] = tb_copy(tb, v)
    assert assert_as_plain(m, kind, args, readback=tb_values)[0] == "ok"
    assert all(tb_released(v) for v in args.values() if isinstance(v, tb.ndarray))


@pytest.mark.parametrize("kind", KINDS)
def test_testbuffer_fortran_and_negative_strides_with_offset(m, tb, kind):
    args = example(kind)
    for k, v in list(args.items()):
        if isinstance(v, np.ndarray) and v.ndim > 1:
            # Fortran order: element [i, j, ...] comes from the column-major list
            args[k] = tb.ndarray(np.asfortranarray(v).ravel(order="K").tolist(),
                                 shape=list(v.shape), format="d",
                                 flags=tb.ND_WRITABLE | tb.ND_FORTRAN)
        elif isinstance(v, np.ndarray):
            args[k] = tb.ndarray(v[::-1].tolist(), shape=list(v.shape), strides=[-8],
                                 offset=8 * (v.size - 1), format="d", flags=tb.ND_WRITABLE)
    for k, v in args.items():
        if isinstance(v, tb.ndarray):
            assert tb_values(k, v).tolist() == example(kind)[k].tolist(), k
    assert assert_as_plain(m, kind, args, readback=tb_values)[0] == "ok"
    assert all(tb_released(v) for v in args.values() if isinstance(v, tb.ndarray))


# --- a C exporter that fills in whatever Py_buffer it is told to ---------------------------

@pytest.fixture(scope="module")
def hx():
    try:
        return support.hostile_exporter()
    except Exception as e:  # noqa: BLE001 - no meson or no compiler here
        pytest.skip("cannot build the test exporter: %s" % e)


MODEL_VALUES = np.array([2.0, 1.0, -0.5, 0.25])


def exporter_model(hx, **kw):
    """An Exporter holding MODEL_VALUES, described by ``kw`` (default: the right way)."""
    desc = dict(format=b"d", shape=[4], strides=[8])
    desc.update(kw)
    e = hx.Exporter(48, **desc)
    e.fill(MODEL_VALUES.tobytes())
    return e


OK = "right result"
# Each row: what the exporter says about the objective's `model`, and what must happen.
# A message of None means any message; a tuple of outcomes means any one of them.
EXPORTER_CASES = [
    ("plain", {}, OK, None),
    ("no strides", dict(strides=None), OK, None),
    ("no shape, no strides", dict(shape=None, strides=None, len=32), (OK, ValueError), None),
    ("sub-offsets all -1", dict(suboffsets=[-1]), OK, None),
    ("sub-offset 0 over no bytes", dict(suboffsets=[0], shape=[0], len=0), "empty", None),
    ("negative extent", dict(shape=[-3]), (OK, ValueError, IndexError), None),
    ("huge extent, zero stride", dict(shape=[2 ** 62], strides=[0]), "zero", None),
    ("negative stride", dict(strides=[-8], offset=24), "reversed", None),
]


def run_model_case(m, e):
    args = example("objective")
    args["model"] = e
    return outcome(lambda: fn(m, "objective")(**args))


def plain_result(m, model):
    args = example("objective")
    args["model"] = model
    return outcome(lambda: fn(m, "objective")(**args))


@pytest.mark.parametrize("desc, kw, expected, message", EXPORTER_CASES,
                         ids=[c[0] for c in EXPORTER_CASES])
def test_exporter_descriptions(m, hx, desc, kw, expected, message):
    e = exporter_model(hx, **kw)
    got = run_model_case(m, e)
    assert e.counts[0] == 0, "an export is still outstanding"
    allowed = expected if isinstance(expected, tuple) else (expected,)
    want = {OK: plain_result(m, MODEL_VALUES.copy()),
            "empty": plain_result(m, np.zeros(0)),
            "reversed": plain_result(m, MODEL_VALUES[::-1].copy()),
            "zero": plain_result(m, np.full(4, MODEL_VALUES[0]))}
    for a in allowed:
        if isinstance(a, str):
            if got == want[a]:
                break
        elif got[0] == "raised" and got[1] is a:
            if message is not None:
                assert got[2] == message
            if a in (ValueError, BufferError):
                assert got[3][:1] == [(support.OBJECTIVE, support.FAST_FILE, 9)]
            break
    else:
        pytest.fail("%s: got %r, expected one of %r" % (desc, got, allowed))
    assert e.raw()[:32] == MODEL_VALUES.tobytes(), "the model was written"


# --- __buffer__ written in Python -----------------------------------------------------------


def dbl(values):
    return array.array("d", values)


def test_release_buffer_that_raises_keeps_the_outcome(m):
    seen = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_type)
    try:
        args = example("objective")
        want = outcome(lambda: fn(m, "objective")(**example("objective")))
        args["model"] = PyExporter(lambda f: memoryview(dbl(MODEL_VALUES)),
                                   on_release=lambda: raise_(RuntimeError("release")))
        assert outcome(lambda: fn(m, "objective")(**args)) == want
        assert seen == [RuntimeError]
        # on a failure path the call's own exception is the one that comes out
        args["residual"] = "not a buffer"
        with pytest.raises(TypeError) as info:
            fn(m, "objective")(**args)
        assert support.tb_entries(info.value)[:1] == [(support.OBJECTIVE, support.FAST_FILE, 12)]
        assert seen == [RuntimeError, RuntimeError]
    finally:
        sys.unraisablehook = hook


@pytest.mark.parametrize("kind", KINDS)
def test_dunder_buffer_calls_back_into_the_module(m, kind):
    """While the outer call holds its first arrays, ``__buffer__`` of a later one runs all
    three functions, on its own arrays and on the outer call's ones."""
    inner = []

    def reenter(flags):
        for k in KINDS:
            own = example(k)
            inner.append((k, outcome(lambda: fn(m, k)(**own)), bits(own[PARAMS[k][-1]])))
        # the outer call's model is exported already: using it again is fine
        inner.append(("shared", outcome(lambda: fn(m, "objective")(
            1.5, outer["model"], example("objective")["data"], np.ones(2), np.ones(2),
            np.zeros(2))), None))
        return memoryview(example(kind)["scale"])

    want = {}
    for k in KINDS:
        own = example(k)
        want[k] = (outcome(lambda: fn(m, k)(**own)), bits(own[PARAMS[k][-1]]))
    shared = outcome(lambda: fn(m, "objective")(1.5, example("objective")["model"],
                                                example("objective")["data"], np.ones(2),
                                                np.ones(2), np.zeros(2)))
    outer = example(kind)
    outer["model"] = dbl(outer["model"])
    expected = plain_outcome(m, kind, example(kind))[0]
    outer["scale"] = PyExporter(reenter)
    assert outcome(lambda: fn(m, kind)(**outer)) == expected
    assert inner == [(k, *want[k]) for k in KINDS] + [("shared", shared, None)]
    outer["model"].append(1.0)  # released


def test_dunder_buffer_sees_earlier_arrays_held_and_later_ones_free(m):
    """Acquisition is in parameter order: from ``data``'s ``__buffer__`` the ``model`` can
    not be resized (it is exported), while ``scale`` can, and the call reads the new one."""
    args = example("objective")
    args["model"] = dbl(args["model"])
    args["scale"] = dbl([2.0])  # will grow to two entries before it is acquired
    seen = []

    def action(flags):
        try:
            args["model"].append(0.0)
            seen.append("model resized")
        except BufferError:
            seen.append("model held")
        args["scale"].append(0.75)
        return memoryview(example("objective")["data"])

    data = example("objective")["data"]
    args["data"] = PyExporter(action)
    want = outcome(lambda: fn(m, "objective")(**dict(example("objective"), data=data)))
    assert outcome(lambda: fn(m, "objective")(**args)) == want
    assert seen == ["model held"]


# --- __float__ and __index__ -----------------------------------------------------------------


class Boom(ArithmeticError):
    pass


class RaisingFloat:
    def __float__(self):
        raise Boom("no float today")


class IntFromFloat:
    def __float__(self):
        return 3


class StrFromFloat:
    def __float__(self):
        return "1.5"


class FloatSub(float):
    pass


class SubFromFloat:
    def __float__(self):
        return FloatSub(1.5)


class IndexOnly:
    def __index__(self):
        return 3


class HugeIndex:
    def __index__(self):
        return 10 ** 400


class FloatFromIndex:
    def __index__(self):
        return 2.5


class RaisingIndex:
    def __index__(self):
        raise Boom("no index today")


class MinusOne:
    def __float__(self):
        return -1.0


SCALARS = [
    # object, the value it converts to, or the exception type and message
    (RaisingFloat(), Boom, "no float today"),
    (IntFromFloat(), TypeError, "IntFromFloat.__float__ returned non-float (type int)"),
    (StrFromFloat(), TypeError, "StrFromFloat.__float__ returned non-float (type str)"),
    (HugeIndex(), OverflowError, "int too large to convert to float"),
    (FloatFromIndex(), TypeError, "__index__ returned non-int (type float)"),
    (RaisingIndex(), Boom, "no index today"),
    (IndexOnly(), 3.0, None),
    (MinusOne(), -1.0, None),
    (True, 1.0, None),
    (2 ** 53 + 1, float(2 ** 53 + 1), None),
]


@pytest.mark.parametrize("kind, param", [("objective", "sigma"), ("derivs", "sigma"),
                                         ("derivs", "lambda_b"), ("update", "sigma")])
@pytest.mark.parametrize("obj, expected, message", SCALARS, ids=lambda v: type(v).__name__)
def test_scalar_conversions(m, kind, param, obj, expected, message):
    args = example(kind)
    before = {k: bits(v) for k, v in args.items() if isinstance(v, np.ndarray)}
    args[param] = obj
    if isinstance(expected, float):
        want = plain_outcome(m, kind, dict(example(kind), **{param: expected}))
        assert outcome(lambda: fn(m, kind)(**args)) == want[0]
        assert {k: bits(v) for k, v in args.items() if isinstance(v, np.ndarray)} == want[1]
        return
    with pytest.raises(expected) as info:
        fn(m, kind)(**args)
    assert str(info.value) == message
    assert support.tb_entries(info.value) == [
        (DOTTED[kind], support.FAST_FILE, ARG_LINE[kind][param])]
    assert {k: bits(v) for k, v in args.items() if isinstance(v, np.ndarray)} == before


def test_float_subclass_from_dunder_float_is_taken_with_its_warning(m):
    args = example("objective")
    want = plain_outcome(m, "objective", example("objective"))[0]
    args["sigma"] = SubFromFloat()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert outcome(lambda: fn(m, "objective")(**args)) == want
    assert [w.category for w in caught] == [DeprecationWarning]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            fn(m, "objective")(**args)
    assert support.tb_entries(info.value) == [(support.OBJECTIVE, support.FAST_FILE, 8)]


class Reentrant:
    """Converts to ``value`` through ``__float__`` (or ``__index__``) after running
    ``work``, which may call the module."""

    def __init__(self, value, work):
        self.value, self.work = value, work

    def __float__(self):
        self.work()
        return float(self.value)


class ReentrantIndex:
    def __init__(self, value, work):
        self.value, self.work = value, work

    def __index__(self):
        self.work()
        return int(self.value)


def shared_args(k, outer):
    """Arguments of ``k`` that take the outer call's arrays where the names agree."""
    own = example(k)
    args = {p: (outer[p] if isinstance(outer.get(p), np.ndarray) else own[p]) for p in PARAMS[k]}
    args["sigma"] = 1.25
    return args


@pytest.mark.parametrize("kind, param", [("objective", "sigma"), ("derivs", "sigma"),
                                         ("derivs", "lambda_b"), ("update", "sigma")])
@pytest.mark.parametrize("conversion", [Reentrant, ReentrantIndex])
def test_conversion_calling_back_into_the_module(m, kind, param, conversion):
    """The conversion runs every function of the module, once on the outer call's own
    arrays (before they are acquired) and once on fresh ones: everything comes out as if
    the inner calls had run first, one after another."""
    def inner_calls(outer, log):
        for k in KINDS:
            shared = shared_args(k, outer)
            log.append(outcome(lambda: fn(m, k)(**shared)))
            fresh = example(k)
            log.append((outcome(lambda: fn(m, k)(**fresh)),
                        [bits(v) for v in fresh.values() if isinstance(v, np.ndarray)]))

    serial = example(kind)
    serial_log = []
    inner_calls(serial, serial_log)
    serial[param] = 2.0
    serial_outer = outcome(lambda: fn(m, kind)(**serial))

    args = example(kind)
    log = []
    args[param] = conversion(2.0, lambda: inner_calls(args, log))
    assert outcome(lambda: fn(m, kind)(**args)) == serial_outer
    assert log == serial_log
    for k, v in args.items():
        if isinstance(v, np.ndarray):
            assert bits(v) == bits(serial[k]), k


def test_deeply_nested_reentry(m):
    """Each conversion of sigma makes another call whose own sigma converts the same way,
    sixty calls deep; each call's result is that of its sigma alone."""
    depth = 60
    args = list(example("objective").values())[1:]
    results = []

    def nested(level):
        if level == depth:
            return 1.0
        return Reentrant(1.0 + level / 8.0, lambda: results.append(
            (level + 1, fn(m, "objective")(nested(level + 1), *args))))

    outer = fn(m, "objective")(nested(0), *args)
    assert [lvl for lvl, _ in results] == list(range(depth, 0, -1))
    for level, result in results + [(0, outer)]:
        sigma = 1.0 + level / 8.0 if level < depth else 1.0
        assert bits(result) == bits(fn(m, "objective")(sigma, *args)), level


def test_conversion_that_resizes_an_array_before_it_is_acquired(m):
    args = example("update")
    args["weight"] = dbl([1.0])
    args["new_weight"] = dbl([9.0, 9.0])

    def grow():
        args["weight"].append(0.5)

    args["sigma"] = Reentrant(1.5, grow)
    fn(m, "update")(**args)
    want = example("update")
    fn(m, "update")(**want)
    assert bits(np.array(args["new_weight"])) == bits(want["new_weight"])
    args["weight"].append(1.0)  # and released afterwards


def test_conversion_that_shrinks_an_array_gives_the_stated_error(m):
    args = example("update")
    args["scale"] = dbl([2.0, 0.75])

    def shrink():
        del args["scale"][1:]

    args["sigma"] = Reentrant(1.5, shrink)
    with pytest.raises(IndexError) as info:
        fn(m, "update")(**args)
    assert str(info.value) == "Out of bounds on buffer access (axis 0)"
    assert support.tb_entries(info.value) == [support.step_entry("update", "scale")]

