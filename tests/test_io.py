import io as stdio
import json
import math
import pickle
import sys

import jsonschema
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvix import demo
from tarvix import io as tio
from tarvix.circuit import ASAP, GATE, INSTRUCTION, Circuit, collect_pdc, semi_apply
from tarvix.gatebook import F_p, I_p, M_p, Vz_p, X2_p, X_p, Y_p
from tarvix.intentor import Intentor
from tarvix.io import FormatError
from tarvix.rule import RULE, RULE_COMP
from tarvix.wavesmith import pdc2pulse


class MyDrag(Intentor):
    """A will of a lab's own: a pi pulse whose DRAG coefficient scales with the amplitude."""

    def will(self, w, cp):
        w.update(cp["pi"])
        w["drag_scale"] = cp["pi"]["drag_scale"] * w["amp"] / 0.6


@pytest.fixture(scope="module")
def validator():
    schema = tio.json_schema()
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def through_text(obj, validator, wills=None, names=None):
    """Write ``obj`` (naming own will classes by ``names``), check the text against the schema, read it back."""
    text = tio.dumps(obj, wills=names)
    validator.validate(json.loads(text))
    assert tio.dumps(obj, wills=names) == text  # the same object always gives the same text
    return tio.loads(text, wills=wills), text


def canon(v):
    """A form of ``v`` that is equal only for equal kinds, values (floats bit for bit) and key order."""
    if isinstance(v, dict):
        return ("dict", [(canon(k), canon(x)) for k, x in v.items()])
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [canon(x) for x in v])
    if isinstance(v, np.ndarray):
        return ("ndarray", v.dtype.str, v.shape, v.tobytes())
    if type(v) in (float, np.float64):
        return (type(v).__name__, float(v).hex(), math.copysign(1, v))
    if type(v) is complex:
        return ("complex", canon(v.real), canon(v.imag))
    return (type(v).__name__, v)


def compile_and_sample(rules, qubits_info, instructions, lines):
    circ = ASAP(semi_apply(Circuit(instructions), rules, qubits_info), st_pos=0)
    pdc = collect_pdc(circ)
    return pdc, {nm: pdc2pulse(pds, lines[nm]) for nm, pds in pdc.items()}


def assert_same_compilation(a, b):
    (pdc_a, waves_a), (pdc_b, waves_b) = a, b
    assert canon(pdc_a) == canon(pdc_b)
    assert list(waves_a) == list(waves_b)
    for nm in waves_a:
        for x, y in zip(waves_a[nm], waves_b[nm]):
            assert x.dtype == y.dtype and x.tobytes() == y.tobytes(), nm


# --- the demo device ----------------------------------------------------------------------------


def test_demo_device_and_circuit_round_trip_bit_for_bit(validator, tmp_path):
    dev = demo.example_device()
    dev.lines["q0_z"]["extra"] = {"bias_tee": (0.98, 0.02, 2e-7, 1e-9), "cable": [1.0, -0.01, 5e-9, 1e-9]}
    path = tmp_path / "device.json"
    with open(path, "w", encoding="utf-8") as f:
        tio.dump(dev, f)
    with open(path, "rb") as f:
        loaded = tio.load(f)
    validator.validate(json.loads(path.read_text("utf-8")))
    assert type(loaded) is demo.Device
    assert canon(loaded.qubits_info) == canon(dev.qubits_info)
    assert canon(loaded.lines) == canon(dev.lines) and canon(loaded.qubit_freqs) == canon(dev.qubit_freqs)

    circ, _ = through_text(demo.example_circuit(), validator)
    waves_a, pdc_a = demo.compile_and_sample(dev, demo.example_circuit())
    waves_b, pdc_b = demo.compile_and_sample(loaded, circ)
    assert_same_compilation((pdc_a, waves_a), (pdc_b, waves_b))


def test_scheduled_circuit_keeps_its_annotations(validator):
    dev = demo.example_device()
    circ = demo.example_circuit()
    demo.compile_circuit(dev, circ)
    circ.get_measurement_info()
    loaded, text = through_text(circ, validator)

    assert [str(i) for i in loaded.ins] == [str(i) for i in circ.ins]
    for a, b in zip(circ.ins, loaded.ins):
        assert canon([a.qubits, a.kwds, a.dur, a.pos, a.lts]) == canon([b.qubits, b.kwds, b.dur, b.pos, b.lts])
    # the collected pulse descriptions can be sampled without the rules
    assert canon(collect_pdc(loaded)) == canon(collect_pdc(circ))
    assert loaded.pin_gate is loaded.ins[circ.ins.index(circ.pin_gate)]
    assert [loaded.ins.index(g) for g in loaded.MGates] == [circ.ins.index(g) for g in circ.MGates]
    assert canon([loaded.pin_pos, loaded.measure_info]) == canon([circ.pin_pos, circ.measure_info])
    assert loaded.all_qubits == circ.all_qubits
    # a fresh circuit has none of them
    fresh, _ = through_text(demo.example_circuit(), validator)
    assert not hasattr(fresh, "MGates") and not hasattr(fresh.ins[0], "pos") and fresh.ins[0].lts is None


# --- rule shapes --------------------------------------------------------------------------------


def drive(nm, freq):
    pdt = {"pos": 0, "shape": "cos", "width": 40e-9, "plateau": 0, "amp": 0.0, "freq": freq, "phase": 0}
    pdt |= {"phase1": 0, "drag_scale": 0.0, "vz": 0}
    cp = {
        "pi": {"amp": 0.6, "drag_scale": 0.3e-9, "phase_offs": 0.01},
        "pi2": {"amp": 0.3, "drag_scale": 0.3e-9, "phase_offs": 0.005},
        "vz": 0.25,
        "fp": {"amp": 0.2, "plateau": 30e-9},
    }
    return {"nm": nm, "pdt": pdt, "cp": cp}


QUBITS_INFO = {
    "0": {"d": drive("q0", 110e6), "e": drive("q0e", 90e6)},
    "1": {"d": drive("q1", 140e6), "e": drive("q1e", 95e6)},
    "2": {"d": drive("q2", 170e6), "e": drive("q2e", 85e6)},
    **{
        f"{a}x{b}": {"d0": drive(f"q{a}", 100e6 + a), "d1": drive(f"q{b}", 100e6 + b)}
        for a, b in [(0, 1), (1, 0), (1, 2)]
    },
}
LINES = {nm: {"N": 400, "srate": 2e9, "offset_global": 0.0} for nm in ["q0", "q1", "q2", "q0e", "q1e", "q2e"]}


def realigned():
    r = RULE(d=[[X_p(), Y_p()], [Vz_p()]])
    r._align = "right"  # set after construction, not through kwds
    return r


def tracks():
    return [[X_p(), I_p(plateau=8e-9), Y_p()], [Vz_p()], [F_p()]]


def r1():
    return RULE(d=[[X_p()]])


def r2():
    return RULE(d=[[Y_p(amp=0.4)]], e=[[X2_p()]])


def pair():
    return RULE(d0=[[X_p()]], d1=[[F_p()], [Vz_p()]], _align="center")


KW_VALUES = {
    "int": 3,
    "float_one": 1.0,
    "neg_zero": -0.0,
    "nan": math.nan,
    "neg_inf": -math.inf,
    "complex": complex(0.5, -math.inf),
    "tuple": (1, (2.0, "x")),
    "list": [1, [2.5, None, True]],
    "mapping": {"a": {"b": [1, 2]}},
    "int_keys": {0: "q0", (0, 1): "pair"},
    "dollar_key": {"$tuple": 1},
    "np_float": np.float64(0.5),
    "np_int": np.int32(-7),
    "np_array": np.array([[1 + 2j, math.nan]]),
    "np_empty": np.zeros((0, 3)),
    "big_int": 2**80,
    "text": "µs ✓",
}

RULE_SHAPES = {  # name: (rule, the qubits of the instructions that use it)
    "wildcard and one qubit": (lambda: RULE_COMP([["*", r1()], [1, r2()]]), [(0,), (1,), (2,)]),
    "only a default": (lambda: RULE_COMP([["*", r2()]]), [(2,)]),
    "qubit tuples in order": (lambda: RULE_COMP([[(0, 1), pair()], ["1x0", RULE(d0=[[Y_p()]])]]), [(0, 1), (1, 0)]),
    "list of tuples sharing a rule": (lambda: RULE_COMP([[[[0, 1], (1, 2)], pair()]]), [(0, 1), (1, 2)]),
    "mapping as description": (lambda: RULE_COMP([[{0: "a", 2: "b"}, r1()], [range(1, 2), r2()]]), [(0,), (1,), (2,)]),
    "text keys and a later override": (lambda: RULE_COMP([[["07", "1"], r1()], [1, r2()]]), [(1,)]),
    "align left": (lambda: RULE(d=tracks(), _align="left"), [(0,)]),
    "align right": (lambda: RULE(d=tracks(), e=[[X_p()]], _align="right"), [(0,)]),
    "align center": (lambda: RULE(d=tracks(), e=[[X_p()]], _align="center", _note=("kept", 1)), [(0,)]),
    "align set after construction": (realigned, [(1,)]),
    "empty track and empty marker": (lambda: RULE(d=[[], [X_p()]], e=[]), [(2,)]),
    "plain Intentor": (lambda: RULE(d=[[Intentor(amp=0.1, width=20e-9)]]), [(0,)]),
    "keyword values of each kind": (lambda: RULE(d=[[X_p(**KW_VALUES)]]), [(0,)]),
}


@pytest.mark.parametrize("name", RULE_SHAPES)
def test_rule_shapes_compile_the_same_after_a_round_trip(name, validator):
    make, targets = RULE_SHAPES[name]
    rule = make()
    loaded, text = through_text({"G": rule}, validator)
    assert tio.dumps(loaded) == text
    kwds = {"d__0__1__vz": 1, "d0__amp": np.float64(0.25), "X__X__0__phase": 0.5}
    program = [[INSTRUCTION("G", *q, **kwds) for q in targets], [GATE("G", *q) for q in targets]]
    for ins in program:
        fresh = [INSTRUCTION(i.nm, *i.qubits, **i.kwds) for i in ins]
        assert_same_compilation(
            compile_and_sample({"G": rule}, QUBITS_INFO, ins, LINES),
            compile_and_sample(loaded, QUBITS_INFO, fresh, LINES),
        )


def test_composite_keeps_keys_default_and_sharing(validator):
    comp = RULE_COMP([[[(0, 1), (1, 2)], pair()], ["*", r1()], ["1x0", r2()]])
    loaded, text = through_text(comp, validator)
    doc = json.loads(text)["rule"]
    assert [e["keys"] for e in doc["entries"]] == [["0x1", "1x2"], ["1x0"]]
    assert list(loaded.complex_dict) == ["0x1", "1x2", "1x0"]
    assert loaded.complex_dict["0x1"] is loaded.complex_dict["1x2"]
    assert loaded.number_of_qubits_sanity == 2 and loaded.default_rule is not None
    empty, _ = through_text(RULE_COMP(), validator)
    assert empty.complex_dict == {} and empty.default_rule is None and empty.number_of_qubits_sanity is None


@settings(max_examples=150, deadline=None)
@given(
    st.recursive(
        st.none()
        | st.booleans()
        | st.integers()
        | st.floats()
        | st.complex_numbers()
        | st.text(max_size=5)
        | st.sampled_from(["$float", "$map", "nan"]),
        lambda inner: (
            st.lists(inner, max_size=3)
            | st.tuples(inner, inner)
            | st.dictionaries(st.text(max_size=4) | st.sampled_from(["$map", "$x"]), inner, max_size=3)
            | st.dictionaries(st.integers() | st.tuples(st.integers()), inner, max_size=2)
        ),
        max_leaves=12,
    )
)
def test_any_record_value_keeps_its_kind(validator, value):
    will = Intentor(v=value)
    back, _ = through_text(will, validator)
    assert canon(back.kw) == canon(will.kw)


# --- pulse wills and the permission to import them ----------------------------------------------


def test_own_will_class_loads_only_when_allowed(validator):
    rules = {"X": RULE(d=[[MyDrag(amp=0.3)]])}
    text = tio.dumps(rules)
    validator.validate(json.loads(text))
    name = f"{__name__}:MyDrag"
    assert json.loads(text)["rules"]["X"]["line_tracks"]["d"][0][0]["will"] == name

    with pytest.raises(FormatError, match=f"the will class '{name}' is not allowed") as err:
        tio.loads(text)
    assert err.value.path == "rules.X.line_tracks.d[0][0].will"
    with pytest.raises(FormatError, match="not allowed"):
        tio.loads(text, wills=[__name__[:-1]])  # a prefix is a whole module name

    program = [INSTRUCTION("X", 0)]
    for wills in ([__name__], __name__):
        loaded = tio.loads(text, wills=wills)
        assert type(loaded["X"].line_tracks["d"][0][0]) is MyDrag
        assert_same_compilation(
            compile_and_sample(rules, QUBITS_INFO, program, LINES),
            compile_and_sample(loaded, QUBITS_INFO, [INSTRUCTION("X", 0)], LINES),
        )
    # a mapping names classes both ways, with no import at all
    named, _ = through_text(rules, validator, wills={"lab.Drag": MyDrag}, names={"lab.Drag": MyDrag})
    assert type(named["X"].line_tracks["d"][0][0]) is MyDrag
    assert '"lab.Drag"' in tio.dumps(rules, wills={"lab.Drag": MyDrag})
    with pytest.raises(FormatError, match="unknown will class 'lab.Drag'"):
        tio.loads(tio.dumps(rules, wills={"lab.Drag": MyDrag}))


def test_loading_imports_nothing_it_was_not_allowed_to(tmp_path, monkeypatch):
    (tmp_path / "canary_wills.py").write_text("import sys\nsys.canary_imported = True\nclass Evil:\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    doc = tio.to_dict(X_p())
    doc["will"]["will"] = "canary_wills:Evil"
    with pytest.raises(FormatError, match="'canary_wills:Evil' is not allowed"):
        tio.from_dict(doc)
    assert "canary_wills" not in sys.modules and not hasattr(sys, "canary_imported")
    # allowed, the module is imported, but a class that is no pulse will is still refused
    try:
        with pytest.raises(FormatError, match="is not a pulse will class"):
            tio.from_dict(doc, wills=["canary_wills"])
        assert sys.canary_imported
    finally:
        sys.modules.pop("canary_wills", None)
        sys.__dict__.pop("canary_imported", None)
    for name in ["os:system", "builtins:eval", "tarvix.gatebook:X_p.__init__"]:
        doc["will"]["will"] = name
        with pytest.raises(FormatError):
            tio.from_dict(doc, wills=["os", "builtins", "tarvix"])


@pytest.mark.parametrize(
    "wills, error",
    [
        ({"X_p": MyDrag}, ValueError),
        ({"my drag": MyDrag}, ValueError),
        ({"Mine": dict}, TypeError),
        ([""], TypeError),
        ([3], TypeError),
        (3, TypeError),
    ],
)
def test_bad_wills_argument(wills, error):
    with pytest.raises(error):
        tio.loads(tio.dumps(X_p()), wills=wills)


# --- bad and hostile files ----------------------------------------------------------------------


def book():
    """A small rule book document; the cases below break one entry of it."""
    cz = RULE(z=[[F_p()]], c=[[F_p(amp=0.3), Vz_p()]], _align="center")
    return tio.to_dict(
        {"X": RULE(d=[[X_p()]]), "CZ": RULE_COMP([[(0, 1), r1()], [(1, 2), cz]]), "M": RULE(r=[[M_p()]])}
    )


def setp(path, value):
    def change(doc):
        *head, last = path
        for p in head:
            doc = doc[p]
        if value is KeyError:
            del doc[last]
        else:
            doc[last] = value

    return change


ENTRY = ("rules", "CZ", "entries", 1, "rule")
WILL, AMP = (*ENTRY, "line_tracks", "c", 0, 0), (*ENTRY, "line_tracks", "c", 0, 0, "kw", "amp")
W = "rules.CZ.entries[1].rule.line_tracks.c[0][0]"
BAD_DOCUMENTS = [
    # (change, path of the error, words of the message)
    (setp((*WILL, "will"), "Nope_p"), f"{W}.will", "unknown will class 'Nope_p'"),
    (setp((*WILL, "will"), "mylab.wills:MyDrag"), f"{W}.will", "not allowed"),
    (setp((*WILL, "will"), "mylab wills:x()"), f"{W}.will", "not an import path"),
    (setp(WILL, 5), W, "expected an object, got a number"),
    (setp(WILL[:-1], {"will": "X_p"}), W[:-3], "expected an array"),
    (setp(AMP, {"$complex": [1, 2, 3]}), f"{W}.kw.amp.$complex", "[real, imaginary]"),
    (setp(AMP, {"$eval": "1"}), f"{W}.kw.amp.$eval", "unknown tag"),
    (setp(AMP, {"$float": "NaN"}), f"{W}.kw.amp.$float", "'nan'"),
    (setp(AMP, {"$map": [[[1], 2]]}), f"{W}.kw.amp.$map[0][0]", "hashable"),
    (setp(AMP, {"$array": {"dtype": "object", "shape": [1], "data": [1]}}), f"{W}.kw.amp.$array.dtype", "numpy dtypes"),
    (setp(AMP, {"$array": {"dtype": "int8", "shape": [2], "data": [1]}}), f"{W}.kw.amp.$array.data", "shape"),
    (setp(AMP, {"$array": {"dtype": "int8", "shape": [1], "data": [1000]}}), f"{W}.kw.amp.$array.data", "int8"),
    (setp(AMP, {"$numpy": ["float64", "x"]}), f"{W}.kw.amp.$numpy[1]", "numbers"),
    (setp(AMP, {"$numpy": ["int8", 1.5]}), f"{W}.kw.amp.$numpy[1]", "integers"),
    (setp(AMP, {"$numpy": ["int8", [1, 2]]}), f"{W}.kw.amp.$numpy[1]", "one number"),
    (setp(AMP, {"$array": {"dtype": "int8", "shape": [0, 2**70], "data": []}}), f"{W}.kw.amp.$array.shape", "shape"),
    (setp((*ENTRY, "type"), KeyError), "rules.CZ.entries[1].rule", "missing field 'type'"),
    (setp((*ENTRY, "type"), "RULES"), "rules.CZ.entries[1].rule.type", "'RULE' or 'RULE_COMP'"),
    (setp((*ENTRY, "line_tracks"), KeyError), "rules.CZ.entries[1].rule", "missing field 'line_tracks'"),
    (setp((*ENTRY, "colour"), "red"), "rules.CZ.entries[1].rule.colour", "unknown field"),
    (setp((*ENTRY, "kwds", "_align"), "middle"), "rules.CZ.entries[1].rule.kwds._align", "'left', 'right' or 'center'"),
    (setp((*ENTRY, "kwds", "align"), "left"), "rules.CZ.entries[1].rule.kwds.align", "must begin with '_'"),
    (setp((*ENTRY, "line_tracks", "_c"), []), "rules.CZ.entries[1].rule.line_tracks._c", "must not begin with '_'"),
    (setp(("rules", "CZ", "entries", 1, "keys"), ["1x2x3"]), "rules.CZ.entries[1].keys[0]", "has 3"),
    (setp(("rules", "CZ", "entries", 1, "keys"), ["a"]), "rules.CZ.entries[1].keys[0]", "qubit key"),
    (setp(("rules", "CZ", "entries", 1, "keys"), []), "rules.CZ.entries[1].keys", "at least one"),
    (
        setp(("rules", "CZ", "entries", 1, "rule"), {"type": "RULE_COMP", "entries": []}),
        "rules.CZ.entries[1].rule.type",
        "holds a RULE",
    ),
    (setp(("rules", "CZ", "entries"), {}), "rules.CZ.entries", "expected an array"),
    (setp(("rules",), []), "rules", "expected an object"),
    (setp(("format",), "tarvix-ish"), "format", "not a tarvix document"),
    (setp(("format",), KeyError), "", "missing field 'format'"),
    (setp(("version",), 2), "version", "newer than this tarvix reads (1)"),
    (setp(("version",), "1"), "version", "expected a version number"),
    (setp(("version",), True), "version", "expected a version number"),
    (setp(("kind",), "pickle"), "kind", "expected one of"),
    (setp(("circuit",), []), "circuit", "unknown field"),
]


@pytest.mark.parametrize("change, path, words", BAD_DOCUMENTS)
def test_bad_documents_name_the_entry(change, path, words):
    doc = book()
    change(doc)
    for read in (tio.from_dict, lambda d: tio.loads(json.dumps(d))):
        with pytest.raises(FormatError) as err:
            read(doc)
        assert err.value.path == path
        assert str(err.value).startswith(f"{path or '(document)'}: ") and words in str(err.value)


def circuit_doc():
    dev = demo.example_device()
    circ = demo.example_circuit()
    demo.compile_circuit(dev, circ)
    return tio.to_dict(circ.get_measurement_info())


@pytest.mark.parametrize(
    "change, path, words",
    [
        (setp(("instructions", 2, "qubits"), 2), "instructions[2].qubits", "expected an array"),
        (setp(("instructions", 2, "nm"), KeyError), "instructions[2]", "missing field 'nm'"),
        (setp(("instructions", 2, "class"), "INSTR"), "instructions[2].class", "'GATE'"),
        (setp(("instructions", 2, "kwds"), [1]), "instructions[2].kwds", "expected an object"),
        (setp(("MGates", 1), 99), "MGates[1]", "index of an instruction"),
        (setp(("pin_gate",), True), "pin_gate", "index of an instruction"),
        (setp(("all_qubits",), [[0]]), "all_qubits", "array of qubits"),
    ],
)
def test_bad_circuit_documents(change, path, words):
    doc = circuit_doc()
    change(doc)
    with pytest.raises(FormatError, match=words) as err:
        tio.from_dict(doc)
    assert err.value.path == path


class Endless:
    """A file that never ends."""

    def read(self, n=-1):
        assert n >= 0, "the reader asked for everything"
        return "[" * n


@pytest.mark.parametrize(
    "text, words",
    [
        ("[" * 100_000 + "]" * 100_000, "nested deeper than 100 levels"),
        ('{"a": ' * 5000 + "1" + "}" * 5000, "nested deeper than 100 levels"),
        ('{"format": "tarvix", "version": 1, "kind": "rulebook", "rules": {}, "rules": {}}', "'rules' appears twice"),
        ('{"format": "tarvix", "version": NaN}', "NaN is not JSON"),
        ('{"format": "tarvix", "version": 1' + "0" * 5000 + "}", "not valid JSON|newer than"),
        ('{"format": "tarvix", "version": 1,', "not valid JSON"),
        (b'{"format": "tarvix\xff"}', "not UTF-8"),
        ('"[[[[" ' + "x" * 200, "not valid JSON"),
    ],
)
def test_hostile_text_gives_a_format_error(text, words):
    with pytest.raises(FormatError, match=words):
        tio.loads(text)


def test_size_limit_stops_reading():
    with pytest.raises(FormatError, match="longer than 1000 characters"):
        tio.load(Endless(), max_bytes=1000)
    with pytest.raises(FormatError, match="longer than"):
        tio.load(Endless())
    text = tio.dumps(demo.example_device())
    with pytest.raises(FormatError, match="longer than"):
        tio.loads(text, max_bytes=len(text) - 1)
    assert type(tio.loads(text, max_bytes=len(text))) is demo.Device


def test_deep_python_data_gives_a_format_error():
    deep = 1
    for _ in range(5000):
        deep = [deep]
    doc = tio.to_dict(Intentor())
    doc["will"]["kw"] = {"x": deep}
    with pytest.raises(FormatError, match="nested deeper"):
        tio.from_dict(doc)
    with pytest.raises(FormatError, match="nested deeper") as err:
        tio.to_dict(Intentor(x=deep))
    assert err.value.path.startswith("will.kw.x[0][0]")


@pytest.mark.parametrize("bottom", [1, complex(1, -math.inf), (1, 2.0), {0: "a"}, {"$x": 1}, np.array([[1.0]])])
def test_the_deepest_value_the_writer_accepts_reads_back(bottom):
    def nest(n):
        v = bottom
        for _ in range(n):
            v = [v]
        return Intentor(x=v)

    n = 80
    tio.dumps(nest(n))
    while True:
        try:
            text = tio.dumps(nest(n + 1))
        except FormatError as e:
            assert "nested deeper" in str(e)
            break
        n += 1
    assert 90 < n < tio.MAX_DEPTH
    assert canon(tio.loads(text).kw) == canon(nest(n).kw)


# --- what cannot be written --------------------------------------------------------------------


def local_will():
    class Local(Intentor):
        pass

    return Local()


def with_attribute():
    w = X_p()
    w.note = "calibrated today"
    return w


loop = [1]
loop.append(loop)


@pytest.mark.parametrize(
    "make, path, words",
    [
        (
            lambda: Intentor(shape=lambda X, pd, cp: X),
            "will.kw.shape",
            "cannot write a value of type builtins.function",
        ),
        (lambda: Intentor(x={1, 2}), "will.kw.x", "type builtins.set"),
        (lambda: Intentor(x=loop), "will.kw.x[1]", "contains itself"),
        (lambda: Intentor(x=np.array([1.0], dtype=">f8")), "will.kw.x", "dtype"),
        (lambda: Intentor(x=np.array(["a"])), "will.kw.x", "dtype"),
        (local_will, "will.will", "has no import path"),
        (with_attribute, "will", "attributes besides kw"),
        (lambda: RULE(d=[[X_p(), "X"]]), "rule.line_tracks.d[0][1]", "expected a pulse will"),
        (lambda: RULE(d=X_p()), "rule.line_tracks.d", "list of tracks"),
        (lambda: RULE_COMP([[0, RULE_COMP()]]), "rule.entries[0].rule", "expected a RULE"),
        (lambda: type("MyRule", (RULE,), {})(), "rule", "expected a RULE or a RULE_COMP, got MyRule"),
        (lambda: Circuit([type("Op", (INSTRUCTION,), {})("X", 0)]), "instructions[0]", "got Op"),
    ],
)
def test_objects_without_a_file_form(make, path, words):
    with pytest.raises(FormatError, match=words) as err:
        tio.dumps(make())
    assert err.value.path == path


def test_writing_needs_a_known_kind_of_object():
    with pytest.raises(TypeError, match="cannot write a int"):
        tio.to_dict(42)
    with pytest.raises(TypeError):
        tio.to_dict({"X": RULE(), "Y": 3})
    qi = demo.example_device().qubits_info
    qi["0"]["d"]["pdt"]["shape"] = print
    with pytest.raises(FormatError) as err:
        tio.to_dict(demo.Device({}, qi, {}))
    assert err.value.path == 'qubits_info["0"].d.pdt.shape'


# --- the file itself ----------------------------------------------------------------------------


def test_text_is_readable_utf8_and_keeps_key_order(tmp_path, validator):
    info = {"0": {"d": {"nm": "q0_µ", "pdt": {"z": 1, "a": 2.0, "m": (3,)}, "cp": {}}}}
    dev = demo.Device({"X": RULE(d=[[X_p()]])}, info, {"q0_µ": {"N": 4, "srate": 1e9, "offset_global": 0.0}})
    with open(tmp_path / "dev.json", "wb") as f:
        tio.dump(dev, f)
    raw = (tmp_path / "dev.json").read_bytes()
    assert "q0_µ".encode() in raw and raw.endswith(b"}\n")
    assert raw.startswith(b'{\n  "format": "tarvix",\n  "version": 1,\n  "kind": "device",\n')
    assert max(len(line) for line in raw.decode().splitlines()) <= 100
    back = tio.load(stdio.BytesIO(raw))
    assert canon(back.qubits_info) == canon(info)
    assert list(back.qubits_info["0"]["d"]["pdt"]) == ["z", "a", "m"]


@pytest.mark.parametrize(
    "doc",
    [
        {"format": "tarvix", "version": 2, "kind": "will", "will": {"will": "X_p"}},
        {"format": "tarvix", "version": 1, "kind": "will", "will": {"will": "X_p", "kw": {"a": {"$x": 1}}}},
        {"format": "tarvix", "version": 1, "kind": "rule", "rule": {"type": "RULE", "line_tracks": {"_d": []}}},
        {
            "format": "tarvix",
            "version": 1,
            "kind": "rulebook",
            "rules": {"X": {"type": "RULE_COMP", "entries": [{"keys": ["a"], "rule": {}}]}},
        },
    ],
)
def test_schema_refuses_what_the_reader_refuses(doc, validator):
    assert not validator.is_valid(doc)
    with pytest.raises(FormatError):
        tio.from_dict(doc)


def test_format_error_is_a_value_error_that_pickles():
    with pytest.raises(ValueError) as err:
        tio.loads('{"format": "tarvix", "version": 1, "kind": "rulebook", "rules": {"X": 1}}')
    back = pickle.loads(pickle.dumps(err.value))
    assert type(back) is FormatError and back.path == "rules.X" and str(back) == str(err.value)


def test_quickstart_saves_and_loads_the_demo_device(tmp_path, validator):
    import subprocess
    from pathlib import Path

    script = Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"
    path = tmp_path / "device.json"

    def run(*args):
        cmd = [sys.executable, str(script), "--out", str(tmp_path / "pics"), *args]
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout

    built, saved, loaded = run(), run("--save", str(path)), run("--load", str(path))
    assert built == saved == loaded and "q0_xy" in built
    validator.validate(json.loads(path.read_text("utf-8")))
