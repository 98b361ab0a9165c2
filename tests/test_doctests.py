"""The examples in the docstrings of every module of the package, and of the docs pages, run as doctests.

Every module of the installed (or, with PYTHONPATH=src, the in-place) package is
searched: the pure-Python ones and the seven extension modules, whose functions
and methods the standard ``doctest.DocTestFinder`` does not see (they are not
Python functions), so the docstrings are gathered here and parsed directly.
The Markdown pages of ``docs/`` (when the tests run from a checkout) are run
too, one page as one session: their examples are the code that draws the
pictures of the site, and the outputs they show are checked here.
"""

import doctest
import importlib
import inspect
import pkgutil
import re
import sys
from pathlib import Path

import pytest

import tarvix

FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
DOCS = Path(__file__).resolve().parents[1] / "docs"


def _docstrings(mod):
    """(name, docstring) of the module, its public functions and classes, and their public members."""
    yield mod.__name__, mod.__doc__
    for name, obj in sorted(vars(mod).items()):
        if name.startswith("_") or getattr(obj, "__module__", None) != mod.__name__:
            continue  # private, or imported from elsewhere
        yield f"{mod.__name__}.{name}", getattr(obj, "__doc__", None)
        if inspect.isclass(obj):
            for attr, member in sorted(vars(obj).items()):
                if attr.startswith("_") and attr != "__init__":
                    continue
                member = getattr(member, "fget", None) or getattr(member, "__func__", member)
                yield f"{mod.__name__}.{name}.{attr}", getattr(member, "__doc__", None)


def _collect():
    parser = doctest.DocTestParser()
    cases = []
    for info in sorted(pkgutil.iter_modules(tarvix.__path__), key=lambda m: m.name):
        modname = f"tarvix.{info.name}"
        try:
            mod = importlib.import_module(modname)
        except ModuleNotFoundError as exc:  # a module that needs an optional extra at import time
            if not exc.name or exc.name.startswith("tarvix"):
                raise
            mark = pytest.mark.skip(reason=f"{modname} needs {exc.name}, which is not installed")
            cases.append(pytest.param(None, modname, id=modname, marks=mark))
            continue
        seen = set()
        for name, doc in _docstrings(mod):
            if not isinstance(doc, str) or ">>>" not in doc or (name, doc) in seen:
                continue
            seen.add((name, doc))
            test = parser.get_doctest(doc, dict(vars(mod)), name, getattr(mod, "__file__", None), 0)
            cases.append(pytest.param(test, modname, id=name))
    for page in sorted(DOCS.glob("**/*.md")):
        # a fence closing a block ends the output of the example before it
        text = re.sub(r"(?m)^[ \t]*(```|~~~).*$", "", page.read_text(encoding="utf-8"))
        if ">>>" in text:
            name = f"docs/{page.relative_to(DOCS).as_posix()}"
            cases.append(pytest.param(parser.get_doctest(text, {}, name, str(page), 0), None, id=name))
    return cases


class _Runner(doctest.DocTestRunner):
    """Skips the test when an example needs an optional dependency that is not installed.

    That is: a package outside tarvix cannot be imported, or a function of tarvix says
    which extra to install (``pip install 'tarvix[plot]'``).
    """

    def report_unexpected_exception(self, out, test, example, exc_info):
        exc = exc_info[1]
        missing = isinstance(exc, ModuleNotFoundError) and exc.name and not exc.name.startswith("tarvix")
        if missing or (isinstance(exc, ImportError) and "tarvix[" in str(exc)):
            pytest.skip(f"{test.name} needs an optional dependency: {exc}")
        super().report_unexpected_exception(out, test, example, exc_info)


@pytest.fixture(autouse=True)
def _agg_backend_and_closed_figures():
    try:
        import matplotlib
    except ImportError:
        pass
    else:
        matplotlib.use("Agg")
    yield
    if "matplotlib.pyplot" in sys.modules:
        sys.modules["matplotlib.pyplot"].close("all")


@pytest.mark.parametrize(("test", "modname"), _collect())
def test_docstring_examples(test, modname):
    report = []
    runner = _Runner(optionflags=FLAGS)
    result = runner.run(test, out=report.append, clear_globs=True)
    assert result.failed == 0, "".join(report)
