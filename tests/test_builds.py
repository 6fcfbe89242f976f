"""The test builds are the shipped build: the same compiler flags for every source, apart
from the defines that make a build a variant."""

import os
import pathlib

import pytest

from support import builds

DEFINES = ["VANTREL_REFERENCE_ONLY", "VANTREL_COMPILE_PY_MINOR=11"]


@pytest.fixture(scope="module")
def installed():
    """Flags of the build that the tests import (the sanitized run names its own)."""
    where = pathlib.Path(os.environ.get("VANTREL_INSTALLED_BUILD_DIR",
                                        builds.ROOT / "build" / "cp312"))
    if not (where / "compile_commands.json").exists():
        pytest.skip("no compile_commands.json of the installed build in %s" % where)
    return builds.compile_flags(where)


def module_sources(flags):
    return {src: f for src, f in flags.items() if src.startswith("src/")}


def test_a_variant_has_the_installed_flags_but_its_defines(installed):
    variant = module_sources(builds.compile_flags(builds.or_skip(builds.build_dir, DEFINES)))
    assert variant and sorted(variant) == sorted(module_sources(installed))
    for src, flags in variant.items():
        assert [f for f in flags if f not in ["-D" + d for d in DEFINES]] == installed[src], src
        assert flags.count("-DVANTREL_REFERENCE_ONLY") == 1


def test_the_test_extensions_have_the_module_flags():
    flags = builds.compile_flags(builds.or_skip(builds.build_dir, extensions=True))
    # the native module's own sources (the fit's engine beside it links threads)
    module = {src: f for src, f in module_sources(flags).items() if src.startswith("src/vantrel/native/")}
    assert module
    reference = next(iter(module.values()))
    assert all(f == reference for f in module.values())
    for probe in ("tests/kernel_probe.cpp", "tests/hostile_exporter.cpp"):
        assert flags[probe] == reference, probe


def test_setup_arguments_from_the_environment_override(monkeypatch):
    monkeypatch.setenv(builds.SETUP_ARGS_VAR, "-Db_ndebug=false -Db_sanitize=address --werror")
    args = builds.setup_options(["A=1", "B"], extensions=True)
    assert args == ["-Dbuildtype=release", "-Db_ndebug=false", "-Dtest_defines=A=1,B",
                    "-Dtest_extensions=true", "-Db_sanitize=address", "--werror"]
