"""A built-in example device: three transmon qubits, their lines, rules and a circuit.

Used by ``examples/quickstart.py``, the tests and the benchmarks::

    from tarvix import demo
    dev = demo.example_device()
    circ = demo.example_circuit()
    waves, pdc = demo.compile_and_sample(dev, circ)   # line name -> (X, W, S) / pulses

The device has, for each qubit ``q`` (0, 1, 2):

* a drive line ``q{q}_xy``: cosine pulses with DRAG, 40 ns, at an intermediate
  frequency of 100-200 MHz (the qubits sit between 4 and 6 GHz);
* a readout line ``q{q}_ro``: a 600 ns flat-top readout tone;
* a flux line ``q{q}_z``: flat-top flux pulses, with a small static bias;

and one tunable coupler between qubits 0 and 1 on the flux line ``c01_z``
(``example_device(n)`` builds a larger device of the same kind).

Gates (the names of ``dev.rules``): ``X``, ``Y``, ``X2``, ``Y2``, ``mX2``
(single-qubit rotations), ``VZ`` (virtual Z, zero length; give the angle as
``vz=...``), ``CZ`` (on the pair (0, 1): flux pulse on qubit 0, coupler pulse,
virtual Z corrections on both drive lines), ``M`` (measurement), ``B``
(barrier) and ``PIN`` (pins the schedule: ``PIN(tm=t)`` starts at time ``t``).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    from tarvix.circuit import Circuit
    from tarvix.rule import RULE, RULE_COMP
    from tarvix.types import ComplexArray, FloatArray, PulseCollection

_T = TypeVar("_T")


@dataclass
class Device:
    """What a caller of the circuit pipeline needs to know about the hardware.

    Attributes
    ----------
    rules : dict
        Gate name -> ``RULE`` or ``RULE_COMP``, the ``rules`` of ``semi_apply``.
    qubits_info : dict
        Qubit key ("0", "0x1") -> line marker -> line record ``{"nm", "pdt", "cp"}``,
        the ``qubits_info`` of ``semi_apply``.
    lines : dict
        Line name -> line information for ``pdc2pulse`` (``N``, ``srate``,
        ``offset_global``).
    qubit_freqs : dict
        Qubit -> transition frequency in Hz (descriptive only).

    Examples
    --------
    >>> from tarvix import demo
    >>> dev = demo.example_device()
    >>> sorted(dev.qubits_info["0x1"])
    ['c', 'd0', 'd1', 'z0']
    >>> dev.lines["q0_xy"]
    {'N': 2400, 'srate': 2000000000.0, 'offset_global': 0.0}
    """

    rules: dict[str, RULE | RULE_COMP]  # gate name -> rule
    qubits_info: dict[str, dict[str, dict[str, Any]]]  # qubit key ("0", "0x1") -> line marker -> {"nm", "pdt", "cp"}
    lines: dict[str, dict[str, Any]]  # line name -> line information for pdc2pulse
    qubit_freqs: dict[int, float] = field(default_factory=dict)  # qubit -> transition frequency (Hz), descriptive


def _drive_line(q: int, if_freq: float, pi_amp: float, drag: float) -> dict[str, Any]:
    pdt = {
        "pos": 0,
        "shape": "cos",
        "width": 40e-9,
        "plateau": 0,
        "amp": 0.0,
        "freq": if_freq,
        "phase": 0,
        "phase1": 0,
        "drag_scale": 0.0,
        "vz": 0,
    }
    cp = {
        "pi": {"amp": pi_amp, "width": 40e-9, "plateau": 0, "drag_scale": drag, "phase_offs": 0.012},
        "pi2": {"amp": pi_amp / 2, "width": 40e-9, "plateau": 0, "drag_scale": drag, "phase_offs": 0.006},
        "vz": 0,
    }
    return {"nm": f"q{q}_xy", "pdt": pdt, "cp": cp}


def _readout_line(q: int, if_freq: float, amp: float) -> dict[str, Any]:
    pdt = {"pos": 0, "shape": "cos", "width": 20e-9, "plateau": 0, "amp": 0.0, "freq": if_freq, "phase": 0, "phase1": 0}
    cp = {"M01": {"amp": amp, "width": 20e-9, "plateau": 600e-9}}
    return {"nm": f"q{q}_ro", "pdt": pdt, "cp": cp}


def _flux_line(name: str, amp: float, plateau: float, offamp: float = 0.0) -> dict[str, Any]:
    pdt = {"pos": 0, "shape": "cos", "width": 10e-9, "plateau": 0, "amp": 0.0, "freq": 0, "phase": 0, "phase1": 0}
    cp = {"fp": {"amp": amp, "width": 10e-9, "plateau": plateau}, "offamp": offamp, "offplateau": 100e-9}
    return {"nm": name, "pdt": pdt, "cp": cp}


def example_device(n_qubits: int = 3) -> Device:
    """Rules, qubit information and line information of the example device.

    A coupler ``c{q}{q+1}_z`` joins each pair (q, q + 1) with even q, so the
    default device has the one coupler ``c01_z``. Larger devices repeat the
    calibrations of the first three qubits with small offsets (used by the
    benchmarks).

    Parameters
    ----------
    n_qubits : int, optional
        Number of qubits (3 by default).

    Returns
    -------
    Device
        A new device; nothing is shared between calls.

    Examples
    --------
    >>> from tarvix import demo
    >>> dev = demo.example_device()
    >>> list(dev.lines)
    ['q0_xy', 'q0_ro', 'q0_z', 'q1_xy', 'q1_ro', 'q1_z', 'q2_xy', 'q2_ro', 'q2_z', 'c01_z']
    >>> sorted(dev.rules)
    ['B', 'CZ', 'M', 'PIN', 'VZ', 'X', 'X2', 'Y', 'Y2', 'mX2']
    >>> len(demo.example_device(8).lines)
    28
    """
    from tarvix import gatebook as gb
    from tarvix.rule import RULE, RULE_COMP

    freqs = [4.852e9, 5.317e9, 5.764e9]
    drive = [(132e6, 0.62, 0.35e-9), (168e6, 0.58, 0.31e-9), (115e6, 0.66, 0.28e-9)]
    readout = [(-82e6, 0.12), (41e6, 0.10), (127e6, 0.14)]
    flux = [(-0.21, 50e-9), (-0.18, 50e-9), (-0.25, 50e-9)]
    vz_corr = [(0.137, -0.482), (0.311, 0.094)]

    def cal(table: list[_T], q: int) -> _T:
        return table[q % len(table)]

    qubit_freqs: dict[int, float] = {}
    qubits_info: dict[str, dict[str, dict[str, Any]]] = {}
    cz_rules: list[tuple[int, int]] = []
    for q in range(n_qubits):
        qubit_freqs[q] = cal(freqs, q) + 1e6 * (q // 3)
        qubits_info[str(q)] = {
            "d": _drive_line(q, *cal(drive, q)),
            "r": _readout_line(q, *cal(readout, q)),
            "z": _flux_line(f"q{q}_z", *cal(flux, q)),
        }
    for q in range(0, n_qubits - 1, 2):
        # the pair (q, q + 1) with its coupler: the qubits' own lines, under the markers
        # of the CZ rule, with the calibrated single-qubit phase corrections of the gate
        d0, d1 = _drive_line(q, *cal(drive, q)), _drive_line(q + 1, *cal(drive, q + 1))
        d0["cp"]["vz"], d1["cp"]["vz"] = cal(vz_corr, q // 2)
        qubits_info[f"{q}x{q + 1}"] = {
            "z0": _flux_line(f"q{q}_z", *cal(flux, q)),
            "c": _flux_line(f"c{q}{q + 1}_z", 0.35, 50e-9, offamp=-0.05),
            "d0": d0,
            "d1": d1,
        }
        cz_rules.append((q, q + 1))

    # flux and coupler pulses side by side; the virtual Z corrections sit in the middle
    cz = RULE(z0=[[gb.F_p()]], c=[[gb.F_p()]], d0=[[gb.Vz_p()]], d1=[[gb.Vz_p()]], _align="center")
    rules: dict[str, RULE | RULE_COMP] = {
        "X": RULE(d=[[gb.X_p()]]),
        "Y": RULE(d=[[gb.Y_p()]]),
        "X2": RULE(d=[[gb.X2_p()]]),
        "Y2": RULE(d=[[gb.Y2_p()]]),
        "mX2": RULE(d=[[gb.mX2_p()]]),
        "VZ": RULE(d=[[gb.Vz_p()]]),
        "CZ": RULE_COMP([[cz_rules, cz]]),
        "M": RULE(r=[[gb.M_p()]]),
        "B": RULE(),
        "PIN": RULE(),
    }

    lines: dict[str, dict[str, Any]] = {}
    for q in range(n_qubits):
        lines[f"q{q}_xy"] = {"N": 2400, "srate": 2e9, "offset_global": 0.0}
        lines[f"q{q}_ro"] = {"N": 1200, "srate": 1e9, "offset_global": 0.0}
        lines[f"q{q}_z"] = {"N": 1200, "srate": 1e9, "offset_global": 0.02 * (q % 3 + 1)}
    for q in range(0, n_qubits - 1, 2):
        lines[f"c{q}{q + 1}_z"] = {"N": 1200, "srate": 1e9, "offset_global": -0.05}
    return Device(rules, qubits_info, lines, qubit_freqs)


def example_circuit() -> Circuit:
    """A short circuit using every gate of the example device.

    Returns
    -------
    tarvix.circuit.Circuit
        A new circuit each call (the circuit operations annotate it in place).

    Examples
    --------
    >>> from tarvix import demo
    >>> [str(ins) for ins in demo.example_circuit().ins][:5]
    ['X2(0)', 'Y(1)', 'X(2)', 'VZ(1,vz=1.5707963267948966)', 'CZ(0,1)']
    """
    from math import pi

    from tarvix.circuit import Circuit, instructification

    g: dict[str, Any] = {}
    instructification(["X", "Y", "X2", "Y2", "mX2", "VZ", "CZ", "M", "B", "PIN"], g)
    return Circuit(
        [
            g["X2"](0),
            g["Y"](1),
            g["X"](2),
            g["VZ"](1, vz=pi / 2),
            g["CZ"](0, 1),
            g["Y2"](0),
            g["mX2"](2, d__amp_scale=0.98),
            g["B"](),
            g["PIN"](tm=300e-9),
            g["M"](0),
            g["M"](1),
            g["M"](2),
        ]
    )


def compile_circuit(dev: Device, circ: Circuit) -> PulseCollection:
    """Apply the device's rules, schedule as soon as possible and collect per line.

    Parameters
    ----------
    dev : Device
        The device whose ``rules`` and ``qubits_info`` are applied.
    circ : tarvix.circuit.Circuit
        A circuit not yet compiled; it is annotated in place (``semi_apply``
        then ``ASAP``).

    Returns
    -------
    dict
        Line name -> list of pulse descriptions with absolute positions
        (``collect_pdc``), for the lines the circuit uses.

    Raises
    ------
    KeyError
        If the circuit uses a gate or qubit group the device does not know.

    Examples
    --------
    >>> from tarvix import demo
    >>> pdc = demo.compile_circuit(demo.example_device(), demo.example_circuit())
    >>> [pd["pos"] for pd in pdc["c01_z"]]      # the coupler pulse of the CZ
    [2e-07]
    """
    from tarvix.circuit import ASAP, collect_pdc, semi_apply

    ASAP(semi_apply(circ, dev.rules, dev.qubits_info))
    return collect_pdc(circ)


def compile_and_sample(
    dev: Device, circ: Circuit
) -> tuple[dict[str, tuple[FloatArray, ComplexArray, ComplexArray]], PulseCollection]:
    """Compile ``circ`` and sample every line of the device.

    Parameters
    ----------
    dev : Device
        The device: rules, qubit information and line information.
    circ : tarvix.circuit.Circuit
        A circuit not yet compiled; it is annotated in place.

    Returns
    -------
    waves : dict
        Line name -> ``(X, W, S)`` from ``pdc2pulse``, for every line of the
        device (lines the circuit does not use hold their constant level).
    pdc : dict
        Line name -> pulse descriptions, for the lines the circuit uses.

    Raises
    ------
    KeyError
        If the circuit uses a gate or qubit group the device does not know.

    Examples
    --------
    >>> from tarvix import demo
    >>> waves, pdc = demo.compile_and_sample(demo.example_device(), demo.example_circuit())
    >>> X, W, S = waves["q0_ro"]
    >>> len(X), round(float(abs(S).max()), 3)
    (1200, 0.12)
    >>> "q1_z" in waves, "q1_z" in pdc
    (True, False)
    """
    from tarvix.wavesmith import pdc2pulse

    pdc = compile_circuit(dev, circ)
    return {name: pdc2pulse(pdc.get(name, []), li) for name, li in dev.lines.items()}, pdc
