"""How a typed caller uses tarvix: checked by mypy --strict and pyright (tools/check-types).

Every ``assert_type`` line is an expectation on the type stubs of the extension
modules: a checker fails when the stubs give a different type. The lines in
``mistakes`` are wrong on purpose and carry ``# type: ignore[code]``; with
unused ignores reported as errors (mypy --strict, pyright's
reportUnnecessaryTypeIgnoreComment), a checker that stops seeing one of these
mistakes fails too. ``tests/test_typing.py`` runs ``main`` so that the types
written here are also the types the modules return.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from tarvix import gatebook as gb
from tarvix import vizar, wavesmith
from tarvix.circuit import (
    ALAP,
    ASAP,
    GATE,
    INSTRUCTION,
    Circuit,
    collect_pdc,
    get_nxt_ins,
    instructification,
    semi_apply,
)
from tarvix.intentor import Intentor
from tarvix.rule import RULE, RULE_COMP, get_rule, move_track
from tarvix.scoreline import Scoreline
from tarvix.types import Calibration, LineInfo, PulseCollection, PulseDescription, QubitsInfo

if TYPE_CHECKING:
    from typing_extensions import assert_type
else:

    def assert_type(value: object, typ: object) -> object:
        return value


def device() -> tuple[dict[str, RULE | RULE_COMP], QubitsInfo, dict[str, LineInfo]]:
    pdt: PulseDescription = {
        "pos": 0,
        "shape": "cos",
        "width": 40e-9,
        "plateau": 0,
        "amp": 0.0,
        "freq": 100e6,
        "phase": 0,
        "phase1": 0,
        "drag_scale": 0.0,
        "vz": 0,
    }
    cp = {
        "pi": {"amp": 0.6, "width": 40e-9, "plateau": 0, "drag_scale": 0.3e-9, "phase_offs": 0.0},
        "pi2": {"amp": 0.3, "width": 40e-9, "plateau": 0, "drag_scale": 0.3e-9, "phase_offs": 0.0},
        "vz": 0.1,
    }
    qubits_info = {str(q): {"d": {"nm": f"q{q}_xy", "pdt": pdt, "cp": cp}} for q in range(2)}
    qubits_info["0x1"] = {"d0": {"nm": "q0_xy", "pdt": pdt, "cp": cp}, "d1": {"nm": "q1_xy", "pdt": pdt, "cp": cp}}
    rules: dict[str, RULE | RULE_COMP] = {
        "X": RULE(d=[[gb.X_p()]]),
        "X2": RULE(d=[[gb.X2_p(), gb.Vz_p()]], _align="left"),
        "CZ": RULE_COMP([[[(0, 1)], RULE(d0=[[gb.Vz_p()]], d1=[[gb.Vz_p()]], _align="center")]]),
        "M": RULE(),
        "B": RULE(),
        "PIN": RULE(),
    }
    lines: dict[str, LineInfo] = {f"q{q}_xy": {"N": 200, "srate": 2e9, "offset_global": 0.0} for q in range(2)}
    return rules, qubits_info, lines


def main() -> dict[str, tuple[NDArray[np.float64], NDArray[np.complex128], NDArray[np.complex128]]]:
    rules, qubits_info, lines = device()

    g: dict[str, Any] = {}
    instructification(["X", "X2", "CZ"], g)
    circ = Circuit([INSTRUCTION("X", 0), INSTRUCTION("X2", 1, d__amp=0.2), GATE("CZ", 0, 1), g["X"](1)])
    assert_type(circ.ins, list[INSTRUCTION])
    assert_type(len(circ), int)
    assert_type(circ[0], INSTRUCTION)
    assert_type(iter(circ), Iterator[INSTRUCTION])
    assert_type(circ.ins[0].nm, str)
    assert_type(circ.ins[0].qubits, tuple[int, ...])

    assert_type(semi_apply(circ, rules, qubits_info), Circuit)
    assert_type(ASAP(circ, st_pos=0.0), Circuit)
    assert_type(ALAP(circ, ed_pos=None), Circuit)
    assert_type(ASAP(circ, 10e-9, None), Circuit)
    first = circ.ins[0]
    assert_type(first.dur, float)
    assert_type(first.pos, float)
    assert_type(get_nxt_ins(first), set[Any])

    pdc = collect_pdc(circ)
    assert_type(pdc, PulseCollection)
    assert_type(wavesmith.mpdc(pdc, {}), PulseCollection)

    waves: dict[str, tuple[NDArray[np.float64], NDArray[np.complex128], NDArray[np.complex128]]] = {}
    for name, li in lines.items():
        X, W, S = wavesmith.pdc2pulse(pdc.get(name, []), li)
        assert_type(X, NDArray[np.float64])
        assert_type(W, NDArray[np.complex128])
        assert_type(S, NDArray[np.complex128])
        waves[name] = (X, W, S)

    pd = gb.X_p(amp=0.3).get_pd(qubits_info["0"]["d"]["pdt"], qubits_info["0"]["d"]["cp"], phase=0.1)
    assert_type(pd, PulseDescription)
    assert_type(gb.X_p(amp=0.3).kw, dict[str, Any])
    assert_type(Intentor().get_pd(pd), PulseDescription)
    assert_type(vizar.pulse_duration(pd), float)
    assert_type(vizar.to_xqubits((0, 1)), str)
    assert_type(vizar.from_xqubits("0x1"), list[int])
    assert_type(vizar.isit(pd, "RULE"), bool)
    assert_type(wavesmith.rng(pd, 0.0, 2e9, 200), tuple[int, int])
    assert_type(wavesmith.cosine(waves["q0_xy"][0], pd), NDArray[np.complex128])

    rule = get_rule(rules["CZ"], "0x1")
    assert_type(rule, RULE | None)
    if rule is not None:
        dur, lts = rule.semi_apply(qubits_info["0x1"], d0__vz=0.5)
        assert_type(dur, float)
        assert_type(lts["q0_xy"][0][0], PulseDescription)
        move_track(lts["q0_xy"][0], 1e-9)

    line = Scoreline([pd], 0, 1e-7)
    _ = line << 1e-9  # shifts every pulse in place; the operator gives None
    assert_type(line.sample(2e9), NDArray[np.complex128])
    assert_type(line.pds, list[PulseDescription])

    class Half(Intentor):
        """A user's own will: half the amplitude of a pi pulse."""

        def will(self, w: PulseDescription, cp: Calibration) -> None:
            gb.pi_gate(w, cp)
            w["amp"] = w["amp"] / 2

    assert_type(Half().get_pd(qubits_info["0"]["d"]["pdt"], qubits_info["0"]["d"]["cp"]), PulseDescription)
    return waves


def mistakes(circ: Circuit, pd: PulseDescription) -> None:
    """Calls that a type checker must reject (not run: some only fail later, or not at all)."""
    wavesmith.pdc2pulse([pd])  # type: ignore[call-arg]
    ASAP(circ, st_pos="abc")  # type: ignore[arg-type]
    Scoreline([pd], start="0")  # type: ignore[arg-type]
    vizar.to_xqubits(1.5)  # type: ignore[arg-type]
    RULE(d=[[gb.X_p()]], _align=0)  # type: ignore[arg-type]
    Circuit([pd])  # type: ignore[list-item]
