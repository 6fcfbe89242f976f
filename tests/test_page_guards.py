"""No call reads or writes beyond its arrays: each array in turn lies right before a page
that may not be touched (its last element ends there), or, with every axis reversed,
right after one (its lowest element starts there).  A stray access ends the process, so
each function runs in a fresh interpreter."""

import json
import pathlib

import pytest

import support

# (items, rows, columns): few items take the checked loops, many the fast paths.
SIZES = {"checked": (3, 2, 3), "fast": (300, 2, 3)}

SCRIPT = r"""
import importlib, json, sys
sys.path.insert(0, %(tests)r)
import numpy as np
import support
from support.layouts import Guarded

kind, sizes = %(kind)r, %(sizes)r
fn = getattr(importlib.import_module(support.MODULE), support.NAMES[kind])
guarded = Guarded()


def arguments(N, mm, n, seed):
    rng = np.random.default_rng(seed)
    P = mm * n
    shapes = dict(model=(P,), data=(N, mm, n), weight=(N,), scale=(N,), residual=(mm,),
                  grad=(mm, n), atot=(P,), AlBtot=(P, P), new_weight=(N,))
    args = {"sigma": 1.25, "lambda_b": 0.5}
    for p in support.PARAMS[kind]:
        if p in shapes:
            args[p] = rng.uniform(0.5, 2.0, shapes[p])
    return {p: args[p] for p in support.PARAMS[kind]}


def result(args):
    out = support.outcome(lambda: fn(**args))
    return [repr(out), [support.bits(v).hex() for v in args.values() if not isinstance(v, float)]]


for size, shape in sizes.items():
    for param in [p for p in support.PARAMS[kind] if p in support.RANK]:
        for side in ("end", "start"):
            print(size, param, side, flush=True)
            plain = arguments(*shape, seed=1)
            args = arguments(*shape, seed=1)
            place = guarded.ending_at_guard if side == "end" else guarded.starting_at_guard
            args[param] = place(args[param])
            if result(args) != result(plain):
                print(json.dumps(["differs", size, param, side]), flush=True)
print("done", flush=True)
"""


@pytest.mark.parametrize("kind", sorted(support.NAMES))
def test_no_access_beyond_an_array(kind):
    code = SCRIPT % dict(tests=str(pathlib.Path(__file__).parent), kind=kind, sizes=SIZES)
    proc = support.run_python(code)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0, "died at %r (%d): %s" % (lines[-1:], proc.returncode,
                                                        proc.stderr[-2000:])
    assert lines[-1] == "done"
    assert [json.loads(l) for l in lines if l.startswith("[")] == []
