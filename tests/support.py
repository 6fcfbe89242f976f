"""Helpers shared by the tests (imported as ``support``)."""

import concurrent.futures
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
    sources = sorted(NATIVE_SRC.rglob("*.cpp")) + [pathlib.Path(s) for s in extra_sources]
    headers = sorted(NATIVE_SRC.rglob("*.hpp"))
    flags = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-math-errno", "-Wno-psabi", "-fPIC", "-shared",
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
        cxx = os.environ.get("CXX", "g++")
        compile_flags = [f for f in flags if f != "-shared"]

        def compile_one(src):
            obj = out_dir / (src.stem + ".%d.o" % os.getpid())
            subprocess.run([cxx, *compile_flags, "-c", str(src), "-o", str(obj)], check=True)
            return obj

        # One compiler per source: the units build side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            objects = list(pool.map(compile_one, sources))
        tmp = target.with_suffix(".tmp%d" % os.getpid())
        subprocess.run([cxx, *flags, *map(str, objects), "-o", str(tmp)], check=True)
        for obj in objects:
            obj.unlink()
        os.replace(tmp, target)
    return target


def run_python(code, timeout=120):
    """Run ``code`` in a fresh interpreter of this Python; returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout)


# The three functions by a short kind, with their parameters and the traceback line of a
# failure of each argument (binding failures are reported at the function's first line).
NAMES = {
    "objective": "linear_regressor_pseudo_huber_objective_func",
    "derivs": "linear_regressor_pseudo_huber_weighted_derivs",
    "update": "linear_regressor_pseudo_huber_update_weights",
}
DOTTED = {"objective": OBJECTIVE, "derivs": DERIVS, "update": UPDATE}
PARAMS = {
    "objective": ("sigma", "model", "data", "weight", "scale", "residual"),
    "derivs": ("sigma", "lambda_b", "model", "data", "weight", "scale", "residual", "grad",
               "atot", "AlBtot"),
    "update": ("sigma", "model", "data", "weight", "scale", "residual", "new_weight"),
}
RANK = dict(model=1, data=3, weight=1, scale=1, residual=1, grad=2, atot=1, AlBtot=2,
            new_weight=1)
BIND_LINE = {"objective": 6, "derivs": 23, "update": 46}
ARG_LINE = {
    "objective": dict(sigma=8, model=9, data=10, weight=10, scale=11, residual=12),
    "derivs": dict(sigma=23, lambda_b=23, model=24, data=25, weight=25, scale=26, residual=27,
                   grad=27, atot=28, AlBtot=28),
    "update": dict(sigma=46, model=47, data=48, weight=48, scale=49, residual=50, new_weight=50),
}


def two_item_example(kind):
    """Fresh arguments of one small data set (two items of two rows), by parameter name."""
    import numpy as np

    values = dict(
        sigma=1.5, lambda_b=0.75,
        model=np.array([2.0, 1.0, -0.5, 0.25]),
        data=np.array([[[3.0, 5.0], [1.0, -2.0]], [[0.5, 1.0], [-4.0, 2.5]]]),
        weight=np.array([1.0, 0.5]), scale=np.array([2.0, 0.75]),
        residual=np.zeros(2), grad=np.zeros((2, 2)), atot=np.zeros(4),
        AlBtot=np.zeros((4, 4)), new_weight=np.zeros(2))
    return {p: values[p] for p in PARAMS[kind]}


def worked_example(kind):
    """The worked example (one item, one row, two columns) as fresh arrays, by parameter name."""
    import numpy as np

    values = dict(sigma=1.0, lambda_b=1.0, model=np.array([2.0, 1.0]),
                  data=np.array([[[3.0, 5.0]]]), weight=np.array([1.0]),
                  scale=np.array([2.0]), residual=np.zeros(1), grad=np.zeros((1, 2)),
                  atot=np.zeros(2), AlBtot=np.zeros((2, 2)), new_weight=np.zeros(1))
    return {p: values[p] for p in PARAMS[kind]}


def assert_failure(outcome, exc_type, message, entries):
    """``outcome`` is an exception of ``exc_type`` with ``message`` and these module entries."""
    assert type(outcome) is exc_type, outcome
    assert str(outcome) == message
    assert tb_entries(outcome) == entries
