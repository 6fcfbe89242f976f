"""vantrel._engine: the fit's pass engine, against the native core and a long-double oracle,
and the same bits on every thread count, processor target and memory layout."""

from __future__ import annotations

import threading

import numpy as np
import pytest

from vantrel import _engine as E
from vantrel.native import linear_regressor_pseudo_huber_fast as native

from support import engine_reference

OUTPUTS = ("objective", "gradient", "magnitude", "hessian", "meat", "relative", "norms")


def make(N, m, n, seed=0, outliers=0.1):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(N, m, n))
    model = rng.normal(size=m * n) * 0.5
    data[:, :, n - 1] += rng.normal(size=(N, m)) * 0.3
    bad = rng.random(N) < outliers
    data[bad, :, n - 1] += 20.0  # gross outliers, where rhop and Bterm are far from their inlier values
    return data, rng.uniform(0.5, 2.0, N), rng.uniform(0.5, 2.0, N), model


def run(data, weight, scale, model, sigma=0.7, lambda_b=1.0, **kw):
    N, m, n = (data[0].shape[0], data[1].shape[1], data[0].shape[1] + 1) if isinstance(data, tuple) else data.shape
    P = m * n
    out = {"gradient": np.empty(P), "magnitude": np.empty(P), "hessian": np.empty((P, P)), "meat": np.empty((P, P)),
           "relative": np.empty(N), "norms": np.empty(N), "normal": np.empty((P, P)), "psi": np.empty(5)}
    obj = E.sums(sigma, model, data, weight, scale, lambda_b=lambda_b, **out, **kw)
    return {"objective": np.float64(obj), **out}


def rel_err(a, b):
    a, b = np.asarray(a, dtype=np.longdouble), np.asarray(b, dtype=np.longdouble)
    scale = np.max(np.abs(b))
    return float(np.max(np.abs(a - b)) / scale) if scale > 0 else float(np.max(np.abs(a)))


def native_sums(data, weight, scale, model, sigma, lambda_b):
    N, m, n = data.shape
    P = m * n
    atot, AlBtot = np.zeros(P), np.zeros((P, P))
    native.linear_regressor_pseudo_huber_weighted_derivs(
        sigma, lambda_b, model, data, weight, scale, np.empty(m), np.empty((m, n)), atot, AlBtot)
    obj = native.linear_regressor_pseudo_huber_objective_func(sigma, model, data, weight, scale, np.empty(m))
    unit = np.ones(N)
    rel = np.empty(N)
    native.linear_regressor_pseudo_huber_update_weights(sigma, model, data, unit, scale, np.empty(m), rel)
    return {"objective": obj, "gradient": atot, "hessian": AlBtot, "relative": rel * (sigma * scale) ** 2}


SHAPES = [(1, 1, 1), (257, 1, 3), (1000, 2, 3), (300, 1, 11), (77, 3, 2), (600, 4, 1)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("lambda_b", [1.0, 0.0])
def test_sums_match_native_core(shape, lambda_b):
    data, w, s, model = make(*shape)
    got = run(data, w, s, model, lambda_b=lambda_b)
    want = native_sums(data, w, s, model, 0.7, lambda_b)
    for key, value in want.items():
        assert rel_err(got[key], value) <= 1e-12, key


@pytest.mark.parametrize("shape", SHAPES)
def test_sums_match_long_double(shape):
    data, w, s, model = make(*shape, seed=1)
    got = run(data, w, s, model)
    want = engine_reference.sums(0.7, 1.0, model, data, w, s)
    for key in OUTPUTS:
        assert rel_err(got[key], want[key]) <= 1e-13, key


def test_blocked_sums_beat_one_accumulator():
    # Many like terms: one running sum loses about N/2 roundings, the blocks keep few.
    data, w, s, model = make(100_000, 1, 2, seed=2, outliers=0.0)
    got = run(data, w, s, model)
    nat = native_sums(data, w, s, model, 0.7, 1.0)
    want = engine_reference.sums(0.7, 1.0, model, data, w, s)
    for key in ("objective", "gradient", "hessian"):
        assert rel_err(got[key], want[key]) <= rel_err(nat[key], want[key]), key
    assert rel_err(got["objective"], want["objective"]) < 1e-15


def bits(result):
    return {k: np.asarray(v).tobytes() for k, v in result.items()}


# Item counts on either side of the block and tree boundaries (BLOCK_ITEMS items a block,
# TREE_FANOUT blocks a node); the engine uses a thread per 8192 items at most, so the
# largest counts are the ones cut into different numbers of tasks.
B, F = E.BLOCK_ITEMS, E.TREE_FANOUT
BOUNDARIES = sorted({0, 1, B - 1, B, B + 1, F * B - 1, F * B + 1, F * F * B + 1, 255, 256, 257, 1023, 1025, 16385,
                     70001, 150_001})


@pytest.mark.parametrize("N", BOUNDARIES)
def test_same_bits_on_every_thread_count_and_target(N):
    data, w, s, model = make(N, 1, 4, seed=N)
    ref = bits(run(data, w, s, model, n_threads=1))
    for n_threads in (2, 3, 8, 64):
        assert bits(run(data, w, s, model, n_threads=n_threads)) == ref, n_threads
    assert bits(run(data, w, s, model, n_threads=5, target="baseline")) == ref


def test_same_bits_with_two_rows_and_lambda_zero():
    data, w, s, model = make(5003, 2, 3, seed=3)
    for lambda_b in (0.0, 1.0, 0.25):
        ref = bits(run(data, w, s, model, lambda_b=lambda_b, n_threads=1))
        assert bits(run(data, w, s, model, lambda_b=lambda_b, n_threads=7)) == ref
        assert bits(run(data, w, s, model, lambda_b=lambda_b, n_threads=3, target="baseline")) == ref


@pytest.mark.parametrize("m", [1, 3])
def test_each_sum_is_the_same_bits_whatever_else_is_asked(m):
    # The fit's provider keeps a pass's sums and answers later asks at that model from them.
    data, w, s, model = make(700, m, 2, seed=6)
    ref = bits(run(data, w, s, model))
    shapes = {"gradient": (m * 2,), "magnitude": (m * 2,), "hessian": (m * 2, m * 2), "meat": (m * 2, m * 2),
              "relative": (700,), "norms": (700,), "normal": (m * 2, m * 2), "psi": (5,)}
    for key, shape in shapes.items():
        out = np.empty(shape)
        obj = E.sums(0.7, model, data, w, s, **{key: out})
        assert out.tobytes() == ref[key] and np.float64(obj).tobytes() == ref["objective"], key


def layouts(data, w, s):
    """(name, data, weight, scale) views of the same items in other memory layouts."""
    rev = data[::-1].copy()[::-1]  # negative item stride
    wide = np.zeros((data.shape[0], data.shape[1], 2 * data.shape[2]))
    wide[:, :, ::2] = data  # columns 16 bytes apart
    gapped = np.zeros((2 * data.shape[0],) + data.shape[1:])
    gapped[::2] = data
    ws = np.zeros(3 * len(w))
    ws[::3] = w
    ro = data.copy()
    ro.flags.writeable = False
    return [
        ("fortran order", np.asfortranarray(data), w, s),
        ("reversed items", rev, w[::-1].copy()[::-1], s),
        ("strided columns", wide[:, :, ::2], w, s),
        ("every other item", gapped[::2], ws[::3], s),
        ("read-only", ro, w, s),
    ]


def test_layouts_give_the_same_bits():
    data, w, s, model = make(1500, 2, 3, seed=4)
    ref = bits(run(data, w, s, model))
    for name, d, ww, ss in layouts(data, w, s):
        assert bits(run(d, ww, ss, model)) == ref, name
    # strided outputs
    P = 6
    grad = np.zeros(2 * P)[::2]
    hess = np.zeros((2 * P, P))[::2]
    rel = np.zeros(3 * 1500)[::3]
    obj = E.sums(0.7, model, data, w, s, gradient=grad, hessian=hess, relative=rel)
    assert np.float64(obj).tobytes() == ref["objective"]
    assert grad.tobytes() == ref["gradient"] and hess.tobytes() == ref["hessian"]
    assert rel.tobytes() == ref["relative"]


def test_no_items():
    data = np.empty((0, 2, 3))
    got = run(data, np.empty(0), np.empty(0), np.ones(6))
    assert got["objective"] == 0.0 and not got["gradient"].any() and not got["hessian"].any()


GOOD = make(10, 1, 3)


def call(**change):
    data, w, s, model = GOOD
    args = {"sigma": 0.7, "model": model, "data": data, "weight": w, "scale": s}
    args.update(change)
    return E.sums(**args)


REJECTIONS = [
    ({"sigma": 0.0}, ValueError, "sigma must be a positive finite number"),
    ({"sigma": float("nan")}, ValueError, "sigma must be a positive finite number"),
    ({"sigma": "1"}, TypeError, "sigma must be a number"),
    ({"lambda_b": 1.5}, ValueError, "lambda_b must lie in"),
    ({"n_threads": 0}, ValueError, "n_threads must be a positive integer"),
    ({"n_threads": 2.0}, TypeError, "n_threads must be a positive integer"),
    ({"n_threads": True}, TypeError, "n_threads must be a positive integer"),
    ({"target": "sse9"}, ValueError, "target must be"),
    ({"data": np.zeros((10, 3))}, ValueError, "data must have 3 dimensions"),
    ({"data": np.zeros((10, 1, 3), dtype=np.float32)}, TypeError, "data must hold float64"),
    ({"data": np.zeros((10, 1, 0))}, ValueError, "data must have at least one row and one column"),
    ({"data": [[[1.0]]]}, TypeError, "data must be a float64 array"),
    ({"model": np.zeros(4)}, ValueError, "model must have m [*] n = 3 entries, got 4"),
    ({"weight": np.ones(9)}, ValueError, r"weight must have one entry per item \(10\), got 9"),
    ({"scale": np.ones(11)}, ValueError, r"scale must have one entry per item \(10\), got 11"),
    ({"gradient": np.zeros(4)}, ValueError, r"gradient must have shape \(3,\)"),
    ({"hessian": np.zeros((3, 4))}, ValueError, r"hessian must have shape \(3, 3\)"),
    ({"meat": np.zeros(9)}, ValueError, "meat must have 2 dimensions"),
    ({"relative": np.zeros(10)[::1].view().reshape(10)[:9]}, ValueError, r"relative must have shape \(10,\)"),
    ({"norms": np.frombuffer(bytes(80))}, TypeError, "norms must be a writable float64 array"),
    ({"scale": np.zeros(10)}, ZeroDivisionError, "scale"),
    ({"scale": np.full(10, 1e-160)}, ZeroDivisionError, "scale"),
]


@pytest.mark.parametrize("change, exc, match", REJECTIONS)
def test_rejections(change, exc, match):
    with pytest.raises(exc, match=match):
        call(**change)


def test_no_buffer_stays_acquired():
    # A memoryview cannot be released while a buffer taken from it is held.
    data, w, s, model = GOOD
    for change in ({"model": np.zeros(4)}, {"sigma": 0.0}, {"scale": np.zeros(10)}, {}):
        views = {k: memoryview(bytearray(np.ascontiguousarray(v).tobytes())).cast("B").cast("d", v.shape)
                 for k, v in (("data", data), ("weight", w), ("scale", s), ("model", model))}
        out = memoryview(bytearray(72)).cast("B").cast("d", (3, 3))
        args = {"sigma": 0.7, **views, "hessian": out}
        args.update(change)
        try:
            E.sums(**args)
        except (ValueError, ZeroDivisionError):
            pass
        for v in (*views.values(), out):
            v.release()


def test_releases_the_interpreter_lock():
    # With a switch interval longer than the pass, a thread that holds the lock through
    # the pass (as the native core does) lets no other run until it returns; one that
    # releases it lets this thread count on meanwhile.  Counts, not times: a busy
    # machine slows both alike.  (Back from the pass, that thread waits up to one
    # interval for this one to yield the lock.)
    import sys

    data, w, s, model = make(400_000, 1, 11, seed=5)
    started, done = threading.Event(), threading.Event()
    counts = []

    def work():
        started.set()
        E.sums(0.7, model, data, w, s, hessian=np.empty((11, 11)), meat=np.empty((11, 11)), n_threads=1)
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    try:
        t = threading.Thread(target=work)
        t.start()
        started.wait()
        count = 0
        while not done.is_set():
            count += 1
        t.join()
        counts.append(count)
    finally:
        sys.setswitchinterval(interval)
    assert counts[0] > 1000, counts


# The helper threads are a pool kept between calls: it grows, serves fewer threads than it
# has, and is shared by the calls of several Python threads and a forked child.
POOL_CASES = [(30_001, 1, 5), (9_000, 2, 3), (100_000, 1, 11)]


def test_pool_serves_many_calls_with_changing_thread_counts():
    cases = [make(*shape, seed=k) for k, shape in enumerate(POOL_CASES)]
    refs = [bits(run(*case, n_threads=1)) for case in cases]
    for round_ in range(4):
        for n_threads in (8, 1, 3, 16, 2, 5):
            k = (round_ + n_threads) % len(cases)
            assert bits(run(*cases[k], n_threads=n_threads)) == refs[k], (round_, n_threads)


POOL_THREADS = """
import os
import numpy as np
from vantrel import _engine as E
rng = np.random.default_rng(0)
# items of 11 entries: 100,000 of them are work for 12 threads (fewer entries take more
# items a thread)
d, w, s, a = rng.normal(size=(100_000, 1, 11)), np.ones(100_000), np.ones(100_000), rng.normal(size=11)
def threads():
    return len(os.listdir("/proc/self/task"))
counts = [threads()]
E.sums(0.7, a, d, w, s, hessian=np.empty((11, 11)), n_threads=8)
counts.append(threads())
for n_threads in (8, 3, 8, 5, 1, 8) * 4:
    E.sums(0.7, a, d, w, s, hessian=np.empty((11, 11)), n_threads=n_threads)
counts.append(threads())
print(counts)
"""


def test_pool_keeps_its_threads_between_calls():
    # In a fresh process: the first pass on 8 threads leaves its 7 helpers waiting, and
    # the later passes start no more.
    import ast
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", POOL_THREADS], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    before, after_one, after_all = ast.literal_eval(done.stdout.strip())
    assert (after_one - before, after_all - before) == (7, 7)


def test_two_python_threads_call_at_once():
    # One of them holds the pool; the other's pass starts threads of its own.
    cases = [make(*shape, seed=10 + k) for k, shape in enumerate(POOL_CASES[:2])]
    refs = [bits(run(*case, n_threads=1)) for case in cases]
    start = threading.Barrier(2)
    wrong = []

    def calls(k):
        start.wait()
        for n_threads in (4, 7, 2, 4, 6, 3):
            if bits(run(*cases[k], n_threads=n_threads)) != refs[k]:
                wrong.append((k, n_threads))

    threads = [threading.Thread(target=calls, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def digest(result):
    import hashlib

    return hashlib.sha256(b"".join(bits(result)[k] for k in OUTPUTS)).hexdigest()


def child_digest(case, n_threads):
    """The digest of one call's bits made in a forked child, or None when the child fails."""
    import os
    import signal
    import time

    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read)
            os.write(write, digest(run(*case, n_threads=n_threads)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    # A child stuck on a lock the fork copied would never finish: give up on it, long
    # after any pass would have ended, rather than hang the suite.
    deadline = time.monotonic() + 120
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read)
            return None
        time.sleep(0.01)
    with os.fdopen(read, "rb") as f:
        out = f.read()
    return out.decode() or None


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
@pytest.mark.parametrize("busy", [False, True], ids=["pool idle", "pool busy in another thread"])
def test_a_forked_child_runs_passes(busy):
    # The child has none of the parent's pool threads, and may have copies of the pool's
    # locks taken by a pass under way in the parent.
    case = make(*POOL_CASES[0], seed=20)
    ref = digest(run(*case, n_threads=1))
    assert digest(run(*case, n_threads=4)) == ref  # the pool has threads now
    stop = threading.Event()
    big = make(200_000, 1, 11, seed=21)

    def keep_busy():
        while not stop.is_set():
            run(*big, n_threads=4)

    other = threading.Thread(target=keep_busy)
    if busy:
        other.start()
    try:
        assert child_digest(case, 4) == ref
        assert child_digest(case, 1) == ref
    finally:
        stop.set()
        if busy:
            other.join()
    assert digest(run(*case, n_threads=4)) == ref  # the parent's pool still serves


EXIT_DURING_PASSES = """
import sys, threading, time
import numpy as np
from vantrel import _engine as E
rng = np.random.default_rng(0)
d, w, s, a = rng.normal(size=(300_000, 1, 11)), np.ones(300_000), np.ones(300_000), rng.normal(size=11)
def loop():
    H = np.empty((11, 11))
    while True:
        E.sums(0.7, a, d, w, s, hessian=H, n_threads=N_THREADS)
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
sys.exit(3)
"""


@pytest.mark.parametrize("n_threads", [1, 8])
def test_exit_while_daemon_threads_run_passes(n_threads):
    # The interpreter ends daemon threads that come back from a pass while it finalises;
    # the process must still exit with its own status, not abort.
    import subprocess
    import sys

    code = EXIT_DURING_PASSES.replace("N_THREADS", str(n_threads))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stderr) == (3, "")


def test_default_threads_are_the_available_cores():
    import os

    assert E.available_cores() == len(os.sched_getaffinity(0))


# --------------------------------------------------------------------------------------
# Items held apart, shifts, the scan's residuals and fitted values, the first pass.


def apart(data):
    """The items of ``data`` (N, m, n) as a design (N, n - 1) and targets (N, m), in
    layouts of several kinds (the engine reads each through its own strides)."""
    x, y = data[:, 0, :-1], data[:, :, -1]
    wide = np.zeros((data.shape[0], 2 * (data.shape[2] - 1)))
    wide[:, ::2] = x
    return {"C": (np.ascontiguousarray(x), np.ascontiguousarray(y)), "F": (np.asfortranarray(x), np.asfortranarray(y)),
            "strided": (wide[:, ::2], data[:, :, -1]), "reversed": (x[::-1].copy()[::-1], y[::-1].copy()[::-1])}


def rows_shared(data):
    """Every row of an item holds the same regressors (the estimator's several targets)."""
    data[:, 1:, :-1] = data[:, :1, :-1]
    return data


@pytest.mark.parametrize("m, n", [(1, 5), (1, 1), (2, 4), (3, 18)])
def test_items_held_apart_give_the_native_layouts_bits(m, n):
    data, w, s, model = make(20_003, m, n, seed=11)
    rows_shared(data)
    resid, fitted = np.empty((len(w), m)), np.empty((len(w), m))
    ref = bits(run(data, w, s, model, residuals=resid, fitted=fitted, n_threads=3))
    ref_items = resid.tobytes(), fitted.tobytes()
    for name, items in apart(data).items():
        got = bits(run(items, w, s, model, residuals=resid, fitted=fitted, n_threads=5))
        assert got == ref and (resid.tobytes(), fitted.tobytes()) == ref_items, name
    # observed minus fitted, and the fitted values, in extended precision
    coef = model.reshape(m, n).astype(np.longdouble)
    exact = (data[:, :, :-1].astype(np.longdouble) * coef[:, :-1]).sum(axis=2) + coef[:, -1]
    assert rel_err(fitted, exact) < 1e-14 and rel_err(resid, data[:, :, -1] - exact) < 1e-14


def test_a_shift_is_the_centred_copy_bit_for_bit():
    data, w, s, model = make(9_001, 2, 3, seed=12)
    rows_shared(data)
    shift = np.random.default_rng(1).normal(size=(2, 3)) * 1e3
    resid, fitted = np.empty((len(w), 2)), np.empty((len(w), 2))
    ref = bits(run(data - shift, w, s, model, residuals=resid, n_threads=2))
    ref_resid = resid.tobytes()
    for items in (data, apart(data)["F"]):
        assert bits(run(items, w, s, model, shift=shift.reshape(-1), residuals=resid, fitted=fitted,
                        n_threads=4)) == ref
        assert resid.tobytes() == ref_resid
        # the fitted values in the units of the observations read
        np.testing.assert_allclose(fitted, data[:, :, -1] - resid, rtol=0, atol=1e-9)


def facts(items, w, s, **kw):
    _, m, n = (items[0].shape[0], items[1].shape[1], items[0].shape[1] + 1) if isinstance(items, tuple) \
        else items.shape
    out = np.empty(5 + 3 * m * n + 2 * m)
    E.facts(items, w, s, out, limit=kw.pop("limit", 2.0**400), **kw)
    return out


@pytest.mark.parametrize("N", [1, 127, 129, 70_001])
def test_first_pass_facts(N):
    data, w, s, _ = make(N, 2, 3, seed=N)
    rows_shared(data)
    w[::3] = 0.0
    data[::3, :, -1] *= 1e6  # zero-weight items of the largest targets: they reach nothing
    P = 6
    pivot = data[0].reshape(-1)
    ref = facts(data, w, s, pivot=pivot, n_threads=1)
    for items in (data, apart(data)["strided"]):
        for n_threads in (3, 16):
            assert facts(items, w, s, pivot=pivot, n_threads=n_threads).tobytes() == ref.tobytes()
        assert facts(items, w, s, pivot=pivot, target="baseline").tobytes() == ref.tobytes()
    flat = data.reshape(N, P).astype(np.longdouble)
    c = (w / s**2).astype(np.longdouble)
    on = w > 0
    reach = (np.sqrt((data[:, :, -1] ** 2).sum(axis=1)) / s)[on].max(initial=0.0)
    assert ref[:5].tolist() == pytest.approx([on.sum(), w.sum(), float(c.sum()), reach, -1], rel=1e-14)
    assert ref[5 : 5 + P].tolist() == np.abs(data).reshape(N, P).max(axis=0).tolist()
    dev = flat - pivot
    assert rel_err(ref[5 + P : 5 + 2 * P], c @ dev) < 1e-13
    assert rel_err(ref[5 + 2 * P : 5 + 3 * P], c @ dev**2) < 1e-13
    y = data[on, :, -1]
    assert ref[5 + 3 * P :].tolist() == y.max(axis=0, initial=-np.inf).tolist() + (-y).max(axis=0, initial=-np.inf).tolist()
    # the facts of the shifted items: about zero
    shifted = facts(data, w, s, pivot=pivot, shifted=True)
    assert rel_err(shifted[5 + P : 5 + 2 * P], c @ dev) < 1e-13
    assert shifted[3] == pytest.approx((np.sqrt(((data[:, :, -1] - data[0, :, -1]) ** 2).sum(axis=1)) / s)[on].max(
        initial=0.0), rel=1e-14)


@pytest.mark.parametrize("value", [np.nan, np.inf, -2.0**401])
def test_first_pass_names_the_first_bad_item(value):
    data, w, s, _ = make(50_000, 1, 4, seed=2)
    data[31_337, 0, 2] = value
    data[40_000, 0, 0] = np.nan
    w[31_337] = 0.0  # a zero-weight item is checked all the same
    for n_threads in (1, 7):
        assert facts(data, w, s, n_threads=n_threads)[4] == 31_337
    assert facts(data[:31_337], w[:31_337], s[:31_337])[4] == -1


def test_a_million_items_on_fifteen_threads():
    # the count where the tasks became smaller subtrees (64 blocks, not 256): the same bits
    data, w, s, model = make(1_000_000, 1, 3, seed=5, outliers=0.0)
    g = np.empty(3)
    ref = E.sums(0.7, model, data, w, s, gradient=g, n_threads=1), g.tobytes()
    for n_threads in (15, 13):
        assert (E.sums(0.7, model, data, w, s, gradient=g, n_threads=n_threads), g.tobytes()) == ref


def test_the_sketch_counts_every_norm_in_its_bin():
    from vantrel import _passes

    segment = _passes.SKETCH_BLOCK
    n_items = 2 * segment + 4_001
    data, w, s, model = make(n_items, 2, 3, seed=13)
    w[::5] = 0.0
    data[7, :, -1] = 1e200  # a norm beyond 1e300: counted at 1e300
    assert E.SKETCH_BINS == _passes.Sketch.empty().weight.size and E.SKETCH_SEGMENT == segment
    sk = _passes.Sketch.empty()
    norms = np.empty(len(w))
    E.sums(0.7, model, data, w, s, norms=norms, sketch_weight=sk.weight, sketch_weighted=sk.weighted, n_threads=3)
    # segment by segment, in the items' order within each: the bits of NumPy's count of
    # each segment added to the totals
    ref = _passes.Sketch.empty()
    for a in range(0, n_items, segment):
        ref.add(np.minimum(norms[a : a + segment], 1e300), w[a : a + segment])
    assert sk.weight.tobytes() == ref.weight.tobytes() and sk.weighted.tobytes() == ref.weighted.tobytes()
    # whatever the threads, and calls over blocks cut at segments' ends (as the Dask fit
    # cuts them) give the same bits as the whole
    parts = _passes.Sketch.empty()
    for a, b in [(0, segment), (segment, 2 * segment), (2 * segment, n_items)]:
        E.sums(0.7, model, data[a:b], w[a:b], s[a:b], norms=np.empty(b - a), sketch_weight=parts.weight,
               sketch_weighted=parts.weighted, n_threads=8)
    assert parts.weight.tobytes() == sk.weight.tobytes() and parts.weighted.tobytes() == sk.weighted.tobytes()


def test_relative_weights_are_at_most_one():
    # the scan's weights are the engine's 1 / sqrt(1 + u^2) as they come: never above 1
    data, w, s, model = make(50_000, 2, 3, seed=14)
    rel = np.empty(len(w))
    E.sums(1e150, model * 1e-160, data * 1e-160, w, s, relative=rel)  # u^2 far below eps: 1 + u^2 rounds to 1
    assert rel.max() <= 1.0 and (rel == 1.0).all()
    E.sums(0.7, model, data, w, s, relative=rel)
    assert rel.max() <= 1.0 and rel.min() > 0
