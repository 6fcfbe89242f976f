"""Every buffer acquired is released exactly once: after success, after a failure of the
body, after a rejection of a later argument at the boundary; the caller can resize or
release its exporter right after the call.  One table crossed with the five kinds of
exporter."""

import inspect
import sys

import numpy as np
import pytest

import support
from support.exporters import KINDS, make_or_skip

ARRAYS = {fn: [p for p in support.PARAMS[fn] if p in support.RANK] for fn in support.NAMES}
# (id, function, changes of the example, the array parameter rejected (None: none))
SITUATIONS = [(fn + ": success", fn, {}, None) for fn in ARRAYS] + [
    (fn + ": body fails", fn, {"sigma": 0.0}, None) for fn in ARRAYS] + [
    ("%s: %s of the wrong rank" % (fn, p), fn, {}, p) for fn in ARRAYS for p in ARRAYS[fn]] + [
    ("%s: %s no buffer" % (fn, p), fn, {p: [0.0]}, p) for fn in ARRAYS for p in ARRAYS[fn]]


def wrong_rank(values):
    return np.zeros((1,) * (2 if values.ndim == 1 else 1))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fn, changes, rejected", [s[1:] for s in SITUATIONS],
                         ids=[s[0] for s in SITUATIONS])
def test_release(m, kind, fn, changes, rejected):
    exporter = KINDS[kind]
    plain = support.two_item_example(fn) | changes
    args = dict(plain)
    for p in ARRAYS[fn]:
        if p not in changes:
            args[p] = make_or_skip(kind, wrong_rank(plain[p]) if p == rejected else plain[p])
    refs = {}
    for p in ARRAYS[fn]:
        refs[p] = sys.getrefcount(args[p])
    got = support.outcome(lambda: getattr(m, support.NAMES[fn])(**args))
    if rejected is None:
        assert got == support.outcome(lambda: getattr(m, support.NAMES[fn])(**plain))
    else:
        assert got[1] in (ValueError, TypeError) and got[3][:1] == [
            (support.DOTTED[fn], support.FAST_FILE, support.ARG_LINE[fn][rejected])], got
    # arrays after a rejected one are never requested
    requested = ARRAYS[fn] if rejected is None else \
        ARRAYS[fn][:ARRAYS[fn].index(rejected) + 1]
    for p in ARRAYS[fn]:
        if p in changes:
            continue
        count = sys.getrefcount(args[p])
        assert count == refs[p], "%s is still held" % p
        assert exporter.released(args[p]), p
        assert exporter.counts(args[p]) in (None, (1, 1) if p in requested else (0, 0)), p
        if kind == "dunder" and p in requested:     # strides, format and writable
            assert args[p].flags == int(inspect.BufferFlags.RECORDS), p
        if rejected is None and changes == {}:
            assert exporter.image(args[p])[:plain[p].nbytes] == plain[p].tobytes(), p
