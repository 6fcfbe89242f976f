"""The examples in the docstrings, run as doctests (the public names' and the native stub's),
and the first fits of the README and of the documentation's getting-started page.

The native functions' ``__doc__`` is their signature line; their described examples live in
the stub beside the extension, which doctest cannot import, so its docstrings are read
with ``ast``.  ``./scripts/docs`` runs this file before it builds the site.
"""

import ast
import doctest
import importlib
import pathlib
import re
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "vantrel" / "native" / "linear_regressor_pseudo_huber_fast.pyi"
# The public names whose docstrings show them at work, each with the extra it needs
# (found by name, wherever the package keeps them).
PUBLIC = [("vantrel.fit", None), ("vantrel.fit_chunks", None), ("vantrel.FitResult", None),
          ("vantrel.fit_formula", "formulaic"),
          ("vantrel.sklearn.PseudoHuberRegressor", "sklearn"), ("vantrel.dask.fit", "dask")]
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def _run(test):
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    out = []
    runner.run(test, out=out.append)
    assert runner.summarize(verbose=False).failed == 0, "".join(out)


def _lookup(dotted):
    module, _, attr = dotted.rpartition(".")
    return getattr(importlib.import_module(module), attr)


@pytest.mark.parametrize("name, needs", PUBLIC, ids=[name for name, _ in PUBLIC])
def test_public_docstrings(name, needs):
    if needs is not None:
        pytest.importorskip(needs)
    obj = _lookup(name)
    # Fresh globals: an example imports what it uses, as a reader's session would.
    tests = [t for t in doctest.DocTestFinder().find(obj, name, globs={}) if t.examples]
    if name != "vantrel.FitResult":
        assert tests, f"{name} shows no example"
    for test in tests:
        _run(test)


STUB_FUNCTIONS = [node for node in ast.parse(STUB.read_text(encoding="utf-8")).body
                  if isinstance(node, ast.FunctionDef)]


@pytest.mark.parametrize("node", STUB_FUNCTIONS, ids=[node.name for node in STUB_FUNCTIONS])
def test_native_stub_docstrings(node):
    doc = ast.get_docstring(node, clean=True)
    # Every native function's description shows it called.
    assert doc and ">>>" in doc
    test = doctest.DocTestParser().get_doctest(doc, {}, node.name, str(STUB), node.body[0].lineno)
    _run(test)


# The pages whose Python blocks are whole programs, read in order (a block may use what
# an earlier one of its page made).
PAGES = ["README.md", "docs/getting_started.rst"]
_BLOCKS = {".md": re.compile(r"^```python\n(.*?)^```", re.S | re.M),
           ".rst": re.compile(r"^\.\. code-block:: python\n\n((?:(?:   .*)?\n)+)", re.M)}


@pytest.mark.parametrize("page", PAGES)
def test_first_fit_pages_run(page):
    pytest.importorskip("sklearn")
    path = ROOT / page
    blocks = _BLOCKS[path.suffix].findall(path.read_text(encoding="utf-8"))
    assert blocks, f"{page} shows no Python"
    namespace = {"__name__": "__main__"}
    for block in blocks:
        exec(compile(textwrap.dedent(block), str(path), "exec"), namespace)
    # Both pages fit the same data: the estimate is close to the truth they state.
    est = namespace["est"]
    assert abs(est.coef_ - [2.0, -1.0, 0.5]).max() < 0.05 and abs(est.intercept_ - 1.0) < 0.05
    assert abs(est.sigma_ - 0.5) < 0.05
