"""vantrel: fast, exact robust linear regression scored with the pseudo-Huber loss.

``vantrel.fit`` fits data in the layout of the native functions, (N, m, n), and
``vantrel.fit_chunks`` the same over chunks read one after another;
``vantrel.fit_formula`` fits a model written as a formula over a table (the ``formula``
extra);
``vantrel.sklearn.PseudoHuberRegressor`` is the scikit-learn estimator (the ``sklearn``
extra) and ``vantrel.dask.fit`` the fit over a Dask array (the ``dask`` extra);
``vantrel.native.linear_regressor_pseudo_huber_fast`` holds the three passes underneath.
"""

import importlib as _importlib
from typing import TYPE_CHECKING as _TYPE_CHECKING
from typing import Any as _Any

from ._version import __version__

if _TYPE_CHECKING:
    from ._fit import fit
    from ._result import ConvergenceWarning, FitResult, UndeterminedWarning
    from .chunks import fit_chunks
    from .formula import fit_formula

__all__ = ["__version__", "fit", "fit_chunks", "fit_formula", "FitResult", "ConvergenceWarning", "UndeterminedWarning"]

# The fit is loaded on first use: importing the package (or its native module alone, which
# may be loaded where NumPy cannot, as in a second interpreter) then costs nothing more.
_LAZY = {"fit": "._fit", "FitResult": "._result", "ConvergenceWarning": "._result",
         "UndeterminedWarning": "._result", "fit_chunks": ".chunks", "fit_formula": ".formula"}


def __getattr__(name: str) -> _Any:
    if name in _LAZY:
        value = getattr(_importlib.import_module(_LAZY[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({name for name in globals() if not name.startswith("_") or name.startswith("__")} | set(__all__))
