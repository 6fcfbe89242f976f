"""Test builds of the module, made by meson with the flags of the shipped build.

A test build is the project configured as meson-python configures it, plus meson options
of its own (``test_defines``, ``test_extensions``; see meson.options) and the setup
arguments in ``VANTREL_VARIANT_SETUP_ARGS`` (the sanitized run passes its sanitizers
there).  Builds are cached under ``build/vantrel-variants`` of the checkout, one directory
per hash of the interpreter, the sources, the meson files and the options, so that a
checkout makes each build once; a file lock beside each directory keeps two processes
(pytest-xdist workers, two runs) from building it at once.  ``prebuild`` makes all of them
at the start of a run, side by side.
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
CACHE = ROOT / "build" / "vantrel-variants"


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
    files = [ROOT / "meson.build", ROOT / "meson.options"]
    files += sorted(ROOT.glob("src/**/meson.build"))
    files += sorted(p for p in (ROOT / "src" / "vantrel" / "native").rglob("*")
                    if p.suffix in (".cpp", ".hpp", ".h", ".inc", ".in", ".pyi"))
    files += sorted((ROOT / "tests").glob("*.cpp"))
    return [p for p in files if p.is_file()]


def setup_options(defines=(), extensions=False) -> list[str]:
    """The meson setup arguments of a test build: meson-python's, the test options, then
    those of ``VANTREL_VARIANT_SETUP_ARGS`` (which override the former)."""
    options = dict(BASE_SETUP)
    options["test_defines"] = ",".join(defines)
    options["test_extensions"] = "true" if extensions else "false"
    extra = []
    for arg in shlex.split(os.environ.get(SETUP_ARGS_VAR, "")):
        key, sep, value = arg.removeprefix("-D").partition("=")
        if arg.startswith("-D") and sep:
            options[key] = value
        else:
            extra.append(arg)
    return ["-D%s=%s" % kv for kv in options.items()] + extra


def _directory(defines=(), extensions=False) -> pathlib.Path:
    """Where this test build lives: a hash of the interpreter, the checkout, the setup
    arguments and every file the build reads."""
    args = setup_options(defines, extensions)
    h = hashlib.sha256("\0".join([sys.executable, str(ROOT), *args]).encode())
    for p in _project_files():
        h.update(str(p.relative_to(ROOT)).encode() + b"\0" + p.read_bytes())
    return CACHE / h.hexdigest()[:16]


def _lock_file(out: pathlib.Path):
    """The lock beside the build directory ``out``, taken (every process that builds
    takes it); closing the file releases it."""
    out.parent.mkdir(parents=True, exist_ok=True)
    lock = open(out.parent / (out.name + ".lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


@contextlib.contextmanager
def _locked(out: pathlib.Path, held: bool = False):
    """The build directory ``out`` held by this process alone; ``held``: the caller holds
    it already."""
    if held:
        yield
        return
    with _lock_file(out):
        yield


def _setup(out: pathlib.Path, defines, extensions) -> None:
    if not (out / "build.ninja").exists():
        out.mkdir(parents=True, exist_ok=True)
        native = out.parent / (out.name + ".ini")
        # As meson-python does: the interpreter that runs the tests is the one built for.
        native.write_text("[binaries]\npython = %r\n" % sys.executable)
        _run([*_meson_command(), "setup", str(out), str(ROOT), "--native-file", str(native),
              *setup_options(defines, extensions)])


def build_dir(defines=(), extensions=False, held: bool = False) -> pathlib.Path:
    """The configured (not yet built) build directory of this test build."""
    out = _directory(defines, extensions)
    with _locked(out, held):
        _setup(out, defines, extensions)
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


def build(target, defines=(), extensions=False, jobs: int | None = None,
          held: bool = False) -> pathlib.Path:
    """Builds ``target`` (a name, or a tuple of names built by one ninja) of the test
    build with ``defines``, with ``jobs`` parallel compiles; returns the path of the
    (first) extension.  ``held``: the caller holds the build's lock."""
    import json

    out = _directory(defines, extensions)
    with _locked(out, held):
        _setup(out, defines, extensions)
        targets = json.loads((out / "meson-info" / "intro-targets.json").read_text())
        paths = []
        for name in (target,) if isinstance(target, str) else target:
            files = [f for t in targets if t["name"].split(".")[0] == name for f in t["filename"]]
            if len(files) != 1:
                raise RuntimeError("no single target %s in %s" % (name, out))
            paths.append(files[0])
        _run(["ninja", "-C", str(out), "-j", str(jobs or _default_jobs()),
              *(os.path.relpath(f, out) for f in paths)])
    return pathlib.Path(paths[0])


def build_variant(defines=()) -> pathlib.Path:
    """The module built with the preprocessor ``defines`` (another compile-time version,
    the reference path only, a probe of the fast paths); returns its path."""
    return build(MODULE_TARGET, defines=list(defines))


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
        _extensions[name] = load_extension(build(name, extensions=True))
    return _extensions[name]


def compile_flags(directory: pathlib.Path) -> dict[str, list[str]]:
    """Each compiled source (not the precompiled header) of a build directory, relative to
    the project root (a source that the build generates: relative to the build directory),
    with its compiler flags less the file names, include paths and dependency outputs."""
    import json

    out = {}
    for entry in json.loads((directory / "compile_commands.json").read_text()):
        if entry.get("output", "").endswith(".gch"):
            continue  # a precompiled header, not a source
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
        for top in (pathlib.Path(entry["directory"]).resolve(), ROOT):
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


def wanted_builds() -> list[tuple[str | tuple[str, ...] | None, tuple[str, ...], bool]]:
    """Every test build the tests ask for: (targets, defines, extensions); targets of None
    are a build directory that is only set up (its flags are compared)."""
    # The test extensions first: the hostile exporter serves tests of most files.
    wanted = [(("kernel_probe", "hostile_exporter"), (), True)]
    wanted += [(MODULE_TARGET, (d,), False) for d in
               ("VANTREL_REFERENCE_ONLY", "VANTREL_BASELINE_ONLY", "VANTREL_FAST_PATH_PROBE",
                "VANTREL_COMPILE_PY_MINOR=11")]
    if any(MICRO_HOOK in p.read_text() for p in NATIVE_SRC.rglob("*.[ch]pp")):
        wanted.append((MODULE_TARGET, ("%s=%d" % (MICRO_HOOK, sys.version_info.micro + 1),), False))
    wanted.append((None, ("VANTREL_REFERENCE_ONLY", "VANTREL_COMPILE_PY_MINOR=11"), False))
    return wanted


def cpu_count() -> int:
    """The processors this process may run on (its affinity, not the machine's)."""
    return len(os.sched_getaffinity(0))


def prebuild(cpus: int | None = None) -> list[str]:
    """Makes every test build, a few at once, with at most ``cpus`` compiles running in
    all; returns the failures (each build raises again where a test asks for it).  Every
    build's lock is taken first, so that a test that needs one waits for it here rather
    than starting a build of its own beside these."""
    from concurrent.futures import ThreadPoolExecutor

    cpus = cpus or cpu_count()
    try:
        wanted = [(entry, _directory(*entry[1:])) for entry in wanted_builds()]
    except OSError as e:
        return ["cannot hash the sources: %s" % e]
    # A few builds at a time, each with several compiles: the first ones (the extensions,
    # then the variants in order) are ready sooner than if every build crawled at -j 1.
    at_once = max(1, min(len(wanted), cpus // 4))
    jobs = max(1, cpus // at_once)

    def one(item):
        (target, defines, extensions), _, lock = item
        try:
            if target is None:
                build_dir(defines, extensions, held=True)
            else:
                build(target, defines, extensions, jobs=jobs, held=True)
        except (BuildUnavailable, RuntimeError, OSError) as e:
            return "%s %s: %s" % (target, " ".join(defines), (str(e).splitlines() or ["?"])[0])
        finally:
            lock.close()  # the build is there: whoever waits for it goes on
        return None

    with contextlib.ExitStack() as locks:
        held = [(entry, out, locks.enter_context(_lock_file(out))) for entry, out in wanted]
        with ThreadPoolExecutor(at_once) as pool:
            return [r for r in pool.map(one, held) if r]
