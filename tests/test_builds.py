"""The test builds are the shipped build: the same compiler flags for every source, apart
from the defines that make a build a variant, and a variant's own units are all those that
read its defines."""

import os
import pathlib
import re

import pytest

from support import builds

DEFINES = ("VANTREL_REFERENCE_ONLY", "VANTREL_COMPILE_PY_MINOR=11")


@pytest.fixture(scope="module")
def installed():
    """Flags of the build that the tests import (the sanitized run names its own)."""
    where = pathlib.Path(os.environ.get("VANTREL_INSTALLED_BUILD_DIR",
                                        builds.ROOT / "build" / "cp312"))
    if not (where / "compile_commands.json").exists():
        pytest.skip("no compile_commands.json of the installed build in %s" % where)
    return builds.compile_flags(where)


@pytest.fixture(scope="module")
def test_builds():
    return builds.or_skip(builds.build_dir)


def test_the_test_builds_module_has_the_installed_flags(installed, test_builds):
    assert installed and builds.compile_flags(test_builds) == installed


def test_a_variant_has_the_installed_flags_but_its_defines(installed, test_builds):
    variant = builds.compile_flags(test_builds, builds.variant_name(DEFINES))
    # it compiles a few of the module's units again, and takes the module's objects of the rest
    assert variant and set(variant) < set(installed)
    for src, flags in variant.items():
        assert [f for f in flags if f not in ["-D" + d for d in DEFINES]] == installed[src], src
        assert flags.count("-DVANTREL_REFERENCE_ONLY") == 1


def _includers(path: pathlib.Path, files, native: pathlib.Path) -> set[pathlib.Path]:
    """The sources that include ``path``, directly or through other headers."""
    if path.suffix == ".cpp":
        return {path}
    found = set()
    pattern = re.compile(r'#\s*include\s*"([^"]*\b%s)"' % re.escape(path.name))
    for f in files:
        if f != path and any(m == path.name or path in ((f.parent / m).resolve(), (native / m).resolve())
                             for m in pattern.findall(f.read_text())):
            found |= _includers(f, files, native)
    return found


@pytest.mark.parametrize("defines", builds.wanted_variants(), ids="+".join)
def test_no_unit_of_the_module_outside_a_variant_reads_its_defines(test_builds, defines):
    # A unit that read a define and were not compiled again would give the variant the
    # module's code there, and a header that changed with it two layouts of one type.
    own = {(builds.SOURCE / s).resolve() for s in builds.compile_flags(test_builds, builds.variant_name(defines))}
    native = builds.SOURCE / "src" / "vantrel" / "native"
    files = [p.resolve() for p in native.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".inc", ".in")]
    for name in {d.split("=")[0] for d in defines}:
        readers = {f for f in files if name in f.read_text()}
        assert readers, name
        units = set().union(*(_includers(f, files, native) for f in readers))
        assert units and units <= own, (name, sorted(map(str, units - own)))


def test_the_test_extensions_have_the_module_flags(test_builds):
    module = builds.compile_flags(test_builds)
    reference = next(iter(module.values()))
    assert all(f == reference for f in module.values())
    for probe in builds.EXTENSIONS:
        assert builds.compile_flags(test_builds, probe)["tests/%s.cpp" % probe] == reference, probe


def test_setup_arguments_from_the_environment_override(monkeypatch):
    monkeypatch.setenv(builds.SETUP_ARGS_VAR, "-Db_ndebug=false -Db_sanitize=address --werror")
    variants = ",".join("+".join(d) for d in builds.wanted_variants())
    assert builds.setup_options() == ["-Dbuildtype=release", "-Db_ndebug=false", "-Dtest_variants=" + variants,
                                      "-Dtest_extensions=true", "-Db_sanitize=address", "--werror"]
