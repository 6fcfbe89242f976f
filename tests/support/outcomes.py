"""Outcomes of calls and their comparison bit for bit."""

import math
import struct
import subprocess
import sys

from .functions import NATIVE_PREFIX


def tb_entries(exc):
    """The (name, file, line) traceback entries that the module added to ``exc``,
    outermost first, in the order a printed traceback shows them."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename.startswith(NATIVE_PREFIX):
            out.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out


def assert_failure(outcome, exc_type, message, entries):
    """``outcome`` is an exception of ``exc_type`` with ``message`` and these module entries."""
    assert type(outcome) is exc_type, outcome
    assert str(outcome) == message
    assert tb_entries(outcome) == entries


def bits(a, nan_payloads=False):
    """A comparable image of a result or array: its bytes (None stays None).  Every NaN
    is made alike unless ``nan_payloads``: then sign and payload must agree too."""
    import numpy as np

    if a is None:
        return None
    if isinstance(a, float) and not nan_payloads:
        return ("nan",) if math.isnan(a) else struct.pack("<d", a)
    a = np.array(a, dtype=np.float64, copy=True)
    if not nan_payloads:
        a[np.isnan(a)] = math.nan
    return a.tobytes()


def same_float(a, b, nan_payloads=False):
    """Equal bits; with ``nan_payloads`` false any NaN equals any NaN."""
    if not nan_payloads and isinstance(a, float) and isinstance(b, float) \
            and math.isnan(a) and math.isnan(b):
        return True
    return struct.pack("<d", a) == struct.pack("<d", b)


def outcome(call, nan_payloads=False):
    """What a call did: ("ok", result bits) or ("raised", type, message, entries)."""
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - any exception is an outcome to compare
        return ("raised", type(e), str(e), tb_entries(e))
    return ("ok", bits(result, nan_payloads))


def run_python(code, timeout=120):
    """Run ``code`` in a fresh interpreter of this Python; returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout)
