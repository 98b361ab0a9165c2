"""Rule application over a circuit shares one result among repeated gates while
no Python code can run; these tests hold it to the general path's results and
check that anything able to run Python code (a will written in Python, a
finaliser run by the cycle collector, a gc callback) stops the sharing."""

import gc
import importlib.util
import sys
from pathlib import Path

import pytest

from tarvix import demo
from tarvix.circuit import INSTRUCTION, Circuit, semi_apply, semi_apply_simple
from tarvix.gatebook import X_p
from tarvix.rule import RULE


class Rules(dict):
    """A dict subclass: rule application takes its general path for it."""


def _exact_comparison():
    """The benchmarks' exact record comparison (values and types, key order, floats bit for bit)."""
    path = Path(__file__).parents[1] / "benchmarks" / "_exact.py"
    found = importlib.util.spec_from_file_location("_exact", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.same


same = _exact_comparison()


@pytest.fixture
def dev():
    return demo.example_device(4)


def plan():
    """Repeated gates, keywords of different number kinds (1 and 1.0, 0.0 and -0.0), a
    marker-targeted keyword, a composite rule, measurements and barriers."""
    gates = [("X", (0,), {}), ("Y2", (1,), {}), ("VZ", (0,), {"vz": 0.25}), ("CZ", (0, 1), {}), ("M", (2,), {})]
    gates += [("VZ", (0,), {"vz": 1}), ("VZ", (0,), {"vz": 1.0}), ("VZ", (1,), {"vz": 0.0}), ("VZ", (1,), {"vz": -0.0})]
    gates += [("X", (3,), {"d__amp": 0.5}), ("B", (), {}), ("X", (0,), {}), ("CZ", (2, 3), {}), ("M", (2,), {})]
    return gates * 3 + [("VZ", (0,), {"vz": 0.25}), ("X", (0,), {"d__amp": 0.5})]


def instructions():
    return [INSTRUCTION(nm, *qs, **kw) for nm, qs, kw in plan()]


def all_objects(inss):
    for ins in inss:
        yield ins.lts
        for tracks in ins.lts.values():
            yield tracks
            for track in tracks:
                yield track
                yield from track


@pytest.mark.parametrize("whole_circuit", [True, False])
def test_results_equal_the_general_path_and_are_new_objects(dev, whole_circuit):
    shared, general = instructions(), instructions()
    if whole_circuit:
        semi_apply(Circuit(shared), dev.rules, dev.qubits_info)
        semi_apply(Circuit(general), Rules(dev.rules), dev.qubits_info)
    else:
        semi_apply_simple(shared, dev.rules, dev.qubits_info)
        semi_apply_simple(general, Rules(dev.rules), dev.qubits_info)
    for a, b in zip(shared, general):
        assert same(a.dur, b.dur) and same(a.lts, b.lts) and a.qubits == b.qubits
    objects = list(all_objects(shared))
    assert len({id(o) for o in objects}) == len(objects)  # no list or pulse description is shared

    # A value the will computes (vz plus the calibration's phase offset) is made once
    # and shared by the copies: the sign that the shared path was taken.
    def vz(inss):
        return [ins.lts["q0_xy"][0][0]["vz"] for ins in inss if ins.nm == "X" and ins.qubits == (0,) and not ins.kwds]

    assert len({id(v) for v in vz(shared)}) == 1
    assert len({id(v) for v in vz(general)}) == len(vz(general)) > 1


def test_applying_again_replaces_the_results(dev):
    circ = Circuit(instructions())
    semi_apply(circ, dev.rules, dev.qubits_info)
    first = [ins.lts for ins in circ.ins]
    semi_apply(circ, dev.rules, dev.qubits_info)
    assert all(ins.lts is not old and same(ins.lts, old) for ins, old in zip(circ.ins, first))


def amps(circ, line="q0_xy"):
    return [ins.lts[line][0][0]["amp"] for ins in circ.ins if line in ins.lts]


def x_on_q0(n):
    return [INSTRUCTION("X", 0) for _ in range(n)]


def test_a_will_written_in_python_ends_the_sharing(dev):
    cp = dev.qubits_info["0"]["d"]["cp"]

    class Retune(X_p):
        def will(self, w, cp_):
            cp["pi"]["amp"] = 0.9
            super().will(w, cp_)

    rules = dict(dev.rules, RETUNE=RULE(d=[[Retune()]]))
    circ = Circuit(x_on_q0(2) + [INSTRUCTION("RETUNE", 1)] + x_on_q0(2))
    semi_apply(circ, rules, dev.qubits_info)
    assert amps(circ) == [0.62, 0.62, 0.9, 0.9]


# From 3.12 on the collector runs only between bytecodes, never inside a call into C.
collector_in_calls = pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="the collector cannot run inside the call on this Python"
)


@pytest.fixture
def young_threshold():
    """Collections of the youngest generation every few allocations during the test."""
    old = gc.get_threshold()
    gc.set_threshold(20, old[1], old[2])
    yield
    gc.set_threshold(*old)


class Finaliser:
    """Part of a reference cycle; its finaliser retunes the pi pulse of a calibration."""

    def __init__(self, cp):
        self.cp, self.me = cp, self

    def __del__(self):
        self.cp["pi"]["amp"] = 0.9


@collector_in_calls
def test_a_finaliser_run_by_the_collector_ends_the_sharing(dev, young_threshold):
    cp = dev.qubits_info["0"]["d"]["cp"]
    circ = Circuit(x_on_q0(300))
    gc.collect()
    Finaliser(cp)  # garbage, found by the next collection
    semi_apply(circ, dev.rules, dev.qubits_info)
    seen = amps(circ)
    changed = seen.index(0.9)
    assert 0 < changed and seen[changed:] == [0.9] * (len(seen) - changed)


@collector_in_calls
def test_a_gc_callback_ends_the_sharing(dev, young_threshold):
    cp = dev.qubits_info["0"]["d"]["cp"]

    armed = False

    def retune(phase, info):
        if armed:
            cp["pi"]["amp"] = 0.9

    circ = Circuit(x_on_q0(300))
    gc.callbacks.append(retune)
    try:
        gc.collect()
        armed = True
        semi_apply(circ, dev.rules, dev.qubits_info)
    finally:
        gc.callbacks.remove(retune)
    seen = amps(circ)
    changed = seen.index(0.9)
    assert 0 < changed and seen[changed:] == [0.9] * (len(seen) - changed)


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("fails", [False, True])
def test_the_collectors_state_is_given_back(dev, enabled, fails):
    inss = x_on_q0(3000) + ([INSTRUCTION("X", 7)] if fails else [])
    collections = gc.get_stats()[0]["collections"]
    (gc.enable if enabled else gc.disable)()
    try:
        if fails:
            with pytest.raises(KeyError):
                semi_apply(Circuit(inss), dev.rules, dev.qubits_info)
        else:
            semi_apply(Circuit(inss), dev.rules, dev.qubits_info)
        assert gc.isenabled() == enabled
        if not enabled:
            assert gc.get_stats()[0]["collections"] == collections
    finally:
        gc.enable()
