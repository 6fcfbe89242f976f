"""Sphinx configuration of vantrel's documentation (built by ./scripts/docs)."""

from __future__ import annotations

import os
import pathlib
import sys
import warnings

import vantrel

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "vantrel"
author = "the vantrel developers"
copyright = "the vantrel developers"
release = vantrel.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "sphinx-mathjax-offline",  # MathJax from the site's own files: the pages need no network
    "sphinx.ext.viewcode",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
    "myst_parser",
    "native_stub",
    "public_names",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "gallery", "**.ipynb_checkpoints"]

default_role = "code"
# Names are long (the native module's above all): a page's title gives the full one.
add_module_names = False
# "--plot" stays two hyphens: options are quoted from the parser's help.
smartquotes_action = "qe"
nitpicky = False

# --- numpydoc: every docstring on the site is checked ---------------------------------
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_attributes_as_param_list = True
# "all", less the checks that ask for sections a short name does not need: an extended
# summary (ES01), See Also (SA01) and an example on every single attribute (EX01).
# RT02 too: a single return value may be named, as scikit-learn's ``self : object``.
numpydoc_validation_checks = {"all", "ES01", "SA01", "EX01", "RT02"}
# A result's fields are its constructor's parameters: it documents them as Attributes.
numpydoc_validation_overrides = {"PR01": r"^(The result of a pseudo-Huber fit|A test of linear hypotheses)"}
numpydoc_validation_exclude = {
    # dataclass machinery and the reprs of the result
    r"\.__repr__$", r"\.__init__$", r"\.__eq__$",
    # scikit-learn's own methods, inherited by the estimator
    r"PseudoHuberRegressor\.(score|get_params|set_params|set_.*_request|get_metadata_routing|__sklearn_tags__)$",
}

autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "none"  # numpydoc's Parameters sections carry the types
autosummary_generate = False

# --- the gallery: every example runs at build time, and an error fails the build ------
sphinx_gallery_conf = {
    "examples_dirs": str(DOCS / "gallery"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "remove_config_comments": True,
    "download_all_examples": False,
    "show_memory": False,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
    "plot_gallery": "True",
    "min_reported_time": 10**9,  # the per-example times are in sg_execution_times
    "write_computation_times": True,
}
# The examples run headless; Dask's LocalCluster must not try to open a dashboard.
os.environ.setdefault("MPLBACKEND", "agg")
os.environ.setdefault("DASK_DISTRIBUTED__DASHBOARD__LINK", "")
warnings.filterwarnings("ignore", message="Matplotlib is currently using agg")

# --- MyST: the benchmark tables are included from benchmarks/README.md ------------------
myst_heading_anchors = 3
suppress_warnings = ["myst.xref_missing"]

# --- HTML -----------------------------------------------------------------------------
html_theme = "pydata_sphinx_theme"
html_title = f"vantrel {release}"
html_static_path = []
html_show_sourcelink = False
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "navbar_align": "left",
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
    "secondary_sidebar_items": ["page-toc"],
}
html_context = {"default_mode": "light"}
