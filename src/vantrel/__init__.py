"""vantrel: robust linear regression scored with the pseudo-Huber loss."""

from ._version import __version__

__all__ = ["__version__"]
