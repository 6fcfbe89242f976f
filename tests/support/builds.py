"""Test builds of the module, made by meson with the flags of the shipped build.

Every test build lives in one meson build directory of the project, configured as
meson-python configures it plus the test options (``test_variants``, ``test_extensions``;
see meson.options) and the setup arguments in ``VANTREL_VARIANT_SETUP_ARGS`` (the
sanitized run passes its sanitizers there).  A variant of the module (another Python
version, the reference path alone, ...) compiles again only the units that read its
defines and links the module's objects of all the others, so that the variants together
cost about one build of the module.  The directory is cached under
``build/vantrel-variants`` of the checkout, named by a hash of the interpreter, the
sources, the meson files and the options; a file lock beside it keeps two processes
(pytest-xdist workers, two runs) from running ninja in it at once.  ``prebuild`` makes
every test build at the start of a run.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import importlib.util
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]
NATIVE_SRC = ROOT / "src" / "vantrel" / "native"
MODULE = "vantrel.native.linear_regressor_pseudo_huber_fast"
MODULE_TARGET = "linear_regressor_pseudo_huber_fast"
# What meson-python passes to every setup.
BASE_SETUP = {"buildtype": "release", "b_ndebug": "if-release"}
SETUP_ARGS_VAR = "VANTREL_VARIANT_SETUP_ARGS"
# The tree whose sources the test builds compile: this checkout, or the one that a copy
# of its tests names (the packaging test reruns the tests of its sdist, whose sources are
# that tree's, and so uses that tree's builds rather than making them all again).
SOURCE_VAR = "VANTREL_TEST_BUILD_SOURCE"
SOURCE = pathlib.Path(os.environ.get(SOURCE_VAR) or ROOT).resolve()
CACHE = SOURCE / "build" / "vantrel-variants"


class BuildUnavailable(Exception):
    """No meson or ninja in this environment: test builds are impossible here."""


def _meson_command() -> list[str]:
    if importlib.util.find_spec("mesonbuild") is not None:
        return [sys.executable, "-m", "mesonbuild.mesonmain"]
    found = shutil.which("meson", path=_tool_path())
    if found is None:
        raise BuildUnavailable("meson is not installed in %s" % sys.prefix)
    return [found]


def _tool_path() -> str:
    """PATH with this interpreter's scripts first (a venv's ninja and meson are there
    even when the venv is not activated) and the ninja package's directory last."""
    dirs = [os.path.dirname(sys.executable), os.environ.get("PATH", "")]
    with contextlib.suppress(ImportError):
        import ninja  # type: ignore[import-not-found]

        dirs.append(ninja.BIN_DIR)
    return os.pathsep.join(dirs)


def _environment() -> dict[str, str]:
    env = dict(os.environ, PATH=_tool_path())
    # The compiler and meson are not under test: they run without preloaded sanitizers.
    env.pop("LD_PRELOAD", None)
    if shutil.which("ninja", path=env["PATH"]) is None:
        raise BuildUnavailable("ninja is not installed in %s" % sys.prefix)
    return env


def _project_files() -> list[pathlib.Path]:
    """Every file the build reads: the meson files, wherever they are, and the native
    sources in any subdirectory (meson.build says which it compiles)."""
    files = [SOURCE / "meson.build", SOURCE / "meson.options"]
    files += sorted(SOURCE.glob("src/**/meson.build"))
    files += sorted(p for p in (SOURCE / "src" / "vantrel" / "native").rglob("*")
                    if p.suffix in (".cpp", ".hpp", ".h", ".inc", ".in", ".pyi"))
    files += sorted((SOURCE / "tests").glob("*.cpp"))
    return [p for p in files if p.is_file()]


def variant_name(defines) -> str:
    """The meson target of the variant with ``defines`` (as native/meson.build names it)."""
    return "variant_" + "+".join(defines).lower().replace("=", "_").replace("+", "__")


def test_options() -> list[str]:
    """The meson options that add the test builds to a configuration of the project."""
    return ["-Dtest_variants=" + ",".join("+".join(defines) for defines in wanted_variants()),
            "-Dtest_extensions=true"]


def setup_options() -> list[str]:
    """The meson setup arguments of the test builds: meson-python's, the test options, then
    those of ``VANTREL_VARIANT_SETUP_ARGS`` (which override the former)."""
    options = dict(BASE_SETUP)
    options.update(a.removeprefix("-D").split("=", 1) for a in test_options())
    extra = []
    for arg in shlex.split(os.environ.get(SETUP_ARGS_VAR, "")):
        key, sep, value = arg.removeprefix("-D").partition("=")
        if arg.startswith("-D") and sep:
            options[key] = value
        else:
            extra.append(arg)
    return ["-D%s=%s" % kv for kv in options.items()] + extra


def _interpreter() -> str:
    """The interpreter built for: the one under this run's venv (a venv's python runs it),
    so that a fresh venv of the same interpreter finds the same builds."""
    return getattr(sys, "_base_executable", None) or sys.executable


def _key() -> str:
    """A hash of the interpreter, the source tree, the setup arguments and every file the
    build reads."""
    args = setup_options()
    h = hashlib.sha256("\0".join([_interpreter(), sys.version, str(SOURCE), *args]).encode())
    for p in _project_files():
        h.update(str(p.relative_to(SOURCE)).encode() + b"\0" + p.read_bytes())
    return h.hexdigest()[:16]


# A build directory configured with the test options by the command that runs the tests
# (the sanitized run's: its objects then serve the module and the test builds alike).
DIR_VAR = "VANTREL_TEST_BUILD_DIR"


def _directory() -> pathlib.Path:
    """Where the test builds live: ``VANTREL_TEST_BUILD_DIR``, or the cache's directory of
    their hash."""
    given = os.environ.get(DIR_VAR)
    return pathlib.Path(given) if given else CACHE / _key()


def _open_lock(out: pathlib.Path):
    """The lock file beside the build directory ``out`` (every process that runs meson or
    ninja there takes it), open but not taken; closing the file releases it."""
    out.parent.mkdir(parents=True, exist_ok=True)
    return open(out.parent / (out.name + ".lock"), "w")


def _lock_file(out: pathlib.Path):
    """The lock beside the build directory ``out``, taken."""
    lock = _open_lock(out)
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def _setup(out: pathlib.Path) -> None:
    if not (out / "build.ninja").exists():
        if os.environ.get(DIR_VAR):
            raise RuntimeError("%s=%s is not a configured build directory" % (DIR_VAR, out))
        out.mkdir(parents=True, exist_ok=True)
        native = out.parent / (out.name + ".ini")
        # As meson-python does: the interpreter that runs the tests is the one built for.
        native.write_text("[binaries]\npython = %r\n" % _interpreter())
        _run([*_meson_command(), "setup", str(out), str(SOURCE), "--native-file", str(native),
              *setup_options()])


def build_dir() -> pathlib.Path:
    """The configured build directory of the test builds (its targets not yet built)."""
    out = _directory()
    with _lock_file(out):
        _setup(out)
    return out


def _run(cmd: list[str], cwd=None) -> None:
    proc = subprocess.run(cmd, cwd=cwd, env=_environment(), capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("%s failed:\n%s%s" % (shlex.join(cmd), proc.stdout[-4000:],
                                                 proc.stderr[-4000:]))


def _default_jobs() -> int:
    """Parallel compiles of a build that a test asks for: this process's share of the
    processors when it is one of several pytest-xdist workers."""
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1") or 1)
    return max(1, cpu_count() // max(1, workers))


def _stamp(out: pathlib.Path, name: str) -> pathlib.Path:
    """The mark that ``name`` was built in ``out`` from the sources as they are now."""
    return out / ("vantrel-built-%s-%s" % (name, _key()))


def _target_files(out: pathlib.Path, names) -> list[str]:
    import json

    targets = json.loads((out / "meson-info" / "intro-targets.json").read_text())
    paths = []
    for name in names:
        files = [f for t in targets if t["name"].split(".")[0] == name for f in t["filename"]]
        if len(files) != 1:
            raise RuntimeError("no single target %s in %s" % (name, out))
        paths.append(files[0])
    return paths


def _build_locked(out: pathlib.Path, names, jobs: int) -> list[str]:
    _setup(out)
    paths = _target_files(out, names)
    _run(["ninja", "-C", str(out), "-j", str(jobs), *(os.path.relpath(f, out) for f in paths)])
    for name in names:
        _stamp(out, name).touch()
    return paths


def build(target: str, jobs: int | None = None) -> pathlib.Path:
    """Builds the test build ``target`` (a meson target) with ``jobs`` parallel compiles,
    and returns the path of its extension.  A target built once from the sources as they
    are is only looked up; otherwise ninja runs under the directory's lock."""
    import time

    out = _directory()
    # Whoever holds the lock may be building this target among others: it is taken as
    # soon as its stamp is there, without waiting for the rest.
    stamp = _stamp(out, target)
    with _open_lock(out) as lock:
        while not stamp.exists():
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                time.sleep(0.2)
                continue
            return pathlib.Path(_build_locked(out, [target], jobs or _default_jobs())[0])
    return pathlib.Path(_target_files(out, [target])[0])


def build_variant(defines=()) -> pathlib.Path:
    """The module built with the preprocessor ``defines`` (another compile-time version,
    the reference path only, a probe of the fast paths); returns its path."""
    defines = tuple(defines)
    if defines not in wanted_variants():
        raise ValueError("no test build with the defines %s: add it to wanted_variants()" % (defines,))
    return build(variant_name(defines))


def load_extension(path: pathlib.Path, name: str | None = None) -> types.ModuleType:
    """Imports the extension at ``path`` under ``name`` (default: its file's stem)."""
    name = name or path.name.split(".")[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_variant(*defines: str) -> types.ModuleType:
    """A test build of the module, loaded beside the installed one.  The installed one is
    imported first: a build loaded while the name is free would register itself under it."""
    importlib.import_module(MODULE)
    return load_extension(build_variant(defines), MODULE)


_extensions: dict[str, types.ModuleType] = {}


def extension(name: str) -> types.ModuleType:
    """The test extension ``name`` (``kernel_probe``, ``hostile_exporter``), built with
    the module's flags and imported once."""
    if name not in _extensions:
        _extensions[name] = load_extension(build(name))
    return _extensions[name]


def compile_flags(directory: pathlib.Path, target: str | None = None) -> dict[str, list[str]]:
    """Each source compiled for ``target`` (default: the module) in a build directory, not
    the precompiled header, relative to the project root (a source that the build
    generates: relative to the build directory), with its compiler flags less the file
    names, include paths and dependency outputs."""
    import json

    private = (target or MODULE_TARGET) + "."  # the target's own object directory
    out = {}
    for entry in json.loads((directory / "compile_commands.json").read_text()):
        output = entry.get("output", "")
        if output.endswith(".gch") or not pathlib.PurePath(output).parent.name.startswith(private):
            continue  # a precompiled header, or another target's object
        words = shlex.split(entry["command"])[1:]
        kept, skip = [], False
        for w in words:
            if skip:
                skip = False
            elif w in ("-o", "-c", "-MQ", "-MF"):
                skip = True
            elif not w.startswith(("-I", "-MD", "-fdiagnostics-color")):
                kept.append(w)
        source = (pathlib.Path(entry["directory"]) / entry["file"]).resolve()
        for top in (pathlib.Path(entry["directory"]).resolve(), SOURCE, ROOT):
            if source.is_relative_to(top):
                source = source.relative_to(top)
                break
        out[str(source)] = kept
    return out


def or_skip(make, *args, **kwargs):
    """``make(*args, **kwargs)``, or the calling test skipped where meson or ninja is
    missing."""
    import pytest

    try:
        return make(*args, **kwargs)
    except BuildUnavailable as e:
        pytest.skip("no test builds here: %s" % e)


MICRO_HOOK = "VANTREL_COMPILE_PY_MICRO"
# The test extensions: the hostile exporter serves tests of most files.
EXTENSIONS = ("hostile_exporter", "kernel_probe")


def wanted_variants() -> list[tuple[str, ...]]:
    """The defines of every variant of the module that the tests ask for."""
    wanted = [(d,) for d in ("VANTREL_REFERENCE_ONLY", "VANTREL_BASELINE_ONLY", "VANTREL_FAST_PATH_PROBE",
                             "VANTREL_COMPILE_PY_MINOR=11")]
    if any(MICRO_HOOK in p.read_text() for p in (SOURCE / "src" / "vantrel" / "native").rglob("*.[ch]pp")):
        wanted.append(("%s=%d" % (MICRO_HOOK, sys.version_info.micro + 1),))
    # A variant of two defines, whose flags tests/test_builds.py compares.
    wanted.append(("VANTREL_REFERENCE_ONLY", "VANTREL_COMPILE_PY_MINOR=11"))
    return wanted


def cpu_count() -> int:
    """The processors this process may run on (its affinity, not the machine's)."""
    return len(os.sched_getaffinity(0))


def prebuild(cpus: int | None = None) -> list[str]:
    """Makes every test build with ``cpus`` parallel compiles: the test extensions first,
    then the variants; returns the failures (a build raises again where a test asks for
    it).  The lock is held throughout, so that a test that needs a build not yet made
    waits for it here rather than starting ninja beside this one."""
    jobs = cpus or cpu_count()
    try:
        out = _directory()
        variants = [variant_name(d) for d in wanted_variants()]
    except OSError as e:
        return ["cannot hash the sources: %s" % e]
    failures = []
    try:
        with _lock_file(out):
            for names in (EXTENSIONS, variants):
                try:
                    _build_locked(out, names, jobs)
                except (BuildUnavailable, RuntimeError) as e:
                    failures.append("%s: %s" % (" ".join(names), (str(e).splitlines() or ["?"])[0]))
    except OSError as e:
        failures.append("%s: %s" % (out, e))
    return failures


if __name__ == "__main__":
    # For the commands that configure a build of their own with the test builds in it.
    print("\n".join(test_options()))
