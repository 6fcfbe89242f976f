"""The limits that the module is measured against.

* from a small helper extension (``buffer_floor.cpp``) compiled here with g++ into a cache
  directory: the acquire-and-release floor; the streaming pass, a C loop with eight
  independent accumulators (AVX2 where the processor has it) over the bytes one call reads;
  that pass followed by one store per item (the floor of the weight update, which writes
  ``new_weight``); the one libm ``pow(x, -1.5)`` per item; and the eviction of the
  inputs from every cache level (clflush) that the cold rounds start from;
* the streaming pass as NumPy reductions, shown beside the C loop (it is slower than memory);
* the single-threaded BLAS ``dsyrk`` (and NumPy's ``G.T @ G``) as the compute bound of the
  second-order sums.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sysconfig
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
HELPER_SOURCE = HERE / "buffer_floor.cpp"
HELPER_FLAGS = ["-O2", "-shared", "-fPIC", "-std=c++20"]


def cache_dir() -> pathlib.Path:
    """Where compiled helpers are kept between runs (override with VANTREL_BENCH_CACHE)."""
    env = os.environ.get("VANTREL_BENCH_CACHE")
    if env:
        return pathlib.Path(env)
    return pathlib.Path(tempfile.gettempdir()) / "vantrel-bench"


def build_helper():
    """Compile (once per source, flags and interpreter) and load the helper extension.

    Returns ``(module, None)`` or ``(None, reason)`` when it cannot be built."""
    cxx = os.environ.get("CXX", "g++")
    if shutil.which(cxx) is None:
        return None, f"no C++ compiler ({cxx}) on PATH"
    include = sysconfig.get_paths()["include"]
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    flags = HELPER_FLAGS + ["-I" + include]
    h = hashlib.sha256(HELPER_SOURCE.read_bytes())
    h.update(" ".join([cxx, *flags, suffix]).encode())
    out = cache_dir() / h.hexdigest()[:16]
    target = out / ("buffer_floor" + suffix)
    if not target.exists():
        out.mkdir(parents=True, exist_ok=True)
        tmp = out / f"buffer_floor.tmp{os.getpid()}{suffix}"
        proc = subprocess.run([cxx, *flags, str(HELPER_SOURCE), "-o", str(tmp)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            return None, "helper build failed: " + (proc.stderr.strip().splitlines() or ["?"])[-1]
        os.replace(tmp, target)
    spec = importlib.util.spec_from_file_location("buffer_floor", target)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod, None


def last_level_cache_bytes() -> int:
    """Size of the largest cache of cpu0 (sysfs), or 64 MiB where it cannot be read."""
    best = 0
    for d in pathlib.Path("/sys/devices/system/cpu/cpu0/cache").glob("index*"):
        try:
            text = (d / "size").read_text().strip()
        except OSError:
            continue
        mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:], 1)
        try:
            best = max(best, int(text.rstrip("KMG")) * mult)
        except ValueError:
            continue
    return best or 64 << 20


def make_flusher(helper):
    """A callable that evicts the arrays among its argument from the caches, and how it does so.

    clflush on every cache line where the helper can; otherwise a write to every line of a
    buffer four times the last-level cache, which pushes everything else out."""
    if helper is not None and helper.flush(np.zeros(1)):
        def flush(args):
            helper.flush(*[a for a in args if isinstance(a, np.ndarray)])

        return flush, "clflush of every cache line of the call's arrays"
    size = 4 * last_level_cache_bytes()
    buf = np.zeros(size // 8)
    lines = buf[::8]  # one double per 64-byte line

    def flush(args):
        np.add(lines, 1.0, out=lines)

    return flush, f"a write to every line of a {size >> 20} MiB buffer (4x the last-level cache)"


def numpy_stream(data, weight, scale):
    """One NumPy reduction over each input array: every input byte read once."""
    return float(data.sum()) + float(weight.sum()) + float(scale.sum())


def blas_candidates(G):
    """The single-threaded products ``G.T @ G`` of an (N, P) matrix, by every route at hand.

    ``dsyrk`` (only the triangle, which is all the second-order sums need) when SciPy is
    installed, and NumPy's own product of a matrix with its transpose."""
    out = {"np.dot(G.T, G)": lambda: np.dot(G.T, G)}
    try:
        from scipy.linalg import blas
    except ImportError:
        return out
    Gt = G.T  # Fortran-ordered (P, N) view, no copy: dsyrk(a) forms a @ a.T = G.T @ G
    out["dsyrk"] = lambda: blas.dsyrk(1.0, Gt, trans=0, lower=0)
    return out
