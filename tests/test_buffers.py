"""Acceptance and layout of the array arguments, and the standard library's exporters (the
rejections and releases are tables of their own: test_rejections, test_releases)."""

import array
import ctypes
import struct
import sys

import numpy as np
import pytest

import support
from support.exporters import HandMade, RawBuffer
from support.layouts import LAYOUTS, expected_storage, strided


def ndarray(items, *, writable=True, pil=False, fortran=False, **kw):
    """A _testbuffer ndarray (the test skips where the interpreter has none), writable
    unless asked otherwise."""
    tb = pytest.importorskip("_testbuffer")
    flags = ((tb.ND_WRITABLE if writable else 0) | (tb.ND_PIL if pil else 0)
             | (tb.ND_FORTRAN if fortran else 0))
    return tb.ndarray(items, flags=flags, **kw)


NAMES, DOTTED, PARAMS, RANK = support.NAMES, support.DOTTED, support.PARAMS, support.RANK
LINE = {kind: {p: line for p, line in lines.items() if p in RANK} for kind, lines in support.ARG_LINE.items()}
ARRAY_PARAMS = [(kind, p) for kind in sorted(LINE) for p in LINE[kind]]
OBJECTIVE_OF_EXAMPLE = 0.41421356237309515
example = support.worked_example


def call(m, kind, args):
    return getattr(m, NAMES[kind])(*args.values())


def entry(kind, line):
    return (DOTTED[kind], support.FAST_FILE, line)


# ---- element format ------------------------------------------------------------------------

BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"


def mismatch(description):
    return "Buffer dtype mismatch, expected 'double' but got %s" % description


def not_end(description):
    return "Buffer dtype mismatch, expected end but got %s" % description


class Pair(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double)]


def structured(*fields):
    a = np.zeros(2, [(f, "f8") for f in fields])
    a[fields[0]] = [2.0, 1.0]
    return a


# What the standard library's exporters hand over (NumPy's and _testbuffer's formats are
# the format table's); None marks a buffer that is read as the model [2.0, 1.0].
EXPORTERS = [
    ("numpy-unaligned", lambda: strided([2.0, 1.0], pitch=12, lead=3), None),
    ("ctypes-array", lambda: (ctypes.c_double * 2)(2.0, 1.0), None),
    ("ctypes-struct", lambda: (Pair * 2)(Pair(2.0), Pair(1.0)), None),
    ("array-d", lambda: array.array("d", [2.0, 1.0]), None),
    ("memoryview-cast", lambda: memoryview(bytearray(struct.pack("<2d", 2, 1))).cast("d"),
     None),
    ("ctypes-big-endian", lambda: (ctypes.c_double.__ctype_be__ * 2)(), BIG_ENDIAN),
    ("numpy-two-fields", lambda: structured("x", "y"), not_end("'double'")),
    ("bytearray", lambda: bytearray(16), mismatch("'unsigned char'")),
    ("bytearray-8", lambda: bytearray(8), mismatch("'unsigned char'")),
    ("empty-bytearray", lambda: bytearray(), mismatch("'unsigned char'")),
    ("array-q", lambda: array.array("q", [1, 2]), mismatch("'long long'")),
    ("memoryview-f", lambda: memoryview(bytearray(8)).cast("f"), mismatch("'float'")),
]


@pytest.mark.parametrize("make, message", [e[1:] for e in EXPORTERS],
                         ids=[e[0] for e in EXPORTERS])
def test_exporters(m, make, message):
    args = example("objective") | {"model": make()}
    if message is None:
        assert call(m, "objective", args) == OBJECTIVE_OF_EXAMPLE
        return
    with pytest.raises(ValueError) as info:
        call(m, "objective", args)
    assert str(info.value) == message
    assert support.tb_entries(info.value) == [entry("objective", 9)]


# ---- every array parameter of every function -----------------------------------------------

def wrong_rank(rank):
    return 2 if rank == 1 else 1


FAILURES = {
    # kind of failure: (bad object for a parameter of rank r, exception, message)
    "no-buffer": (lambda r: [0.0], TypeError, "a bytes-like object is required, not 'list'"),
    "read-only": (lambda r: b"\0" * 8, BufferError, "Object is not writable."),
    "rank": (lambda r: np.zeros((1,) * wrong_rank(r)), ValueError,
             "Buffer has wrong number of dimensions (expected {r}, got {g})"),
    "format": (lambda r: np.zeros((1,) * r, np.int32), ValueError, mismatch("'int'")),
}


@pytest.mark.parametrize("kind, param", ARRAY_PARAMS)
@pytest.mark.parametrize("failure", sorted(FAILURES))
def test_each_array_argument(m, kind, param, failure):
    make, exc_type, message = FAILURES[failure]
    r = RANK[param]
    args = example(kind)
    args[param] = make(r)
    with pytest.raises(exc_type) as info:
        call(m, kind, args)
    assert str(info.value) == message.format(r=r, g=wrong_rank(r))
    entries = support.tb_entries(info.value)
    if failure in ("no-buffer", "read-only"):
        assert entries[:1] == [entry(kind, LINE[kind][param])]   # the exporter may add more
    else:
        assert entries == [entry(kind, LINE[kind][param])]
    # nothing has been read or written
    for name, value in example(kind).items():
        if name != param and isinstance(value, np.ndarray):
            assert args[name].tolist() == value.tolist()


@pytest.mark.parametrize("kind, param", ARRAY_PARAMS)
def test_rank_is_tested_before_format(m, kind, param):
    r = RANK[param]
    for bad in (RawBuffer("e", shape=(2,) * wrong_rank(r)),
                np.zeros((1,) * wrong_rank(r), np.int32)):
        with pytest.raises(ValueError) as info:
            call(m, kind, example(kind) | {param: bad})
        assert str(info.value) == \
            "Buffer has wrong number of dimensions (expected %d, got %d)" % (r, wrong_rank(r))
    if r != 1:
        with pytest.raises(ValueError, match=r"\(expected %d, got 1\)" % r):
            call(m, kind, example(kind) | {param: bytearray(8)})


def not_direct(axis):
    return "Buffer not compatible with direct access in dimension %d." % axis


NO_STRIDES = "Buffer exposes suboffsets but no strides"


@pytest.mark.parametrize("param, shape, strides, suboffsets, message", [
    ("model", (2,), (8,), (-1,), None),      # sub-offsets that ask for no indirection
    ("model", (2,), (8,), (0,), not_direct(0)),
    ("model", (2,), None, (-1,), NO_STRIDES),
    ("data", (1, 1, 2), (16, 16, 8), (-1, -1, 0), not_direct(2)),
    ("data", (1, 1, 2), (16, 16, 8), (-1, 0, 0), not_direct(1)),   # the first axis decides
    ("data", (1, 1, 2), None, (-1, -1, -1), NO_STRIDES),
    ("data", (1, 1, 2), None, (0, -1, -1), not_direct(0)),         # extent 1 needs no stride
    ("data", (1, 1, 2), None, (-1, 0, -1), not_direct(1)),
    ("data", (1, 1, 1), None, (-1, -1, -1), None),
    ("data", (0, 1, 2), (16, 16, 8), (0, 0, 0), None),            # no bytes: not looked at
    ("data", (2, 0, 2), None, (0, 0, 0), None),
])
def test_suboffsets_given_unasked(m, param, shape, strides, suboffsets, message):
    """An exporter that breaks the protocol: sub-offsets, and perhaps no strides, although
    the request asked for neither."""
    count = int(np.prod(shape))
    values = ([2.0, 1.0] if param == "model" else [3.0, 5.0] * count)[:count]
    plain = example("objective") | {"weight": np.ones(2), "scale": np.array([2.0, 0.5]),
                                    param: np.array(values).reshape(shape)}
    hand = HandMade("d", values, shape=shape, strides=strides, suboffsets=suboffsets)
    args = plain | {param: hand}
    refs = sys.getrefcount(hand)
    if message is None:
        assert call(m, "objective", args) == call(m, "objective", plain)
    else:
        with pytest.raises(ValueError) as info:
            call(m, "objective", args)
        assert str(info.value) == message
        assert support.tb_entries(info.value) == [entry("objective", LINE["objective"][param])]
    assert sys.getrefcount(hand) == refs        # released


@pytest.mark.parametrize("kind", sorted(PARAMS))
def test_no_strides_means_c_order(m, kind):
    plain = random_args(kind)
    expected = call(m, kind, plain)
    args = {p: v if isinstance(v, float) else HandMade("d", v.ravel().tolist(), shape=v.shape)
            for p, v in random_args(kind).items()}
    assert call(m, kind, args) == expected
    for p, v in plain.items():
        if not isinstance(v, float):
            assert args[p].doubles(v.size) == v.ravel().tolist(), p


@pytest.mark.parametrize("kind", sorted(PARAMS))
def test_none_for_every_array(m, kind):
    scalars = [1.0] * (2 if kind == "derivs" else 1)
    nones = [None] * (len(PARAMS[kind]) - len(scalars))
    assert call(m, kind, dict(enumerate(scalars + nones))) == (0.0 if kind == "objective"
                                                                  else None)
    # each parameter alone, beside a data set without items; even sigma = 0 is not divided by
    for param in LINE[kind]:
        args = example(kind) | {"sigma": 0.0, "data": np.zeros((0, 1, 1)), param: None}
        assert call(m, kind, args) == (0.0 if kind == "objective" else None)


@pytest.mark.parametrize("kind", sorted(PARAMS))
def test_extent_zero_arrays(m, kind):
    result = 0.0 if kind == "objective" else None
    empties = {p: np.zeros((0,) * RANK[p]) for p in LINE[kind]}
    assert call(m, kind, example(kind) | empties) == result
    # no items of 5 x 7, and three items without rows; only the mirroring of the
    # weighted derivatives reaches AlBtot then
    args = example(kind) | empties | {"data": np.zeros((0, 5, 7))}
    if kind == "derivs":
        args["AlBtot"] = np.zeros((35, 35))
    assert call(m, kind, args) == result
    args = example(kind) | empties | {"data": np.zeros((3, 0, 2)), "weight": np.ones(3),
                                      "scale": np.ones(3)}
    if kind == "update":
        args["new_weight"] = np.zeros(3)
    assert call(m, kind, args) == result
    # extent-0 buffers of other exporters
    for empty in (array.array("d"), memoryview(bytearray()).cast("d"),
                  RawBuffer("d", [], shape=(0,))):
        assert call(m, "objective", example("objective") | {
            "data": np.zeros((0, 1, 2)), "model": empty, "residual": empty}) == 0.0


# ---- layouts --------------------------------------------------------------------------------

def random_args(kind, seed=7):
    rng = np.random.default_rng(seed)
    N, mm, n = 3, 2, 3
    values = dict(sigma=0.8, lambda_b=0.6, model=rng.normal(size=mm * n),
                  data=rng.normal(size=(N, mm, n)), weight=rng.uniform(0.5, 2, N),
                  scale=rng.uniform(0.5, 2, N), residual=rng.normal(size=mm),
                  grad=rng.normal(size=(mm, n)), atot=rng.normal(size=mm * n),
                  AlBtot=rng.normal(size=(mm * n, mm * n)), new_weight=rng.normal(size=N))
    return {p: values[p] for p in PARAMS[kind]}


def results(result, args):
    return (np.float64(result).tobytes() if result is not None else None,
            [np.array(v).tobytes() for v in args.values() if not isinstance(v, float)])


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("kind", sorted(PARAMS))
def test_layouts_read_and_write_through_strides(m, kind, layout):
    plain = random_args(kind)
    expected = results(call(m, kind, plain), plain)
    args = {p: v if isinstance(v, float) else strided(v, **LAYOUTS[layout])
            for p, v in random_args(kind).items()}
    before = {p: bytes(v.base) for p, v in args.items() if not isinstance(v, float)}
    assert results(call(m, kind, args), args) == expected
    for p, raw in before.items():   # the elements hold the results, the bytes between are kept
        assert args[p].base == expected_storage(args[p], raw, plain[p]), p


def test_zero_strides_on_inputs(m):
    """A zero stride repeats one element; the arrays that are only read may have one."""
    def repeat(value, shape, zero_axes):
        base = np.array(np.broadcast_to(value, shape))
        strides = [0 if a in zero_axes else s for a, s in enumerate(base.strides)]
        return np.lib.stride_tricks.as_strided(base, shape, strides, writeable=True)

    rng = np.random.default_rng(3)
    item = rng.normal(size=(2, 3))
    for kind in sorted(PARAMS):
        plain = random_args(kind)
        plain |= dict(model=np.full(6, 0.3), data=np.array([item] * 3),
                      weight=np.full(3, 1.5), scale=np.full(3, 0.7))
        expected = results(call(m, kind, plain), plain)
        args = random_args(kind) | dict(
            model=repeat(0.3, (6,), {0}), data=repeat(item, (3, 2, 3), {0}),
            weight=repeat(1.5, (3,), {0}), scale=repeat(0.7, (3,), {0}))
        assert args["data"].strides[0] == 0
        assert results(call(m, kind, args), args) == expected


def test_testbuffer_layouts(m):
    """Negative strides from an offset and Fortran order, as _testbuffer exports them."""
    model = ndarray([1.0, 2.0], shape=[2], strides=[-8], offset=8, format="d")
    data = ndarray([5.0, 9.0, 3.0], shape=[1, 1, 2], strides=[0, 8, -16], offset=16,
                   format="d")
    residual = ndarray([7.0, 7.0, 7.0], shape=[1], strides=[-8], offset=16, format="d")
    assert model.tolist() == [2.0, 1.0] and data.tolist() == [[[3.0, 5.0]]]
    args = example("objective") | dict(model=model, data=data, residual=residual)
    assert call(m, "objective", args) == OBJECTIVE_OF_EXAMPLE
    assert residual.tolist() == [2.0]
    assert residual.tobytes() == struct.pack("<d", 2.0)

    values = np.random.default_rng(5).normal(size=(3, 2, 3))
    fortran = ndarray(np.asfortranarray(values).ravel(order="K").tolist(), shape=[3, 2, 3],
                      format="d", fortran=True)
    assert fortran.tolist() == values.tolist()
    plain, args = random_args("objective"), random_args("objective")
    args["data"] = fortran
    plain["data"] = values
    assert call(m, "objective", args) == call(m, "objective", plain)


def test_same_array_for_two_parameters(m):
    plain = random_args("update")
    call(m, "update", plain)
    expected = plain["new_weight"]
    shared = random_args("update")
    shared["new_weight"] = shared["weight"]
    call(m, "update", shared)
    assert shared["weight"].tolist() == expected.tolist()

    plain = random_args("objective")
    plain["scale"] = plain["weight"].copy()
    shared = random_args("objective")
    shared["scale"] = shared["weight"]
    assert call(m, "objective", shared) == call(m, "objective", plain)


# ---- checked access through the bodies -----------------------------------------------------

@pytest.mark.parametrize("grad, axis, line", [
    (None, 1, 27),                  # both indices fail: the higher axis is named
    (np.zeros((0, 0)), 1, 27),
    (np.zeros((0, 5)), 0, 27),
    (np.zeros((5, 0)), 1, 27),
    (np.zeros((3, 1)), 1, 29),
])
def test_highest_failing_axis_of_grad(m, grad, axis, line):
    args = example("derivs") | {"grad": grad}
    with pytest.raises(IndexError) as info:
        call(m, "derivs", args)
    assert str(info.value) == "Out of bounds on buffer access (axis %d)" % axis
    assert support.tb_entries(info.value) == [support.step_entry("derivs", "grad"),
                                              (support.GRAD_KERNEL, support.KERNEL_FILE, line)]


@pytest.mark.parametrize("AlBtot, axis", [
    (None, 1), (np.zeros((2, 1)), 1), (np.zeros((1, 2)), 0), (np.zeros((0, 2)), 0)])
def test_highest_failing_axis_of_mirroring(m, AlBtot, axis):
    args = example("derivs") | {"data": np.zeros((0, 1, 2)), "AlBtot": AlBtot}
    with pytest.raises(IndexError) as info:
        call(m, "derivs", args)
    assert str(info.value) == "Out of bounds on buffer access (axis %d)" % axis
    assert support.tb_entries(info.value) == [support.step_entry("derivs", "mirror")]


@pytest.mark.parametrize("model, axis", [
    (np.array([7.0]), 1),   # model[-1] counts from the end; the item's column -1 does not
    (np.zeros(0), 0),
    (None, 0),
])
def test_negative_index_counts_from_the_end(m, model, axis):
    args = example("objective") | {"model": model, "data": np.zeros((1, 1, 0)),
                                   "residual": np.array([9.0])}
    with pytest.raises(IndexError) as info:
        call(m, "objective", args)
    assert str(info.value) == "Out of bounds on buffer access (axis %d)" % axis
    assert support.tb_entries(info.value) == [
        support.step_entry("objective", "residual"), support.kernel_entry("residual", "intercept")]
    assert args["residual"].tolist() == [0.0]


