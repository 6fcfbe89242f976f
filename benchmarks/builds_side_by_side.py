"""Two builds of the native module timed side by side: the installed one and another file.

    .venv/bin/python -m benchmarks.builds_side_by_side OTHER.so [--rounds R] [--min-time S]

Each function is called on a few shapes in the same rounds for both builds (rotating
order, ``timing.measure``): the single item of ``./scripts/bench``'s tiny shape, where the
call's fixed costs dominate, and shapes that take each fast path.  It prints the median
per-call time of each build and the median per-round ratio installed / other, and checks
that both builds return and write the same bits.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

from . import timing  # noqa: E402

MODULE = "vantrel.native.linear_regressor_pseudo_huber_fast"
OBJECTIVE = "linear_regressor_pseudo_huber_objective_func"
DERIVS = "linear_regressor_pseudo_huber_weighted_derivs"
UPDATE = "linear_regressor_pseudo_huber_update_weights"
# (name, N, m, n): tiny calls, the streaming passes at a small and a wide width, blocks of P = 12.
SHAPES = [("tiny", 1, 1, 2), ("N=64 n=3", 64, 1, 3), ("N=4096 n=11", 4096, 1, 11), ("N=2048 3x4", 2048, 3, 4)]


def load_other(path: str):
    """The build at ``path``, loaded beside the installed one (imported first, so that the
    other does not register itself under the module's name)."""
    importlib.import_module(MODULE)
    spec = importlib.util.spec_from_file_location(MODULE, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def arguments(fn: str, N: int, m: int, n: int):
    rng = np.random.default_rng(3)
    data = rng.normal(size=(N, m, n))
    model, weight, scale = rng.normal(size=m * n), rng.uniform(0.5, 2, N), rng.uniform(0.5, 2, N)
    residual = np.empty(m)
    if fn == OBJECTIVE:
        return (0.7, model, data, weight, scale, residual)
    if fn == UPDATE:
        return (0.7, model, data, weight, scale, residual, np.empty(N))
    P = m * n
    return (0.7, 1.0, model, data, weight, scale, residual, np.empty((m, n)), np.zeros(P), np.zeros((P, P)))


def same_bits(f, g, args) -> bool:
    a = [np.copy(x) if isinstance(x, np.ndarray) else x for x in args]
    b = [np.copy(x) if isinstance(x, np.ndarray) else x for x in args]
    ra, rb = f(*a), g(*b)
    outs = [np.float64(ra).view(np.uint64) == np.float64(rb).view(np.uint64) if ra is not None else ra is rb]
    outs += [np.array_equal(x.view(np.uint64), y.view(np.uint64)) for x, y in zip(a, b) if isinstance(x, np.ndarray)]
    return all(outs)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("other", help="the other build's extension file")
    ap.add_argument("--rounds", type=int, default=41)
    ap.add_argument("--min-time", type=float, default=0.02)
    args = ap.parse_args(argv)
    installed = importlib.import_module(MODULE)
    other = load_other(args.other)
    print(f"installed: {installed.__file__}\nother:     {args.other}")
    print(f"{'function':<16} {'shape':<14} {'installed':>12} {'other':>12} {'installed/other':>16} bits")
    ok = True
    for fn in (OBJECTIVE, DERIVS, UPDATE):
        for name, N, m, n in SHAPES:
            a = arguments(fn, N, m, n)
            f, g = getattr(installed, fn), getattr(other, fn)
            same = same_bits(f, g, a)
            ok &= same
            s = timing.measure({"installed": timing.Case(f, *a), "other": timing.Case(g, *a)},
                               args.rounds, args.min_time, warm_start=True)
            short = fn.removeprefix("linear_regressor_pseudo_huber_")
            print(f"{short:<16} {name:<14} {timing.median(s['installed']) * 1e9:>10.0f} ns "
                  f"{timing.median(s['other']) * 1e9:>10.0f} ns "
                  f"{timing.ratio(s['installed'], s['other']):>16.3f} {'same' if same else 'DIFFER'}")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
