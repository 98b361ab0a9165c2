import gc
import importlib
import pickle
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tarvix import circuit as C
from tarvix import rule
from tarvix.intentor import Intentor

INS = C.INSTRUCTION


# ---------------------------------------------------------------- helpers


def annotated(nm, *qubits, dur, lts=None):
    """An instruction as rule application leaves it: with dur and lts."""
    ins = INS(nm, *qubits)
    ins.dur = dur
    ins.lts = {} if lts is None else lts
    return ins


def positions(circ):
    return [ins.pos for ins in circ.ins]


def line(name):
    """A line record: square template, so every pulse lasts its width."""
    pdt = {"shape": "square", "width": 10, "plateau": 0, "amp": 0.5, "freq": 0, "phase": 0, "phase1": 0}
    return {"nm": name, "pdt": pdt, "cp": {}}


@pytest.fixture
def device():
    """Rules and qubit information of a small three-qubit device.

    X lasts 10 and Y 20 on the drive line of its qubit, CZ 5 on a coupler line of
    the pair "0x1" only, M 30 on the readout line; B and PIN play nothing."""
    qubits_info = {str(q): {"d": line(f"q{q}_xy"), "r": line(f"q{q}_ro")} for q in range(3)}
    qubits_info["0x1"] = {"c": line("c01")}
    rules = {
        "X": rule.RULE(d=[[Intentor()]]),
        "Y": rule.RULE(d=[[Intentor(width=20)]]),
        "CZ": rule.RULE(c=[[Intentor(width=5)]]),
        "M": rule.RULE(r=[[Intentor(width=30)]]),
        "B": rule.RULE(),
        "PIN": rule.RULE(),
    }
    return rules, qubits_info


# ---------------------------------------------------------------- instructions


@pytest.mark.parametrize(
    "args, kwds, text",
    [
        (("M", 0), {}, "M(0)"),
        (("B", 0, 1), {}, "B(0,1)"),
        (("B",), {}, "B()"),
        (("PIN", 2), {"tm": 12.5}, "PIN(2,tm=12.5)"),
        (("PIN",), {"tm": 100}, "PIN(tm=100)"),
        (("X", 3), {"d__amp": 1.0, "shape": "cos", "l": [1, 2]}, "X(3,d__amp=1.0,shape=cos,l=[1, 2])"),
    ],
)
def test_text_form(args, kwds, text):
    ins = INS(*args, **kwds)
    assert str(ins) == text
    assert repr(ins) == text


def test_fresh_instruction_fields_and_tags():
    kw = {"tm": 5}
    ins = INS("X", 1, 0, **kw)
    assert (ins.nm, ins.qubits, ins.kwds, ins.lts) == ("X", (1, 0), {"tm": 5}, None)
    assert ins.dur == 0 and type(ins.dur) is int
    assert ins.kwds is not kw
    for field in ("pos", "nxt_ins", "pre_ins"):
        assert not hasattr(ins, field)
    assert INS.__maj_type__ == INS.__mnr_type__ == "INSTRUCTION"
    g = C.GATE("X", 0, amp=1)
    assert isinstance(g, INS) and str(g) == "X(0,amp=1)"
    assert (g.__maj_type__, g.__mnr_type__) == ("INSTRUCTION", "GATE")


def test_constructor_needs_a_name_and_keeps_name_free_as_keyword():
    with pytest.raises(TypeError, match="name"):
        INS()
    assert INS("X", 0, name=3).kwds == {"name": 3}


def test_strid_tells_equal_texts_apart():
    a, b = INS("M", 0), INS("M", 0)
    assert a.strid() == f"M(0)<{hex(id(a))[6:]}>"
    assert a.strid() != b.strid()
    assert a.strid().split("<")[0] == b.strid().split("<")[0] == "M(0)"


def test_instructification():
    g = {"B": "old"}
    assert C.instructification(["M", "B"], g) is None
    kw = {"tm": 5}
    b = g["B"](0, 1, **kw)
    kw["tm"] = 6
    assert type(b) is INS
    assert (b.nm, b.qubits, b.kwds) == ("B", (0, 1), {"tm": 5})
    assert str(g["M"](2)) == "M(2)"
    # every call builds a new instruction with its own keyword mapping
    b2 = g["B"](0, 1, tm=5)
    assert b2 is not b and b2.kwds is not b.kwds


def test_instructification_of_a_non_iterable_touches_nothing():
    g = {}
    with pytest.raises(TypeError):
        C.instructification(5, g)
    assert g == {}


@pytest.mark.parametrize(
    "get, put, field",
    [(C.get_nxt_ins, C.set_nxt_ins, "nxt_ins"), (C.get_pre_ins, C.set_pre_ins, "pre_ins")],
)
def test_link_sets(get, put, field):
    a, b, b_twin = INS("A", 0), INS("B", 0), INS("B", 0)
    s1, s2 = get(a), get(a)
    assert s1 == set() and s1 is not s2
    assert not hasattr(a, field)
    put(a, b)
    put(a, b)
    assert getattr(a, field) == {b} and get(a) is getattr(a, field)
    put(a, b_twin)  # identity, not text form, makes an element
    assert len(get(a)) == 2


def test_instruction_links_are_collected_and_pickled():
    a, b = INS("X", 0, amp=0.5), C.GATE("Y", 0)
    circ = C.Circuit([a, b])
    C.forwared_dag_circuit(circ)
    C.backward_dag_circuit(circ)
    a.pos = 1.5
    circ2 = pickle.loads(pickle.dumps(circ))
    a2, b2 = circ2.ins
    assert (str(a2), a2.pos, a2.nxt_ins, b2.pre_ins) == ("X(0,amp=0.5)", 1.5, {b2}, {a2})
    assert type(b2) is C.GATE and not hasattr(b2, "pos")
    refs = [weakref.ref(a), weakref.ref(b), weakref.ref(circ)]
    del a, b, a2, b2, circ, circ2
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


# ---------------------------------------------------------------- dependency graph


def test_dag_links_direct_neighbours_only():
    a, b, c = INS("A", 0), INS("B", 0, 1), INS("C", 1)
    circ = C.Circuit([a, b, c])
    C.forwared_dag_circuit(circ)
    C.backward_dag_circuit(circ)
    assert (a.nxt_ins, b.nxt_ins, not hasattr(c, "nxt_ins")) == ({b}, {c}, True)
    assert (b.pre_ins, c.pre_ins, not hasattr(a, "pre_ins")) == ({a}, {b}, True)
    # a second run adds nothing
    C.forwared_dag_circuit(circ)
    assert b.nxt_ins == {c}


@pytest.mark.parametrize(
    "qubits",
    [[(0,), (1,)], [], [(), (0,)], [(0,), ()]],
    ids=["disjoint", "empty-circuit", "no-qubits-first", "no-qubits-last"],
)
def test_dag_creates_no_sets_without_shared_qubits(qubits):
    inss = [INS("G", *q) for q in qubits]
    circ = C.Circuit(inss)
    C.forwared_dag_circuit(circ)
    C.backward_dag_circuit(circ)
    assert not any(hasattr(i, "nxt_ins") or hasattr(i, "pre_ins") for i in inss)


def test_dag_shared_qubits_link_once():
    a, b = INS("A", 0, 1), INS("B", 1, 0)
    circ = C.Circuit([a, b])
    C.forwared_dag_circuit(circ)
    C.backward_dag_circuit(circ)
    assert a.nxt_ins == {b} and b.pre_ins == {a}


def test_dag_element_without_qubits_fails_keeping_earlier_links():
    a, b = INS("A", 0), INS("B", 0)
    with pytest.raises(AttributeError):
        C.forwared_dag_circuit(C.Circuit([a, b, object()]))
    assert a.nxt_ins == {b}


# ---------------------------------------------------------------- printers


def test_printers_exact_output(capsys):
    m, b = INS("M", 0), INS("B", 0, 1)
    circ = C.Circuit([m, b])
    C.print_circuit(circ)
    C.print_circuit_dag(circ)  # graph not built yet
    C.forwared_dag_circuit(circ)
    C.backward_dag_circuit(circ)
    C.print_circuit_dag(circ)
    C.print_circuit_dag_strid(circ)
    tm, tb = m.strid(), b.strid()
    assert capsys.readouterr().out == (
        "[M(0),B(0,1)]\n"
        "[\nM(0) after:  set() before:  set()\nB(0,1) after:  set() before:  set()\n]\n"
        "[\nM(0) after:  {B(0,1)} before:  set()\nB(0,1) after:  set() before:  {M(0)}\n]\n"
        f"[\n{tm} after:  {tb} before:  \n{tb} after:   before:  {tm}\n]\n"
    )


def test_printers_list_whole_sets(capsys):
    a, b, c = INS("A", 0, 1), INS("B", 0), INS("C", 1)
    circ = C.Circuit([a, b, c])
    C.forwared_dag_circuit(circ)
    C.print_circuit_dag(circ)
    C.print_circuit_dag_strid(circ)
    out = capsys.readouterr().out.splitlines()
    nxt = list(a.nxt_ins)
    assert out[1] == f"A(0,1) after:  {{{nxt[0]}, {nxt[1]}}} before:  set()"
    assert out[6] == f"{a.strid()} after:  {nxt[0].strid()},{nxt[1].strid()} before:  "


def test_printers_on_an_empty_circuit(capsys):
    circ = C.Circuit([])
    C.print_circuit(circ)
    C.print_circuit_dag(circ)
    C.print_circuit_dag_strid(circ)
    assert capsys.readouterr().out == "[]\n[\n]\n[\n]\n"


def test_printer_failure_keeps_earlier_lines(capsys):
    m = INS("M", 0)
    with pytest.raises(AttributeError):
        C.print_circuit_dag_strid(C.Circuit([m, 7]))
    assert capsys.readouterr().out == f"[\n{m.strid()} after:   before:  \n"


# ---------------------------------------------------------------- rule application


def test_semi_apply_annotates_and_widens_blocking_gates(device):
    rules, qinfo = device
    x, b, y, b1, cz = INS("X", 2), INS("B"), INS("Y", 1), INS("B", 0), INS("CZ", 0, 1)
    circ = C.Circuit([x, b, y, b1, cz])
    assert C.semi_apply(circ, rules, qinfo) is circ
    assert circ.all_qubits == {0, 1, 2}
    assert circ.MGates == [] and not hasattr(circ, "pin_pos")
    assert b.qubits == (0, 1, 2)  # ascending, including qubits named after it
    assert b1.qubits == (0,)
    assert [i.dur for i in circ.ins] == [10, 0, 20, 0, 5]
    assert (b.lts, b1.lts) == ({}, {})
    [[pd]] = x.lts["q2_xy"]
    assert pd["pos"] == 0 and pd["width"] == 10 and list(x.lts) == ["q2_xy"]
    assert list(cz.lts) == ["c01"]


def test_semi_apply_targeted_keywords_reach_pulses_and_stay_unchanged(device):
    rules, qinfo = device
    kw = {"d__amp": 0.3, "phase": 1}
    x = INS("X", 0, **kw)
    C.semi_apply(C.Circuit([x]), rules, qinfo)
    [[pd]] = x.lts["q0_xy"]
    assert (pd["amp"], pd["phase"]) == (0.3, 1)
    assert x.kwds == kw


class RecordingRule:
    """A rule-like object that records what it gets and tampers with its keywords."""

    __maj_type__ = "RULE"

    def __init__(self):
        self.seen = []

    def semi_apply(self, info, **kwds):
        self.seen.append((info, dict(kwds)))
        kwds["tampered"] = True
        return 7, {}


def test_semi_apply_passes_information_by_reference_and_keywords_as_copy():
    r = RecordingRule()
    qinfo = {"0x1": {"d": {}}}
    ins = INS("G", 0, 1, amp=2)
    C.semi_apply(C.Circuit([ins]), {"G": r}, qinfo)
    assert r.seen == [(qinfo["0x1"], {"amp": 2})] and r.seen[0][0] is qinfo["0x1"]
    assert ins.kwds == {"amp": 2} and ins.dur == 7


def test_pin_and_measurements(device):
    rules, qinfo = device
    m2, p1, p2, m0 = INS("M", 2), INS("PIN", tm=100), INS("PIN", 1, tm=12.5), INS("M", 0)
    circ = C.Circuit([m2, p1, p2, m0])
    C.semi_apply(circ, rules, qinfo)
    assert circ.MGates == [m2, m0]
    assert (circ.pin_pos, circ.pin_gate) == (12.5, p2)  # the last pin wins
    assert (p1.qubits, p2.qubits) == ((0, 1, 2), (1,))
    C.ASAP(circ, st_pos=0)
    assert circ.get_measurement_info() is circ
    assert circ.measure_info == [[m2.pos, 2], [m0.pos, 0]] == [[0, 2], [30, 0]]


def test_measurement_info_converts_the_qubit_and_keeps_partial_results():
    m, bad = INS("M", "3"), INS("M", 1)
    m.pos = 4
    circ = C.Circuit([m, bad])
    circ.MGates = [m, bad]
    with pytest.raises(AttributeError, match="pos"):
        circ.get_measurement_info()
    assert circ.measure_info == [[4, 3]]
    with pytest.raises(AttributeError, match="MGates"):
        C.Circuit([]).get_measurement_info()


@pytest.mark.parametrize(
    "bad, error, message",
    [
        (("Z", 0), KeyError, "'Z'"),
        (("CZ", 1, 0), KeyError, "'1x0'"),
        (("PIN",), KeyError, "'tm'"),
        (("CX", 0), AssertionError, "The rule is None"),
    ],
    ids=["gate-name", "qubit-key", "pin-without-tm", "no-rule"],
)
def test_semi_apply_failure_stops_at_the_failing_instruction(device, bad, error, message):
    rules, qinfo = device
    rules["CX"] = rule.RULE_COMP([[1, rules["X"]]])
    first, blocker, bad, last = INS("X", 0), INS("B"), INS(*bad), INS("Y", 1)
    circ = C.Circuit([first, blocker, bad, last])
    with pytest.raises(error) as exc:
        C.semi_apply(circ, rules, qinfo)
    assert str(exc.value) == message
    assert first.dur == 10 and first.lts is not None  # done before the failure
    assert (last.dur, last.lts, bad.lts) == (0, None, None)  # untouched
    assert blocker.qubits == ()  # not widened
    assert not hasattr(circ, "MGates") and not hasattr(circ, "all_qubits")


def test_semi_apply_again_after_widening(device):
    rules, qinfo = device
    b = INS("B")
    circ = C.Circuit([INS("X", 0), b, INS("X", 1)])
    C.semi_apply(circ, rules, qinfo)
    # now written with qubits: its key "0x1" goes to get_rule
    rules["B"] = rule.RULE_COMP([["0x2", rules["B"]]])
    with pytest.raises(AssertionError, match="The rule is None"):
        C.semi_apply(circ, rules, qinfo)
    rules["B"] = rule.RULE_COMP([["0x1", rule.RULE()]])
    C.semi_apply(circ, rules, qinfo)
    assert b.qubits == (0, 1)


@pytest.mark.parametrize("other", [1.0, True])
def test_qubit_keys_follow_each_instructions_own_qubits(device, other):
    # (other,) == (1,), yet its key is its own
    rules, qinfo = device
    qinfo[str(other)] = {"d": line("other_xy")}
    circ = C.Circuit([INS("X", 1), INS("X", other), INS("X", 1)])
    C.semi_apply(circ, rules, qinfo)
    assert [list(ins.lts) for ins in circ.ins] == [["q1_xy"], ["other_xy"], ["q1_xy"]]


@pytest.mark.parametrize("module, name", [("vizar", "to_xqubits"), ("rule", "get_rule")])
def test_semi_apply_calls_replaced_helpers_for_every_instruction(device, monkeypatch, module, name):
    rules, qinfo = device
    mod = importlib.import_module("tarvix." + module)
    real, seen = getattr(mod, name), []
    monkeypatch.setattr(mod, name, lambda *a: seen.append(a) or real(*a))
    C.semi_apply(C.Circuit([INS("X", 0), INS("X", 0)]), rules, qinfo)
    assert len(seen) == 2


def test_semi_apply_simple(device):
    rules, qinfo = device
    inss = [INS("X", 0), INS("B"), INS("PIN", 2, tm=3), INS("M", 1)]
    assert C.semi_apply_simple(inss, rules, qinfo) is inss
    assert [i.dur for i in inss] == [10, 0, 0, 30]
    assert inss[1].qubits == ()
    with pytest.raises(KeyError, match="''"):  # PIN is looked up like any gate
        C.semi_apply_simple([INS("PIN", tm=3)], rules, qinfo)


# ---------------------------------------------------------------- scheduling


def abc():
    return C.Circuit([annotated("A", 0, dur=10), annotated("B", 1, dur=20), annotated("C", 0, 1, dur=5)])


@pytest.mark.parametrize(
    "schedule, expected",
    [
        (C.ASAP, [0, 0, 20]),
        (lambda c: C.ASAP(c, ed_pos=100), [75, 75, 95]),
        (lambda c: C.ASAP(c, st_pos=5, ed_pos=100), [5, 5, 25]),
        (lambda c: C.ASAP(c, st_pos=0, ed_pos=100), [0, 0, 20]),
        (C.ALAP, [-15, -25, -5]),
        (lambda c: C.ALAP(c, st_pos=0), [10, 0, 20]),
        (lambda c: C.ALAP(c, ed_pos=0), [-15, -25, -5]),
        (lambda c: C.ALAP(c, st_pos=0, ed_pos=100), [10, 0, 20]),
    ],
    ids=["asap", "asap-end", "asap-start-wins", "asap-start-0", "alap", "alap-start", "alap-end-0", "alap-start-wins"],
)
def test_schedules(schedule, expected):
    circ = abc()
    assert schedule(circ) is circ
    assert positions(circ) == expected
    assert all(type(p) is int for p in positions(circ))


def test_cores_and_shift():
    circ = abc()
    assert C._ASAP(circ) == 25 and positions(circ) == [0, 0, 20]
    assert C._ALAP(circ) == -25 and positions(circ) == [-15, -25, -5]
    assert C.shift_circ(circ, 2.5) is None
    assert positions(circ) == [-12.5, -22.5, -2.5]


@pytest.mark.parametrize(
    "first, second, later",
    [
        (float(2**53), 2**53 + 1, 2**53 + 1),  # unequal, though equal as doubles
        (2**53 + 1, float(2**53), 2**53 + 1),
        (1.0, 1, 1.0),  # equal: the first qubit's time stays
        (float("nan"), 5, float("nan")),  # nothing compares greater than a NaN
    ],
)
def test_schedule_compares_times_exactly(first, second, later):
    circ = C.Circuit([annotated("A", 0, dur=first), annotated("B", 1, dur=second), annotated("C", 0, 1, dur=0)])
    C._ASAP(circ)
    pos = circ.ins[2].pos
    assert type(pos) is type(later) and (pos == later or pos != pos and later != later)


@pytest.mark.parametrize("core", [C._ASAP, C._ALAP])
def test_schedule_qubits_are_dict_keys(core):
    """1, 1.0 and True name one qubit, as in a dict; 70 and "q" are qubits like any other."""
    gates = [("A", (1,), 10), ("B", (70,), 20), ("C", (True, 70), 5), ("D", (1.0, "q"), 7), ("E", (0, 1), 1)]
    circ = C.Circuit([annotated(nm, *qs, dur=d) for nm, qs, d in gates])
    core(circ)
    if core is C._ASAP:
        assert positions(circ) == [0, 0, 20, 25, 32]
    else:
        assert positions(circ) == [-23, -33, -13, -8, -1]


def test_pin():
    x, pin, y = annotated("X", 0, dur=10), annotated("PIN", 0, dur=0), annotated("Y", 0, dur=10)
    circ = C.Circuit([x, pin, y])
    circ.pin_pos, circ.pin_gate = 50, pin
    C.ASAP(circ)
    assert positions(circ) == [40, 50, 50]
    C.ALAP(circ)  # ALAP does not look at the pin
    assert positions(circ) == [-20, -10, -10]
    # a start or an end takes precedence over the pin
    assert positions(C.ASAP(circ, st_pos=1)) == [1, 11, 11]
    assert positions(C.ASAP(circ, ed_pos=0)) == [-20, -10, -10]


def test_schedule_edge_cases():
    empty = C.Circuit([])
    assert (C._ASAP(empty), C._ALAP(empty)) == (0, 0)
    assert C.ASAP(empty) is empty and C.ALAP(empty) is empty
    circ = C.Circuit([annotated("A", 0, dur=3), annotated("Z", 0, 1, dur=0), annotated("B", 1, dur=4.5)])
    assert C._ASAP(circ) == 7.5 and positions(circ) == [0, 3, 3]
    assert C._ALAP(circ) == -7.5 and positions(circ) == [-7.5, -4.5, -4.5]


@pytest.mark.parametrize("core", [C._ASAP, C._ALAP])
def test_instruction_without_qubits_cannot_be_scheduled(core):
    circ = C.Circuit([annotated("X", 0, dur=1), annotated("B", dur=0)])
    with pytest.raises(ValueError, match=r"B\(\)"):
        core(circ)


def test_missing_duration_or_pin_position():
    x = INS("X", 0)
    del x.dur
    with pytest.raises(AttributeError, match="dur"):
        C._ASAP(C.Circuit([x]))
    circ = C.Circuit([])
    circ.pin_pos, circ.pin_gate = 5, INS("PIN")
    with pytest.raises(AttributeError, match="pos"):
        C.ASAP(circ)


def reference_schedule(gates):
    """Per-qubit free times, written out plainly: (ASAP starts, end, ALAP starts, start)."""
    free, asap = {}, []
    for qs, d in gates:
        asap.append(max(free.get(q, 0) for q in qs))
        for q in qs:
            free[q] = asap[-1] + d
    need, alap = {}, [None] * len(gates)
    for i in reversed(range(len(gates))):
        qs, d = gates[i]
        alap[i] = min(need.get(q, 0) for q in qs) - d
        for q in qs:
            need[q] = alap[i]
    return asap, max([0] + [a + d for a, (_, d) in zip(asap, gates)]), alap, min([0] + alap)


circuits = st.lists(
    st.tuples(st.lists(st.integers(0, 4), min_size=1, max_size=3, unique=True), st.integers(0, 9)), max_size=12
)


@given(circuits)
def test_scheduling_cores_and_graph_against_a_plain_model(gates):
    circ = C.Circuit([annotated("G", *qs, dur=d) for qs, d in gates])
    asap, end, alap, start = reference_schedule(gates)
    assert C._ASAP(circ) == end and positions(circ) == asap
    assert C._ALAP(circ) == start and positions(circ) == alap
    C.forwared_dag_circuit(circ)
    C.backward_dag_circuit(circ)
    for i, a in enumerate(circ.ins):
        for b in circ.ins[i + 1 :]:
            direct = any(
                q in b.qubits and not any(q in m.qubits for m in circ.ins[i + 1 : circ.ins.index(b)]) for q in a.qubits
            )
            assert (b in C.get_nxt_ins(a)) == direct == (a in C.get_pre_ins(b))


# ---------------------------------------------------------------- flush and collection


def pd(pos):
    return {"pos": pos, "width": 1, "plateau": 0}


def test_flush_and_collect():
    p0, p10, q0 = pd(0), pd(10), pd(0)
    r0 = pd(2)
    first = annotated("G", 0, dur=20, lts={"q0": [[p0, p10], [q0]], "empty": []})
    second = annotated("H", 0, dur=1, lts={"q1": [[]], "q0": [[r0]]})
    first.pos, second.pos = 30, 1
    circ = C.Circuit([first, second])
    assert C.flush_gate_pos_to_pds(circ) is None
    assert [p["pos"] for p in (p0, p10, q0, r0)] == [30, 40, 30, 3]
    pdc = C.collect_pdc(circ)
    assert list(pdc) == ["q0", "empty", "q1"]
    assert pdc["empty"] == [] and pdc["q1"] == []
    assert [id(p) for p in pdc["q0"]] == [id(p) for p in (p0, p10, q0, r0)]
    # not idempotent: a second flush adds the positions again
    C.flush_gate_pos_to_pds(circ)
    assert [p["pos"] for p in pdc["q0"]] == [60, 70, 60, 4]
    assert C.collect_pdc(C.Circuit([annotated("B", 0, dur=0)])) == {}


def test_flush_goes_through_rule_move_track(monkeypatch):
    track = [pd(0)]
    ins = annotated("G", 0, dur=1, lts={"l": [track, (pd(1),)]})
    ins.pos = 30
    calls = []
    monkeypatch.setattr(rule, "move_track", lambda t, w: calls.append((t, w)))
    C.flush_gate_pos_to_pds(C.Circuit([ins]))
    assert calls == [(track, 30), ((pd(1),), 30)] and track[0]["pos"] == 0
    monkeypatch.undo()
    C.flush_gate_pos_to_pds(C.Circuit([ins]))  # a tuple track works as well
    assert [t[0]["pos"] for t in ins.lts["l"]] == [30, 31]


def test_flush_and_collect_need_line_tracks():
    ins = INS("X", 0)
    ins.pos = 0
    with pytest.raises(AttributeError, match="values"):
        C.flush_gate_pos_to_pds(C.Circuit([ins]))
    with pytest.raises(AttributeError, match="items"):
        C.collect_pdc(C.Circuit([ins]))


def test_flush_failure_keeps_earlier_shifts():
    a = annotated("A", 0, dur=1, lts={"l": [[pd(0)]]})
    a.pos = 5
    b = annotated("B", 0, dur=1, lts={"l": [[pd(0)]]})  # never scheduled
    with pytest.raises(AttributeError, match="pos"):
        C.flush_gate_pos_to_pds(C.Circuit([a, b]))
    assert a.lts["l"][0][0]["pos"] == 5 and b.lts["l"][0][0]["pos"] == 0


def test_asap_moves_pulses_once_to_absolute_positions(device):
    rules, qinfo = device
    circ = C.Circuit([INS("X", 0), INS("Y", 0), INS("CZ", 0, 1), INS("M", 1)])
    C.ASAP(C.semi_apply(circ, rules, qinfo), st_pos=100)
    pdc = C.collect_pdc(circ)
    assert {k: [(p["pos"], p["width"]) for p in v] for k, v in pdc.items()} == {
        "q0_xy": [(100, 10), (110, 20)],
        "c01": [(130, 5)],
        "q1_ro": [(135, 30)],
    }


class ShapeRule:
    __maj_type__ = "RULE"

    def __init__(self, result):
        self.result = result

    def semi_apply(self, info, **kwds):
        return self.result


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: C.semi_apply(C.Circuit([INS("G", 0)]), {"G": ShapeRule((1, {}, 2))}, {"0": {}}), ValueError),
        (lambda: C.semi_apply(C.Circuit([INS("G", 0)]), {"G": ShapeRule(5)}, {"0": {}}), TypeError),
        (lambda: C.semi_apply(C.Circuit([INS("G", 0)]), {"G": object()}, {"0": {}}), Exception),
        (lambda: C.semi_apply(C.Circuit(5), {}, {}), TypeError),
        (lambda: C._ASAP(C.Circuit([annotated("G", [0], dur=1)])), TypeError),  # unhashable qubit
        (lambda: C._ASAP(C.Circuit([annotated("G", 0, dur="x")])), TypeError),
        (lambda: C.collect_pdc(C.Circuit([annotated("G", 0, dur=1, lts={"l": 5})])), TypeError),
        (lambda: C.print_circuit(object()), AttributeError),
    ],
)
def test_bad_input_raises(call, error):
    with pytest.raises(error):
        call()


def test_rule_that_changes_the_circuit_meanwhile():
    inss = [INS("G", 0), INS("G", 1)]

    class Meddler(ShapeRule):
        def semi_apply(self, info, **kwds):
            inss.clear()
            return 1, {}

    circ = C.Circuit(inss)
    C.semi_apply(circ, {"G": Meddler(None)}, {"0": {}, "1": {}})
    assert circ.all_qubits == {0, 1}  # the walk covers the instructions it started with


def test_flush_survives_changes_made_meanwhile():
    track = [pd(0), pd(0)]
    lts = {"l": [track, [pd(0)]], "m": [[pd(0)]]}

    class Meddling(int):
        def __radd__(self, other):
            track.clear()
            lts.clear()
            return other + 1

    ins = annotated("G", 0, dur=1, lts=lts)
    ins.pos = Meddling(1)
    C.flush_gate_pos_to_pds(C.Circuit([ins]))  # no crash; what is left is consistent
    assert lts == {} and track == []
