"""The sdist and the wheel: what they hold, and that the wheel passes the tests
in a fresh virtual environment.

The build runs on a snapshot of the work tree (the files that git tracks or
would track), made into a repository of its own, since the sdist is what
meson dist takes from the head commit.  The sdist is built first and the wheel
from the unpacked sdist, so a file that the build needs but the sdist lacks
fails the wheel.  Both builds call meson-python's build hooks as
``python -m build --no-isolation`` would, with the build tools installed here.

Slow (a compile and a second run of the suite): deselect with -m "not slow".
"""

import email.parser
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from support.builds import SOURCE_VAR

# One xdist worker builds the sdist and wheel once for every test of the file.
pytestmark = [pytest.mark.slow, pytest.mark.xdist_group("packaging")]

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXT = "linear_regressor_pseudo_huber_fast" + sysconfig.get_config_var("EXT_SUFFIX")


def meson_version():
    """The one place the version is written: project(..., version: '...') in meson.build."""
    match = re.search(r"project\((?:[^()]|\([^()]*\))*?version\s*:\s*'([^']+)'", (ROOT / "meson.build").read_text())
    assert match, "no version in meson.build's project()"
    return match[1]


def run(cmd, **kwargs):
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kwargs)
    assert result.returncode == 0, f"{cmd} failed:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    return result


def build_hook(hook, source, out):
    """Call meson-python's PEP 517 hook in ``source``; returns the file it made."""
    code = f"import mesonpy, sys; print(mesonpy.{hook}(sys.argv[1]))"
    name = run([sys.executable, "-c", code, str(out)], cwd=source).stdout.strip().splitlines()[-1]
    return out / name


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs the git work tree of the project")
    top = tmp_path_factory.mktemp("dist")
    snapshot = top / "snapshot"
    listed = run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"]).stdout
    files = sorted(f for f in listed.split("\0") if f and (ROOT / f).is_file())
    for name in files:
        (snapshot / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, snapshot / name)
    git = ["git", "-c", "user.name=test", "-c", "user.email=test@invalid", "-c", "core.hooksPath=/dev/null",
           "-c", "commit.gpgsign=false"]
    run(git + ["init", "-q"], cwd=snapshot)
    run(git + ["add", "-A"], cwd=snapshot)
    run(git + ["commit", "-q", "-m", "snapshot"], cwd=snapshot)

    out = top / "out"
    out.mkdir()
    sdist = build_hook("build_sdist", snapshot, out)
    with tarfile.open(sdist) as tar:
        tar.extractall(top / "unpacked", filter="data")
    (unpacked,) = (top / "unpacked").iterdir()
    wheel = build_hook("build_wheel", unpacked, out)
    return {"files": files, "sdist": sdist, "wheel": wheel, "unpacked": unpacked, "top": top}


def test_sdist_holds_the_work_tree(dist):
    with tarfile.open(dist["sdist"]) as tar:
        names = tar.getnames()
        prefix = f"vantrel-{meson_version()}/"
        held = {n[len(prefix):] for n in names if n.startswith(prefix)}
        info = email.parser.Parser().parsestr(tar.extractfile(prefix + "PKG-INFO").read().decode())
    assert set(dist["files"]) <= held, sorted(set(dist["files"]) - held)
    for needed in ("LICENSE", "README.md", "pyproject.toml", "meson.build", "src/vantrel/native/meson.build",
                   "src/vantrel/py.typed", "src/vantrel/native/linear_regressor_pseudo_huber_fast.pyi"):
        assert needed in held
    assert info["Name"] == "vantrel" and info["Version"] == meson_version()


def test_wheel_holds_the_package_stub_and_licence(dist):
    wheel = dist["wheel"]
    version = meson_version()
    assert wheel.name == f"vantrel-{version}-cp312-cp312-linux_x86_64.whl"
    with zipfile.ZipFile(wheel) as whl:
        names = set(whl.namelist())
        meta = email.parser.Parser().parsestr(whl.read(f"vantrel-{version}.dist-info/METADATA").decode())
        licence = [n for n in names if n.startswith(f"vantrel-{version}.dist-info/") and "LICENSE" in n]
        assert licence, "the wheel carries no licence file"
        text = whl.read(licence[0]).decode()
    assert {"vantrel/__init__.py", "vantrel/py.typed", "vantrel/native/__init__.py",
            "vantrel/native/linear_regressor_pseudo_huber_fast.pyi", f"vantrel/native/{EXT}"} <= names
    assert text.startswith("MIT License") and "The vantrel developers" in text
    assert meta["Name"] == "vantrel" and meta["Version"] == version
    assert meta["Requires-Python"] == "<3.13,>=3.12"
    assert "MIT" in (meta["License-Expression"] or meta["License"] or "")
    assert {"test", "plot", "scipy", "dask", "bench", "sklearn", "progress", "docs", "formula"} <= \
        set(meta.get_all("Provides-Extra"))
    # Where a user who has only the package finds the documentation, the source and the issues.
    assert {url.split(",")[0] for url in meta.get_all("Project-URL")} >= {"Documentation", "Source", "Issues"}
    assert meta["Keywords"]
    assert any(r.startswith("numpy") for r in meta.get_all("Requires-Dist"))
    modules = ["_checks", "_design", "_fit", "_linalg", "_passes", "_result", "_sigma", "_solver", "sklearn", "cli",
               "__main__", "_engine_passes", "formula", "_multiway"]
    assert {f"vantrel/{m}.py" for m in modules} <= names
    # the fit's engine, its stub beside it
    assert "vantrel/_engine.pyi" in names and f"vantrel/{EXT.replace('linear_regressor_pseudo_huber_fast', '_engine')}" in names


@pytest.fixture(scope="module")
def fresh_venv(dist):
    """A new virtual environment with the wheel installed and nothing else of
    vantrel.  The test tools come from this environment's site-packages, put on
    the new one's path after its own; the .pth files there (such as the hook
    of an editable install) are not run for a path added that way."""
    venv = dist["top"] / "venv"
    base = getattr(sys, "_base_executable", sys.executable)
    run([base, "-m", "venv", "--without-pip", str(venv)])
    python = venv / "bin" / "python"
    run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-deps", "--no-index",
         "--quiet", str(dist["wheel"])])
    purelib = run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"]).stdout.strip()
    here = dict.fromkeys([sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]])
    pathlib.Path(purelib, "_test_tools.pth").write_text("".join(p + "\n" for p in here))
    return python


def test_wheel_installs_in_a_fresh_venv_and_passes_the_tests(dist, fresh_venv):
    probe = run([str(fresh_venv), "-c",
                 "import vantrel, vantrel.native.linear_regressor_pseudo_huber_fast as m; "
                 "print(vantrel.__version__); print(m.__file__)"], cwd=dist["top"]).stdout.split()
    assert probe[0] == meson_version()
    assert pathlib.Path(probe[1]).is_relative_to(dist["top"] / "venv") and probe[1].endswith(EXT)

    # The suite of the sdist against the installed wheel, less what is marked slow
    # (this file among them), on as many xdist workers as this run may use processors.
    tests = dist["unpacked"] / "tests"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "MYPYPATH"))}
    # The sdist's sources are this tree's: its tests take the test builds made from here.
    env[SOURCE_VAR] = str(ROOT)
    workers = []
    if importlib.util.find_spec("xdist") is not None:
        workers = ["-n", str(len(os.sched_getaffinity(0))), "--dist", "loadgroup"]
    result = subprocess.run(
        [str(fresh_venv), "-m", "pytest", str(tests), "-q", "-p", "no:cacheprovider", "-m", "not slow", *workers,
         "--basetemp", str(dist["top"] / "pytest"), "--ignore", str(tests / "test_packaging.py")],
        cwd=dist["unpacked"], env=env, capture_output=True, text=True, timeout=1500,
    )
    tail = result.stdout[-6000:]
    assert result.returncode == 0, tail + result.stderr[-3000:]
    assert re.search(r"\d+ passed", tail.splitlines()[-1]), tail
