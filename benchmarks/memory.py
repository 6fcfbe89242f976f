"""Peak extra memory of one call: Python-level allocations (tracemalloc, which also sees
NumPy's array data) and the resident set (peak RSS reset just before the call)."""

from __future__ import annotations

import tracemalloc

_CLEAR_REFS = "/proc/self/clear_refs"
_STATUS = "/proc/self/status"


def _status_kib(field):
    with open(_STATUS) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def rss_supported():
    try:
        with open(_CLEAR_REFS, "w") as f:
            f.write("5")
        _status_kib("VmHWM")
        return True
    except (OSError, KeyError):
        return False


def peak_tracemalloc(call):
    """Bytes allocated at the peak of ``call()`` beyond what was allocated before it."""
    call()  # warm: lazy one-off allocations are not per-call memory
    tracemalloc.start()
    try:
        base, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        call()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return max(0, peak - base)


def peak_rss(call):
    """Growth of the peak resident set during ``call()`` in bytes (page granularity), or None
    where the kernel does not let a process reset its peak."""
    call()
    try:
        with open(_CLEAR_REFS, "w") as f:
            f.write("5")  # peak RSS := current RSS
        before = _status_kib("VmRSS")
        call()
        peak = _status_kib("VmHWM")
    except (OSError, KeyError):
        return None
    return max(0, peak - before) * 1024
