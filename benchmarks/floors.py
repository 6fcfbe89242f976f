"""The limits that the module is measured against.

* the acquire-and-release floor and the streaming pass, from a small helper extension
  (``buffer_floor.cpp``) compiled here with g++ into a cache directory;
* the streaming pass again as a NumPy reduction (the faster of the two is the floor);
* the single-threaded BLAS product ``G.T @ G`` as the compute bound of the second-order sums.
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
