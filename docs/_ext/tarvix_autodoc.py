"""``.. tarvix-module:: tarvix.NAME``: the whole public surface of one module, through autodoc.

autodoc's ``automodule :members:`` finds Python functions and classes, but passes
over the functions of the extension modules (nanobind function objects are not
Python routines to ``inspect``). This directive imports the module and writes
one ``autofunction`` or ``autoclass`` per public function or class (and a
bare ``py:data`` entry with its type for each constant): the names
of ``__all__`` when the module has one, otherwise every name not starting with
"_" that the module defines itself (``__module__`` is the module), in the
module's own order. Explicit autodoc directives document nanobind functions
fine: their signature comes from the first line of the docstring.
"""

from __future__ import annotations

import importlib
import inspect

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles


def _public_names(mod):
    names = getattr(mod, "__all__", None)
    if names is not None:
        return list(names)
    out = []
    for name, obj in vars(mod).items():
        if name.startswith("_") or inspect.ismodule(obj):
            continue
        owner = getattr(obj, "__module__", None)
        if owner is None or owner == mod.__name__ or not callable(obj):
            out.append(name)  # the module's own functions and classes, and its constants
    return out


def _directive_lines(modname: str) -> list[str]:
    mod = importlib.import_module(modname)
    lines = [f".. automodule:: {modname}", ""]
    for name in _public_names(mod):
        obj = getattr(mod, name)
        target = f"{modname}.{name}"
        if inspect.isclass(obj):
            lines += [f".. autoclass:: {target}", "   :members:", ""]
        elif callable(obj):
            lines += [f".. autofunction:: {target}", ""]
        else:  # a constant: its docstring would be its type's, so only name and type are shown
            lines += [f".. py:data:: {target}", f"   :type: {type(obj).__name__}", ""]
    return lines


class TarvixModule(SphinxDirective):
    required_arguments = 1
    has_content = False

    def run(self) -> list[nodes.Node]:
        text = StringList(_directive_lines(self.arguments[0]), source=self.get_source_info()[0])
        node = nodes.container()
        nested_parse_with_titles(self.state, text, node)
        return node.children


def setup(app):
    app.add_directive("tarvix-module", TarvixModule)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
