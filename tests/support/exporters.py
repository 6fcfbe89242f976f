"""Exporters of buffers the tests hand to the module besides NumPy arrays: the C
exporter (tests/hostile_exporter.cpp), a ctypes exporter, and exporters written in
Python through ``__buffer__``.  Each can state what a well-behaved exporter would not."""

import ctypes
import struct

import numpy as np

from . import builds


def hostile_exporter():
    """The test exporter of ``tests/hostile_exporter.cpp``, built by meson with the
    module's flags and imported once."""
    return builds.extension("hostile_exporter")


def c_exporter(values, fmt=b"d", itemsize=8, shape=None, strides=None, **kw):
    """A C exporter over the doubles ``values`` (any format, item size, shape, strides
    and sub-offsets it is told; ``strides`` None: C order of the item size)."""
    hx = hostile_exporter()
    shape = [len(values)] if shape is None else list(shape)
    if strides is None and "suboffsets" not in kw:
        strides = c_strides(shape, itemsize)
    nbytes = max(8 * len(values), itemsize * _count(shape), 8)
    e = hx.Exporter(nbytes, format=fmt, itemsize=itemsize, ndim=len(shape), shape=shape,
                    strides=strides, **kw)
    e.fill(struct.pack("<%dd" % len(values), *values))
    return e


def _count(shape):
    n = 1
    for s in shape:
        n *= s
    return n


def c_strides(shape, itemsize):
    strides = [itemsize] * len(shape)
    for a in range(len(shape) - 2, -1, -1):
        strides[a] = strides[a + 1] * shape[a + 1]
    return strides


# ---- a ctypes exporter that hands over exactly what it is told --------------------------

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
    ``flags`` asked for (or fails without setting an exception, if told to)."""
    if obj.silent_failure:
        return -1
    v = view.contents
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
    v.obj = id(obj)
    v.buf = obj.address
    v.len, v.itemsize, v.readonly, v.ndim = obj.nbytes, obj.itemsize, 0, obj.ndim
    v.format = None if obj.format is None else ctypes.cast(obj.format, ctypes.c_char_p)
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
    byte ``start`` on.  Unlike a well-behaved exporter it ignores what is requested.
    ``memory`` may be given (any writable ctypes object at least as large); the buffer
    then starts ``start`` bytes into it.  ``ndim`` overrides the number of dimensions,
    ``bare`` hands over no shape, and ``silent_failure`` fails every request without
    an exception."""

    def __init__(self, fmt, values=(2.0, 1.0), itemsize=8, shape=None, strides=None,
                 suboffsets=None, start=0, memory=None, ndim=None, bare=False,
                 silent_failure=False):
        self.shape = (len(values),) if shape is None else tuple(shape)
        self.ndim = len(self.shape) if ndim is None else ndim
        self.silent_failure = silent_failure
        # a shape too large to address still states a length that fits
        self.nbytes = min(_count(self.shape) * itemsize, 2 ** 62)
        self.itemsize, self.start = itemsize, start
        if memory is None:
            stated = self.nbytes if self.nbytes < 2 ** 24 else 0
            memory = ctypes.create_string_buffer(max(stated, 8 * len(values)) + start + 8)
        self.memory = memory
        self.address = ctypes.addressof(memory) + start
        ctypes.memmove(self.address, struct.pack("<%dd" % len(values), *values), 8 * len(values))
        self.format = None if fmt is None else ctypes.create_string_buffer(
            fmt.encode() if isinstance(fmt, str) else fmt)
        self.dims = None if bare else _sizes(self.shape)
        self.steps, self.subs = _sizes(strides), _sizes(suboffsets)

    def doubles(self, count):
        return list(struct.unpack("<%dd" % count, ctypes.string_at(self.address, 8 * count)))


def RawBuffer(fmt, values=(2.0, 1.0), itemsize=8, shape=None):
    """A buffer that differs from a plain array of doubles only in its format string or
    item size, with C-order strides."""
    shape = (len(values),) if shape is None else tuple(shape)
    return HandMade(fmt, values, itemsize, shape, c_strides(shape, itemsize))


# ---- exporters written in Python ------------------------------------------------------------

class PyExporter:
    """Exports through ``__buffer__`` whatever ``action`` returns, counting calls."""

    def __init__(self, action, on_release=None):
        self.action = action
        self.on_release = on_release
        self.gets = self.releases = 0
        self.flags = None       # of the last request only: a list would grow per call

    def __buffer__(self, flags):
        self.gets += 1
        self.flags = flags
        return self.action(flags)

    def __release_buffer__(self, view):
        self.releases += 1
        view.release()
        if self.on_release is not None:
            self.on_release()


def dunder_exporter(inner):
    """A ``__buffer__`` exporter that hands over a view of ``inner`` (so any format, item
    size and layout ``inner`` states)."""
    return PyExporter(lambda flags: memoryview(inner))


def raise_(exc):
    raise exc


# ---- one interface to the five kinds of exporter ---------------------------------------------

class Unsupported(Exception):
    """The exporter cannot state what was asked of it (the reason is the message)."""


try:
    import _testbuffer
except ImportError:  # a build of CPython without its test modules
    _testbuffer = None


def _values(a):
    return [float(v) for v in a.ravel()] or [0.0]


class _Kind:
    """Makes a buffer of one kind of exporter over a float64 array, stating what ``desc``
    says (keys: readonly, format, itemsize, ndim, strides, suboffsets, bare, fail of
    "refuse" or "silent", indirect, action), and reads it back."""

    name = ""
    states = frozenset()

    def make(self, values, **desc):
        values = np.asarray(values, np.float64)
        missing = set(desc) - self.states
        if missing:
            raise Unsupported("%s cannot state %s" % (self.name, ", ".join(sorted(missing))))
        return self._make(values, **desc)

    def image(self, obj):
        """The bytes the buffer holds."""
        return obj.tobytes()

    def released(self, obj):
        """Whether no export of ``obj`` is outstanding, as far as this kind can tell."""
        return True

    def counts(self, obj):
        """(requests, releases) seen by the exporter, or None where it cannot count."""
        return None


class _NumPy(_Kind):
    name, states = "numpy", frozenset({"readonly", "format"})

    def _make(self, values, readonly=False, format="d"):
        if format not in ("d", ">d"):
            raise Unsupported("no NumPy dtype exports %r" % format)
        a = values.astype(">f8" if format == ">d" else np.float64)
        a.flags.writeable = not readonly
        return a


class _TestBuffer(_Kind):
    name, states = "testbuffer", frozenset({"readonly", "format", "fail", "indirect"})

    def _make(self, values, readonly=False, format="d", fail=None, indirect=False):
        if _testbuffer is None:
            raise Unsupported("this interpreter has no _testbuffer")
        if fail not in (None, "refuse"):
            raise Unsupported("_testbuffer always sets an exception")
        if format is None:
            raise Unsupported("_testbuffer always states a format")
        tb = _testbuffer
        flags = ((0 if readonly else tb.ND_WRITABLE) | (tb.ND_GETBUF_FAIL if fail else 0)
                 | (tb.ND_PIL if indirect else 0))
        items = float(values) if values.ndim == 0 else _values(values)
        return tb.ndarray(items, shape=list(values.shape), format=format, flags=flags)

    def released(self, obj):
        try:  # _testbuffer refuses to change its stack while it is exported
            obj.push([0.0], shape=[1], format="d")
        except BufferError:
            return False
        obj.pop()
        return True


class _C(_Kind):
    name = "c"
    states = frozenset({"readonly", "format", "itemsize", "ndim", "shape", "strides",
                        "suboffsets", "bare", "fail"})

    def _make(self, values, bare=False, fail=None, format="d", **kw):
        shape = list(kw.get("shape", values.shape))
        desc = dict(format=None if format is None else format.encode("latin-1"), ndim=len(shape),
                    shape=None if bare else shape, strides=c_strides(shape, 8),
                    fail={None: 0, "refuse": 1, "silent": 2}[fail])
        desc.update(kw)
        if bare:
            desc["strides"] = None
        e = hostile_exporter().Exporter(max(values.nbytes, 8), **desc)
        e.fill(values.tobytes())
        return e

    def image(self, obj):
        return obj.raw()

    def released(self, obj):
        return obj.counts[0] == 0

    def counts(self, obj):
        return obj.counts[1:]


class _Ctypes(_Kind):
    name = "ctypes"
    states = frozenset({"format", "itemsize", "ndim", "shape", "strides", "suboffsets", "bare",
                        "fail"})

    def _make(self, values, format="d", itemsize=8, strides=(), fail=None, shape=None, **kw):
        if fail not in (None, "silent"):
            raise Unsupported("a ctypes callback cannot set an exception")
        shape = values.shape if shape is None else tuple(shape)
        return HandMade(format, _values(values), itemsize, shape,
                        c_strides(shape, itemsize) if strides == () else strides,
                        silent_failure=fail == "silent", **kw)

    def image(self, obj):
        return ctypes.string_at(obj.address, obj.nbytes)


class _Dunder(_Kind):
    name, states = "dunder", frozenset({"readonly", "format", "itemsize", "fail", "indirect",
                                        "action"})

    def _make(self, values, readonly=False, fail=None, indirect=False, action=None, **kw):
        if fail == "silent":
            raise Unsupported("__buffer__ cannot fail without an exception")
        if action is not None:
            e = PyExporter(action)
        elif fail == "refuse":
            error = LookupError("not today")
            e = PyExporter(lambda flags: raise_(error))
            e.error = error
        elif indirect:
            inner = _TestBuffer().make(values, indirect=True)
            e = PyExporter(lambda flags: memoryview(inner))
        elif kw:
            inner = _Ctypes().make(values, **kw)
            e = PyExporter(lambda flags: memoryview(inner))
        else:
            raw = (bytes if readonly else bytearray)(values.tobytes())
            e = PyExporter(lambda flags: memoryview(raw).cast("d", list(values.shape)))
            e.raw = raw
        return e

    def image(self, obj):
        return bytes(getattr(obj, "raw", b""))

    def released(self, obj):
        if isinstance(getattr(obj, "raw", None), bytearray):
            try:  # a bytearray refuses to resize while a view of it is exported
                obj.raw.append(0)
            except BufferError:
                return False
            obj.raw.pop()
        return True

    def counts(self, obj):
        return obj.gets, obj.releases


# The five kinds of exporter that every table of the tests is crossed with.
KINDS = {k.name: k for k in (_NumPy(), _TestBuffer(), _C(), _Ctypes(), _Dunder())}


def make_or_skip(kind, values, **desc):
    """``KINDS[kind].make``, skipping the test where that kind cannot state ``desc`` or
    the C exporter cannot be built here."""
    import pytest

    try:
        return KINDS[kind].make(values, **desc)
    except Unsupported as e:
        pytest.skip(str(e))
    except Exception as e:  # noqa: BLE001 - no meson or compiler for the C exporter
        if kind != "c":
            raise
        pytest.skip("no C exporter: %s" % e)
