"""Many Python threads calling the module at once.

Calls on shared inputs with separate outputs give exactly the serial results, whatever
the interleaving; arrays that another thread resizes between calls (and during the
argument conversions, where the interpreter may switch threads) never crash a call, and
each call ends as the serial call with the arrays it acquired would have.
"""

import array
import sys
import threading
import time

import numpy as np
import pytest

import support
from support.outcomes import bits, outcome

THREADS = 8
ITERATIONS = 150

# Eight threads switching every microsecond: the tests of this file run one after another
# on one xdist worker, not side by side with each other.
pytestmark = pytest.mark.xdist_group("threads")

OBJECTIVE = "linear_regressor_pseudo_huber_objective_func"
DERIVS = "linear_regressor_pseudo_huber_weighted_derivs"
UPDATE = "linear_regressor_pseudo_huber_update_weights"


@pytest.fixture
def fast_switching():
    """Makes the interpreter switch threads as often as it can."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


class YieldingFloat:
    """A sigma whose conversion gives up the interpreter lock in the middle of a call."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return self.value


def shared_inputs(seed=5, N=40, m=3, n=4):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(N, m, n))
    data[3, 1, 2] = np.nan
    data[7, 0, 0] = np.inf
    data[9, 2, 1] = -0.0
    data[11, 1, 3] = 5e-324
    weight = rng.uniform(0.1, 2.0, size=N)
    scale = rng.uniform(0.5, 1.5, size=N)
    model = rng.normal(size=m * n)
    return model, data, weight, scale


class Outputs:
    def __init__(self, m, n, N):
        P = m * n
        self.residual = np.zeros(m)
        self.grad = np.zeros((m, n))
        self.atot = np.zeros(P)
        self.AlBtot = np.zeros((P, P))
        self.new_weight = np.zeros(N)

    def reset(self):
        for a in (self.residual, self.grad, self.atot, self.AlBtot, self.new_weight):
            a[...] = 0.0

    def image(self):
        return tuple(bits(a) for a in (self.residual, self.grad, self.atot, self.AlBtot,
                                          self.new_weight))


def one_round(m, inputs, out, sigma, short_scale):
    """All three functions and one failing call; what they returned and wrote."""
    model, data, weight, scale = inputs
    log = []
    out.reset()
    log.append(outcome(lambda: getattr(m, OBJECTIVE)(sigma, model, data, weight, scale,
                                                     out.residual)))
    log.append(outcome(lambda: getattr(m, DERIVS)(sigma, 0.5, model, data, weight, scale,
                                                  out.residual, out.grad, out.atot,
                                                  out.AlBtot)))
    log.append(outcome(lambda: getattr(m, UPDATE)(sigma, model, data, weight, scale,
                                                  out.residual, out.new_weight)))
    log.append(outcome(lambda: getattr(m, OBJECTIVE)(sigma, model, data, weight, short_scale,
                                                     out.residual)))
    log.append(out.image())
    return log


def test_shared_inputs_separate_outputs_give_the_serial_results(m, fast_switching):
    inputs = shared_inputs()
    N, mm, n = inputs[1].shape
    short_scale = inputs[3][:N // 2].copy()
    sigmas = [1.25, YieldingFloat(1.25), 0.75, YieldingFloat(0.0)]
    expected = [one_round(m, inputs, Outputs(mm, n, N), s, short_scale) for s in sigmas]
    assert expected[3][0][1] is ZeroDivisionError  # sigma 0 fails, the others work
    assert expected[0][3][1] is IndexError
    before = [bits(a) for a in inputs]

    mismatches = []
    errors = []
    start = threading.Barrier(THREADS)

    def worker(t):
        try:
            out = Outputs(mm, n, N)
            start.wait()
            for i in range(ITERATIONS):
                k = (i + t) % len(sigmas)
                got = one_round(m, inputs, out, sigmas[k], short_scale)
                if got != expected[k]:
                    mismatches.append((t, i, k))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    assert not mismatches, mismatches[:10]
    assert [bits(a) for a in inputs] == before  # the shared inputs were only read


# --- arrays resized by another thread ----------------------------------------------------

M, NCOL = 2, 3
ITEM = M * NCOL
MAX_ITEMS = 12


class Shared:
    """Rank-1 and rank-3 arrays that another thread grows and shrinks, always holding a
    prefix of fixed sequences, exported through ``__buffer__`` so that each call records
    the length it acquired."""

    def __init__(self, seed=9):
        rng = np.random.default_rng(seed)
        self.W = rng.uniform(0.1, 2.0, size=MAX_ITEMS)
        self.S = rng.uniform(0.5, 1.5, size=MAX_ITEMS)
        self.S[7] = 0.0  # data of eight items meets scale[7] = 0: a ZeroDivisionError
        self.D = rng.normal(size=(MAX_ITEMS, M, NCOL))
        self.weight = array.array("d", self.W[:6])
        self.scale = array.array("d", self.S[:4])
        self.data = bytearray(self.D[:5].tobytes())
        self.local = threading.local()
        # The resizers take turns: two that read a length and then extend from it at
        # once would append the same items twice, and the arrays would no longer be
        # prefixes of their sequences.
        self.resizing = threading.Lock()


class Recorded:
    """Exports one of the shared arrays and notes, per thread, the length it exported."""

    def __init__(self, shared, name):
        self.shared, self.name = shared, name

    def __buffer__(self, flags):
        obj = getattr(self.shared, self.name)
        time.sleep(0)  # let the resizer in between the exports of one call
        if self.name == "data":
            count = len(obj) // (8 * ITEM)
            if count == 0:
                view = memoryview(np.zeros((0, M, NCOL)))
            else:
                view = memoryview(obj)[:count * 8 * ITEM].cast("d", [count, M, NCOL])
        else:
            view = memoryview(obj)
            count = len(obj)
        self.shared.local.sizes[self.name] = count
        return view

    def __release_buffer__(self, view):
        view.release()


LENGTHS = {"weight": (3, MAX_ITEMS), "scale": (3, MAX_ITEMS), "data": (0, 8)}


def resize_forever(shared, stop, rng):
    """Sets the arrays to random lengths (each still a prefix of its sequence) until told
    to stop; an array that a call holds right now refuses, and is tried again later."""
    while not stop.is_set():
        name = ("weight", "scale", "data")[rng.integers(3)]
        lo, hi = LENGTHS[name]
        target = int(rng.integers(lo, hi + 1))
        with shared.resizing:
            try:
                if name == "data":
                    ba = shared.data
                    count = len(ba) // (8 * ITEM)
                    if target > count:
                        ba.extend(shared.D[count:target].tobytes())
                    else:
                        del ba[8 * ITEM * target:]
                else:
                    a, seq = getattr(shared, name), getattr(shared, name[0].upper())
                    if target > len(a):
                        a.extend(seq[len(a):target])
                    else:
                        del a[target:]
            except BufferError:
                pass
        time.sleep(0)


def serial_outcome(m, shared, kind, sizes, sigma):
    """The call of ``kind`` made serially with arrays of the recorded lengths."""
    model = np.linspace(-1.0, 1.0, ITEM)
    data = shared.D[:sizes["data"]].copy()
    weight, scale = shared.W[:sizes["weight"]].copy(), shared.S[:sizes["scale"]].copy()
    out = Outputs(M, NCOL, MAX_ITEMS)
    return call_kind(m, kind, sigma, model, data, weight, scale, out), out.image()


def call_kind(m, kind, sigma, model, data, weight, scale, out):
    out.reset()
    if kind == "objective":
        return outcome(lambda: getattr(m, OBJECTIVE)(sigma, model, data, weight, scale,
                                                     out.residual))
    if kind == "derivs":
        return outcome(lambda: getattr(m, DERIVS)(sigma, 0.5, model, data, weight, scale,
                                                  out.residual, out.grad, out.atot, out.AlBtot))
    return outcome(lambda: getattr(m, UPDATE)(sigma, model, data, weight, scale, out.residual,
                                              out.new_weight))


def test_arrays_resized_by_another_thread(m, fast_switching):
    shared = Shared()
    data, weight, scale = (Recorded(shared, n) for n in ("data", "weight", "scale"))
    model = np.linspace(-1.0, 1.0, ITEM)
    stop = threading.Event()
    resizers = [threading.Thread(target=resize_forever,
                                 args=(shared, stop, np.random.default_rng(seed)))
                for seed in range(2)]
    records = [[] for _ in range(THREADS)]
    errors = []

    def worker(t):
        try:
            shared.local.sizes = {}
            out = Outputs(M, NCOL, MAX_ITEMS)
            kinds = ("objective", "derivs", "update")
            for i in range(ITERATIONS):
                kind = kinds[(i + t) % 3]
                sigma = YieldingFloat(0.5 + t / 8.0)
                shared.local.sizes = {}
                got = call_kind(m, kind, sigma, model, data, weight, scale, out)
                records[t].append((kind, dict(shared.local.sizes), sigma.value, got,
                                   out.image()))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for th in resizers + workers:
        th.start()
    for th in workers:
        th.join()
    stop.set()
    for th in resizers:
        th.join()
    assert not errors

    seen = set()
    for t, calls in enumerate(records):
        for kind, sizes, sigma, got, image in calls:
            assert set(sizes) == {"data", "weight", "scale"}, sizes
            want, want_image = serial_outcome(m, shared, kind, sizes, sigma)
            assert got == want, (t, kind, sizes)
            assert image == want_image, (t, kind, sizes)
            seen.add(got[0] if got[0] == "ok" else got[1])
    # the resizing made calls both succeed and fail
    assert {"ok", IndexError} <= seen, seen
    # nothing is left exported: every shared array can change size now
    shared.weight.append(0.0)
    shared.scale.append(0.0)
    shared.data.extend(b"\0" * 8)
