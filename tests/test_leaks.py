"""Each main entry point called many times must not grow the reference counts
of its inputs, the Python heap or the process's memory."""

import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

from tarvix import circuit, gatebook, intentor, rule, vizar, wavesmith

PAGE = os.sysconf("SC_PAGE_SIZE")
# AddressSanitizer keeps freed memory in quarantine, so the process size says
# nothing there; the reference counts and the Python heap still do.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def _walk(obj, seen):
    """Every container and leaf reachable from obj, for reference-count checks."""
    if id(obj) in seen:
        return
    seen[id(obj)] = obj
    if isinstance(obj, dict):
        for k, v in obj.items():
            _walk(k, seen)
            _walk(v, seen)
    elif isinstance(obj, (list, tuple, set)):
        for v in obj:
            _walk(v, seen)


# Left out of the reference counts, as shared by the whole interpreter: small
# integers, booleans and None; and texts, since key texts are interned and also
# held by the interpreter's caches (the type attribute cache, shared instance-dict
# keys), whose entries come and go with unrelated lookups.
SHARED = (int, type(None), str)


def _heap_growth(call, n):
    """Bytes the Python heap grows over n calls, traced from before the first.
    A large figure is measured over n more calls in the same trace: what the
    interpreter's caches (type attribute cache, free lists) take fills in one
    round, while a leak grows again."""
    tracemalloc.start()
    try:
        snaps = [tracemalloc.take_snapshot()]
        for _ in range(2):
            for _ in range(n):
                call()
            gc.collect()
            snaps.append(tracemalloc.take_snapshot())
            growth = sum(s.size_diff for s in snaps[-1].compare_to(snaps[-2], "filename"))
            if growth < 64 * 1024:
                break
        return growth
    finally:
        tracemalloc.stop()


def assert_no_leak(call, inputs, n=3000):
    for _ in range(200):
        call()
    seen = {}
    for x in inputs:
        _walk(x, seen)
    objs = [o for o in seen.values() if not isinstance(o, SHARED)]
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    rss0 = _rss()
    for _ in range(n):
        call()
    gc.collect()
    rss1 = _rss()
    after = [sys.getrefcount(o) for o in objs]
    grown = [(o, b, a) for o, b, a in zip(objs, before, after) if a != b]
    if grown:
        # Another test's leftovers (a thread, the last exception of a call kept
        # by the interpreter) may hold one reference for a while; a leak grows
        # with the calls, so it shows again, larger, after n more.
        for _ in range(n):
            call()
        gc.collect()
        grown = [(o, b, a) for o, b, a in zip(objs, before, (sys.getrefcount(o) for o in objs)) if abs(a - b) > 1]
    assert not grown, f"reference counts changed: {grown[:5]}"
    py_growth = _heap_growth(call, n)
    assert py_growth < 64 * 1024, f"Python heap grew by {py_growth} bytes over {n} calls"
    assert UNDER_ASAN or rss1 - rss0 < 8 * 1024 * 1024, f"process grew by {rss1 - rss0} bytes over {n} calls"


def _pd(**kw):
    pd = {
        "pos": 10e-9,
        "width": 40e-9,
        "plateau": 10e-9,
        "amp": 0.5,
        "shape": "cos",
        "freq": 150e6,
        "phase": 0.3,
        "phase1": 0.0,
        "drag_scale": 0.2e-9,
        "drag_list": [0.1e-9],
        "drag_detuning": 2e6,
    }
    pd.update(kw)
    return pd


def _shape(X, pd, cp):
    return np.ones(len(X), dtype=complex) * pd["amp"]


LI = {
    "N": 400,
    "srate": 2e9,
    "offset_global": 0.01,
    "extra": {"a": [1.0, 0.1, 20e-9, 0.5e-9], "b": [1.0, -0.05, 5e-9, 0.5e-9]},
}


@pytest.mark.parametrize(
    "pds",
    [
        [_pd(), _pd(shape="hyper", epsilon=2.0), _pd(shape=_shape)],
        [_pd(edge_shape="sine_edge", amp=0.2, pos=50e-9), _pd(shape="tanh", epsilon=1.0)],
    ],
    ids=["pulses", "bias-step"],
)
def test_sampler(pds):
    assert_no_leak(lambda: wavesmith.pdc2pulse(pds, LI), [pds, LI])


def test_sampler_failures():
    bad = [_pd(), {"pos": 0, "width": 1e-9}]  # second one lacks "plateau"

    def call():
        with pytest.raises(KeyError):
            wavesmith.pdc2pulse(bad, LI)

    assert_no_leak(call, [bad, LI])


def test_shape_function():
    X = np.linspace(0, 100e-9, 200)
    pd = _pd()
    assert_no_leak(lambda: wavesmith.cosine(X, pd), [pd])


def test_catch():
    kw = {"amp": 1, "d0__phase": 2, "X__0__w": 3, "d1__x": 4}
    assert_no_leak(lambda: vizar.catch(kw, "d0"), [kw])


def test_get_pd():
    t = {"vz": 0, "phase": 1, "shape": "cos"}
    cp = {"pi": {"amp": 0.8, "width": 4e-8, "phase_offs": 0.1}}
    w = gatebook.X_p(amp=0.3)
    base = intentor.Intentor(x=1)
    assert_no_leak(lambda: (w.get_pd(t, cp, phase=2), base.get_pd(t)), [t, cp, w.kw])


def _qubit_info():
    return {
        "d0": {
            "nm": "q0_xy",
            "pdt": {"vz": 0, "phase": 0, "width": 4e-8, "plateau": 0},
            "cp": {"pi": {"amp": 0.8, "phase_offs": 0.1}, "pi2": {"amp": 0.4, "phase_offs": 0.05}},
        },
        "z0": {"nm": "q0_z", "pdt": {"width": 0, "plateau": 1e-8, "amp": 0.1}, "cp": {}},
    }


def test_rule_semi_apply():
    r = rule.RULE(
        d0=[[gatebook.X_p(), gatebook.X2_p()], [gatebook.Y2_p()]], z0=[[intentor.Intentor()]], _align="center"
    )
    qi = _qubit_info()
    kw = {"d0__0__1__phase": 0.5, "X__amp": 0.2, "z0__0__0__plateau": 2e-8}
    assert_no_leak(lambda: r.semi_apply(qi, **kw), [qi, kw])


def test_rule_comp_and_get_rule():
    r = rule.RULE()
    desc = [[0, r], [range(1, 4), r], ["*", r], [["5", (6,)], r]]
    assert_no_leak(lambda: rule.get_rule(rule.RULE_COMP(desc), "2"), [desc])


def test_circuit_pipeline():
    g = {}
    circuit.instructification(["X", "Y2", "B", "M"], g)
    rules = {
        "X": rule.RULE(d0=[[gatebook.X_p()]]),
        "Y2": rule.RULE(d0=[[gatebook.Y2_p()]]),
        "B": rule.RULE(),
        "M": rule.RULE(d0=[[intentor.Intentor(amp=0.3)]]),
    }
    qinfo = {"0": _qubit_info()}

    def call():
        c = circuit.Circuit([g["X"](0), g["Y2"](0, X__phase=0.1), g["B"](), g["M"](0)])
        circuit.semi_apply(c, rules, qinfo)
        circuit.ASAP(c)
        circuit.collect_pdc(c)
        c.get_measurement_info()

    assert_no_leak(call, [rules, qinfo], n=2000)


def test_failures_with_notes():
    """The error paths that add notes (and the one that replaces a will-class error) keep nothing alive."""
    g = {}
    circuit.instructification(["X", "K", "CZ", "B"], g)
    info = _qubit_info()
    no_pi = {"d0": {**info["d0"], "cp": {"pi2": {}}}}
    rules = {
        "X": rule.RULE(d0=[[gatebook.X_p()]]),
        "K": rule.RULE(d0=[[gatebook.X_p]]),
        "CZ": rule.RULE_COMP([[(0, 1), rule.RULE()]]),
        "B": rule.RULE(),
    }
    qinfo = {"0": info, "1": no_pi}
    pds = [{"pos": 0, "width": 1e-8, "plateau": 0, "amp": 1, "shape": "cos"}]
    li = {"N": 10, "srate": 1e9, "offset_global": 0.0}
    mistakes = [
        lambda: circuit.semi_apply(circuit.Circuit([g["X"](1)]), rules, qinfo),
        lambda: circuit.semi_apply(circuit.Circuit([g["K"](0)]), rules, qinfo),
        lambda: circuit.semi_apply(circuit.Circuit([g["CZ"](1, 0)]), rules, qinfo),
        lambda: circuit.ASAP(circuit.Circuit([g["X"](0), g["B"]()])),
        lambda: circuit.collect_pdc(circuit.Circuit([g["X"](0)])),
        lambda: wavesmith.pdc2pulse(pds, li),
    ]

    def call():
        for mistake in mistakes:
            try:
                mistake()
            except Exception as e:
                assert e.__traceback__ is not None

    assert_no_leak(call, [rules, qinfo, pds, li], n=1000)


def test_reprs_and_circuit_as_sequence():
    from tarvix.scoreline import Scoreline

    kw = {"amp": 0.3, "extra": [1, 2], "a b": 1}
    will = gatebook.X_p(**kw)
    tracks = [[will, gatebook.Vz_p()]]
    r = rule.RULE(d=tracks, _align="center")
    pairs = [[(0, 1), r], ["*", r]]
    comp = rule.RULE_COMP(pairs)
    ins = [circuit.INSTRUCTION("X", q % 3, amp=0.1) for q in range(30)]
    circ = circuit.Circuit(ins)
    pds = [{"pos": 0}]
    line = Scoreline(pds, 0, 1e-6)

    class Boom:
        def __repr__(self):
            raise ValueError("no repr")

    bad = gatebook.X_p(b=Boom())

    def call():
        for obj in (will, r, comp, circ, line):
            repr(obj)
        len(circ), list(circ), circ[3], circ[2:5]
        try:
            repr(bad)
        except ValueError:
            pass
        else:
            raise AssertionError("the failing repr of a keyword value did not propagate")

    assert_no_leak(call, [kw, tracks, pairs, ins, pds], n=2000)
