"""Helpers shared by the tests (imported as ``support``)."""

import hashlib
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile

MODULE = "vantrel.native.linear_regressor_pseudo_huber_fast"
NATIVE_PREFIX = "src/vantrel/native/"
FAST_FILE = "src/vantrel/native/linear_regressor_pseudo_huber_fast"
KERNEL_FILE = "src/vantrel/native/linear_regressor_fast"
HUBER_FILE = "src/vantrel/native/pseudo_huber_influence_func"

OBJECTIVE = MODULE + ".linear_regressor_pseudo_huber_objective_func"
DERIVS = MODULE + ".linear_regressor_pseudo_huber_weighted_derivs"
UPDATE = MODULE + ".linear_regressor_pseudo_huber_update_weights"
RESIDUAL_KERNEL = "src.vantrel.native.linear_regressor_fast.linear_regressor_calc_residual"
GRAD_KERNEL = "src.vantrel.native.linear_regressor_fast.linear_regressor_calc_grad"
SUMS_KERNEL = "src.vantrel.native.linear_regressor_fast.increment_weighted_deriv_sums"
RHOP_KERNEL = "src.vantrel.native.pseudo_huber_influence_func.pseudo_huber_rhop"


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


ROOT = pathlib.Path(__file__).resolve().parent.parent
NATIVE_SRC = ROOT / "src" / "vantrel" / "native"


def build_variant(defines=(), extra_sources=(), name="linear_regressor_pseudo_huber_fast"):
    """Compile the module's sources (plus ``extra_sources``) with g++ into a private
    extension named ``name`` with the given preprocessor ``defines``; returns its path.

    Used for test-only builds (another compile-time version, the reference path only,
    a probe of the kernels).  Builds are cached by the hash of their inputs."""
    sources = sorted(NATIVE_SRC.glob("*.cpp")) + [pathlib.Path(s) for s in extra_sources]
    headers = sorted(NATIVE_SRC.glob("*.hpp"))
    flags = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-math-errno", "-fPIC", "-shared",
             "-I" + sysconfig.get_paths()["include"], "-I" + str(NATIVE_SRC)]
    flags += ["-D" + d for d in defines]
    flags += os.environ.get("VANTREL_VARIANT_CXXFLAGS", "").split()
    h = hashlib.sha256(" ".join(flags + [name]).encode())
    for p in sources + headers:
        h.update(p.read_bytes())
    out_dir = pathlib.Path(tempfile.gettempdir()) / "vantrel-variants" / h.hexdigest()[:16]
    target = out_dir / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists():
        out_dir.mkdir(parents=True, exist_ok=True)
        tmp = target.with_suffix(".tmp%d" % os.getpid())
        cmd = [os.environ.get("CXX", "g++"), *flags, *map(str, sources), "-o", str(tmp)]
        subprocess.run(cmd, check=True)
        os.replace(tmp, target)
    return target


def run_python(code, timeout=120):
    """Run ``code`` in a fresh interpreter of this Python; returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout)
