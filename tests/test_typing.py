"""The stub file of the native module: what mypy and editors see of it."""

import ast
import importlib.util
import os
import pathlib
import pkgutil
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE = "vantrel.native.linear_regressor_pseudo_huber_fast"
DOUBLE = "SupportsFloat | SupportsIndex"
ARRAY = "Buffer | None"

# A typed caller.  The calls at module level are right and also run; the body
# of misuse() is only type-checked, and each of its lines marked "# E: code"
# must draw exactly that error from mypy.
CALLER = textwrap.dedent('''\
    import array
    from fractions import Fraction
    from typing import assert_type

    import numpy as np

    from vantrel.native import linear_regressor_pseudo_huber_fast as lr
    from vantrel.native.linear_regressor_pseudo_huber_fast import (
        linear_regressor_pseudo_huber_objective_func as objective,
        linear_regressor_pseudo_huber_update_weights as update,
    )


    class Two:
        def __index__(self) -> int:
            return 2


    rng = np.random.default_rng(0)
    data, model = rng.normal(size=(4, 2, 3)), rng.normal(size=6)
    weight, scale = np.ones(4), np.full(4, 2.0)
    residual, grad = np.zeros(2), np.zeros((2, 3))
    atot, AlBtot = np.zeros(6), np.zeros((6, 6))
    new_weight = np.zeros(4)

    value = objective(1.0, model, data, weight, scale, residual)
    assert_type(value, float)
    same = objective(sigma=Two(), model=memoryview(model), data=data, weight=weight, scale=scale, residual=residual)
    assert same == objective(2, model, data, weight, scale, residual)
    assert objective(Fraction(1, 2), array.array("d", model), None, None, None, None) == 0.0
    assert_type(lr.linear_regressor_pseudo_huber_weighted_derivs(
        np.float32(1.0), 1, model, data, weight, scale, residual, grad, atot, AlBtot), None)
    update(1.0, model, data, weight, scale, residual, new_weight)
    print(value, same, atot.sum(), new_weight.sum())


    def misuse() -> None:
        objective("1.0", model, data, weight, scale, residual)  # E: arg-type
        objective(1.0, [0.0] * 6, data, weight, scale, residual)  # E: arg-type
        objective(1.0, model, data, weight, scale)  # E: call-arg
        objective(1.0, model, data, weight, scale, residual, new_weight)  # E: call-arg
        update(1.0, model, data, weight, scale, residual, weights=weight)  # E: call-arg
        count: int = objective(1.0, model, data, weight, scale, residual)  # E: assignment
        result = update(1.0, model, data, weight, scale, residual, new_weight)  # E: func-returns-value
        lr.linear_regressor_pseudo_huber_objective  # E: attr-defined
''')


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """The environment in which mypy sees the package as installed.

    An installed wheel mypy finds by itself.  An editable install loads the
    package through an import hook that mypy does not follow, from two places
    (the sources and the build's generated modules); mypy is then pointed at a
    copy of the Python files and stubs laid out as a wheel would install them.
    """
    import vantrel

    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    src = ROOT / "src"
    if pathlib.Path(vantrel.__file__).resolve().is_relative_to(src):
        view = tmp_path_factory.mktemp("installed")
        for path in (src / "vantrel").rglob("*"):
            if path.suffix in (".py", ".pyi") or path.name == "py.typed":
                target = view / path.relative_to(src)
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(path, target)
        for info in pkgutil.walk_packages(vantrel.__path__, "vantrel."):
            origin = pathlib.Path(importlib.util.find_spec(info.name).origin)
            target = view.joinpath(*info.name.split(".")).with_suffix(".py")
            if origin.suffix == ".py" and not target.exists():  # made by the build
                shutil.copy(origin, target)
        env["MYPYPATH"] = str(view)
    return env


def test_mypy_accepts_typed_callers_and_flags_misuse(tmp_path, mypy_env):
    caller = tmp_path / "caller.py"
    caller.write_text(CALLER)
    run = subprocess.run(
        # The package's own errors are test_mypy_strict_passes_over_the_package's to report:
        # here its types are followed, its errors silenced.
        [sys.executable, "-m", "mypy", "--strict", "--show-error-codes", "--no-error-summary",
         "--follow-imports", "silent", "--config-file", os.devnull,
         "--cache-dir", str(tmp_path / "cache"), "caller.py"],
        cwd=tmp_path, env=mypy_env, capture_output=True, text=True, timeout=900,
    )
    assert run.returncode in (0, 1), run.stdout + run.stderr
    found = set()
    for line in run.stdout.splitlines():
        if ": note: " in line:
            continue
        hit = re.match(r"caller\.py:(\d+): error: .*\[([\w-]+)\]$", line)
        assert hit, f"unexpected mypy output: {line}"
        found.add((int(hit[1]), hit[2]))
    expected = {(number, mark.group(1))
                for number, text in enumerate(CALLER.splitlines(), 1)
                for mark in [re.search(r"# E: ([\w-]+)$", text)] if mark}
    assert found == expected, run.stdout

    # The right calls also run as typed.
    run = subprocess.run([sys.executable, "caller.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr


def test_mypy_strict_passes_over_the_package(tmp_path, mypy_env):
    """The package's sources and stubs, as installed, under pyproject's mypy settings
    (--strict, with the untyped third-party modules named there)."""
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--show-error-codes", "--no-error-summary",
         "--config-file", str(ROOT / "pyproject.toml"), "--cache-dir", str(tmp_path / "cache"),
         "-p", "vantrel"],
        cwd=tmp_path, env=mypy_env, capture_output=True, text=True, timeout=900,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path, mypy_env):
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", MODULE, "--mypy-config-file", os.devnull],
        cwd=tmp_path, env=mypy_env, capture_output=True, text=True, timeout=900,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def stub_functions():
    spec = importlib.util.find_spec(MODULE)
    path = pathlib.Path(spec.origin)
    stub = next(p for p in (path.with_name(MODULE.rsplit(".", 1)[1] + ".pyi"),
                            ROOT / "src" / "vantrel" / "native" / (MODULE.rsplit(".", 1)[1] + ".pyi"))
                if p.exists())
    tree = ast.parse(stub.read_text())
    return {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}


def test_stub_types_follow_the_signature_lines_of_the_docstrings(m):
    """The docstrings name each parameter's C type ("double sigma",
    "double[:, :] grad"); the stub must type it accordingly."""
    stubs = stub_functions()
    public = {name for name, obj in vars(m).items() if callable(obj) and not name.startswith("_")}
    assert set(stubs) == public
    for name, stub in stubs.items():
        doc = getattr(m, name).__doc__
        declared = re.fullmatch(rf"{name}\((.*)\)(?: -> (\S+))?", doc.splitlines()[0])
        params = re.findall(r"(double(?:\[[:, ]*\])?) (\w+)", declared[1])
        expected = [(pname, DOUBLE if ctype == "double" else ARRAY) for ctype, pname in params]
        got = [(a.arg, ast.unparse(a.annotation)) for a in stub.args.args]
        assert got == expected, name
        assert ast.unparse(stub.returns) == ("float" if declared[2] == "prim.double" else "None")
        assert not (stub.args.posonlyargs or stub.args.kwonlyargs or stub.args.defaults)
