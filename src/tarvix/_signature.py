"""``inspect.signature`` for the functions and methods of tarvix's extension modules.

nanobind describes each function by ``__nb_signature__`` (the text of a ``def``
line per overload, with default values) but gives it neither
``__text_signature__`` nor ``__signature__``, so ``inspect.signature`` and the
tools built on it (``help``, IDEs, Sphinx) fail on it. The extension modules,
when loaded, give nanobind's function types and class metaclass of tarvix's own
domain a ``__signature__`` property that calls the functions below; nanobind
functions and classes of other packages are not touched.

Annotations stay the text that the signature declares (as under
``from __future__ import annotations``); defaults are the real objects where
nanobind keeps them and otherwise the values the text spells. A function with
several overloads has no single signature: the property is then absent, and
``inspect.signature`` raises ValueError for it, as for any callable without one.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

# ast, inspect and re are imported on first use: the extension modules load this
# module when they load, and a signature is rarely asked for.
if TYPE_CHECKING:
    import inspect


class _Spelled:
    """A default value that the signature text spells but that is not a literal."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


def _parse(sig: str, defaults: tuple[Any, ...] | None) -> inspect.Signature:
    import ast
    import inspect
    import re

    # Signatures may carry decorator lines; the 'def' line is the last one.
    line = sig.rsplit("\n", 1)[-1]
    marks: dict[str, Any] = {}

    def mark(m: re.Match[str]) -> str:
        name = f"__nb_default_{m.group(1)}"
        marks[name] = defaults[int(m.group(1))] if defaults else None
        return name

    line = re.sub(r"\\=?(\d+)", mark, line)
    fn = ast.parse(line + ": ...").body[0]
    if not isinstance(fn, ast.FunctionDef):
        raise ValueError(f"not a function signature: {sig!r}")
    a = fn.args

    def annotation(node: ast.expr | None) -> Any:
        return inspect.Parameter.empty if node is None else ast.unparse(node)

    def default(node: ast.expr | None) -> Any:
        if node is None:
            return inspect.Parameter.empty
        if isinstance(node, ast.Name) and node.id in marks:
            value = marks[node.id]
            # a default whose rendering was overridden arrives as its text
            return _Spelled(value) if isinstance(value, str) and value != "" else value
        try:
            return ast.literal_eval(node)
        except ValueError:
            return _Spelled(ast.unparse(node))

    P = inspect.Parameter
    params: list[inspect.Parameter] = []
    positional = a.posonlyargs + a.args
    pos_defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, d) in enumerate(zip(positional, pos_defaults)):
        kind = P.POSITIONAL_ONLY if i < len(a.posonlyargs) else P.POSITIONAL_OR_KEYWORD
        params.append(P(arg.arg, kind, default=default(d), annotation=annotation(arg.annotation)))
    if a.vararg is not None:
        params.append(P(a.vararg.arg, P.VAR_POSITIONAL, annotation=annotation(a.vararg.annotation)))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append(P(arg.arg, P.KEYWORD_ONLY, default=default(d), annotation=annotation(arg.annotation)))
    if a.kwarg is not None:
        params.append(P(a.kwarg.arg, P.VAR_KEYWORD, annotation=annotation(a.kwarg.annotation)))
    ret = inspect.Signature.empty if fn.returns is None else ast.unparse(fn.returns)
    return inspect.Signature(params, return_annotation=ret)


def function_signature(func: Any) -> inspect.Signature:
    """The signature of a nanobind function or unbound method (``self`` included)."""
    overloads = func.__nb_signature__
    if len(overloads) != 1:
        # As if there were no __signature__: inspect then says itself that it has none.
        raise AttributeError(f"{func.__name__}() has {len(overloads)} overloads and no single signature")
    sig, _doc, defaults = overloads[0]
    return _parse(sig, defaults)


def bound_signature(method: Any) -> inspect.Signature:
    """The signature of a nanobind method bound to an object: without its first parameter."""
    sig = function_signature(method.__func__)
    return sig.replace(parameters=list(sig.parameters.values())[1:])


def class_signature(cls: Any) -> inspect.Signature:
    """The signature of calling a class bound by nanobind (or a Python subclass of one)."""
    import inspect

    init = cls.__init__  # the class's own or inherited __init__, unbound
    if init is object.__init__:
        return inspect.Signature()
    try:
        sig = inspect.signature(init)
    except ValueError as e:  # an overloaded __init__: no __signature__, inspect decides
        raise AttributeError(str(e)) from None
    return sig.replace(parameters=list(sig.parameters.values())[1:])
