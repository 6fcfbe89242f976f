"""The native functions' reference pages from their typed stub.

The three functions of ``vantrel.native.linear_regressor_pseudo_huber_fast`` carry their
signature line as ``__doc__`` (part of the module's interface, kept as it is).  What a
reader needs, the types and the NumPy-style description, lives in the stub
``linear_regressor_pseudo_huber_fast.pyi`` beside the extension: this extension gives
autodoc (and so numpydoc, and its validation) the stub's docstring and signature, and
viewcode the stub as the module's source (an extension module has none that it can read,
and viewcode would list the module's page without making it).
"""

from __future__ import annotations

import ast
import functools
import pathlib
from typing import Any

MODULE = "vantrel.native.linear_regressor_pseudo_huber_fast"
STUB = (pathlib.Path(__file__).resolve().parents[2] / "src" / "vantrel" / "native"
        / "linear_regressor_pseudo_huber_fast.pyi")


@functools.cache
def stub_functions() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def _stub_of(obj: Any) -> ast.FunctionDef | None:
    if getattr(obj, "__module__", None) != MODULE:
        return None
    return stub_functions().get(getattr(obj, "__name__", ""))


def process_docstring(app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    node = _stub_of(obj)
    if node is None:
        return
    doc = ast.get_docstring(node, clean=True)
    if doc is None:
        raise ValueError(f"{STUB.name}: {node.name} has no docstring")
    lines[:] = doc.splitlines()


def process_signature(app: Any, what: str, name: str, obj: Any, options: Any, signature: str | None,
                      return_annotation: str | None) -> tuple[str, str | None] | None:
    node = _stub_of(obj)
    if node is None:
        return None
    args = ", ".join(a.arg for a in node.args.args)
    returns = ast.unparse(node.returns) if node.returns is not None else None
    return f"({args})", returns


def find_source(app: Any, modname: str) -> tuple[str, dict[str, tuple[str, int, int]]] | None:
    """viewcode's source of the native module: its stub, each function tagged by its lines."""
    if modname != MODULE:
        return None
    tags = {name: ("def", node.lineno, node.end_lineno or node.lineno) for name, node in stub_functions().items()}
    return STUB.read_text(encoding="utf-8"), tags


def setup(app: Any) -> dict[str, Any]:
    # Before numpydoc's own handler (priority 500), which parses and validates the lines.
    app.connect("autodoc-process-docstring", process_docstring, priority=100)
    app.connect("autodoc-process-signature", process_signature, priority=100)
    app.connect("viewcode-find-source", find_source)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
