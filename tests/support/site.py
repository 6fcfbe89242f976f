"""The built site under build/docs/html, for the tests that read it."""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
HTML = ROOT / "build" / "docs" / "html"


def require_site(reason: str = "") -> None:
    """Skips (or, with VANTREL_REQUIRE_BROWSER=1, fails) where there is no built site to
    read.  CI builds the site beside the suite and checks it once built (.ci/docs): the
    suite's own run there would read a half-written one, so it leaves these tests to that."""
    required = os.environ.get("VANTREL_REQUIRE_BROWSER") == "1"
    if os.environ.get("CI") and not required:
        pytest.skip("CI checks the site once it is built (.ci/docs)")
    if not (HTML / "index.html").is_file() or reason:
        why = reason or f"the documentation is not built: run ./scripts/docs (no {HTML / 'index.html'})"
        if required:
            pytest.fail(why)
        pytest.skip(why)
