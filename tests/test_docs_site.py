"""What the site shows beyond the docstrings' text: signatures with readable defaults, and
links that lead somewhere.  The link check reads the site that ``./scripts/docs`` built
into ``build/docs/html`` and skips without it."""

import html.parser
import inspect
import pathlib
import pydoc
import urllib.parse

import pytest

import vantrel
from support.site import require_site

ROOT = pathlib.Path(__file__).resolve().parent.parent
HTML = ROOT / "build" / "docs" / "html"


def test_fit_chunks_shows_its_required_sigma_by_name():
    """help() and the site print a default by its repr: a bare object() read as
    ``sigma=<object object at 0x...>``."""
    assert "sigma: 'float | None' = <required>" in str(inspect.signature(vantrel.fit_chunks))
    text = pydoc.render_doc(vantrel.fit_chunks, renderer=pydoc.plaintext)
    assert "sigma: 'float | None' = <required>" in text and "object at 0x" not in text
    with pytest.raises(TypeError, match="needs sigma="):
        vantrel.fit_chunks(lambda: [])


class _Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value:
                self.found.append(value)


def test_every_link_within_the_site_leads_to_a_page():
    require_site()
    broken = []
    # (the theme's templates copied into _static are not pages)
    pages = sorted(p for p in HTML.rglob("*.html") if p.relative_to(HTML).parts[0] != "_static")
    for page in pages:
        parser = _Links()
        parser.feed(page.read_text(encoding="utf-8", errors="replace"))
        for link in parser.found:
            parts = urllib.parse.urlsplit(link)
            if parts.scheme or parts.netloc or not parts.path:  # another site, or an anchor of this page
                continue
            target = (page.parent / urllib.parse.unquote(parts.path)).resolve()
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                broken.append(f"{page.relative_to(HTML)} -> {link}")
    assert len(pages) > 20
    assert not broken, "\n".join(broken)


def test_the_reference_shows_no_bare_object_defaults():
    require_site()
    pages = sorted((HTML / "api").glob("*.html"))
    assert any("&lt;required&gt;" in page.read_text(encoding="utf-8") for page in pages)
    shown = [page.name for page in pages if "object object" in page.read_text(encoding="utf-8")]
    assert not shown, f"a default shown as '<object object at ...>' on {shown}"
