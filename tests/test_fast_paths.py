"""The fast paths that rely on CPython internals are taken on every supported Python.

Each of them checks that it applies and otherwise falls back to Python's own
machinery, so a CPython change would only make the library slower, silently.
These tests make that loud.
"""

import pytest

from tarvix import circuit, gatebook, rule, vizar


@pytest.mark.parametrize(
    ("make", "field", "method", "expected"),
    [
        # instruction fields are read and written straight in the instance dict
        (lambda: circuit.INSTRUCTION("X", 0), "nm", "strid", {"get_field", "set_field"}),
        (lambda: circuit.GATE("CZ", 0, 1), "lts", "strid", {"get_field", "set_field"}),
        # the pipeline calls these C methods without making bound methods
        (gatebook.X_p, "kw", "will", {"get_field", "set_field", "c_method"}),
        (gatebook.X_p, "kw", "get_pd", {"get_field", "set_field", "c_method"}),
        (lambda: rule.RULE(d=[[gatebook.X_p()]]), "line_tracks", "semi_apply", {"get_field", "set_field", "c_method"}),
    ],
    ids=["INSTRUCTION", "GATE", "will", "get_pd", "RULE.semi_apply"],
)
def test_fast_paths_are_taken(make, field, method, expected):
    # objects are made in the test: instances held by the parameter table would outlive the modules
    taken = vizar._fast_paths(make(), field, method)
    assert {k for k in ("get_field", "set_field", "c_method") if taken[k]} == expected


def test_fast_paths_step_aside_for_python_overrides():
    class MyWill(gatebook.X_p):
        def will(self, pd, cp):
            pass

    class Shadowed(circuit.INSTRUCTION):
        pos = property(lambda self: 0.0)

    taken = vizar._fast_paths(MyWill(), "kw", "will")
    assert not taken["c_method"]
    taken = vizar._fast_paths(Shadowed("X", 0), "pos", "strid")
    assert not taken["get_field"] and not taken["set_field"]
