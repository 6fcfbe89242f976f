"""The element format and item size of an array, as each kind of exporter states them:
one table of formats, crossed with NumPy, _testbuffer, the C exporter, the ctypes
exporter and a ``__buffer__`` exporter (a row is skipped where an exporter cannot state
its format and item size)."""

import struct

import numpy as np
import pytest

import support
from support.exporters import HandMade, c_exporter, dunder_exporter, hostile_exporter

MODEL = [2.0, 1.0, -0.5, 0.25]
ACCEPTED, ANY = "accepted", "any"   # ANY: a ValueError, or read as the doubles


def mismatch(description):
    return "Buffer dtype mismatch, expected 'double' but got %s" % description


def not_end(description):
    return "Buffer dtype mismatch, expected end but got %s" % description


def item_size(size):
    return "Item size of buffer (%d byte%s) does not match size of 'double' (8 bytes)" % (
        size, "s" if size > 1 else "")


BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
DESCRIPTIONS = {
    "c": "'char'", "b": "'signed char'", "B": "'unsigned char'", "?": "'bool'",
    "h": "'short'", "H": "'unsigned short'", "i": "'int'", "I": "'unsigned int'",
    "l": "'long'", "L": "'unsigned long'", "q": "'long long'", "Q": "'unsigned long long'",
    "f": "'float'", "g": "'long double'", "Zf": "'complex float'", "Zd": "'complex double'",
    "Zg": "'complex long double'", "O": "Python object", "s": "a string", "p": "a string",
}
# (format, item size, expected); the format is tested before the item size.
FORMATS = [(f, 8, ACCEPTED) for f in [
    "d", "<d", "=d", "@d", "^d", "1d", "<1d", "d:name:", "d:x:", "T{d}", "T{d:x:}", "T{<d:x:}",
    "^T{d:value:}", " d", "d ", "d\n", " < d ", "\n d\t", "\nT{ d }\n", "T{ d }"]] + [
    (f, 8, mismatch(d)) for f, d in DESCRIPTIONS.items()] + [
    # a float said to be 8 bytes wide is still a float
    ("<f", 8, mismatch("'float'")),
    ("=f", 8, mismatch("'float'")),
    ("<i", 8, mismatch("'int'")),
    ("=Q", 8, mismatch("'unsigned long long'")),
    ("T{f:x:}", 8, mismatch("'float'")),
    ("i", 4, mismatch("'int'")),
    ("f", 4, mismatch("'float'")),
    ("?", 1, mismatch("'bool'")),
    ("B", 1, mismatch("'unsigned char'")),
    ("Zd", 16, mismatch("'complex double'")),
    ("g", 16, mismatch("'long double'")),
    ("e", 2, "Does not understand character buffer dtype format string ('e')"),
    ("i", 1, mismatch("'int'")),
    ("i", 16, mismatch("'int'")),
    ("d", 4, item_size(4)),
    ("d", 1, item_size(1)),
    ("d", 0, item_size(0)),
    ("d", 16, item_size(16)),
    (">d", 8, BIG_ENDIAN),
    ("!d", 8, BIG_ENDIAN),
    ("T{>d}", 8, BIG_ENDIAN),
    ("dd", 8, not_end("'double'")),
    ("2d", 8, not_end("'double'")),
    ("di", 8, not_end("'int'")),
    ("d:a:Zd:b:", 8, not_end("'complex double'")),
    ("T{d:x:f:y:}", 8, not_end("'float'")),
    ("", 8, mismatch("end")),
    ("   ", 8, mismatch("end")),
    ("T{}", 8, mismatch("end")),
    ("xd", 8, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    ("@3xd", 8, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    ("9xd", 8, "Buffer dtype mismatch; next field is at offset 16 but 0 expected"),
    ("=xd", 8, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    ("<3xd", 8, "Buffer dtype mismatch; next field is at offset 3 but 0 expected"),
    ("Zx", 8, "Unexpected format string character: 'Z'"),
    ("Zi", 8, "Unexpected format string character: 'Z'"),
    ("Z", 8, "Unexpected format string character: 'Z'"),
    ("e", 8, "Does not understand character buffer dtype format string ('e')"),
    ("P", 8, "Does not understand character buffer dtype format string ('P')"),
    ("n", 8, "Does not understand character buffer dtype format string ('n')"),
] + [(f, 8, ANY) for f in [
    # malformed: any ValueError, or (where it could be read as one double) acceptance
    "T{d", "T{d}}", "}", "T{", "(2)d", "d(", "99999999999999999999999d",
    "18446744073709551617d", "9223372036854775808d", "-1d", "0d", "T{" * 300 + "d" + "}" * 300,
    "<" * 100 + "d", "\xff", "d\xff", "\x80d", "ZZd", ":", "d:", "d:name", "d::",
    " " * 100000 + "d", "T{d:a:d:b:}", "x" * 1000 + "d", "T{}d", "{d}", "T[d]"]]


def _encoded(fmt):
    return fmt.encode("latin-1")


def _numpy(fmt, itemsize):
    """A NumPy array whose export has this format and item size, if a dtype gives one."""
    for dt in (np.float64, ">f8", np.float32, np.int64, np.int32, np.complex64, np.complex128,
               np.longdouble, object, bool, np.uint8, np.int8, np.int16, np.uint16, np.uint32,
               np.uint64, [("x", "f8")], [("value", "f8")]):
        a = np.zeros(4, dt)
        view = memoryview(a)
        if view.format == fmt and view.itemsize == itemsize:
            if a.dtype == np.float64 or a.dtype.fields:
                a.view(np.float64)[...] = MODEL
            return a
    return None


def _testbuffer(fmt, itemsize):
    try:
        import _testbuffer as tb
    except ImportError:  # a build of CPython without its test modules
        return None
    try:
        if struct.calcsize(fmt) != itemsize:
            return None
    except (struct.error, UnicodeError):
        return None
    for items in (MODEL, [2, 1, 0, 3], [True, False, True, True], [b"a", b"b", b"c", b"d"]):
        try:
            return tb.ndarray(items, shape=[4], format=fmt, flags=tb.ND_WRITABLE)
        except (struct.error, TypeError, ValueError):
            continue
    return None


def _c(fmt, itemsize):
    try:
        hostile_exporter()
    except Exception as e:  # noqa: BLE001 - no meson or compiler here
        pytest.skip("no C exporter: %s" % e)
    return c_exporter(MODEL, fmt=_encoded(fmt), itemsize=itemsize)


def _ctypes(fmt, itemsize):
    return HandMade(_encoded(fmt), MODEL, itemsize, (4,), [itemsize])


def _dunder(fmt, itemsize):
    return dunder_exporter(_ctypes(fmt, itemsize))


EXPORTERS = {"numpy": _numpy, "testbuffer": _testbuffer, "c": _c, "ctypes": _ctypes,
             "dunder": _dunder}


def objective(m, model):
    args = support.worked_example("objective") | {"model": model,
                                                  "data": np.array([[[3.0, 5.0, 1.0, 2.0]]])}
    return support.outcome(lambda: m.linear_regressor_pseudo_huber_objective_func(**args))


# Only the rows that NumPy and _testbuffer can state are theirs.
CASES = [pytest.param(e, *row, id="%r/%d-%s" % (row[0][:12], row[1], e))
         for row in FORMATS for e in EXPORTERS
         if e not in ("numpy", "testbuffer") or EXPORTERS[e](*row[:2]) is not None]


@pytest.mark.parametrize("exporter, fmt, itemsize, expected", CASES)
def test_format_and_item_size(m, exporter, fmt, itemsize, expected):
    model = EXPORTERS[exporter](fmt, itemsize)
    got = objective(m, model)
    plain = objective(m, np.array(MODEL))
    if expected == ACCEPTED or (expected == ANY and got[0] == "ok"):
        assert got == plain
    else:
        assert got[:2] == ("raised", ValueError), got
        assert expected == ANY or got[2] == expected
        assert got[3][:1] == [(support.OBJECTIVE, support.FAST_FILE,
                               support.ARG_LINE["objective"]["model"])]
    if hasattr(model, "counts"):
        assert model.counts[0] == 0, "an export is still outstanding"
    if isinstance(model, HandMade):
        assert model.doubles(4) == MODEL, "the model was written"
