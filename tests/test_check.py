"""tarvix.check: the circuit checker finds the mistakes and changes nothing."""

import math
import pickle

import pytest

from tarvix import demo
from tarvix.check import CircuitCheckError, Finding, check_circuit
from tarvix.circuit import _ASAP, ALAP, ASAP, Circuit, instructification, semi_apply
from tarvix.gatebook import X_p, Y_p
from tarvix.rule import RULE, RULE_COMP

G = {}
instructification(["X", "Y", "X2", "CZ", "M", "B", "PIN", "VZ", "XX", "SW"], G)


def device():
    return demo.example_device()


def circuit(*ins):
    return Circuit(list(ins))


def applied(dev, *ins, schedule=None, **kw):
    circ = semi_apply(circuit(*ins), dev.rules, dev.qubits_info)
    if schedule is not None:
        schedule(circ, **kw)
    return circ


# Each case builds (circuit, rules, qubits_info, line_info) on a fresh example
# device and lists the findings expected: (severity, code, line, words of the message).
def _typos(dev):
    return circuit(G["X"](0, d__0__0__ampp=0.3, dd__amp=0.2, d__3__0__amp=1, d__0__5__amp=1)), dev


def _override(dev):
    late = G["X"](0, amp=0.2, d__amp=0.1)  # the more specific one comes later: as meant
    return circuit(G["X"](0, d__0__0__amp=0.1, amp=0.2), late, G["X"](0, d__0__0__amp=0.1, amp=0.2)), dev


def _clash(dev):
    return circuit(G["X"](0, d__0__0__cp=1)), dev


def _no_rule(dev):
    return circuit(G["XX"](0)), dev


def _reversed_rule(dev):
    return circuit(G["CZ"](1, 0)), dev


def _reversed_info(dev):
    dev.rules["SW"] = RULE_COMP([["*", RULE()]])
    return circuit(G["SW"](1, 0), G["X"](7)), dev


def _will_class(dev):
    dev.rules["X"] = RULE(d=[[X_p]])
    return circuit(G["X"](0)), dev


def _will_fails(dev):
    del dev.qubits_info["0"]["d"]["cp"]["pi"]
    return circuit(G["X"](0)), dev


def _bad_rules(dev):
    dev.rules["Y"] = RULE(dx=[[Y_p()]])
    dev.rules["B"] = RULE(d=[[X_p()]])
    return circuit(G["Y"](0), G["B"](), G["PIN"](), G["X"]), dev


def _template(dev):
    pdt = dev.qubits_info["0"]["d"]["pdt"]
    del pdt["freq"]
    pdt["shape"] = "coss"
    return circuit(G["X"](0)), dev


def _bad_numbers(dev):
    return circuit(G["X"](0, amp=math.nan, d__0__0__width=-1e-9)), dev


def _bad_calibration(dev):
    dev.qubits_info["1"]["d"]["cp"]["pi"]["amp"] = math.inf
    return applied(dev, G["X"](1)), dev


def _alap(dev):
    return applied(dev, G["X"](0), G["M"](0), schedule=ALAP), dev


def _alap_lines(dev):
    return applied(dev, G["X"](0), G["M"](0), schedule=ALAP), dev, dev.lines


def _past_the_end(dev):
    return applied(dev, G["X"](0), G["X"](0), schedule=ASAP, st_pos=1.17e-6), dev, dev.lines


def _twice(dev):
    circ = applied(dev, G["X"](0), G["X"](0), schedule=ASAP, st_pos=1e-8)
    ASAP(circ, st_pos=1e-8)
    return circ, dev


def _overlap(dev):
    dev.rules["X"] = RULE(d=[[X_p()], [Y_p()]])
    return applied(dev, G["X"](0), schedule=ASAP), dev


def _scheduled_first(dev):
    circ = circuit(G["X"](0))
    _ASAP(circ)
    return circ, dev


def _partly(dev):
    circ = applied(dev, G["X"](0))
    circ.ins.append(G["X"](0))
    return circ, dev


def _clean(dev):
    return demo.example_circuit(), dev


def _clean_scheduled(dev):
    return applied(dev, G["X"](0), G["CZ"](0, 1), G["M"](1), schedule=ASAP), dev, dev.lines


CASES = [
    (_clean, []),
    (_clean_scheduled, []),
    (
        _typos,
        [
            ("warning", "unknown-key", "q0_xy", "sets 'ampp'", "did you mean 'd__0__0__amp'?"),
            ("warning", "unknown-marker", None, "no marker 'dd'", "did you mean 'd__amp'?"),
            ("warning", "unknown-track", "q0_xy", "no track '3'"),
            ("warning", "unknown-pulse", "q0_xy", "no pulse '5'"),
        ],
    ),
    (
        _override,
        [
            (
                "warning",
                "keyword-overridden",
                "q0_xy",
                "'amp' comes after 'd__0__0__amp'",
                "(2 times; the first is shown)",
            )
        ],
    ),
    (_clash, [("error", "keyword-clash", None, "'d__0__0__cp'", "parameter of get_pd")]),
    (_no_rule, [("error", "no-rule", None, "no rule for gate 'XX'", "did you mean 'X'")]),
    (_reversed_rule, [("error", "no-rule-for-qubits", None, "'1x0'", "reversed pair '0x1'")]),
    (
        _reversed_info,
        [
            ("error", "no-qubit-info", None, "'1x0'", "reversed pair '0x1'"),
            ("error", "no-qubit-info", None, "'7'", "it has: 0, 1, 2, 0x1"),
        ],
    ),
    (_will_class, [("error", "will-is-class", "q0_xy", "the class X_p", "write X_p()")]),
    (_will_fails, [("error", "will-fails", "q0_xy", "KeyError('pi')", "calibration has: pi2, vz")]),
    (
        _bad_rules,
        [
            ("error", "unknown-marker", "dx", "marker 'dx'", "did you mean 'd'"),
            ("error", "unknown-marker", "d", "rule must have no markers"),
            ("error", "pin-without-tm", None, "tm"),
            ("error", "not-an-instruction", None, "partial", "not called"),
        ],
    ),
    (
        _template,
        [
            ("error", "missing-key", "q0_xy", "lack 'freq'"),
            ("error", "unknown-shape", "q0_xy", "'coss'", "did you mean 'cos'"),
        ],
    ),
    (
        _bad_numbers,
        [
            ("error", "not-finite", "q0_xy", "'amp' is nan"),
            ("error", "negative-duration", "q0_xy", "'width' is negative"),
        ],
    ),
    (_bad_calibration, [("error", "not-finite", "q1_xy", "'amp' is inf")]),
    (_alap, [("warning", "schedule-before-zero", None, "ALAP", "st_pos")]),
    (
        _alap_lines,
        [
            ("error", "pulse-before-grid", "q0_xy", "1 pulse starts before"),
            ("error", "pulse-before-grid", "q0_ro", "1 pulse starts before"),
        ],
    ),
    (_past_the_end, [("error", "pulse-after-grid", "q0_xy", "2 pulses end after", "at 1.2e-06")]),
    (_twice, [("warning", "pulse-outside-slot", "q0_xy", "added twice", "(2 times")]),
    (_overlap, [("warning", "pulse-overlap", "q0_xy", "1 pulse overlaps")]),
    (_scheduled_first, [("error", "scheduled-before-rules", None, "before semi_apply")]),
    (_partly, [("warning", "partly-applied", None, "1 of 2 instructions")]),
]


@pytest.mark.parametrize("build, expected", CASES, ids=[c[0].__name__.strip("_") for c in CASES])
def test_findings(build, expected):
    dev = device()
    circ, dev, *li = build(dev)
    found = [f for f in check_circuit(circ, dev.rules, dev.qubits_info, *li) if f.code != "vz-carried"]
    got = sorted((f.severity, f.code, f.line or "", f.message) for f in found)
    want = sorted(expected, key=lambda e: (e[0], e[1], e[2] or ""))
    assert [g[:3] for g in got] == [(w[0], w[1], w[2] or "") for w in want], [str(f) for f in found]
    for g, w in zip(got, want):
        for words in w[3:]:
            assert words in g[3], g[3]


def test_virtual_z_is_reported_per_line_and_nothing_is_changed():
    dev = device()
    circ = demo.example_circuit()
    before = pickle.dumps((circ, dev.rules, dev.qubits_info))
    found = check_circuit(circ, dev.rules, dev.qubits_info, dev.lines)
    assert pickle.dumps((circ, dev.rules, dev.qubits_info)) == before
    assert {(f.severity, f.code, f.line) for f in found} == {
        ("info", "vz-carried", line) for line in ("q0_xy", "q1_xy", "q2_xy")
    }
    assert "does not apply it" in found[0].message
    ASAP(semi_apply(circ, dev.rules, dev.qubits_info))
    before = pickle.dumps((circ, dev.rules, dev.qubits_info))
    assert {f.code for f in check_circuit(circ.ins, dev.rules, dev.qubits_info, dev.lines)} == {"vz-carried"}
    assert pickle.dumps((circ, dev.rules, dev.qubits_info)) == before


def test_raise_on_lists_every_finding_at_or_above_the_severity():
    dev = device()
    circ = circuit(G["CZ"](1, 0), G["X"](0, dd__amp=1), G["XX"](0))
    with pytest.raises(CircuitCheckError) as err:
        check_circuit(circ, dev.rules, dev.qubits_info, raise_on="error")
    assert isinstance(err.value, ValueError)
    assert [f.code for f in err.value.findings] == ["no-rule-for-qubits", "no-rule"]
    assert all(isinstance(f, Finding) for f in err.value.findings)
    assert str(err.value).splitlines()[0] == "2 problem(s) found in the circuit:"
    with pytest.raises(CircuitCheckError) as err:
        check_circuit(circ, dev.rules, dev.qubits_info, raise_on="warning")
    assert len(err.value.findings) == 3
    assert check_circuit(circuit(G["X"](0)), dev.rules, dev.qubits_info, raise_on="warning")[0].severity == "info"
    with pytest.raises(ValueError, match="raise_on"):
        check_circuit(circ, dev.rules, dev.qubits_info, raise_on="fatal")
