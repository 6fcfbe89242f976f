"""Every way an array argument is refused at the boundary, as one table crossed with the
five kinds of exporter (a row is skipped where an exporter cannot state it): the exact
exception, its message and traceback entry, every earlier array released, nothing
written.  Wrong formats and item sizes are the format table's (test_formats)."""

import array
import inspect
import re
import sys

import numpy as np
import pytest

import support
from support.exporters import KINDS, make_or_skip, raise_

RECORDS = int(inspect.BufferFlags.RECORDS)     # strides, format and writable
RAISED = "what the exporter raises on the module's request"
BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
NO_STRIDES = "Buffer exposes suboffsets but no strides"
SILENT = r"^<function %s at 0x[0-9a-f]+> returned NULL without setting an exception$"


def wrong_rank(expected, got):
    return "Buffer has wrong number of dimensions (expected %d, got %d)" % (expected, got)


def mismatch(description):
    return "Buffer dtype mismatch, expected 'double' but got %s" % description


def not_direct(axis):
    return "Buffer not compatible with direct access in dimension %d." % axis


def released_view(flags):
    view = memoryview(array.array("d", [1.0]))
    view.release()
    return view


# The last array parameter of rank 1 and of rank 2, so that every other array is held.
TARGET = {1: ("objective", "residual"), 2: ("derivs", "AlBtot")}
# (id, rank of the target, shape of its values (None: the example's), description, outcome)
REJECTIONS = [
    ("read-only", 1, None, dict(readonly=True), RAISED),
    ("exporter refuses", 1, None, dict(fail="refuse"), RAISED),
    ("needs sub-offsets", 1, None, dict(indirect=True), RAISED),
    ("fails without an exception", 1, None, dict(fail="silent"), (SystemError, SILENT)),
    ("no dimensions", 1, (), {}, (ValueError, wrong_rank(1, 0))),
    ("too many dimensions", 1, (2, 1), {}, (ValueError, wrong_rank(1, 2))),
    ("64 dimensions", 1, (1,) * 63 + (2,), {}, (ValueError, wrong_rank(1, 64))),
    ("negative dimensions", 1, None, dict(ndim=-1), (ValueError, wrong_rank(1, -1))),
    ("item size", 1, None, dict(itemsize=4),
     (ValueError, "Item size of buffer (4 bytes) does not match size of 'double' (8 bytes)")),
    ("no format", 1, None, dict(format=None), (ValueError, mismatch("'unsigned char'"))),
    ("big-endian", 1, None, dict(format=">d"), (ValueError, BIG_ENDIAN)),
    ("needs a sub-offset", 1, None, dict(suboffsets=[0]), (ValueError, not_direct(0))),
    ("sub-offsets without strides", 1, None, dict(suboffsets=[-1], strides=None),
     (ValueError, NO_STRIDES)),
    ("too large to address", 1, None, dict(shape=[2 ** 61], strides=None),
     (ValueError, "Buffer is too large to address")),
    ("__buffer__ returns no view", 1, None, dict(action=lambda flags: bytearray(16)), RAISED),
    ("__buffer__ returns a released view", 1, None, dict(action=released_view), RAISED),
    ("__buffer__ runs out of memory", 1, None, dict(action=lambda f: raise_(MemoryError())),
     RAISED),
    ("no shape", 2, None, dict(bare=True), (ValueError, "Buffer exposes no shape")),
    ("too few dimensions", 2, (16,), {}, (ValueError, wrong_rank(2, 1))),
    ("needs a sub-offset in the second axis", 2, None, dict(suboffsets=[-1, 0]),
     (ValueError, not_direct(1))),
    ("too large to address", 2, None, dict(shape=[2 ** 31, 2 ** 31], strides=None),
     (ValueError, "Buffer is too large to address")),
]


def request(obj):
    """The exception of the module's buffer request of ``obj``, made through _testbuffer."""
    tb = pytest.importorskip("_testbuffer")
    with pytest.raises(Exception) as info:
        tb.ndarray(obj, getbuf=RECORDS)
    return info.value


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("row, rank, shape, desc, expected", REJECTIONS,
                         ids=["%s-%d" % (r[0], r[1]) for r in REJECTIONS])
def test_rejection(m, kind, row, rank, shape, desc, expected):
    exporter = KINDS[kind]
    fn, param = TARGET[rank]
    plain = support.two_item_example(fn)
    values = plain[param] if shape is None else np.zeros(shape)
    bad = make_or_skip(kind, values, **desc)
    held = [p for p in support.PARAMS[fn] if p in support.RANK][:-1]
    args = plain | {p: make_or_skip(kind, plain[p]) for p in held} | {param: bad}
    before = {p: (exporter.image(args[p]), sys.getrefcount(args[p])) for p in held + [param]}
    own = expected == RAISED    # the exporter's own refusal: nothing was acquired
    if own:
        want = request(make_or_skip(kind, values, **desc))
        expected = (type(want), "^%s$" % re.escape(str(want)))
    with pytest.raises(expected[0]) as info:
        getattr(m, support.NAMES[fn])(**args)
    exc_type, message = expected
    if exc_type is SystemError:
        message = SILENT % support.NAMES[fn]
        assert support.tb_entries(info.value) == []
    elif own:    # the exporter's own exception: it may add entries
        assert support.tb_entries(info.value)[:1] == [
            (support.DOTTED[fn], support.FAST_FILE, support.ARG_LINE[fn][param])]
    else:
        message = "^%s$" % re.escape(message)
        assert support.tb_entries(info.value) == [
            (support.DOTTED[fn], support.FAST_FILE, support.ARG_LINE[fn][param])]
    assert re.match(message, str(info.value)), str(info.value)
    if hasattr(bad, "error"):
        assert info.value is bad.error, "the exporter's exception is passed on unchanged"
    info.value.__traceback__ = None     # its frames may hold the exporter
    del info
    for p in held + [param]:
        assert exporter.image(args[p]) == before[p][0], "%s was written" % p
        refs = sys.getrefcount(args[p])     # outside the assert, which holds what it shows
        assert refs == before[p][1], "%s is still held" % p
        assert exporter.released(args[p]), p
    for p in held:
        assert exporter.counts(args[p]) in (None, (1, 1)), p
    # a view the module acquired is released once; a failed request has nothing to release
    assert exporter.counts(bad) in (None, (1, 1 if exc_type is ValueError and not own else 0))
