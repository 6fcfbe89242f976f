"""Every public name has its page: a name of ``vantrel.__all__`` (and of the extras'
modules and the native module) that no page documents is a warning, so that ``-W`` fails
the build when the package grows a name the reference lacks."""

from __future__ import annotations

import importlib
from typing import Any

from sphinx.util import logging

logger = logging.getLogger(__name__)

MODULES = ["vantrel", "vantrel.sklearn", "vantrel.dask", "vantrel.native.linear_regressor_pseudo_huber_fast"]
# The version has no page; the Dask pass provider is the solver's interface, listed in the
# module's __all__ for the package's own use, not a user's.
SKIP = {"__version__", "DaskPasses"}


def public_names() -> list[str]:
    names = []
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        listed = getattr(module, "__all__", None)
        if listed is None:  # the native module: its functions
            listed = [n for n in dir(module) if not n.startswith("_")]
        names += [f"{module_name}.{n}" for n in listed if n not in SKIP]
    return names


def check(app: Any, env: Any) -> None:
    documented = set(env.domains["py"].objects)
    for name in public_names():
        obj = _resolve(name)
        # A re-exported name counts where it is documented under its own module.
        where = {name, f"{getattr(obj, '__module__', '')}.{getattr(obj, '__qualname__', '')}"}
        if not where & documented:
            logger.warning("the public name %s has no page in the API reference (docs/api/)", name)


def _resolve(name: str) -> Any:
    module, _, attr = name.rpartition(".")
    return getattr(importlib.import_module(module), attr)


def setup(app: Any) -> dict[str, Any]:
    app.connect("env-check-consistency", check)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
