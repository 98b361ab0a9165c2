"""Sphinx configuration of the tarvix documentation.

The API pages are made by autodoc from the installed package (``pip install
'.[docs]'``; for a working tree built in place, ``PYTHONPATH=src`` works too).
The pictures of the guide are drawn while the site is built, by matplotlib's
``plot`` directive, from code that runs against the same package.
"""

import sys
from pathlib import Path

import tarvix

sys.path.insert(0, str(Path(__file__).parent / "_ext"))  # the local extension, not the package

project = "tarvix"
author = "the tarvix developers"
copyright = "the tarvix developers"
release = version = tarvix.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "matplotlib.sphinxext.plot_directive",
    "tarvix_autodoc",  # docs/_ext: the `tarvix-module` directive
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "_ext"]
root_doc = "index"

# Markdown pages
myst_heading_anchors = 3

# autodoc and numpy-style docstrings
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_docstring_signature = True  # nanobind functions carry their signature on the docstring's first line
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = False

# pictures, drawn at build time
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 110)]
plot_pre_code = "import numpy as np\nimport matplotlib\nmatplotlib.use('Agg')\n"

html_theme = "furo"
html_title = f"tarvix {release}"
html_static_path: list[str] = []
