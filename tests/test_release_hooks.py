"""An exporter whose release runs Python code changes nothing of a call's outcome.

Exporters built from ctypes or cffi callbacks run Python code in their release, and the
module releases its views while a failed call's exception is pending.  Every path of
``support.calls.CASES`` is run with its arrays held by the C test exporter, once with a
release that does nothing and once with a release that calls a hook which

- does nothing (a Python call made while an exception is pending),
- clears the error state (raises and catches an exception of its own),
- raises,
- calls into the module again, and succeeds or fails there.

Outcome (result bits, or exception type, message and traceback entries) and final array
contents must be those of the quiet release.  What a release raises goes to
``sys.unraisablehook``, once for each release, and never replaces the call's outcome.
"""

import math
import sys

import numpy as np
import pytest

import support
from support.calls import _hx, CASES, NAMES, build

pytestmark = pytest.mark.skipif(_hx is None, reason="no compiler for the C exporter")


def nested_call(sigma):
    def call():
        m = sys.modules[support.MODULE]
        args = support.two_item_example("objective")
        args["sigma"] = sigma
        try:
            m.linear_regressor_pseudo_huber_objective_func(**args)
        except ZeroDivisionError:
            pass
    return call


def clears():
    try:
        raise KeyError("the hook's own")
    except KeyError:
        pass


def raises():
    raise RuntimeError("the release failed")


HOOKS = {
    "does nothing": lambda: None,
    "clears the error state": clears,
    "raises": raises,
    "calls back and succeeds": nested_call(1.5),
    "calls back and fails": nested_call(0.0),
}


def exporters(args):
    return [v for v in {id(v): v for v in args.values()}.values() if isinstance(v, _hx.Exporter)]


def image(value):
    if isinstance(value, float):
        return ("nan",) if math.isnan(value) else np.float64(value).tobytes()
    return value


def run_case(m, kind, args, call):
    """The outcome, the final memory of every exporter, and what each one counted."""
    f = getattr(m, NAMES[kind])
    held = exporters(args)
    before = [e.counts for e in held]
    try:
        result = call(f, args) if call is not None else f(**args)
    except Exception as e:  # noqa: BLE001 - any exception is an outcome to compare
        outcome = ("raised", type(e), str(e), support.tb_entries(e))
    else:
        outcome = ("ok", image(result))
    counted = [(now[0], now[1] - was[1], now[2] - was[2]) for was, now in zip(before, (e.counts for e in held))]
    return outcome, [e.raw() for e in held], counted


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.mark.parametrize("hook", sorted(HOOKS))
@pytest.mark.parametrize("kind, changes, expected, line, call",
                         [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_outcome_is_that_of_a_quiet_release(m, unraisable, kind, changes, expected, line, call,
                                            hook):
    quiet = build(kind, changes, "exporter")
    want, want_arrays, want_counts = run_case(m, kind, quiet, call)
    assert not unraisable

    args = build(kind, changes, "exporter")
    held = exporters(args)
    for e in held:
        e.on_release = HOOKS[hook]
    try:
        got, arrays, counts = run_case(m, kind, args, call)
    finally:
        for e in held:
            e.on_release = None
    assert got == want
    assert arrays == want_arrays
    assert counts == want_counts
    assert all(exports == 0 for exports, gets, releases in counts)
    releases = sum(r for _, _, r in counts)
    if hook == "raises":
        assert len(unraisable) == releases
        for report in unraisable:
            assert type(report.exc_value) is RuntimeError
            assert report.object in held
    else:
        assert not unraisable
    if expected is not None:
        assert want[0] == "raised" and issubclass(want[1], expected)
