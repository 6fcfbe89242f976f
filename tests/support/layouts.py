"""Memory layouts of float64 arrays: strides of any sign and size, unaligned starts,
zero strides, overlaps, and arrays that end (or start) where an inaccessible page
begins (or ends)."""

import ctypes
import mmap

import numpy as np
from numpy.lib.stride_tricks import as_strided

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


# Named layouts of ``strided``.
LAYOUTS = {
    "fortran": dict(order="F"),
    "reversed": dict(pitch=-8),
    "reversed-fortran": dict(order="F", pitch=-8),
    "gapped": dict(pitch=24, lead=8),
    "unaligned": dict(pitch=12, lead=3),
    "unaligned-reversed": dict(order="F", pitch=-20, lead=5),
}


def laid_out(values, kind):
    """``values`` as NumPy lays them out: "c" contiguous, "f" Fortran, "rev" every axis
    reversed, "gap" every other element of a larger array."""
    if kind == "c":
        return np.ascontiguousarray(values)
    if kind == "f":
        return np.asfortranarray(values)
    if kind == "rev":
        out = np.ascontiguousarray(values[(slice(None, None, -1),) * values.ndim])
        return out[(slice(None, None, -1),) * values.ndim]
    big = np.empty(tuple(2 * s + 1 for s in values.shape))
    view = big[(slice(1, None, 2),) * values.ndim]
    view[...] = values
    return view


def odd_view(values, offset, step, rng):
    """A float64 array equal to ``values`` at byte ``offset`` into a fresh buffer of
    random bytes from ``rng``, with byte stride ``step`` along the last axis and the
    earlier axes packed behind it, all with the sign of ``step``: elements need not be
    aligned, nor strides multiples of 8."""
    values = np.asarray(values, dtype=np.float64)
    strides, acc = [], abs(step)
    for e in reversed(values.shape):
        strides.insert(0, acc if step > 0 else -acc)
        acc *= max(e, 1)
    reach = sum(abs(s) * (e - 1) for s, e in zip(strides, values.shape))
    raw = np.frombuffer(bytearray(rng.bytes(offset + reach + 8 + 16)), dtype=np.uint8)
    start = offset + (reach if step < 0 else 0)
    view = np.ndarray(values.shape, dtype=np.float64, buffer=raw, offset=start,
                      strides=tuple(strides))
    view[...] = values
    return view


def zero_strided(values, shape):
    """A writable view of ``shape`` whose leading axes have stride 0 over ``values``."""
    base = np.array(values, dtype=np.float64)
    lead = len(shape) - base.ndim
    assert tuple(shape[lead:]) == base.shape
    return as_strided(base, shape, (0,) * lead + base.strides, writeable=True)


def overlapping(values_count, stride, offset, rng):
    """A view whose elements overlap (a stride below 8 bytes) over random bytes."""
    raw = np.frombuffer(bytearray(rng.bytes(values_count * abs(stride) + 16 + offset)),
                        dtype=np.uint8)
    return np.ndarray((values_count,), dtype=np.float64, buffer=raw, offset=offset,
                      strides=(stride,))


# ---- arrays beside an inaccessible page ------------------------------------------------------

_PROT_NONE = 0
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]


class Guarded:
    """Float64 arrays placed so that one more element than they hold, on either side the
    test chooses, lies on a page that may not be touched.  Keep the object alive while
    the arrays are used; a read or write there ends the process."""

    def __init__(self):
        self._maps = []

    def _mapping(self, nbytes, guard_after):
        page = mmap.PAGESIZE
        pages = -(-max(nbytes, 1) // page)
        mem = mmap.mmap(-1, (pages + 1) * page)
        base = ctypes.addressof(ctypes.c_char.from_buffer(mem))
        guard = base + (pages * page if guard_after else 0)
        if _libc.mprotect(guard, page, _PROT_NONE) != 0:
            raise OSError(ctypes.get_errno(), "mprotect")
        self._maps.append(mem)
        # The byte offsets where the data end (guard after) or start (guard before).
        return mem, (pages * page if guard_after else page)

    def ending_at_guard(self, values):
        """``values`` in C order, its last element's last byte just before a guard page."""
        values = np.asarray(values, np.float64)
        mem, end = self._mapping(values.nbytes, True)
        a = np.ndarray(values.shape, np.float64, buffer=mem, offset=end - values.nbytes)
        a[...] = values
        return a

    def starting_at_guard(self, values):
        """``values`` with every axis reversed in memory, its lowest element just after a
        guard page: element 0 lies highest, the last one at the start of the page."""
        values = np.asarray(values, np.float64)
        mem, start = self._mapping(values.nbytes, False)
        flat = np.ndarray(values.shape, np.float64, buffer=mem, offset=start)
        a = flat[(slice(None, None, -1),) * values.ndim]
        a[...] = values
        return a
