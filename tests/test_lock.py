"""The checked-in lock (requirements/lock.txt, made by scripts/lock) against pyproject.toml:
every requirement of every extra and dependency group is pinned there, at a version its
range admits, so that a dependency added to pyproject without refreshing the lock fails
here rather than installing whatever the registry serves that day."""

import pathlib
import re
import tomllib

import pytest

packaging = pytest.importorskip("packaging.requirements")
from packaging.requirements import Requirement  # noqa: E402
from packaging.utils import canonicalize_name  # noqa: E402
from packaging.version import Version  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
LOCK = ROOT / "requirements" / "lock.txt"
PIN = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)(?:\[[^\]]*\])?==([^\s;]+)")


def pinned():
    pins = {}
    for line in LOCK.read_text().splitlines():
        hit = PIN.match(line)
        if hit:
            name = canonicalize_name(hit[1])
            assert name not in pins, f"{hit[1]} is pinned twice"
            pins[name] = Version(hit[2])
    return pins


def requirements():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    found = [("dependencies", r) for r in project["project"]["dependencies"]]
    for extra, reqs in project["project"]["optional-dependencies"].items():
        found += [(f"extra {extra}", r) for r in reqs]
    for group, reqs in project.get("dependency-groups", {}).items():
        found += [(f"group {group}", r) for r in reqs if isinstance(r, str)]
    return [(where, Requirement(r)) for where, r in found]


def test_every_requirement_is_pinned_within_its_range():
    pins = pinned()
    wrong = []
    for where, req in requirements():
        if req.marker is not None and not req.marker.evaluate({"python_version": "3.12", "sys_platform": "linux",
                                                               "platform_machine": "x86_64"}):
            continue
        version = pins.get(canonicalize_name(req.name))
        if version is None:
            wrong.append(f"{req} ({where}) is not in the lock")
        elif not req.specifier.contains(version, prereleases=True):
            wrong.append(f"{req} ({where}) is pinned at {version}")
    assert not wrong, "run ./scripts/lock: " + "; ".join(wrong)


def test_the_lock_names_no_index_and_says_how_it_was_made():
    text = LOCK.read_text()
    assert "./scripts/lock" in text.splitlines()[1]
    assert not re.search(r"^\s*--(?:index-url|extra-index-url|find-links)", text, re.MULTILINE)
    assert "://" not in text
