"""The module object: its attributes, re-import, refusal of a second interpreter, the
version warning and the creation and execution steps.

Whatever changes process-wide state runs in a fresh interpreter."""

import builtins
import json
import subprocess
import sys
import textwrap

import pytest

import support
from support.builds import or_skip

FUNCTION_NAMES = ("linear_regressor_pseudo_huber_objective_func",
                  "linear_regressor_pseudo_huber_weighted_derivs",
                  "linear_regressor_pseudo_huber_update_weights")
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into "
                      "one interpreter per process.")
VERSION_WARNING = ("compile time Python version 3.11 of module "
                   "'vantrel.native.linear_regressor_pseudo_huber_fast' does not match "
                   "runtime version 3.12")
REINIT = ("Module 'linear_regressor_pseudo_huber_fast' has already been imported. "
          "Re-initialisation is not supported.")

# Shared by the scripts below: load the module from a file under its dotted name, and
# report a failure as [type name, message, native traceback files].
PRELUDE = textwrap.dedent("""\
    import importlib.util, json, sys, warnings
    MOD = %r

    def spec_of(path):
        return importlib.util.spec_from_file_location(MOD, path)

    def load(path):
        spec = spec_of(path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        return mod

    def failure(fn, *args):
        try:
            fn(*args)
        except BaseException as e:
            files, tb = [], e.__traceback__
            while tb is not None:
                name = tb.tb_frame.f_code.co_filename
                if name.startswith("src/vantrel/native/"):
                    files.append(name)
                tb = tb.tb_next
            return [type(e).__name__, str(e), files]
        return None

    def warned(fn, *args):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = fn(*args)
        return result, [[w.category.__name__, str(w.message)] for w in caught]

    def calls(mod):
        return mod.linear_regressor_pseudo_huber_objective_func(1.0, None, None, None, None,
                                                                None)
""") % support.MODULE


def run(script, *options):
    """Runs PRELUDE + ``script`` in a fresh interpreter; returns what it printed as JSON."""
    proc = subprocess.run([sys.executable, *options, "-c", PRELUDE + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def old_build():
    """The module compiled as if for Python 3.11."""
    return str(or_skip(support.build_variant, ["VANTREL_COMPILE_PY_MINOR=11"]))


MICRO_HOOK = "VANTREL_COMPILE_PY_MICRO"


@pytest.fixture(scope="module")
def other_micro_build():
    """The module compiled as if for another micro version of this Python."""
    sources = (support.builds.ROOT / "src" / "vantrel" / "native").rglob("*.[ch]pp")
    if not any(MICRO_HOOK in p.read_text() for p in sources):
        pytest.skip("the module has no %s define to build for another micro version" % MICRO_HOOK)
    other = sys.version_info.micro + 1
    return str(or_skip(support.build_variant, ["%s=%d" % (MICRO_HOOK, other)]))


def test_attributes_after_import(m):
    spec = m.__spec__
    assert m.__name__ == support.MODULE == spec.name
    assert m.__doc__ is None
    assert m.__package__ == "vantrel.native" == spec.parent
    assert m.__loader__ is spec.loader
    assert m.__file__ == spec.origin
    assert m.__builtins__ is builtins
    assert not hasattr(m, "__path__")
    assert type(m.__test__) is dict and m.__test__ == {}
    for name in FUNCTION_NAMES:
        assert getattr(m, name).__name__ == name
    assert sys.modules[support.MODULE] is m
    import vantrel.native
    assert vantrel.native.linear_regressor_pseudo_huber_fast is m


def test_reimport_gives_the_same_module_and_functions():
    out = run("""
        import importlib
        first = importlib.import_module(MOD)
        functions = [getattr(first, n) for n in %r]
        del sys.modules[MOD]
        again = importlib.import_module(MOD)
        print(json.dumps([again is first, sys.modules[MOD] is first,
                          [getattr(again, f.__name__) is f for f in functions],
                          again.__test__ == {}, calls(again)]))
    """ % (FUNCTION_NAMES,), "-W", "error")
    assert out == [True, True, [True, True, True], True, 0.0]


def test_creation_step_copies_loader_origin_parent_and_path(m):
    out = run("""
        import _imp, types
        path = %r

        class Spec:
            name = "elsewhere.linear_regressor_pseudo_huber_fast"
            origin = path
            loader = None
            submodule_search_locations = ["somewhere"]

        class WithParent:
            name, origin, parent, loader = MOD, path, "pkg", "a loader"
            submodule_search_locations = None

        class BadLoader(WithParent):
            @property
            def loader(self):
                raise LookupError("no loader")

        def attrs(spec):
            d = _imp.create_dynamic(spec).__dict__
            return [d["__name__"], d["__file__"], d["__loader__"], d.get("__package__"),
                    d.get("__path__", "absent")]

        print(json.dumps([attrs(Spec()), attrs(WithParent()),
                          failure(_imp.create_dynamic, BadLoader())]))
    """ % m.__file__)
    assert out == [
        ["elsewhere.linear_regressor_pseudo_huber_fast", m.__file__, None, None, ["somewhere"]],
        [support.MODULE, m.__file__, "a loader", "pkg", "absent"],
        ["LookupError", "no loader", []],
    ]


def test_two_module_objects_created_before_either_runs(m):
    out = run("""
        spec = spec_of(%r)
        a = importlib.util.module_from_spec(spec)
        b = importlib.util.module_from_spec(spec)
        distinct = a is not b
        spec.loader.exec_module(a)
        second = failure(spec.loader.exec_module, b)
        spec.loader.exec_module(a)          # the recorded one again: nothing to do
        print(json.dumps([distinct, second, sys.modules[MOD] is a,
                          importlib.util.module_from_spec(spec) is a, calls(a)]))
    """ % m.__file__)
    assert out == [True, ["RuntimeError", REINIT, []], True, True, 0.0]


def test_existing_sys_modules_entry_is_left_alone(m):
    out = run("""
        placeholder = object()
        sys.modules[MOD] = placeholder
        mod = load(%r)
        print(json.dumps([sys.modules[MOD] is placeholder, calls(mod)]))
    """ % m.__file__)
    assert out == [True, 0.0]


SUBINTERPRETER_IMPORT = '''
import os
try:
    import vantrel.native.linear_regressor_pseudo_huber_fast
    r = "imported"
except ImportError as e:
    r = str(e)
os.write(WRITE_FD, (r + "\\n").encode())
'''


def subinterpreter_script(body):
    """``body`` with ``in_sub(code)``: runs code in a legacy subinterpreter, which writes
    one line to a pipe; returns that line."""
    return textwrap.dedent("""
        import os
        _xxsubinterpreters = __import__("_xxsubinterpreters")

        def in_sub(code, isolated=False):
            r, w = os.pipe()
            interp = _xxsubinterpreters.create(isolated=isolated)
            _xxsubinterpreters.run_string(interp, code.replace("WRITE_FD", str(w)))
            os.close(w)
            with os.fdopen(r) as f:
                return f.read().strip()
    """) + textwrap.dedent(body)


@pytest.fixture
def subinterpreters():
    pytest.importorskip("_xxsubinterpreters")


def test_second_interpreter_refused(subinterpreters):
    code = SUBINTERPRETER_IMPORT
    out = run(subinterpreter_script("""
        import importlib
        mod = importlib.import_module(MOD)
        print(json.dumps([in_sub(%r), calls(mod)]))
    """ % code))
    assert out == [INTERPRETER_CHANGE, 0.0]


def test_first_interpreter_keeps_the_module(subinterpreters):
    """Whichever interpreter imports first keeps the module; the main one is refused after
    a subinterpreter."""
    code = SUBINTERPRETER_IMPORT
    out = run(subinterpreter_script("""
        import importlib
        print(json.dumps([in_sub(%r), failure(importlib.import_module, MOD)]))
    """ % code))
    assert out == ["imported", ["ImportError", INTERPRETER_CHANGE, []]]


def test_isolated_interpreter_refused_by_the_interpreter(m, subinterpreters):
    # loaded from its file: importing the package in an isolated interpreter would load
    # extension modules of the standard library there, which 3.12 does not survive
    code = '''
import os, importlib.util
try:
    spec = importlib.util.spec_from_file_location(%r, %r)
    importlib.util.module_from_spec(spec)
    r = "created"
except ImportError as e:
    r = str(e)
os.write(WRITE_FD, (r + "\\n").encode())
''' % (support.MODULE, m.__file__)
    out = run(subinterpreter_script("""
        refused = in_sub(%r, isolated=True)
        print(json.dumps([refused, calls(load(%r))]))
    """ % (code, m.__file__)))
    assert out == ["module %s does not support loading in subinterpreters" % support.MODULE,
                   0.0]


def test_version_warning(old_build):
    out = run("""
        import vantrel.native
        mod, first = warned(load, %r)
        registered = sys.modules.get(MOD) is mod
        del sys.modules[MOD]
        again, second = warned(load, %r)
        print(json.dumps([first, registered, again is mod, second, calls(mod)]))
    """ % (old_build, old_build))
    assert out == [[["RuntimeWarning", VERSION_WARNING]], True, True, [], 0.0]


def test_another_micro_version_imports_without_a_warning(other_micro_build):
    out = run("""
        import vantrel.native
        mod, caught = warned(load, %r)
        print(json.dumps([caught, calls(mod)]))
    """ % other_micro_build, "-W", "error::RuntimeWarning")
    assert out == [[], 0.0]


def test_version_warning_as_error_and_retry(old_build):
    out = run("""
        import vantrel.native
        spec = spec_of(%r)
        failed = importlib.util.module_from_spec(spec)
        first = failure(spec.loader.exec_module, failed)
        registered = MOD in sys.modules
        mod, warnings_of_retry = warned(load, %r)
        print(json.dumps([first, registered, warnings_of_retry, mod is not failed,
                          sys.modules[MOD] is mod, calls(mod)]))
    """ % (old_build, old_build), "-W", "error::RuntimeWarning")
    assert out == [
        ["RuntimeWarning", VERSION_WARNING, []],
        False,                      # the failed step registered nothing
        [["RuntimeWarning", VERSION_WARNING]],
        True,                       # the retry made a new module, and warned again
        True,
        0.0,
    ]


def test_second_interpreter_refused_after_a_failed_import(old_build, subinterpreters):
    code = SUBINTERPRETER_IMPORT.replace(
        "import vantrel.native.linear_regressor_pseudo_huber_fast",
        "import importlib.util\n    spec = importlib.util.spec_from_file_location(%r, %r)\n"
        "    importlib.util.module_from_spec(spec)" % (support.MODULE, old_build))
    out = run(subinterpreter_script("""
        import vantrel.native
        first = failure(load, %r)
        print(json.dumps([first[0], in_sub(%r)]))
    """ % (old_build, code)), "-W", "error::RuntimeWarning")
    assert out == ["RuntimeWarning", INTERPRETER_CHANGE]
