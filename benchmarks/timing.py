"""Side-by-side timing: every competitor of one comparison is timed in the same rounds.

Each round runs every competitor once, in an order that rotates from round to round, as a
batch of calls sized so that one batch lasts at least ``min_time``; with ``warm_start`` each
batch follows one untimed call of its own, so that it starts with its inputs where its own
call leaves them rather than behind the previous competitor's temporaries (whose dirty lines
would otherwise be written back on its time). Cold rounds (``measure_cold``) time single calls after evicting every
array of the call from the caches. The figure of a
competitor is the median of its per-call times over the rounds; a ratio is the median over
the rounds of the per-round ratio, so a slow spell of the machine hits both sides of it.
"""

from __future__ import annotations

import gc
import math
import statistics
import time


def _loop(func, args):
    """A loop that calls ``func(*args)`` n times with the arguments held in locals, so that a
    call costs what it costs from ordinary Python code (no star-call, no closure call)."""
    names = ", ".join(f"a{i}" for i in range(len(args)))
    src = (f"def loop(n, f{', ' if names else ''}{names}):\n"
           f"    for _ in range(n):\n"
           f"        f({names})\n")
    ns: dict = {}
    exec(src, ns)  # noqa: S102 - a fixed template over local names
    body = ns["loop"]

    def run(n):
        t0 = time.perf_counter()
        body(n, func, *args)
        return time.perf_counter() - t0

    return run


def _empty_loop():
    def body(n):
        for _ in range(n):
            pass

    def run(n):
        t0 = time.perf_counter()
        body(n)
        return time.perf_counter() - t0

    return run


class Case:
    """One competitor: a callable and the positional arguments it is called with."""

    def __init__(self, func, *args):
        self.func = func
        self.args = args


def measure(cases, rounds, min_time, loop_overhead=False, warm_start=False):
    """Time ``cases`` (name -> Case) side by side.

    Returns name -> list of per-call seconds, one per round. With ``loop_overhead`` the
    cost of one empty iteration of the same loop is also measured, under "(loop)"; with
    ``warm_start`` every batch is preceded by one untimed call of the same competitor."""
    runners = {name: _loop(c.func, c.args) for name, c in cases.items()}
    if loop_overhead:
        runners["(loop)"] = _empty_loop()
    batch = {}
    for name, run in runners.items():
        run(1)  # warm: first-call costs (caches, lazy set-up) are not what is measured
        n, t = 1, run(1)
        while t < min_time and n < 1 << 24:
            n = max(n * 2, int(n * min_time / max(t, 1e-9) * 1.2))
            n = min(n, 1 << 24)
            t = run(n)
        batch[name] = n
    samples = {name: [] for name in runners}
    order = list(runners)
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            k = r % len(order)
            for name in order[k:] + order[:k]:
                n = batch[name]
                if warm_start:
                    runners[name](1)
                samples[name].append(runners[name](n) / n)
    finally:
        if gc_was:
            gc.enable()
    return samples


def measure_cold(cases, rounds, flush):
    """Time ``cases`` side by side with their arrays evicted from the caches before each call.

    ``flush(args)`` is given the arguments of the case about to run and must leave every
    array among them in memory only. Each call is timed alone (the flush is not timed), one
    call per competitor per round, the order rotating; returns name -> per-call seconds."""
    samples = {name: [] for name in cases}
    order = list(cases)
    for c in cases.values():
        c.func(*c.args)  # warm: lazy set-up is not what is measured
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            k = r % len(order)
            for name in order[k:] + order[:k]:
                c = cases[name]
                flush(c.args)
                t0 = time.perf_counter()
                c.func(*c.args)
                samples[name].append(time.perf_counter() - t0)
    finally:
        if gc_was:
            gc.enable()
    return samples


def median(xs):
    xs = [x for x in xs if x is not None and not math.isnan(x)]
    return statistics.median(xs) if xs else None


def ratio(num, den):
    """Median over rounds of num[r] / den[r] (both lists of per-call seconds)."""
    if not num or not den:
        return None
    return median([a / b for a, b in zip(num, den) if b > 0])


def ratio_to_sum(num, *parts):
    """Median over rounds of num[r] / (parts[0][r] + parts[1][r] + ...): a call against a
    bound made of several costs measured in the same rounds."""
    if not num or not parts or not all(parts):
        return None
    return ratio(num, [sum(xs) for xs in zip(*parts)])


def cpu_model() -> str:
    """The processor's model name, from /proc/cpuinfo where there is one."""
    import platform

    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or ""
