"""Mistakes made while compiling: the documented error, unchanged, with the context in its notes."""

import gc
import sys
import weakref

import pytest

from tarvix import demo
from tarvix.circuit import ASAP, Circuit, collect_pdc, instructification, semi_apply
from tarvix.gatebook import X_p, Y_p
from tarvix.intentor import Intentor
from tarvix.rule import RULE, RULE_COMP
from tarvix.wavesmith import pdc2pulse, rng

G = {}
instructification(["X", "Y", "CZ", "B", "PIN", "Q", "SW"], G)
HAS_NOTES = sys.version_info >= (3, 11)
LINE = {"N": 100, "srate": 1e9, "offset_global": 0.0}


def compile_(dev, *ins):
    return semi_apply(Circuit(list(ins)), dev.rules, dev.qubits_info)


def _no_rule(dev):
    compile_(dev, G["X"](0), G["Q"](1))


def _reversed_rule(dev):
    compile_(dev, G["CZ"](1, 0))


def _no_qubit_info(dev):
    compile_(dev, G["X"](7))


def _reversed_qubit_info(dev):
    dev.rules["SW"] = RULE_COMP([["*", RULE(d=[[X_p()]])]])
    compile_(dev, G["SW"](1, 0))


def _no_calibration(dev):
    del dev.qubits_info["0"]["d"]["cp"]["pi"]
    compile_(dev, G["X"](0))


def _no_phase_offs(dev):
    del dev.qubits_info["1"]["d"]["cp"]["pi"]["phase_offs"]
    compile_(dev, G["Y"](1))


def _no_vz(dev):
    del dev.qubits_info["0"]["d"]["pdt"]["vz"]
    compile_(dev, G["X"](0))


def _no_marker(dev):
    dev.rules["Y"] = RULE(dx=[[Y_p()]])
    compile_(dev, G["Y"](0))


def _no_template(dev):
    del dev.qubits_info["0"]["d"]["pdt"]
    compile_(dev, G["X"](0))


def _pin_without_tm(dev):
    compile_(dev, G["X"](0), G["PIN"]())


def _will_class(dev):
    dev.rules["X"] = RULE(d=[[X_p]])
    compile_(dev, G["X"](0))


def _keyword_clash(dev):
    compile_(dev, G["X"](0, d__0__0__cp=1))


def _unknown_rule_object(dev):
    dev.rules["X"] = "nope"
    compile_(dev, G["X"](0))


def _get_pd_alone(dev):
    X_p().get_pd(dev.qubits_info["0"]["d"]["pdt"], {"pi2": {}})


class Ampl_p(Intentor):
    __mnr_type__ = "Ampl_p"

    def will(self, w, cp):
        w["amp"] = cp["ampl"]


def _python_will(dev):
    Ampl_p().get_pd({}, {"amp": 1})


def _python_will_in_rule(dev):
    dev.rules["X"] = RULE(d=[[X_p()], [X_p(), Ampl_p()]])
    compile_(dev, G["X"](0))


def _scheduled_first(dev):
    ASAP(Circuit([G["X"](0)]))


def _collected_first(dev):
    collect_pdc(Circuit([G["X"](0)]))


def _barrier_scheduled_first(dev):
    ASAP(Circuit([G["X"](0), G["B"]()]))


def _rng_without_width_or_plateau(dev):
    rng({"pos": 0}, 0, 1e9, 100)


def _one_dict_to_the_sampler(dev):
    pdc2pulse({"pos": 0, "width": 1e-8, "plateau": 0, "amp": 1, "shape": "cos"}, LINE)


def _sampler_missing_key(dev):
    pdc2pulse([{"pos": 0, "width": 1e-8, "plateau": 0, "amp": 1, "shape": "cos", "phase": 0, "phase1": 0}], LINE)


X0 = "in instruction #0 of the circuit, X(0), qubit key '0', rule of 'X'"
PULSE_D = "in pulse 0 of track 0 on marker 'd' (line 'q0_xy'), will X_p"
NO_LTS = "instruction #0 of the circuit, X(0), has no line tracks (lts is None): apply the rules with semi_apply"

MISTAKES = [
    (
        _no_rule,
        KeyError,
        ("Q",),
        ["in instruction #1 of the circuit, Q(1); rules has gates: X, Y, X2, Y2, mX2, VZ, CZ, M, B, PIN"],
    ),
    (
        _reversed_rule,
        AssertionError,
        ("The rule is None",),
        [
            "in instruction #0 of the circuit, CZ(1,0), qubit key '1x0', rule of 'CZ'; the composite rule has "
            "entries for: 0x1, and no default ('*'); the reversed pair '0x1' has one"
        ],
    ),
    (
        _no_qubit_info,
        KeyError,
        ("7",),
        ["in instruction #0 of the circuit, X(7), qubit key '7', rule of 'X'; qubits_info has: 0, 1, 2, 0x1"],
    ),
    (
        _reversed_qubit_info,
        KeyError,
        ("1x0",),
        [
            "in instruction #0 of the circuit, SW(1,0), qubit key '1x0', rule of 'SW' (composite default '*'); "
            "qubits_info has: 0, 1, 2, 0x1; the reversed pair '0x1' has one"
        ],
    ),
    (_no_calibration, KeyError, ("pi",), ["calibration has: pi2, vz", "in get_pd of X_p, in its will", PULSE_D, X0]),
    (
        _no_phase_offs,
        KeyError,
        ("phase_offs",),
        [
            "calibration 'pi' has: amp, width, plateau, drag_scale",
            "in get_pd of Y_p, in its will",
            "in pulse 0 of track 0 on marker 'd' (line 'q1_xy'), will Y_p",
            "in instruction #0 of the circuit, Y(1), qubit key '1', rule of 'Y'",
        ],
    ),
    (
        _no_vz,
        KeyError,
        ("vz",),
        ["neither the template nor calibration 'pi' has 'vz'", "in get_pd of X_p, in its will", PULSE_D, X0],
    ),
    (
        _no_marker,
        KeyError,
        ("dx",),
        [
            "on marker 'dx': the qubit information has markers: d, r, z",
            "in instruction #0 of the circuit, Y(0), qubit key '0', rule of 'Y'",
        ],
    ),
    (_no_template, KeyError, ("pdt",), ["on marker 'd': its line record has: nm, cp", X0]),
    (
        _pin_without_tm,
        KeyError,
        ("tm",),
        ["in instruction #1 of the circuit, PIN(), qubit key '', rule of 'PIN'; its keywords: nothing"],
    ),
    (
        _will_class,
        TypeError,
        ("pulse 0 of track 0 on marker 'd' is the class X_p, not a pulse will: write X_p() in the rule",),
        ["in pulse 0 of track 0 on marker 'd' (line 'q0_xy'), will X_p (a class)", X0],
    ),
    (
        _keyword_clash,
        TypeError,
        ("get_pd() got multiple values for argument 'cp'",),
        [PULSE_D, "in instruction #0 of the circuit, X(0,d__0__0__cp=1), qubit key '0', rule of 'X'"],
    ),
    (
        _unknown_rule_object,
        Exception,
        ("get-rule The instance nope is not known!",),
        [X0],
    ),
    (_get_pd_alone, KeyError, ("pi",), ["calibration has: pi2", "in get_pd of X_p, in its will"]),
    (_python_will, KeyError, ("ampl",), ["calibration has: amp", "in get_pd of Ampl_p, in its will"]),
    (
        _python_will_in_rule,
        KeyError,
        ("ampl",),
        [
            "calibration has: pi, pi2, vz",
            "in get_pd of Ampl_p, in its will",
            "in pulse 1 of track 1 on marker 'd' (line 'q0_xy'), will Ampl_p",
            X0,
        ],
    ),
    (
        _scheduled_first,
        AttributeError,
        ("'NoneType' object has no attribute 'values'",),
        [NO_LTS + " before scheduling"],
    ),
    (
        _collected_first,
        AttributeError,
        ("'NoneType' object has no attribute 'items'",),
        [NO_LTS + " before collecting"],
    ),
    (
        _barrier_scheduled_first,
        ValueError,
        ("_ASAP: cannot schedule B(), it acts on no qubits",),
        [
            "in instruction #1 of the circuit, B(), while scheduling it (_ASAP); B and PIN written without qubits "
            "get every qubit of the circuit from semi_apply: apply the rules before scheduling"
        ],
    ),
    (_rng_without_width_or_plateau, KeyError, ("width",), []),
    (
        _one_dict_to_the_sampler,
        TypeError,
        (
            "pds must be a list of pulse descriptions, not a dict: pass [pd] for one pulse description, "
            "or pdc[line] for one line of a collection",
        ),
        [],
    ),
    (
        _sampler_missing_key,
        KeyError,
        ("freq",),
        ["in pulse description 0 of pds, which has: pos, width, plateau, amp, shape, phase, phase1"],
    ),
]


@pytest.mark.parametrize("mistake, exc_type, args, notes", MISTAKES, ids=[m[0].__name__.strip("_") for m in MISTAKES])
def test_mistake_keeps_its_error_and_says_where(mistake, exc_type, args, notes):
    with pytest.raises(exc_type) as err:
        mistake(demo.example_device())
    assert type(err.value) is exc_type
    assert err.value.args == args
    if HAS_NOTES:
        assert getattr(err.value, "__notes__", []) == notes
    else:
        assert not hasattr(err.value, "__notes__")


def test_notes_keep_no_reference_to_the_circuit():
    dev = demo.example_device()
    ins = G["X"](7)
    ref = weakref.ref(ins)
    with pytest.raises(KeyError) as err:
        semi_apply(Circuit([ins]), dev.rules, dev.qubits_info)
    del ins
    gc.collect()
    assert ref() is None
    assert all(type(n) is str for n in getattr(err.value, "__notes__", []))
