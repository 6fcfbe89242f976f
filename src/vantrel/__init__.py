"""vantrel: fast, exact robust linear regression scored with the pseudo-Huber loss.

``vantrel.fit`` fits data in the layout of the native functions, (N, m, n);
``vantrel.sklearn.PseudoHuberRegressor`` is the scikit-learn estimator (the ``sklearn``
extra); ``vantrel.native.linear_regressor_pseudo_huber_fast`` holds the three passes
underneath.
"""

from ._version import __version__
from ._fit import ConvergenceWarning, FitResult, fit
from .chunks import fit_chunks

__all__ = ["__version__", "fit", "fit_chunks", "FitResult", "ConvergenceWarning"]
