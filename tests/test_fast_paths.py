"""The blocked fast paths against a build that always takes the checked loops.

Every output bit, exception, message, traceback entry and final array content
must agree, on inputs that enter the fast paths (large enough for several blocks
and their remainders) and on inputs that must leave them (short arrays, overlaps).
"""

import importlib

import numpy as np
import pytest

import support
from support.builds import or_skip
from support.layouts import laid_out, odd_view


def load_variant(*defines):
    return or_skip(support.load_variant, *defines)


@pytest.fixture(scope="module")
def ref():
    """The module built with the checked loops only."""
    return load_variant("VANTREL_REFERENCE_ONLY")


@pytest.fixture(scope="module", params=["installed", "baseline"])
def m(request):
    """The fast paths as installed (AVX2 where the processor has it), and built for
    any x86-64 only."""
    if request.param == "installed":
        mod = importlib.import_module(support.MODULE)
        assert "vantrel-variants" not in mod.__file__  # the installed build, not a test build
        return mod
    return load_variant("VANTREL_BASELINE_ONLY")


@pytest.fixture(scope="module")
def probe():
    """The module built with a count of the calls that took a fast path."""
    return load_variant("VANTREL_FAST_PATH_PROBE")


def bits(a, nan_payloads=False):
    """Array bits; every NaN made the same unless ``nan_payloads`` (their signs and payloads
    are compared by test_nan_payloads_agree)."""
    a = np.array(a, dtype=np.float64, copy=True)
    if not nan_payloads:
        a[np.isnan(a)] = np.nan
    return a.view(np.uint64)


def random_nans(rng, size):
    """Quiet NaNs with random payloads and signs: where two meet, operand order shows."""
    payload = rng.integers(0, 1 << 51, size=size, dtype=np.uint64)
    sign = rng.integers(0, 2, size=size, dtype=np.uint64) << np.uint64(63)
    return (sign | np.uint64(0x7FF8 << 48) | payload).view(np.float64)


def with_nans(rng, v, rate):
    """v with a share `rate` of its entries replaced by random NaNs."""
    flat = v.reshape(-1)
    mask = rng.random(flat.size) < rate
    flat[mask] = random_nans(rng, int(mask.sum()))
    return v


def spiced(rng, shape, specials):
    """Normal values with some NaN (random payloads and signs), infinities, signed zeros
    and subnormals mixed in."""
    v = rng.standard_normal(shape)
    if specials:
        flat = v.reshape(-1)
        picks = rng.choice([np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, 1e300], size=flat.size)
        mask = rng.random(flat.size) < specials
        flat[mask] = picks[mask]
        with_nans(rng, v, specials / 2)
    return v


def call_both(fast_fn, ref_fn, make_args, nan_payloads=False):
    """Calls both on equal fresh arguments; compares results, errors and arrays."""
    outs = []
    for fn in (fast_fn, ref_fn):
        args = make_args()
        try:
            res = ("ok", fn(*args))
        except Exception as e:  # noqa: BLE001 - every error is compared
            res = ("err", type(e), str(e), support.tb_entries(e))
        outs.append((res, [a for a in args if isinstance(a, np.ndarray)]))
    (r1, a1), (r2, a2) = outs
    if r1[0] == "ok" and isinstance(r1[1], float):
        assert r2[0] == "ok" and bits(r1[1], nan_payloads) == bits(r2[1], nan_payloads)
    else:
        assert r1 == r2
    for x, y in zip(a1, a2):
        np.testing.assert_array_equal(bits(x, nan_payloads), bits(y, nan_payloads))
    return r1


SHAPES = [(4, 1, 1), (5, 1, 3), (255, 1, 2), (257, 2, 3), (600, 3, 4), (300, 4, 16), (40, 2, 31), (9, 0, 3),
          (1000, 1, 7), (33, 5, 5), (50, 2, 11), (103, 1, 12), (20, 3, 1)]


def make_case(rng, shape, layout, specials):
    N, m, n = shape
    P = m * n
    data = laid_out(spiced(rng, shape, specials), layout)
    model = laid_out(spiced(rng, (P,), specials), layout)
    weight = laid_out(with_nans(rng, rng.random(N) + 0.5, specials / 4), layout)
    scale = laid_out(with_nans(rng, rng.random(N) + 0.5, specials / 4), layout)
    return data, model, weight, scale


def fast_path_taken(probe, fn_name, args):
    before = probe._fast_path_calls()
    try:
        getattr(probe, fn_name)(*args)
    except ZeroDivisionError:
        pass
    return probe._fast_path_calls() - before


@pytest.mark.parametrize("layout", ["c", "f", "rev", "gap"])
def test_large_calls_take_the_fast_paths(probe, layout):
    # Otherwise the comparisons here would only pit the checked loops against themselves.
    rng = np.random.default_rng(3)
    data, model, weight, scale = make_case(rng, (300, 2, 3), layout, 0.0)
    common = [model, data, weight, scale, np.zeros(2)]
    assert fast_path_taken(probe, "linear_regressor_pseudo_huber_objective_func", [1.0, *common]) == 1
    assert fast_path_taken(probe, "linear_regressor_pseudo_huber_update_weights", [1.0, *common, np.zeros(300)]) == 1
    assert fast_path_taken(probe, "linear_regressor_pseudo_huber_weighted_derivs",
                           [1.0, 1.0, *common, np.zeros((2, 3)), np.zeros(6), np.zeros((6, 6))]) == 1
    # A residual inside the data it reads must take the checked loop.
    assert fast_path_taken(probe, "linear_regressor_pseudo_huber_objective_func",
                           [1.0, model, data, weight, scale, data[0, 0, :2]]) == 0


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", ["c", "f", "rev", "gap"])
@pytest.mark.parametrize("specials", [0.0, 0.05])
def test_all_three_agree(m, ref, shape, layout, specials):
    all_three_agree(m, ref, shape, layout, specials)


def all_three_agree(m, ref, shape, layout, specials, nan_payloads=False, functions=("objective_func",
                    "update_weights", "weighted_derivs")):
    rng = np.random.default_rng(hash((shape, layout, specials)) % 2**32)
    data, model, weight, scale = make_case(rng, shape, layout, specials)
    N, mm, n = shape
    P = mm * n
    sigma, lam = float(rng.random() + 0.5), float(rng.choice([1.0, 0.0, 0.3]))

    def fresh():
        return [np.copy(a) if isinstance(a, np.ndarray) else a for a in (data, model, weight, scale)]

    def obj_args():
        d, mo, w, s = fresh()
        return [sigma, mo, d, w, s, np.full(mm, 7.0)]

    def upd_args():
        d, mo, w, s = fresh()
        return [sigma, mo, d, w, s, np.full(mm, 7.0), np.full(N + 2, 3.0)]

    def der_args():
        d, mo, w, s = fresh()
        r = np.random.default_rng(P)  # the same start values for both builds
        at = r.standard_normal(P + 1)
        A = r.standard_normal((P + 1, P + 2))
        return [sigma, lam, mo, d, w, s, np.full(mm, 7.0), np.full((mm, n + 1), 5.0), at, A]

    for fast_fn, ref_fn, args in [
        (m.linear_regressor_pseudo_huber_objective_func, ref.linear_regressor_pseudo_huber_objective_func, obj_args),
        (m.linear_regressor_pseudo_huber_update_weights, ref.linear_regressor_pseudo_huber_update_weights, upd_args),
        (m.linear_regressor_pseudo_huber_weighted_derivs, ref.linear_regressor_pseudo_huber_weighted_derivs, der_args),
    ]:
        if fast_fn.__name__.removeprefix("linear_regressor_pseudo_huber_") in functions:
            call_both(fast_fn, ref_fn, args, nan_payloads)


# Over 16 MiB of items: the passes then ask for every data line themselves, a code
# path of its own (smaller calls, as everywhere else here, leave it to the hardware).
@pytest.mark.parametrize("shape", [(400_003, 1, 4), (180_001, 3, 4), (350_000, 2, 3)])
def test_items_beyond_the_cache_agree(m, ref, shape):
    all_three_agree(m, ref, shape, "c", 0.01, nan_payloads=True, functions=("objective_func", "update_weights"))


@pytest.mark.parametrize("where", [0, 3, 255, 256, 257, 599])
@pytest.mark.parametrize("value", [0.0, 1e-200, -0.0])
def test_zero_divisor_mid_call(m, ref, where, value):
    rng = np.random.default_rng(where)
    data, model, weight, scale = make_case(rng, (600, 2, 3), "c", 0.0)
    scale[where] = value
    scale[where + 1:] = 0.0  # a later zero must not be the one reported

    def mk(extra):
        return lambda: [1.5, *([0.7] if extra == "d" else []), model.copy(), data.copy(), weight.copy(),
                        scale.copy(), np.zeros(2), *{"o": [], "u": [np.zeros(600)],
                                                     "d": [np.zeros((2, 3)), np.zeros(6), np.zeros((6, 6))]}[extra]]

    assert call_both(m.linear_regressor_pseudo_huber_objective_func, ref.linear_regressor_pseudo_huber_objective_func,
                     mk("o"))[1] is ZeroDivisionError
    call_both(m.linear_regressor_pseudo_huber_update_weights, ref.linear_regressor_pseudo_huber_update_weights,
              mk("u"))
    call_both(m.linear_regressor_pseudo_huber_weighted_derivs, ref.linear_regressor_pseudo_huber_weighted_derivs,
              mk("d"))


def test_in_place_weight_update_and_overlaps(m, ref):
    rng = np.random.default_rng(7)
    data, model, weight, scale = make_case(rng, (700, 2, 3), "c", 0.0)

    def in_place():
        w = weight.copy()
        return [1.2, model.copy(), data.copy(), w, scale.copy(), np.zeros(2), w]

    def shifted():  # new_weight overlaps weight one item further on
        buf = np.concatenate([weight, [1.0]])
        return [1.2, model.copy(), data.copy(), buf[:-1], scale.copy(), np.zeros(2), buf[1:]]

    def residual_in_data():  # residual writes into the data it reads
        d = data.copy()
        return [1.2, model.copy(), d, weight.copy(), scale.copy(), d[5, 0, :2]]

    def atot_in_albtot():
        A = np.zeros((6, 7))
        return [1.2, 1.0, model.copy(), data.copy(), weight.copy(), scale.copy(), np.zeros(2), np.zeros((2, 3)),
                A[:, 6], A[:, :6]]

    def zero_stride_grad():
        return [1.2, 1.0, model.copy(), data.copy(), weight.copy(), scale.copy(), np.zeros(2),
                np.lib.stride_tricks.as_strided(np.zeros(3), (2, 3), (0, 8), writeable=True), np.zeros(6),
                np.zeros((6, 6))]

    call_both(m.linear_regressor_pseudo_huber_update_weights, ref.linear_regressor_pseudo_huber_update_weights,
              in_place)
    call_both(m.linear_regressor_pseudo_huber_update_weights, ref.linear_regressor_pseudo_huber_update_weights,
              shifted)
    call_both(m.linear_regressor_pseudo_huber_objective_func, ref.linear_regressor_pseudo_huber_objective_func,
              residual_in_data)
    for args in (atot_in_albtot, zero_stride_grad):
        call_both(m.linear_regressor_pseudo_huber_weighted_derivs, ref.linear_regressor_pseudo_huber_weighted_derivs,
                  args)


@pytest.mark.parametrize("short", ["model", "residual", "scale", "weight", "new_weight", "grad", "atot", "AlBtot"])
def test_short_arrays_fail_where_the_checked_loop_fails(m, ref, short):
    rng = np.random.default_rng(11)
    N, mm, n = 300, 3, 4
    P = mm * n
    data, model, weight, scale = make_case(rng, (N, mm, n), "c", 0.0)
    sizes = {"model": P, "residual": mm, "scale": N, "weight": N, "new_weight": N, "atot": P}

    def vec(name, base=None):
        size = sizes[name] - (name == short)
        return base[:size].copy() if base is not None else np.zeros(size)

    def common():
        return [vec("model", model), data.copy(), vec("weight", weight), vec("scale", scale), vec("residual")]

    grad = (mm, n - 1) if short == "grad" else (mm, n)
    alb = (P, P - 1) if short == "AlBtot" else (P, P)
    call_both(m.linear_regressor_pseudo_huber_objective_func, ref.linear_regressor_pseudo_huber_objective_func,
              lambda: [1.0, *common()])
    call_both(m.linear_regressor_pseudo_huber_update_weights, ref.linear_regressor_pseudo_huber_update_weights,
              lambda: [1.0, *common(), vec("new_weight")])
    call_both(m.linear_regressor_pseudo_huber_weighted_derivs, ref.linear_regressor_pseudo_huber_weighted_derivs,
              lambda: [1.0, 1.0, *common(), np.zeros(grad), vec("atot"), np.zeros(alb)])


@pytest.mark.parametrize("function", ["objective_func", "update_weights", "weighted_derivs"])
@pytest.mark.parametrize("layout", ["c", "f"])
def test_nan_payloads_agree(m, ref, function, layout):
    # Every bit, NaN signs and payloads too: both follow the stated order of operations.
    for shape in SHAPES:
        all_three_agree(m, ref, shape, layout, 0.05, nan_payloads=True, functions=(function,))


@pytest.mark.parametrize("n", [1, 3, 11, 16])
def test_unaligned_contiguous_arrays(m, probe, n):
    """Arrays packed at 8-byte strides from an odd address take the fast paths (whose
    loads must not assume alignment: the sanitized run checks that) and give the bits of
    aligned copies."""
    rng = np.random.default_rng(n)
    N, mm = 300, 2
    values = [rng.standard_normal((N, mm, n)), rng.standard_normal(mm * n), rng.random(N) + 0.5,
              rng.random(N) + 0.5]

    def args(unaligned):
        made = [odd_view(v, 3, 8, rng) if unaligned else v.copy() for v in values]
        data, model, weight, scale = made
        return {"objective": [1.5, model, data, weight, scale, np.zeros(mm)],
                "update": [1.5, model, data, weight, scale, np.zeros(mm), np.zeros(N)],
                "derivs": [1.5, 0.5, model, data, weight, scale, np.zeros(mm), np.zeros((mm, n)),
                           np.zeros(mm * n), np.zeros((mm * n, mm * n))]}

    names = {"objective": "linear_regressor_pseudo_huber_objective_func",
             "update": "linear_regressor_pseudo_huber_update_weights",
             "derivs": "linear_regressor_pseudo_huber_weighted_derivs"}
    odd, plain = args(True), args(False)
    assert odd["objective"][2].ctypes.data % 8 != 0
    for kind, name in names.items():
        assert fast_path_taken(probe, name, args(True)[kind]) == 1, kind
        got = getattr(m, name)(*odd[kind])
        want = getattr(m, name)(*plain[kind])
        assert bits(got).tolist() == bits(want).tolist(), kind
        for a, b in zip(odd[kind], plain[kind]):
            if isinstance(a, np.ndarray):
                assert bits(a).tolist() == bits(b).tolist(), kind
