"""The typed surface at run time: signatures for inspect, docstrings, the typed usage example.

The static side (stubs against the built modules, mypy and pyright) is
tools/check-types; here the same usage file runs, so that what it asserts about
types is also what the modules return.
"""

import importlib
import inspect
import sys
from pathlib import Path

import numpy as np
import pytest

MODULES = ["vizar", "wavesmith", "scoreline", "intentor", "gatebook", "rule", "circuit"]
# Functions bound with several overloads have no single signature.
OVERLOADED = {"tarvix.vizar.join_kw", "tarvix.rule.RULE_COMP.__init__", "tarvix.rule.RULE_COMP"}


def public_names(mod):
    for name, obj in vars(mod).items():
        if not name.startswith("_") and callable(obj) and getattr(obj, "__module__", mod.__name__) == mod.__name__:
            yield name, obj


def test_usage_example_runs_with_the_types_it_declares():
    sys.path.insert(0, str(Path(__file__).parent / "typing"))
    try:
        usage = importlib.import_module("usage")
    finally:
        sys.path.pop(0)
    waves = usage.main()
    assert set(waves) == {"q0_xy", "q1_xy"}
    for X, W, S in waves.values():
        assert (X.dtype, W.dtype, S.dtype) == (np.float64, np.complex128, np.complex128)


SIGNATURES = [
    ("wavesmith", "pdc2pulse", "(pds: 'collections.abc.Sequence[tarvix.types.PulseDescriptionLike]', li: "),
    ("circuit", "ASAP", "(circ: 'Circuit', st_pos: 'float | None' = None, ed_pos: 'float | None' = None) -> 'Circuit'"),
    (
        "scoreline",
        "Scoreline",
        "(pds: 'list[tarvix.types.PulseDescription]', start: 'float' = 0, stop: 'float' = 5e-05)",
    ),
    ("rule", "RULE", "(*, _align: 'str' = 'left', **line_tracks: "),
    ("intentor", "Intentor", "(**kw: 'typing.Any')"),
    ("circuit", "INSTRUCTION", "(name: 'str', /, *qubits: 'int', **targeted_kwds: 'typing.Any')"),
    ("wavesmith", "carrier", "(X: 'numpy.typing.ArrayLike', freq: 'float', ph: 'float' = 0, imb: 'float' = 0)"),
]


@pytest.mark.parametrize("module, name, start", SIGNATURES, ids=[f"{m}.{n}" for m, n, _ in SIGNATURES])
def test_inspect_signature_reads_the_bound_signature(module, name, start):
    obj = getattr(importlib.import_module(f"tarvix.{module}"), name)
    assert str(inspect.signature(obj)).startswith(start)


def test_every_public_callable_has_a_signature_and_an_example():
    missing = []
    for modname in MODULES:
        mod = importlib.import_module(f"tarvix.{modname}")
        for name, obj in public_names(mod):
            qual = f"{mod.__name__}.{name}"
            if qual in OVERLOADED:
                # no single signature: inspect says so, or (3.13) falls back to the generic one
                try:
                    assert str(inspect.signature(obj)) == "(*args, **kwargs)"
                except ValueError:
                    pass
            else:
                inspect.signature(obj)
            if "Examples\n--------\n>>> " not in (obj.__doc__ or ""):
                missing.append(qual)
            if inspect.isclass(obj):
                for meth in ("__init__", "get_pd", "semi_apply", "sample", "get_measurement_info", "add_element"):
                    if meth in vars(obj) and f"{qual}.{meth}" not in OVERLOADED:
                        inspect.signature(getattr(obj, meth))
    assert missing == []


def test_bound_methods_and_python_subclasses_have_signatures():
    from tarvix.circuit import Circuit
    from tarvix.gatebook import X_p
    from tarvix.scoreline import Scoreline

    assert str(inspect.signature(Circuit([]).get_measurement_info)) == "() -> 'Circuit'"
    assert list(inspect.signature(Scoreline([]).sample).parameters)[0] == "sample_rate"
    assert list(inspect.signature(X_p().get_pd).parameters) == ["pdt", "cp", "kwds"]

    class Mine(X_p):
        def will(self, w, cp):
            pass

    assert list(inspect.signature(Mine).parameters) == ["kw"]
