"""The site loads nothing from outside itself: sphinx-gallery's pages of computation times
fetch jQuery, DataTables and Bootstrap from CDNs to make their table sortable.  Those
loads are taken out of the page's source as it is read; the table stays, a plain one,
and a remote load that any other page gains is a warning (``-W`` fails the build)."""

from __future__ import annotations

import re
from typing import Any

from sphinx.util import logging

logger = logging.getLogger(__name__)

# The raw HTML block that sphinx-gallery puts before its table, up to the table itself.
_DATATABLES = re.compile(r"^( *)\.\. raw:: html\n(?:\1 +.*\n|\s*\n)*?(?=\1\.\. list-table::)", re.MULTILINE)
# A load from a host: a script, style sheet, image or frame with an absolute or scheme-relative URL.
REMOTE = re.compile(r"<(?:script|link|img|iframe|source|video|audio)\b[^>]*\b(?:src|href)\s*=\s*[\"']?(?:[a-z][a-z0-9+.-]*:)?//",
                    re.IGNORECASE)


def strip_remote_tables(app: Any, docname: str, source: list[str]) -> None:
    if docname.endswith("sg_execution_times"):
        source[0] = _DATATABLES.sub("", source[0])


def check_page(app: Any, pagename: str, templatename: str, context: dict[str, Any], doctree: Any) -> None:
    body = context.get("body", "")
    if REMOTE.search(body):
        logger.warning(f"{pagename}: the page loads something from outside the site")


def setup(app: Any) -> dict[str, Any]:
    app.connect("source-read", strip_remote_tables)
    app.connect("html-page-context", check_page)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
