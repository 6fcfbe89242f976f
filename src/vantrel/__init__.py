"""vantrel: robust linear regression scored with the pseudo-Huber loss."""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("vantrel")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"
