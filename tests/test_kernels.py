"""The pseudo-Huber derivative terms, called directly through a test-only probe module."""

import math
import random

import pytest

from support import reference_model as rm
import support
from support.builds import or_skip, extension

INF, NAN = math.inf, math.nan


@pytest.fixture(scope="module")
def probe():
    return or_skip(extension, "kernel_probe")


def assert_bits(got, want):
    assert type(got) is float
    assert rm.same_float(got, want), "got %r, want %r" % (got, want)


ZERO_DIVISION = object()

# (rsqr, inv_var) -> (rhop, Bterm); ZERO_DIVISION marks the kernel's failure.
CASES = [
    ((0.0, 2.5), (2.5, -6.25)),  # an exact fit: rhop is inv_var, Bterm -(inv_var^2)
    ((3.0, 1.0), (0.5, -0.125)),
    ((0.0, 1.0), (1.0, -1.0)),  # Bterm exactly -1.0, and no exception
    ((0.0, -1.0), (-1.0, -1.0)),  # rhop exactly -1.0, and no exception
    ((5.0, 0.0), (0.0, -0.0)),  # an infinite this_sigma
    ((INF, 1.0), (0.0, -0.0)),
    ((-1.0, 1.0), (ZERO_DIVISION, -INF)),  # the sum is exactly zero
    ((1.0, -1.0), (ZERO_DIVISION, -INF)),
    ((-2.0, 1.0), (NAN, NAN)),  # a negative sum: sqrt and pow give NaN
    ((-INF, 1.0), (NAN, -0.0)),  # C pow(-inf, -1.5) is +0
    ((0.0, INF), (NAN, NAN)),  # a subnormal square of this_sigma gives inv_var = inf
    ((NAN, 1.0), (NAN, NAN)),
    ((1.0, NAN), (NAN, NAN)),
]


@pytest.mark.parametrize(("args", "expected"), CASES, ids=[repr(c[0]) for c in CASES])
def test_terms(probe, args, expected):
    want_rhop, want_B = expected
    if want_rhop is ZERO_DIVISION:
        with pytest.raises(ZeroDivisionError) as info:
            probe.rhop(*args)
        assert str(info.value) == "float division"
        assert support.tb_entries(info.value) == [support.kernel_entry("rhop", "zero_division")]
        with pytest.raises(rm.ModelError) as model_info:
            rm.pseudo_huber_rhop(*args)
        assert model_info.value.entries == support.tb_entries(info.value)
    else:
        assert_bits(probe.rhop(*args), want_rhop)
        assert_bits(rm.pseudo_huber_rhop(*args), want_rhop)
    assert_bits(probe.Bterm(*args), want_B)
    assert_bits(rm.pseudo_huber_Bterm(*args), want_B)


def _random_operand(rnd):
    kind = rnd.random()
    if kind < 0.1:
        return rnd.choice([0.0, -0.0, 1.0, -1.0, INF, -INF, NAN, 5e-324, 1e308])
    value = rnd.uniform(0.5, 2.0) * 10.0 ** rnd.randint(-30, 30)
    return -value if kind < 0.2 else value


def test_random_terms_match_model(probe):
    # pow(sum, -1.5) is not 1 / (s * s * s) nor s ** -3 in bits, and nothing may be fused.
    rnd = random.Random(20240611)
    for _ in range(2000):
        args = (_random_operand(rnd), _random_operand(rnd))
        try:
            want = rm.pseudo_huber_rhop(*args)
        except rm.ModelError:
            with pytest.raises(ZeroDivisionError):
                probe.rhop(*args)
        else:
            got = probe.rhop(*args)
            assert rm.same_float(got, want), (args, got, want)
        got, want = probe.Bterm(*args), rm.pseudo_huber_Bterm(*args)
        assert rm.same_float(got, want), (args, got, want)
