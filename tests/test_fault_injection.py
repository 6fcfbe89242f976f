"""Each step of a call made to fail in turn, one position at a time.

For every path of ``support.calls.CASES``, with the arrays held by the C test exporter:

- each buffer acquisition in turn is refused (its export hook raises);
- each release in turn runs a hook that raises;
- each allocation in turn fails (the test exporter's ``fail_allocations``, which counts
  the calling thread's allocations as ``_testcapi.set_nomemory`` counts every thread's,
  so that no other thread, such as pytest-xdist's channel, takes the failure):
  argument binding, float creation, exceptions and traceback entries.

Every call ends either in a clean exception or in its normal result, every buffer is
released exactly once, and no argument's reference count changes.  Module set-up is swept
the same way, one fresh interpreter per failing allocation.
"""

import concurrent.futures
import gc
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import support
from support.calls import _hx, CASES, NAMES, PARAMS, RANK, PyExporter, build

_testcapi = pytest.importorskip("_testcapi")
pytestmark = pytest.mark.skipif(_hx is None, reason="no compiler for the C exporter")

CASE_PARAMS = [pytest.param(*c[1:], id=c[0]) for c in CASES]
# More positions than any call of the table allocates at (the sweep checks that the last
# ones fail nowhere in the call).
ALLOCATIONS = 40


class Injected(Exception):
    pass


def exporters(args):
    return [v for v in {id(v): v for v in args.values()}.values() if isinstance(v, _hx.Exporter)]


def refcounts(args):
    gc.collect(1)  # the young cycles that a traceback's frames make; cheap, unlike a full pass
    # immortal objects (None, small ints, interned strings) have no count to keep
    return [sys.getrefcount(v) for v in args.values() if sys.getrefcount(v) < 2 ** 30]


def counts_kept(args, before):
    """The arguments' reference counts are back to ``before`` (a full collection first,
    if need be)."""
    if refcounts(args) == before:
        return True
    gc.collect()
    return refcounts(args) == before


def outcome(m, kind, args, call):
    f = getattr(m, NAMES[kind])
    try:
        result = call(f, args) if call is not None else f(**args)
    except Exception as e:  # noqa: BLE001 - any exception is an outcome to compare
        return ("raised", type(e), str(e), support.tb_entries(e))
    return outcome_of(result)


def counted(held, before):
    """(exports outstanding, gets, releases) of each exporter since ``before``."""
    return [(now[0], now[1] - was[1], now[2] - was[2])
            for was, now in zip(before, (e.counts for e in held))]


def plain(m, kind, changes, call):
    args = build(kind, changes, "exporter")
    held = exporters(args)
    before = [e.counts for e in held]
    want = outcome(m, kind, args, call)
    return want, counted(held, before)


def every_once(counts):
    # exports counts up at each export and down at each release: a buffer released twice
    # leaves it below zero, one never released above
    return all(exports == 0 for exports, gets, releases in counts)


@pytest.mark.parametrize("kind, changes, expected, line, call", CASE_PARAMS)
def test_each_acquisition_refused_in_turn(m, kind, changes, expected, line, call):
    want, want_counts = plain(m, kind, changes, call)
    gets = sum(g for _, g, _ in want_counts)
    for k in range(gets + 1):
        args = build(kind, changes, "exporter")
        held = exporters(args)
        # the k-th acquisition is that of the k-th exporter parameter, in parameter order
        acquired = [p for p in PARAMS[kind] if p in RANK and isinstance(args[p], _hx.Exporter)]
        seen = []

        def on_get():
            seen.append(None)
            if len(seen) == k + 1:
                raise Injected("refused at %d" % k)

        for e in held:
            e.on_get = on_get
        before, counts_before = refcounts(args), [e.counts for e in held]
        try:
            got = outcome(m, kind, args, call)
        finally:
            for e in held:
                e.on_get = None
        if k < gets:
            entry = (support.DOTTED[kind], support.FAST_FILE, support.ARG_LINE[kind][acquired[k]])
            assert got == ("raised", Injected, "refused at %d" % k, [entry])
        else:
            assert got == want
        assert every_once(counted(held, counts_before))
        assert counts_kept(args, before)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.mark.parametrize("kind, changes, expected, line, call", CASE_PARAMS)
def test_each_release_raises_in_turn(m, unraisable, kind, changes, expected, line, call):
    want, want_counts = plain(m, kind, changes, call)
    releases = sum(r for _, _, r in want_counts)
    for k in range(releases):
        args = build(kind, changes, "exporter")
        held = exporters(args)
        seen = []

        def on_release():
            seen.append(None)
            if len(seen) == k + 1:
                raise Injected("release %d" % k)

        for e in held:
            e.on_release = on_release
        before, counts_before = refcounts(args), [e.counts for e in held]
        del unraisable[:]
        try:
            got = outcome(m, kind, args, call)
        finally:
            for e in held:
                e.on_release = None
        assert got == want
        assert [str(u.exc_value) for u in unraisable] == ["release %d" % k]
        assert unraisable[0].object in held
        del unraisable[:]
        assert counted(held, counts_before) == want_counts
        assert counts_kept(args, before)


def as_vectorcall(call, args):
    """The values and keyword names with which ``call`` calls its function: the
    interpreter's own argument handling allocates, and its faults under a failed
    allocation are not the module's."""
    seen = []

    def record(*values, **keywords):
        seen.append((values + tuple(keywords.values()), tuple(keywords) or None))

    try:
        call(record, args) if call is not None else record(**args)
    except TypeError:
        return None  # refused by the interpreter before any function runs
    return seen[0]


@pytest.mark.parametrize("kind, changes, expected, line, call", CASE_PARAMS)
def test_each_allocation_fails_in_turn(m, kind, changes, expected, line, call):
    want, _ = plain(m, kind, changes, call)
    f = getattr(m, NAMES[kind])
    probe = build(kind, changes, "exporter")
    if as_vectorcall(call, probe) is None:
        pytest.skip("the interpreter refuses this call itself")
    if any(isinstance(v, PyExporter) for v in probe.values()):
        # memoryview() of the same object fails the same way
        pytest.skip("the interpreter's own __buffer__ slot can return an error without an "
                    "exception when an allocation fails")
    for k in range(ALLOCATIONS):
        args = build(kind, changes, "exporter")
        values, kwnames = as_vectorcall(call, args)
        held = exporters(args)
        before, counts_before = refcounts(args), [e.counts for e in held]
        failed = result = None
        beyond = False
        _hx.fail_allocations(k, k + 1)
        try:
            try:
                result = _hx.call(f, values, kwnames)
            except Exception as e:  # noqa: BLE001 - checked below, with allocations back
                failed = e
            # Still under the hook: a failure that the call did not take falls here.
            try:
                [bytearray(64) for _ in range(4)]
            except MemoryError:
                beyond = True
        finally:
            _hx.restore_allocations()
        if failed is not None:
            assert not isinstance(failed, SystemError), (k, failed)
            if not isinstance(failed, MemoryError):
                assert want[:3] == ("raised", type(failed), str(failed)), (k, failed)
        else:
            assert outcome_of(result) == want, k
        assert every_once(counted(held, counts_before)), k
        del failed
        assert counts_kept(args, before), k
        if beyond:  # the call made fewer than k + 1 allocations: all were failed in turn
            break
    else:
        pytest.fail("the call allocated more than %d times" % ALLOCATIONS)


def outcome_of(result):
    if isinstance(result, float):
        return ("ok", ("nan",) if math.isnan(result) else np.float64(result).tobytes())
    return ("ok", result)


SETUP_SWEEP = r"""
import importlib.util, sys, _testcapi
import vantrel.native
name = "vantrel.native.linear_regressor_pseudo_huber_fast"
spec = importlib.util.find_spec(name)
k = int(sys.argv[1])
stage = "import"
_testcapi.set_nomemory(k, k + 1)
try:
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    stage = "beyond"
    [bytearray(64) for _ in range(8)]
except MemoryError:
    _testcapi.remove_mem_hooks()
    print(stage)
except BaseException as e:
    _testcapi.remove_mem_hooks()
    print("unclean", type(e).__name__, e)
else:
    _testcapi.remove_mem_hooks()
    print("tolerated")
# After a failed set-up the module can still be imported, and works.
sys.modules.pop(name, None)
module = importlib.import_module(name)
from array import array
d = lambda *v: array("d", v)
got = module.linear_regressor_pseudo_huber_objective_func(
    1.0, d(2.0, 1.0), memoryview(d(3.0, 5.0)).cast("B").cast("d", [1, 1, 2]), d(1.0), d(2.0), d(0.0))
assert got.hex() == "0x1.a827999fcef34p-2", got.hex()
"""


def test_module_setup_survives_each_failed_allocation(tmp_path):
    script = tmp_path / "sweep.py"
    script.write_text(SETUP_SWEEP)

    def run(k):
        p = subprocess.run([sys.executable, str(script), str(k)], capture_output=True,
                           text=True, timeout=300)
        return k, p

    results = {}
    batch = max(2, min(8, os.cpu_count() or 2))
    k = 0
    with concurrent.futures.ThreadPoolExecutor(batch) as pool:
        while "beyond" not in (p.stdout.strip() for p in results.values()):
            assert k < 2000, "module set-up allocated more than 2000 times"
            for k_, p in pool.map(run, range(k, k + batch)):
                results[k_] = p
            k += batch
    for k_, p in sorted(results.items()):
        assert p.returncode == 0, (k_, p.stdout, p.stderr)
        assert p.stdout.strip() in ("import", "beyond", "tolerated"), (k_, p.stdout)
