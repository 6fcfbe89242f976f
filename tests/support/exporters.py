"""Exporters of buffers the tests hand to the module besides NumPy arrays: the C
exporter (tests/hostile_exporter.cpp), a ctypes exporter, and exporters written in
Python through ``__buffer__``.  Each can state what a well-behaved exporter would not."""

import ctypes
import struct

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
    ``flags`` asked for."""
    v = view.contents
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
    v.obj = id(obj)
    v.buf = obj.address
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
    byte ``start`` on.  Unlike a well-behaved exporter it ignores what is requested.
    ``memory`` may be given (any writable ctypes object at least as large); the buffer
    then starts ``start`` bytes into it."""

    def __init__(self, fmt, values=(2.0, 1.0), itemsize=8, shape=None, strides=None,
                 suboffsets=None, start=0, memory=None):
        self.shape = (len(values),) if shape is None else tuple(shape)
        self.nbytes = _count(self.shape) * itemsize
        self.itemsize, self.start = itemsize, start
        if memory is None:
            memory = ctypes.create_string_buffer(max(self.nbytes, 8 * len(values)) + start + 8)
        self.memory = memory
        self.address = ctypes.addressof(memory) + start
        ctypes.memmove(self.address, struct.pack("<%dd" % len(values), *values), 8 * len(values))
        self.format = ctypes.create_string_buffer(fmt.encode() if isinstance(fmt, str) else fmt)
        self.dims, self.steps, self.subs = _sizes(self.shape), _sizes(strides), \
            _sizes(suboffsets)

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

    def __buffer__(self, flags):
        self.gets += 1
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
