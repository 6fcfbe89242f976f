"""No leaked references, buffer exports or memory, on any path.

Every success path and every failure path of the three functions (each row of each
failure table of the bodies and kernels, each kind of rejection at the boundary, at the
last array parameter so that all earlier ones are held, and a wrong rank at every array
parameter) is repeated ``VANTREL_LEAK_REPS`` times (default 1500), through positional,
keyword-name and keyword-dict calls, with the arrays held by four kinds of exporter:

- NumPy arrays;
- ``array.array`` for rank 1 and ``_testbuffer`` ndarrays for higher ranks, which refuse
  to change size while exported;
- memoryviews over bytearrays, which refuse to be released while exported;
- a C exporter that counts its exports.

Afterwards no argument's reference count has changed, every exporter can be resized or
released, the C heap (glibc's own count) and the Python allocations (tracemalloc) have
not grown, and neither has the resident set of the whole process.

The C heap and resident set are not measured under the sanitizers, whose allocator
quarantines freed memory; reference counts, exports and Python allocations are.
"""

import ctypes
import gc
import os
import sys
import tracemalloc

import pytest

import support
from support.calls import _hx, CASES, CONTAINERS, NAMES, build, released, routes

REPS = int(os.environ.get("VANTREL_LEAK_REPS", "1500"))
WARM = 20
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _c_heap_reader():
    try:
        f = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    f.restype = MallInfo2
    return lambda: f().uordblks + f().hblkhd


c_heap = _c_heap_reader()


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def refcounts(objs):
    # immortal objects (None, small ints, interned strings) have no count to keep
    return [sys.getrefcount(o) for o in objs if sys.getrefcount(o) < 2 ** 30]


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """The objects alive before these tests are left out of their collections: a full
    collection of a worker that has imported SciPy, Dask and the rest for other files
    takes a tenth of a second or more, and each test collects four times.  What the calls
    make is collected as before."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def run(f, args, call, expected, line, n, routes_):
    for i in range(n):
        try:
            (call or routes_[i % 3])(f, args)
        except Exception as e:  # noqa: BLE001
            if expected is None or not isinstance(e, expected):
                raise
            if line is not None and i == 0:
                entries = support.tb_entries(e)
                assert entries and entries[0][2] == line, entries
            del e
        else:
            assert expected is None, "no %s raised" % expected.__name__


def case_params():
    out = []
    for id, kind, changes, expected, line, call in CASES:
        for container in CONTAINERS:
            marks = []
            if container == "exporter" and _hx is None:
                marks.append(pytest.mark.skip(reason="no compiler for the C exporter"))
            out.append(pytest.param(kind, changes, expected, line, call, container,
                                    id="%s [%s]" % (id, container), marks=marks))
    return out


@pytest.mark.parametrize("kind, changes, expected, line, call, container", case_params())
def test_repeated_calls_leak_nothing(m, kind, changes, expected, line, call, container):
    f = getattr(m, NAMES[kind])
    args = build(kind, changes, container)
    routes_ = routes(kind)
    watched = [*args.values(), *[getattr(v, "obj", None) for v in args.values()
                                 if isinstance(v, memoryview)]]
    run(f, args, call, expected, line, WARM, routes_)
    gc.collect()
    counts = refcounts(watched)
    heap = c_heap() if c_heap is not None and not SANITIZED else None

    run(f, args, call, expected, line, REPS, routes_)
    gc.collect()
    assert refcounts(watched) == counts
    if heap is not None:
        grown = c_heap() - heap
        assert grown <= 8 * 1024, "C heap grew by %d bytes over %d calls" % (grown, REPS)

    tracemalloc.start()
    try:
        run(f, args, call, expected, line, WARM, routes_)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        run(f, args, call, expected, line, max(REPS // 4, 50), routes_)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown <= 2 * 1024, "Python allocations grew by %d bytes" % grown

    for v in {id(v): v for v in args.values()}.values():
        released(v)


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocator keeps freed memory")
def test_the_process_does_not_grow(m):
    """Every case once more, many times over: the resident set stays where it was."""
    prepared = []
    for id, kind, changes, expected, line, call in CASES:
        prepared.append((getattr(m, NAMES[kind]), build(kind, changes, "numpy"), call,
                         expected, line, routes(kind)))
    reps = max(REPS // 20, 10)
    for f, args, call, expected, line, routes_ in prepared:
        run(f, args, call, expected, line, reps, routes_)
    gc.collect()
    before = rss()
    for _ in range(4):
        for f, args, call, expected, line, routes_ in prepared:
            run(f, args, call, expected, line, reps, routes_)
    gc.collect()
    grown = rss() - before
    assert grown <= 1024 * 1024, "resident set grew by %d KiB" % (grown // 1024)
