"""Acceptance, layout and release of the array arguments."""

import array
import ctypes
import inspect
import struct
import sys

import numpy as np
import pytest

import support

RECORDS = int(inspect.BufferFlags.RECORDS)     # strides, format and writable


def ndarray(items, *, writable=True, pil=False, fortran=False, **kw):
    """A _testbuffer ndarray (the test skips where the interpreter has none), writable
    unless asked otherwise."""
    tb = pytest.importorskip("_testbuffer")
    flags = ((tb.ND_WRITABLE if writable else 0) | (tb.ND_PIL if pil else 0)
             | (tb.ND_FORTRAN if fortran else 0))
    return tb.ndarray(items, flags=flags, **kw)


def request(obj):
    """Makes the module's buffer request of ``obj``, through _testbuffer."""
    return pytest.importorskip("_testbuffer").ndarray(obj, getbuf=RECORDS)


NAMES, DOTTED, PARAMS, RANK = support.NAMES, support.DOTTED, support.PARAMS, support.RANK
LINE = {kind: {p: line for p, line in lines.items() if p in RANK} for kind, lines in support.ARG_LINE.items()}
ARRAY_PARAMS = [(kind, p) for kind in sorted(LINE) for p in LINE[kind]]
OBJECTIVE_OF_EXAMPLE = 0.41421356237309515
example = support.worked_example


def call(m, kind, args):
    return getattr(m, NAMES[kind])(*args.values())


def entry(kind, line):
    return (DOTTED[kind], support.FAST_FILE, line)


# ---- an exporter that hands over exactly what it is told -----------------------------------

class _PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int),
                ("ndim", ctypes.c_int), ("format", ctypes.c_char_p),
                ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
                ("internal", ctypes.c_void_p)]


class _TypeSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class _TypeSpec(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int),
                ("itemsize", ctypes.c_int), ("flags", ctypes.c_uint),
                ("slots", ctypes.POINTER(_TypeSlot))]


@ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int)
def _get_buffer(obj, view, flags):
    """The exporter's buffer slot: fills in the request from ``obj``'s fields, whatever
    ``flags`` asked for."""
    v = view.contents
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
    v.obj = id(obj)
    v.buf = ctypes.addressof(obj.memory) + obj.start
    v.len, v.itemsize, v.readonly, v.ndim = obj.nbytes, obj.itemsize, 0, len(obj.shape)
    v.format = ctypes.cast(obj.format, ctypes.c_char_p)
    v.shape, v.strides, v.suboffsets, v.internal = obj.dims, obj.steps, obj.subs, None
    return 0


def _exporter_type():
    bf_getbuffer = 1
    slots = (_TypeSlot * 2)((bf_getbuffer, ctypes.cast(_get_buffer, ctypes.c_void_p)), (0, None))
    spec = _TypeSpec(b"handmade.Exporter", ctypes.sizeof(ctypes.c_ssize_t) * 2, 0,
                     (1 << 18) | (1 << 10), slots)     # default flags, subclassable
    make = ctypes.pythonapi.PyType_FromSpec
    make.argtypes, make.restype = [ctypes.POINTER(_TypeSpec)], ctypes.py_object
    return make(ctypes.byref(spec))


def _sizes(values):
    return (ctypes.c_ssize_t * len(values))(*values) if values is not None else None


class HandMade(_exporter_type()):
    """A writable buffer with exactly the given format string, item size, shape, strides
    (None: none given) and sub-offsets (None: none given), over ``values`` stored from
    byte ``start`` on.  Unlike a well-behaved exporter it ignores what is requested."""

    def __init__(self, fmt, values=(2.0, 1.0), itemsize=8, shape=None, strides=None,
                 suboffsets=None, start=0):
        self.shape = (len(values),) if shape is None else tuple(shape)
        self.nbytes = int(np.prod(self.shape)) * itemsize
        self.itemsize, self.start = itemsize, start
        self.memory = ctypes.create_string_buffer(max(self.nbytes, 8 * len(values)) + start
                                                  + 8)
        struct.pack_into("<%dd" % len(values), self.memory, start, *values)
        self.format = ctypes.create_string_buffer(fmt.encode())
        self.dims, self.steps, self.subs = _sizes(self.shape), _sizes(strides), \
            _sizes(suboffsets)

    def doubles(self, count):
        return list(struct.unpack_from("<%dd" % count, self.memory, self.start))


def RawBuffer(fmt, values=(2.0, 1.0), itemsize=8, shape=None):
    """A buffer that differs from a plain array of doubles only in its format string or
    item size, with C-order strides."""
    shape = (len(values),) if shape is None else tuple(shape)
    strides = [itemsize] * len(shape)
    for a in range(len(shape) - 2, -1, -1):
        strides[a] = strides[a + 1] * shape[a + 1]
    return HandMade(fmt, values, itemsize, shape, strides)


# ---- element format ------------------------------------------------------------------------

ACCEPTED = ["d", "<d", "=d", "@d", "^d", "1d", "<1d", "d:name:", "T{d}", "T{d:x:}",
            "T{<d:x:}", "^T{d:value:}", " d", "d\n", " < d ", "\nT{ d }\n"]


@pytest.mark.parametrize("fmt", ACCEPTED, ids=repr)
def test_accepted_formats(m, fmt):
    args = example("objective") | {"model": RawBuffer(fmt, [2.0, 1.0]),
                                   "residual": RawBuffer(fmt, [7.0])}
    assert call(m, "objective", args) == OBJECTIVE_OF_EXAMPLE
    assert args["residual"].doubles(1) == [2.0]


def mismatch(description):
    return "Buffer dtype mismatch, expected 'double' but got %s" % description


def not_end(description):
    return "Buffer dtype mismatch, expected end but got %s" % description


BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
DESCRIPTIONS = {
    "c": "'char'", "b": "'signed char'", "B": "'unsigned char'", "?": "'bool'",
    "h": "'short'", "H": "'unsigned short'", "i": "'int'", "I": "'unsigned int'",
    "l": "'long'", "L": "'unsigned long'", "q": "'long long'", "Q": "'unsigned long long'",
    "f": "'float'", "g": "'long double'", "Zf": "'complex float'", "Zd": "'complex double'",
    "Zg": "'complex long double'", "O": "Python object", "s": "a string", "p": "a string",
}
REJECTED = [(fmt, mismatch(d)) for fmt, d in DESCRIPTIONS.items()] + [
    ("<i", mismatch("'int'")),
    ("=Q", mismatch("'unsigned long long'")),
    ("T{f:x:}", mismatch("'float'")),
    (">d", BIG_ENDIAN),
    ("!d", BIG_ENDIAN),
    ("T{>d}", BIG_ENDIAN),
    ("dd", not_end("'double'")),
    ("2d", not_end("'double'")),
    ("di", not_end("'int'")),
    ("d:a:Zd:b:", not_end("'complex double'")),
    ("T{d:x:f:y:}", not_end("'float'")),
    ("", mismatch("end")),
    ("T{}", mismatch("end")),
    ("xd", "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    ("@3xd", "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    ("9xd", "Buffer dtype mismatch; next field is at offset 16 but 0 expected"),
    ("=xd", "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    ("<3xd", "Buffer dtype mismatch; next field is at offset 3 but 0 expected"),
    ("Zx", "Unexpected format string character: 'Z'"),
    ("Zi", "Unexpected format string character: 'Z'"),
    ("Z", "Unexpected format string character: 'Z'"),
    ("e", "Does not understand character buffer dtype format string ('e')"),
    ("P", "Does not understand character buffer dtype format string ('P')"),
    ("n", "Does not understand character buffer dtype format string ('n')"),
]


@pytest.mark.parametrize("fmt, message", REJECTED, ids=[repr(f) for f, _ in REJECTED])
def test_rejected_formats(m, fmt, message):
    args = example("objective") | {"model": RawBuffer(fmt)}
    with pytest.raises(ValueError) as info:
        call(m, "objective", args)
    assert str(info.value) == message
    assert support.tb_entries(info.value) == [entry("objective", 9)]
    assert args["residual"].tolist() == [0.0]


class Pair(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double)]


def structured(*fields):
    a = np.zeros(2, [(f, "f8") for f in fields])
    a[fields[0]] = [2.0, 1.0]
    return a


# What real exporters hand over; None marks a buffer that is read as the model [2.0, 1.0].
EXPORTERS = [
    ("numpy-float64", lambda: np.array([2.0, 1.0]), None),
    ("numpy-unaligned", lambda: strided([2.0, 1.0], pitch=12, lead=3), None),
    ("numpy-record", lambda: structured("x"), None),
    ("ctypes-array", lambda: (ctypes.c_double * 2)(2.0, 1.0), None),
    ("ctypes-struct", lambda: (Pair * 2)(Pair(2.0), Pair(1.0)), None),
    ("array-d", lambda: array.array("d", [2.0, 1.0]), None),
    ("memoryview-cast", lambda: memoryview(bytearray(struct.pack("<2d", 2, 1))).cast("d"),
     None),
    ("testbuffer-d", lambda: ndarray([2.0, 1.0], shape=[2], format="d"), None),
    ("testbuffer-<d", lambda: ndarray([2.0, 1.0], shape=[2], format="<d"),
     None),
    ("numpy-big-endian", lambda: np.array([2.0, 1.0], ">f8"), BIG_ENDIAN),
    ("ctypes-big-endian", lambda: (ctypes.c_double.__ctype_be__ * 2)(), BIG_ENDIAN),
    ("testbuffer-!d", lambda: ndarray([2.0, 1.0], shape=[2], format="!d"),
     BIG_ENDIAN),
    # a complex float has the item size of a double: the format decides
    ("numpy-complex64", lambda: np.zeros(2, np.complex64), mismatch("'complex float'")),
    ("numpy-complex128", lambda: np.zeros(2, np.complex128), mismatch("'complex double'")),
    ("numpy-longdouble", lambda: np.zeros(2, np.longdouble), mismatch("'long double'")),
    ("numpy-float32", lambda: np.zeros(2, np.float32), mismatch("'float'")),
    ("numpy-int64", lambda: np.zeros(2, np.int64), mismatch("'long'")),
    ("numpy-object", lambda: np.zeros(2, object), mismatch("Python object")),
    ("numpy-two-fields", lambda: structured("x", "y"), not_end("'double'")),
    ("bytearray", lambda: bytearray(16), mismatch("'unsigned char'")),
    ("bytearray-8", lambda: bytearray(8), mismatch("'unsigned char'")),
    ("empty-bytearray", lambda: bytearray(), mismatch("'unsigned char'")),
    ("array-q", lambda: array.array("q", [1, 2]), mismatch("'long long'")),
    ("memoryview-f", lambda: memoryview(bytearray(8)).cast("f"), mismatch("'float'")),
    ("testbuffer-xd", lambda: ndarray([2.0, 1.0], shape=[2], format="xd"),
     "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    ("testbuffer-=xd", lambda: ndarray([2.0, 1.0], shape=[2], format="=xd"),
     "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    ("testbuffer-e", lambda: ndarray([2.0, 1.0], shape=[2], format="e"),
     "Does not understand character buffer dtype format string ('e')"),
    ("testbuffer-c", lambda: ndarray([b"a", b"b"], shape=[2], format="c"),
     mismatch("'char'")),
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


@pytest.mark.parametrize("itemsize, message", [
    (4, "Item size of buffer (4 bytes) does not match size of 'double' (8 bytes)"),
    (1, "Item size of buffer (1 byte) does not match size of 'double' (8 bytes)"),
    (16, "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
])
def test_item_size(m, itemsize, message):
    args = example("update") | {"residual": RawBuffer("d", [0.0], itemsize=itemsize)}
    with pytest.raises(ValueError) as info:
        call(m, "update", args)
    assert str(info.value) == message
    assert support.tb_entries(info.value) == [entry("update", 50)]
    # the format is tested before the item size
    args = example("update") | {"residual": RawBuffer("i", [0.0], itemsize=itemsize)}
    with pytest.raises(ValueError, match="^" + mismatch("'int'") + "$"):
        call(m, "update", args)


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


def _pil(items, shape):
    return ndarray(items, shape=shape, format="d", pil=True)


def _read_only_numpy():
    a = np.array([2.0, 1.0])
    a.setflags(write=False)
    return a


# Refused requests: the exporter's own exception, found by making the same request.
REFUSED = {
    "bytes": lambda: b"\0" * 16,
    "memoryview-of-bytes": lambda: memoryview(b"\0" * 16).cast("d"),
    "read-only-memoryview": lambda: memoryview(bytearray(16)).cast("d").toreadonly(),
    "read-only-testbuffer": lambda: ndarray([2.0, 1.0], shape=[2], format="d", writable=False),
    "suboffsets": lambda: _pil([2.0, 1.0], [2]),
    "memoryview-with-suboffsets": lambda: memoryview(_pil([2.0, 1.0], [2])),
    "read-only-numpy": _read_only_numpy,
}


@pytest.mark.parametrize("make", REFUSED.values(), ids=REFUSED.keys())
def test_refused_requests_propagate(m, make):
    with pytest.raises(Exception) as expected:
        request(make())
    args = example("objective") | {"model": make()}
    with pytest.raises(type(expected.value)) as info:
        call(m, "objective", args)
    assert str(info.value) == str(expected.value)
    assert support.tb_entries(info.value)[:1] == [entry("objective", 9)]


def test_exporter_exception_is_passed_on_unchanged(m):
    class Refuses:
        def __init__(self):
            self.error = LookupError("not today")

        def __buffer__(self, flags):
            raise self.error

    for kind in sorted(PARAMS):
        bad = Refuses()
        with pytest.raises(LookupError) as info:
            call(m, kind, example(kind) | {"scale": bad})
        assert info.value is bad.error
        assert support.tb_entries(info.value)[:1] == [entry(kind, LINE[kind]["scale"])]


def test_suboffsets_request(m):
    """An exporter that needs sub-offsets refuses a request without PyBUF_INDIRECT, so
    the refusal comes from the exporter, whatever the rank."""
    data = _pil([3.0, 5.0], [1, 1, 2])
    assert data.suboffsets == (0, -1, -1)
    with pytest.raises(BufferError, match="^ndarray cannot be represented without suboffsets$"):
        call(m, "update", example("update") | {"data": data})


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

FILL = 0x5A


def strided(values, order="C", pitch=8, lead=0):
    """``values`` in a fresh bytearray filled with FILL, at ``lead`` bytes past the lowest
    address the view reaches, ``pitch`` bytes apart along the fastest axis (negative for
    a reversed axis order), other axes packed; returns the view."""
    values = np.asarray(values, float)
    shape = values.shape
    axes = range(len(shape)) if order == "F" else reversed(range(len(shape)))
    strides, step = [0] * len(shape), pitch
    for a in axes:
        strides[a] = step
        step *= max(shape[a], 1)
    low = sum(min(0, s * (e - 1)) for s, e in zip(strides, shape) if e)
    high = sum(max(0, s * (e - 1)) for s, e in zip(strides, shape) if e)
    raw = bytearray([FILL]) * (lead + high - low + 8 + 8)
    view = np.ndarray(shape, np.float64, buffer=raw, offset=lead - low, strides=strides)
    view[...] = values
    return view


def expected_storage(view, before, values):
    """The bytes of ``view``'s storage as they must be: ``before`` with only the view's
    elements replaced by ``values``."""
    raw = bytearray(before)
    offset = (view.__array_interface__["data"][0]
              - np.frombuffer(view.base, np.uint8).__array_interface__["data"][0])
    np.ndarray(view.shape, np.float64, buffer=raw, offset=offset,
               strides=view.strides)[...] = values
    return raw


LAYOUTS = {
    "fortran": dict(order="F"),
    "reversed": dict(pitch=-8),
    "reversed-fortran": dict(order="F", pitch=-8),
    "gapped": dict(pitch=24, lead=8),
    "unaligned": dict(pitch=12, lead=3),
    "unaligned-reversed": dict(order="F", pitch=-20, lead=5),
}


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
    assert support.tb_entries(info.value) == [entry("derivs", 32),
                                              (support.GRAD_KERNEL, support.KERNEL_FILE, line)]


@pytest.mark.parametrize("AlBtot, axis", [
    (None, 1), (np.zeros((2, 1)), 1), (np.zeros((1, 2)), 0), (np.zeros((0, 2)), 0)])
def test_highest_failing_axis_of_mirroring(m, AlBtot, axis):
    args = example("derivs") | {"data": np.zeros((0, 1, 2)), "AlBtot": AlBtot}
    with pytest.raises(IndexError) as info:
        call(m, "derivs", args)
    assert str(info.value) == "Out of bounds on buffer access (axis %d)" % axis
    assert support.tb_entries(info.value) == [entry("derivs", 44)]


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
        entry("objective", 16), (support.RESIDUAL_KERNEL, support.KERNEL_FILE, 13)]
    assert args["residual"].tolist() == [0.0]


# ---- release ----------------------------------------------------------------------------

class Exporter:
    """A buffer exporter written in Python that logs each request and each release."""

    def __init__(self, log, name, values, fmt="d"):
        self.log, self.name, self.shape, self.fmt = log, name, values.shape, fmt
        self.raw = bytearray(values.tobytes())

    def __buffer__(self, flags):
        self.log.append(("get", self.name, flags))
        view = memoryview(self.raw)
        return view.cast("d", self.shape) if self.fmt == "d" else view

    def __release_buffer__(self, view):
        self.log.append(("release", self.name))
        view.release()


@pytest.mark.parametrize("kind", sorted(PARAMS))
def test_every_request_is_the_same_and_released_once(m, kind):
    log = []
    arrays = [p for p in PARAMS[kind] if p in RANK]
    args = example(kind)
    args |= {p: Exporter(log, p, args[p]) for p in arrays}
    call(m, kind, args)
    assert log[:len(arrays)] == [("get", p, RECORDS) for p in arrays]
    assert sorted(log[len(arrays):]) == sorted(("release", p) for p in arrays)
    for e in args.values():
        if isinstance(e, Exporter):
            e.raw.append(0)         # no export is left


@pytest.mark.parametrize("kind, param", ARRAY_PARAMS)
def test_release_after_a_rejected_array(m, kind, param):
    log = []
    arrays = [p for p in PARAMS[kind] if p in RANK]
    failing = arrays.index(param)
    args = example(kind)
    args |= {p: Exporter(log, p, args[p]) for p in arrays}
    args[param] = Exporter(log, param, example(kind)[param], fmt="B")  # acquired, then refused
    with pytest.raises(ValueError):
        call(m, kind, args)
    acquired = arrays[:failing + 1]
    assert log[:len(acquired)] == [("get", p, RECORDS) for p in acquired]
    assert sorted(log[len(acquired):]) == sorted(("release", p) for p in acquired)
    for e in args.values():
        if isinstance(e, Exporter):
            e.raw.append(0)


def resizable(kind, failing, rejected):
    """Arguments from exporters that refuse to resize while exported, with the array
    parameter number ``failing`` replaced by ``rejected``."""
    args = example(kind)
    arrays = [p for p in PARAMS[kind] if p in RANK]
    for i, p in enumerate(arrays):
        if i == failing:
            args[p] = rejected
        elif RANK[p] == 1:
            args[p] = array.array("d", args[p].tolist())
        else:
            args[p] = memoryview(bytearray(args[p].tobytes())).cast("d", args[p].shape)
    return args


def resize_all(args):
    for v in args.values():
        if isinstance(v, array.array):
            v.append(0.0)
        elif isinstance(v, memoryview):
            raw = v.obj
            v.release()
            raw.append(0)
        elif isinstance(v, bytearray):
            v.append(0)


@pytest.mark.parametrize("kind", sorted(PARAMS))
@pytest.mark.parametrize("rejected", [bytearray(8), b"12345678", [1.0]],
                         ids=["rejected", "refused", "no-buffer"])
def test_caller_can_resize_right_after_a_failure(m, kind, rejected):
    arrays = [p for p in PARAMS[kind] if p in RANK]
    for failing in range(len(arrays)):
        args = resizable(kind, failing, bytearray(rejected) if isinstance(rejected, bytearray)
                         else rejected)
        with pytest.raises((ValueError, BufferError, TypeError)):
            call(m, kind, args)
        resize_all(args)


@pytest.mark.parametrize("kind", sorted(PARAMS))
def test_caller_can_resize_after_success_and_body_failure(m, kind):
    args = resizable(kind, None, None)
    call(m, kind, args)
    resize_all(args)
    args = resizable(kind, None, None) | {"sigma": 0.0}
    with pytest.raises(ZeroDivisionError):
        call(m, kind, args)
    resize_all(args)


def test_testbuffer_exports_released(m):
    """_testbuffer refuses to pop a buffer off its stack while it is exported."""
    def exporter(items, shape):
        a = ndarray([0.5], shape=[1], format="d")
        a.push(items, shape=shape, format="d",
               flags=pytest.importorskip("_testbuffer").ND_WRITABLE)
        return a

    model, data = exporter([2.0, 1.0], [2]), exporter([3.0, 5.0], [1, 1, 2])
    weight, scale = exporter([1.0], [1]), exporter([2.0], [1])
    call(m, "objective", example("objective") | dict(model=model, data=data, weight=weight,
                                                    scale=scale))
    for a in (model, data, weight, scale):
        a.pop()

    model, data = exporter([2.0, 1.0], [2]), exporter([3.0, 5.0], [1, 1, 2])
    weight = exporter([1.0], [1])
    read_only = ndarray([1.0], shape=[1], format="d", writable=False)
    with pytest.raises(BufferError):
        call(m, "objective", example("objective") | dict(model=model, data=data, weight=weight,
                                                        scale=read_only))
    for a in (model, data, weight):
        a.pop()
