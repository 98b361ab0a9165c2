"""Reprs of the package's objects, and Circuit as a sequence of its instructions."""

import pickle

import pytest

from tarvix import gatebook as gb
from tarvix.circuit import GATE, INSTRUCTION, Circuit
from tarvix.intentor import Intentor
from tarvix.rule import RULE, RULE_COMP
from tarvix.scoreline import Scoreline

# A namespace in which the reprs of wills and rules evaluate back.
NS = {name: getattr(gb, name) for name in dir(gb) if name.endswith("_p")}
NS.update(RULE=RULE, RULE_COMP=RULE_COMP, Intentor=Intentor)


def same(a, b):
    """Structural equality of wills and rules (they have no __eq__ of their own)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, Intentor):
        return a.kw == b.kw
    if isinstance(a, RULE):
        return same(a.line_tracks, b.line_tracks) and a.kwds == b.kwds and a._align == b._align
    if isinstance(a, RULE_COMP):
        return same(a.complex_list, b.complex_list)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


# The objects are built inside the test: nanobind reports instances still alive at exit.
ROUND_TRIP = [
    (lambda: gb.X_p(), "X_p()"),
    (lambda: gb.X_p(amp=0.3), "X_p(amp=0.3)"),
    (lambda: gb.Vz_p(vz=-1.5, phase=0), "Vz_p(vz=-1.5, phase=0)"),
    (lambda: gb.M_p(shape="cos", extra={"a": [1, 2]}), "M_p(shape='cos', extra={'a': [1, 2]})"),
    (lambda: Intentor(), "Intentor()"),
    (lambda: gb.F_p(**{"not an identifier": 1, "amp": 2}), "F_p(**{'not an identifier': 1, 'amp': 2})"),
    (lambda: gb.F_p(**{"class": 1}), "F_p(**{'class': 1})"),
    (lambda: RULE(), "RULE()"),
    (lambda: RULE(d=[[gb.X_p()]], _align="center"), "RULE(d=[[X_p()]], _align='center')"),
    (
        lambda: RULE(z0=[[gb.F_p()]], d0=[[gb.Vz_p()], [gb.I_p(plateau=4)]], _tag=7),
        "RULE(z0=[[F_p()]], d0=[[Vz_p()], [I_p(plateau=4)]], _tag=7)",
    ),
    (lambda: RULE_COMP(), "RULE_COMP([])"),
    (lambda: RULE_COMP([[(0, 1), RULE(c=[[gb.F_p()]])]]), "RULE_COMP([[(0, 1), RULE(c=[[F_p()]])]])"),
    (lambda: RULE_COMP([["*", RULE()], [[0, 2], RULE()]]), "RULE_COMP([['*', RULE()], [[0, 2], RULE()]])"),
]


@pytest.mark.parametrize("make, text", ROUND_TRIP, ids=[t for _, t in ROUND_TRIP])
def test_repr_round_trips(make, text):
    obj = make()
    assert repr(obj) == text
    assert same(eval(text, dict(NS)), obj)


def test_repr_of_a_python_subclass_and_after_pickling():
    class Half(gb.X_p):
        pass

    assert repr(Half(amp=0.5)) == "Half(amp=0.5)"
    rule = RULE(d=[[gb.Y2_p(phase=1)]], _align="right")
    assert repr(pickle.loads(pickle.dumps(rule))) == repr(rule)


def test_reprs_of_hostile_contents_do_not_recurse_or_crash():
    will = gb.X_p()
    will.kw["self"] = will
    assert repr(will) == "X_p(self=X_p(...))"

    rule = RULE(d=[[gb.X_p()]])
    rule.line_tracks["d"][0].append(gb.X_p(rule=rule))
    assert repr(rule) == "RULE(d=[[X_p(), X_p(rule=RULE(...))]])"

    comp = RULE_COMP()
    comp.complex_list = [[0, comp]]
    assert repr(comp) == "RULE_COMP([[0, RULE_COMP(...)]])"

    class Boom:
        def __repr__(self):
            raise ValueError("no repr")

    with pytest.raises(ValueError, match="no repr"):
        repr(gb.X_p(amp=Boom()))
    assert repr(gb.X_p()) == "X_p()"  # the guard is released after a failure

    # attributes replaced or removed by the caller
    odd = gb.X_p()
    odd.kw = [1, 2]
    assert repr(odd).startswith("<tarvix.gatebook.X_p object at 0x")
    del rule.line_tracks
    assert repr(rule).startswith("<tarvix.rule.RULE object at 0x")


def test_instruction_reprs_keep_the_text_form():
    assert repr(INSTRUCTION("PIN", 2, tm=12.5)) == "PIN(2,tm=12.5)"
    assert repr(GATE("CZ", 0, 1)) == "CZ(0,1)"


def test_circuit_repr_lists_and_shortens():
    assert repr(Circuit([])) == "Circuit([])"
    assert repr(Circuit([INSTRUCTION("X", 0), GATE("CZ", 0, 1)])) == "Circuit([X(0), CZ(0,1)])"

    many = Circuit([INSTRUCTION("X", q % 3) for q in range(100)])
    text = repr(many)
    shown = text.removeprefix("Circuit([").removesuffix("])").split(", ")
    assert shown[:3] == ["X(0)", "X(1)", "X(2)"]
    assert shown[-1] == "... (100 instructions)"
    assert 20 <= len(shown) - 1 < 50
    # just below the cut the whole list is shown
    limit = len(shown) - 1
    assert "..." not in repr(Circuit([INSTRUCTION("M", 0)] * limit))


def test_circuit_repr_of_odd_contents():
    circ = Circuit([INSTRUCTION("X", 0)])
    circ.ins.append(circ)
    assert repr(circ) == "Circuit([X(0), Circuit(...)])"
    assert repr(Circuit((INSTRUCTION("X", 0),))) == "Circuit((X(0),))"
    assert repr(Circuit(None)) == "Circuit(None)"
    del circ.ins
    assert repr(circ).startswith("<tarvix.circuit.Circuit object at 0x")

    class Shrinking:
        """An element whose repr empties the list being printed."""

        def __init__(self, owner):
            self.owner = owner

        def __repr__(self):
            self.owner.clear()
            return "S"

    ins = [INSTRUCTION("X", 0), None, INSTRUCTION("X", 1)]
    ins[1] = Shrinking(ins)
    assert repr(Circuit(ins)) == "Circuit([X(0), S, X(1)])"


def test_circuit_is_a_sequence_of_its_instructions():
    ins = [INSTRUCTION("X", 0), GATE("CZ", 0, 1), INSTRUCTION("M", 1)]
    circ = Circuit(ins)
    assert len(circ) == 3
    assert list(circ) == ins
    assert circ[0] is ins[0] and circ[-1] is ins[-1]
    assert circ[1:] == ins[1:]
    ins.append(INSTRUCTION("B"))  # the caller's list is the circuit's
    assert len(circ) == 4 and circ[3] is ins[3]
    with pytest.raises(IndexError):
        circ[4]
    with pytest.raises(TypeError):
        circ["a"]
    assert not Circuit([])  # an empty circuit is falsy, as an empty list


def test_circuit_sequence_protocols_follow_ins():
    as_tuple = Circuit((INSTRUCTION("X", 0),))
    assert len(as_tuple) == 1 and list(as_tuple) == list(as_tuple.ins) and as_tuple[0] is as_tuple.ins[0]
    for bad in (None, 5):
        circ = Circuit(bad)
        for use in (len, iter, lambda c: c[0]):
            with pytest.raises(TypeError):
                use(circ)
    gone = Circuit([])
    del gone.ins
    for use in (len, iter, lambda c: c[0]):
        with pytest.raises(AttributeError):
            use(gone)


SCORELINES = [
    (lambda: Scoreline([]), "Scoreline(0 pulses, 0.0–5e-05 s)"),
    (lambda: Scoreline([{"pos": 0}], 0.0, 2e-7), "Scoreline(1 pulse, 0.0–2e-07 s)"),
    (lambda: Scoreline([{}, {}, {}], 1e-6, 2e-6), "Scoreline(3 pulses, 1e-06–2e-06 s)"),
    (lambda: Scoreline(None, "a", None), "Scoreline(None, 'a'–None s)"),
]


@pytest.mark.parametrize("make, text", SCORELINES, ids=[t for _, t in SCORELINES])
def test_scoreline_repr(make, text):
    assert repr(make()) == text


def test_scoreline_repr_follows_the_shared_list():
    pds = []
    line = Scoreline(pds, 0, 1e-6)
    pds.append({"pos": 0})
    assert repr(line) == "Scoreline(1 pulse, 0.0–1e-06 s)"
    del line.pds
    assert repr(line).startswith("<tarvix.scoreline.Scoreline object at 0x")
