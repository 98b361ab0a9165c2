"""Every allocation of every main entry point may fail: the call must then
raise MemoryError (or its documented error), keep what it promises to keep and
leave no reference behind. Each case is swept by alloc_sweep.py in a fresh
interpreter (see there for what is checked after each injected failure), so a
crash, and nanobind's report of instances alive at exit, fail only that case.
"""

import io
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
from test_leaks import LI, _pd, _shape

from tarvix import circuit, demo, gatebook, intentor, rule, scoreline, vizar, wavesmith

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this Python has no allocation-fault injector", allow_module_level=True)

from alloc_sweep import Case, state  # noqa: E402  (needs _testcapi)

SWEEP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "alloc_sweep.py")

SHAPES = ["cos", "sine", "hcos", "hcos_asys", "sinedpi", "square", "tanh", "hyper"]


def _line(pds, **li):
    return Case(lambda _: wavesmith.pdc2pulse(pds, li), keep=[pds, li])


def _four_gates():
    """A four-instruction circuit like the one of the leak report: rotations, a barrier, a measurement."""
    g = {}
    circuit.instructification(["X", "Y2", "B", "M"], g)
    rules = {
        "X": rule.RULE(d=[[gatebook.X_p()]]),
        "Y2": rule.RULE(d=[[gatebook.Y2_p(), gatebook.X2_p()]]),
        "B": rule.RULE(),
        "M": rule.RULE(r=[[gatebook.M_p()]]),
    }
    dev = demo.example_device(1)
    dev.rules = rules
    return dev, lambda: circuit.Circuit([g["X"](0), g["Y2"](0, d__0__1__phase=0.1), g["B"](), g["M"](0)])


def _device():
    dev = demo.example_device()
    return dev, demo.example_circuit


def _applied(make, dev):
    def fresh():
        return circuit.semi_apply(make(), dev.rules, dev.qubits_info)

    return fresh


def _applied_fields(c):
    return [state((getattr(i, "dur", None), getattr(i, "lts", None)), ids=False) for i in c.ins] + [
        state(getattr(c, f, None), ids=False) for f in ("MGates", "all_qubits")
    ]


def _pd_positions(c):
    """Every pulse description's pos, in the order the flush moves them."""
    return [pd["pos"] for i in c.ins for tracks in i.lts.values() for t in tracks for pd in t]


def _positions(c):
    return [getattr(i, "pos", None) for i in c.ins] + _pd_positions(c)


def _compile(c, dev, schedule=circuit.ASAP):
    schedule(circuit.semi_apply(c, dev.rules, dev.qubits_info))
    return circuit.collect_pdc(c)


def _printed(c):
    out, sys.stdout = sys.stdout, io.StringIO()
    try:
        circuit.print_circuit(c)
        circuit.print_circuit_dag(c)
        circuit.print_circuit_dag_strid(c)
        return sys.stdout.getvalue().count("\n")
    finally:
        sys.stdout = out


def _linked(c):
    circuit.forwared_dag_circuit(c)
    circuit.backward_dag_circuit(c)
    return c


class _Will(intentor.Intentor):
    """A pulse will written in Python."""

    def will(self, w, cp):
        w["amp"] = cp["pi"]["amp"] * 0.5


def _wills():
    dev = demo.example_device()
    qi = dev.qubits_info
    d, r, z, c = qi["0"]["d"], qi["0"]["r"], qi["0"]["z"], qi["0x1"]["c"]
    return [
        (gatebook.X_p(amp=0.3), d),
        (gatebook.mY2_p(), d),
        (gatebook.Vz_p(), d),
        (gatebook.I_p(), d),
        (gatebook.M_p(), r),
        (gatebook.F_p(), z),
        (gatebook.Coup_off_p(), c),
        (intentor.Intentor(width=1e-8), d),
        (_Will(), d),
    ]


def case_sampler_shapes():
    pds = [_pd(shape=s, pos=10e-9 + 50e-9 * k, epsilon=2.0, scale_a=0.1, left_scale=0.8) for k, s in enumerate(SHAPES)]
    return _line(pds, N=1000, srate=2e9, offset_global=0.01)


def case_sampler_callable_shape():
    return _line([_pd(shape=_shape), _pd(pos=60e-9)], N=400, srate=2e9, offset_global=0.0)


def case_sampler_filters():
    return _line([_pd(), _pd(pos=80e-9, shape="hyper", epsilon=2.0)], **LI)


def case_sampler_bias_steps():
    steps = [_pd(edge_shape="sine_edge", amp=0.2, pos=50e-9), _pd(pos=120e-9), _pd(edge_shape="sine_edge", amp=0.0)]
    return _line(steps, N=400, srate=2e9, offset_global=0.05)


def case_sampler_missing_key():
    pds = [_pd(), {"pos": 0, "width": 1e-9}]  # the second one lacks "plateau"
    return Case(lambda _: wavesmith.pdc2pulse(pds, LI), keep=[pds, LI], raises=[KeyError])


def case_filter_functions():
    X, Y = np.linspace(0, 1e-6, 200), np.ones(200, complex)
    desc = [1.0, 0.1, 20e-9, 0.5e-9]
    return Case(
        lambda _: (
            wavesmith.fix(X, Y, [wavesmith.cal_iir_coef(desc)], [0.1, 1.0, [0.5, 0.5]]),
            wavesmith.IIR_filtering(1.1, -0.9, 0.8, [X, Y]),
            wavesmith.FIR_filtering([0.5, 0.5], 0.1, 1.0, [X, Y]),
        ),
        keep=[X, Y, desc],
    )


def case_shape_functions():
    X = np.linspace(0, 100e-9, 200)
    pd = _pd(epsilon=2.0)
    return Case(
        lambda _: (
            [wavesmith.shapeTable[s](X, pd, None) for s in SHAPES],
            wavesmith.sine_edge(X, 50e-9, 20e-9, 0.1, 0.9),
            wavesmith.carrier(X, 150e6, 0.1, 0.01),
            wavesmith.mpdc({"a": [pd]}, {"a": [pd], "b": []}),
        ),
        keep=[X, pd],
    )


def case_scoreline():
    pds = [_pd(pos=10e-9 + 60e-9 * k) for k in range(3)]

    def sample(line):
        W = line.sample(2e9)
        line << 1e-9
        return W

    return Case(
        sample,
        fresh=lambda: scoreline.Scoreline([dict(pd) for pd in pds], 0, 2e-7),
        result=lambda W, line: state((W, line.pds), ids=False),
        keep=[pds],
    )


def case_get_pd():
    wills = _wills()
    return Case(lambda _: [w.get_pd(line["pdt"], line["cp"], phase=0.2) for w, line in wills], keep=[wills])


def case_rule_semi_apply():
    r = rule.RULE(d=[[gatebook.X_p(), gatebook.X2_p()], [gatebook.Y2_p()]], z=[[gatebook.F_p()]], _align="center")
    qi = demo.example_device(1).qubits_info["0"]
    kw = {"d__0__1__phase": 0.5, "X__amp": 0.2, "z__0__0__plateau": 2e-8}
    return Case(lambda _: r.semi_apply(qi, **kw), keep=[r, qi, kw])


def case_rule_construction():
    wills = [gatebook.X_p(), gatebook.Y2_p()]
    return Case(lambda _: rule.RULE(d0=[wills], z0=[[wills[0]]], _align="right"), keep=[wills])


def case_nanobind_dispatch():
    """Where nanobind itself allocates: a method looked up as an attribute (a
    bound method), extra positional and keyword arguments (a tuple, a dict)."""
    rc = rule.RULE_COMP()
    kw = {"d": [[gatebook.X_p()]], "_align": "center"}
    return Case(
        lambda _: (rc.add_element, rule.RULE(**kw), circuit.INSTRUCTION("CZ", 0, 1, **kw)),
        keep=[rc, kw],
        result=lambda v, _: [type(x).__name__ for x in v],
    )


def case_rule_comp():
    r = rule.RULE(d=[[gatebook.X_p(), gatebook.Y_p()]])
    desc = [[0, r], [range(1, 4), r], ["*", r], [["5", (6,)], r], ["7", r]]

    def build(_):
        rc = rule.RULE_COMP(desc)
        rc.add_element(8, r)
        return rc, rule.get_rule(rc, "2"), rule.get_rule(rc, "9")

    return Case(build, keep=[r, desc], result=lambda v, _: (sorted(vars(v[0])["complex_dict"]), v[1] is r, v[2] is r))


def case_vizar():
    kw = {"amp": 1, "d0__phase": 2, "X__0__w": 3, "d1__x": 4}
    parts = ["d0", "0", "amp"]
    pd = {"width": 4e-8, "plateau": 1e-8}
    return Case(
        lambda _: (
            vizar.catch(kw, "d0"),
            vizar.to_xqubits((0, 12, 3)),
            vizar.from_xqubits("0x12x3"),
            vizar.u2split("d0__0__amp"),
            vizar.join_kw(parts),
            vizar.merge_dict(kw, pd),
            vizar.pulse_duration(pd),
            vizar.isit(rule.RULE, "RULE"),
            vizar.m_isit_in(gatebook.X_p, ["X_p", "Y_p"]),
        ),
        keep=[kw, parts, pd],
    )


def case_reprs_and_circuit_sequence():
    from tarvix.scoreline import Scoreline

    will = gatebook.X_p(amp=0.3, **{"a b": [1]})
    r = rule.RULE(d=[[will, gatebook.Vz_p()]], _align="center")
    comp = rule.RULE_COMP([[(0, 1), r], ["*", r]])
    ins = [circuit.INSTRUCTION("X", q % 3, amp=0.1) for q in range(30)]
    circ = circuit.Circuit(ins)
    line = Scoreline([{"pos": 0}], 0, 1e-6)

    def call(_):
        return [repr(o) for o in (will, r, comp, circ, line)], len(circ), list(circ), circ[3], circ[2:5]

    return Case(call, keep=[will, r, comp, ins, line])


def case_instructions():
    names = ["X", "CZ", "M"]

    def build(_):
        g = {}
        circuit.instructification(names, g)
        ins = [g["X"](0, d__amp=0.5), g["CZ"](0, 1), circuit.INSTRUCTION("Y", 2, a=1), circuit.GATE("M", 0)]
        c = circuit.Circuit(ins)
        return sorted(g), [str(i) for i in c.ins]

    return Case(build, keep=[names])


def case_compile_four_gates():
    dev, make = _four_gates()
    return Case(lambda c: _compile(c, dev), fresh=make, keep=[dev.rules, dev.qubits_info])


def case_compile_four_gates_alap():
    dev, make = _four_gates()
    return Case(lambda c: _compile(c, dev, circuit.ALAP), fresh=make, keep=[dev.rules, dev.qubits_info])


def case_semi_apply():
    dev, make = _device()
    return Case(
        lambda c: circuit.semi_apply(c, dev.rules, dev.qubits_info),
        fresh=make,
        keep=[dev.rules, dev.qubits_info],
        result=lambda c, _: _applied_fields(c),
        annotations=_applied_fields,
    )


def case_semi_apply_missing_key():
    dev, make = _device()

    def fresh():
        c = make()
        c.ins.insert(6, circuit.INSTRUCTION("X", 7))  # no qubit information for "7"
        return c

    return Case(
        lambda c: circuit.semi_apply(c, dev.rules, dev.qubits_info),
        fresh=fresh,
        keep=[dev.rules, dev.qubits_info],
        raises=[KeyError],
        annotations=_applied_fields,
    )


def case_asap():
    dev, make = _device()
    return Case(
        circuit.ASAP,
        fresh=_applied(make, dev),
        keep=[dev.rules, dev.qubits_info],
        annotations=_pd_positions,
        result=lambda c, _: _positions(c),
    )


def case_alap():
    dev, make = _device()
    return Case(
        lambda c: circuit.ALAP(c, st_pos=0),
        fresh=_applied(make, dev),
        keep=[dev.rules, dev.qubits_info],
        annotations=_pd_positions,
        result=lambda c, _: _positions(c),
    )


def case_collect_pdc():
    dev, make = _device()

    def fresh():
        return circuit.ASAP(circuit.semi_apply(make(), dev.rules, dev.qubits_info))

    return Case(circuit.collect_pdc, fresh=fresh, keep=[dev.rules, dev.qubits_info])


def case_dag_and_printers():
    dev, make = _device()
    return Case(lambda c: _printed(_linked(c)), fresh=make, keep=[dev.rules], collect=True)


def case_measurement_info():
    dev, make = _device()

    def fresh():
        return circuit.ASAP(circuit.semi_apply(make(), dev.rules, dev.qubits_info))

    return Case(lambda c: c.get_measurement_info().measure_info, fresh=fresh, keep=[dev.rules, dev.qubits_info])


def _round_trip(obj, collect=False):
    return Case(lambda _: pickle.loads(pickle.dumps(obj)), keep=[obj], collect=collect)


def case_pickle_rule_comp():
    return _round_trip(rule.RULE_COMP([[0, rule.RULE(d=[[gatebook.X_p(), gatebook.Y_p()]])]]))


def case_pickle_wills():
    return _round_trip([w for w, _ in _wills()] + [rule.RULE(d=[[gatebook.X_p()]], _align="center")])


def case_pickle_scoreline():
    line = scoreline.Scoreline([_pd()], 0, 1e-7)
    line.sample(1e9)
    return _round_trip(line)


def case_pickle_circuit():
    dev, make = _device()
    c = _linked(make())
    _compile(c, dev)
    return _round_trip(c, collect=True)  # a partly unpickled circuit holds reference cycles


CASES = {name[len("case_") :].replace("_", "-"): f for name, f in list(globals().items()) if name.startswith("case_")}


@pytest.mark.parametrize("name", list(CASES))
def test_allocation_failures(name):
    run = subprocess.run([sys.executable, SWEEP, name], capture_output=True, text=True, timeout=600)
    report = f"stdout:\n{run.stdout}\nstderr:\n{run.stderr}"
    assert run.returncode == 0, report
    assert "leaked" not in run.stderr, report
