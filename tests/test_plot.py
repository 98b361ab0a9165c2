"""Pictures: the drawn data of the line and schedule plots (Agg backend, no pixels compared)."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from tarvix import demo  # noqa: E402
from tarvix.circuit import ALAP, ASAP, collect_pdc, semi_apply  # noqa: E402
from tarvix.plot import plot_lines, plot_schedule  # noqa: E402
from tarvix.wavesmith import pdc2pulse  # noqa: E402


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


@pytest.fixture
def sampled():
    dev = demo.example_device()
    waves, _ = demo.compile_and_sample(dev, demo.example_circuit())
    return waves


def scheduled(how=ASAP, **kw):
    dev = demo.example_device()
    return how(semi_apply(demo.example_circuit(), dev.rules, dev.qubits_info), **kw)


def pulses_by_instruction(circ):
    return [(ins, line, pd) for ins in circ.ins for line, tracks in ins.lts.items() for t in tracks for pd in t]


# --- line plot -------------------------------------------------------------------------------


def test_lines_draw_i_q_and_envelope_of_every_line_on_a_shared_axis(sampled):
    fig = plot_lines(sampled)
    axes = fig.axes
    assert [a.get_ylabel() for a in axes] == list(sampled)
    assert axes[-1].get_xlabel() == "time (ns)"  # 1.2 µs span
    for a, (X, W, S) in zip(axes, sampled.values()):
        i, q, env = a.get_lines()
        for line, want in ((i, W.real), (q, W.imag), (env, np.abs(S))):
            np.testing.assert_array_equal(line.get_xdata(), X * 1e9)
            np.testing.assert_array_equal(line.get_ydata(), want)
        assert [ln.get_label() for ln in (i, q, env)] == ["I", "Q", "|S|"]
    assert all(a.get_shared_x_axes().joined(axes[0], a) for a in axes)


def test_zoom_draws_only_the_samples_in_range_and_spans_it_exactly(sampled):
    t0, t1 = 150e-9, 320e-9
    fig = plot_lines(sampled, lines=["q0_ro", "q0_xy"], t_range=(t0, t1))
    assert [a.get_ylabel() for a in fig.axes] == ["q0_ro", "q0_xy"]
    for a, name in zip(fig.axes, ["q0_ro", "q0_xy"]):
        X, W, _ = sampled[name]
        keep = (X >= t0) & (X <= t1)
        i = a.get_lines()[0]
        np.testing.assert_array_equal(i.get_xdata(), X[keep] * 1e9)
        np.testing.assert_array_equal(i.get_ydata(), W.real[keep])
        assert a.get_xlim() == pytest.approx((150.0, 320.0))


@pytest.mark.parametrize(
    ("n", "srate", "unit", "label", "scale"),
    [
        (200, 1e9, None, "ns", 1e9),  # 199 ns
        (3000, 1e9, None, "µs", 1e6),  # 3 µs
        (200, 1e9, "us", "µs", 1e6),
        (3000, 1e9, "ns", "ns", 1e9),
        (10, 1.0, "s", "s", 1.0),
    ],
)
def test_time_unit_follows_the_span_unless_given(n, srate, unit, label, scale):
    X, W, S = pdc2pulse([], {"N": n, "srate": srate, "offset_global": 0.1})
    fig = plot_lines((X, W, S), unit=unit)  # a single triple is one row named "line"
    (a,) = fig.axes
    assert a.get_ylabel() == "line"
    assert a.get_xlabel() == f"time ({label})"
    np.testing.assert_allclose(a.get_lines()[0].get_xdata(), X * scale)


def test_lines_draw_into_the_callers_axes(sampled):
    fig, axes = plt.subplots(2, 2)
    assert plot_lines(sampled, lines=["q0_xy", "q1_xy", "q2_xy", "c01_z"], ax=axes) is fig
    assert [a.get_ylabel() for a in axes.ravel()] == ["q0_xy", "q1_xy", "q2_xy", "c01_z"]
    fig1, ax1 = plt.subplots()
    assert plot_lines({"c01_z": sampled["c01_z"]}, ax=ax1) is fig1
    np.testing.assert_array_equal(ax1.get_lines()[0].get_ydata(), sampled["c01_z"][1].real)


@pytest.mark.parametrize(
    ("args", "kw", "exc", "match"),
    [
        ({}, {}, ValueError, "nothing to draw"),
        ({"a": (np.zeros(3), np.zeros(3))}, {}, TypeError, "line 'a': expected a triple"),
        ({"a": (np.zeros(3), np.zeros(3), np.zeros(4))}, {}, ValueError, "one length"),
        ({"a": (np.zeros(3),) * 3}, {"lines": ["b"]}, KeyError, "b"),
        ({"a": (np.zeros(3),) * 3}, {"t_range": (2, 1)}, ValueError, "t0 < t1"),
        ({"a": (np.zeros(3),) * 3}, {"t_range": 5}, TypeError, "pair of times"),
        ({"a": (np.zeros(3),) * 3}, {"unit": "h"}, ValueError, "unit must be one of"),
        ("XWS", {}, TypeError, "waves must be a mapping"),
    ],
)
def test_line_plot_rejects_bad_input(args, kw, exc, match):
    with pytest.raises(exc, match=match):
        plot_lines(args, **kw)


def test_line_plot_rejects_a_wrong_number_of_axes(sampled):
    _, axes = plt.subplots(3)
    with pytest.raises(ValueError, match=r"one Axes per line \(2\), got 3"):
        plot_lines(sampled, lines=["q0_xy", "q1_xy"], ax=axes)


# --- schedule plot ---------------------------------------------------------------------------


def test_schedule_draws_every_pulse_at_its_position_on_its_lines_row():
    circ = scheduled()
    fig = plot_schedule(circ)
    (ax,) = [a for a in fig.axes]
    rows = [t.get_text() for t in ax.get_yticklabels()]
    assert rows == list(collect_pdc(circ))  # lines in the order the circuit first uses them
    assert rows[:5] == ["q0_xy", "q1_xy", "q2_xy", "q0_z", "c01_z"]
    boxes = [(p.get_label(), p.get_x(), p.get_width(), p.get_y() + p.get_height() / 2) for p in ax.patches]
    marks = [
        (ln.get_label(), ln.get_xdata()[0], ln.get_ydata()[0]) for ln in ax.get_lines() if ln.get_gid() == "virtual"
    ]
    want_boxes, want_marks = [], []
    for ins, line, pd in pulses_by_instruction(circ):
        dur = pd["width"] + pd["plateau"]
        (want_boxes if dur else want_marks).append((str(ins), pd["pos"] * 1e9, dur * 1e9, -rows.index(line)))
    assert len(boxes) == len(want_boxes) == 10 and len(marks) == len(want_marks) == 3
    for got, want in zip(boxes, want_boxes):
        assert got[0] == want[0] and got[1:] == pytest.approx(want[1:])
    for got, want in zip(marks, want_marks):
        assert got[0] == want[0] and got[1:] == pytest.approx((want[1], want[3]))
    # the virtual Z of VZ(1) and the two phase corrections of the CZ are markers
    assert [m[0] for m in marks] == ["VZ(1,vz=1.5707963267948966)", "CZ(0,1)", "CZ(0,1)"]


def test_schedule_marks_measurements_pin_and_barrier():
    circ = scheduled().get_measurement_info()
    ax = plot_schedule(circ).axes[0]
    rows = [t.get_text() for t in ax.get_yticklabels()]
    by_gid = {}
    for ln in ax.get_lines():
        by_gid.setdefault(ln.get_gid(), []).append(ln)
    got = sorted((ln.get_label(), ln.get_xdata()[0], ln.get_ydata()[0]) for ln in by_gid["measure_mark"])
    want = sorted((f"M({q})", pos * 1e9, -rows.index(f"q{q}_ro") + 0.32) for pos, q in circ.measure_info)
    assert [g[0] for g in got] == [w[0] for w in want]
    assert [x for g in got for x in g[1:]] == pytest.approx([x for w in want for x in w[1:]])
    assert all(p.get_hatch() == "//" for p in ax.patches if p.get_label().startswith("M("))
    [pin] = by_gid["pin"]
    np.testing.assert_allclose(pin.get_xdata(), [300.0, 300.0])
    assert pin.get_ydata()[0] <= -len(rows) + 1 and pin.get_ydata()[1] >= 0  # across all rows
    [barrier] = by_gid["barrier"]
    assert barrier.get_label() == "B(0,1,2)"


def test_schedule_rows_can_be_chosen_and_empty_rows_kept():
    circ = scheduled()
    ax = plot_schedule(circ, lines=["q2_z", "q2_xy"]).axes[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["q2_z", "q2_xy"]
    assert [(p.get_label(), p.get_y() + p.get_height() / 2) for p in ax.patches] == [
        ("X(2)", pytest.approx(-1)),
        ("mX2(2,d__amp_scale=0.98)", pytest.approx(-1)),
    ]


def test_schedule_labels_shorten_to_fit_and_zoom_shows_them_whole():
    circ = scheduled()

    def shown(fig):
        return {t.get_text() for t in fig.axes[0].texts if t.get_gid() == "label"}

    assert {"X2(0)", "CZ(0,1)", "M(0)", "mX2"} <= shown(plot_schedule(circ))
    zoomed = plot_schedule(circ, t_range=(195e-9, 245e-9))
    assert "mX2(2,d__amp_scale=0.98)" in shown(zoomed)
    assert zoomed.axes[0].get_xlim() == pytest.approx((195.0, 245.0))


def test_schedule_of_an_alap_circuit_without_pin_on_the_callers_axes():
    circ = scheduled(ALAP, ed_pos=0)
    fig, ax = plt.subplots()
    assert plot_schedule(circ, ax=ax, unit="us", title="ALAP") is fig
    assert ax.get_title() == "ALAP" and ax.get_xlabel() == "time (µs)"
    xs = [p.get_x() + p.get_width() for p in ax.patches]
    assert max(xs) == pytest.approx(0.0) and min(p.get_x() for p in ax.patches) < 0
    # ALAP does not honour the pin: the mark stays with the pin instruction, wherever it fell
    [pin] = [ln for ln in ax.get_lines() if ln.get_gid() == "pin"]
    assert pin.get_xdata()[0] == pytest.approx(circ.pin_gate.pos * 1e6) and circ.pin_gate.pos < 0


def test_schedule_refuses_what_is_not_a_scheduled_circuit():
    dev = demo.example_device()
    circ = demo.example_circuit()
    with pytest.raises(ValueError, match=r"instruction 0 \(X2\(0\)\) is not scheduled"):
        plot_schedule(circ)
    semi_apply(circ, dev.rules, dev.qubits_info)
    with pytest.raises(ValueError, match="run semi_apply and then ASAP or ALAP"):
        plot_schedule(circ)
    with pytest.raises(TypeError, match="draws a compiled Circuit, not dict"):
        plot_schedule(collect_pdc(circ))
    with pytest.raises(ValueError, match="t0 < t1"):
        plot_schedule(scheduled(), t_range=(1e-7, 1e-7))


def test_schedule_of_an_empty_circuit_is_an_empty_plot():
    from tarvix.circuit import Circuit

    ax = plot_schedule(ASAP(semi_apply(Circuit([]), {}, {}))).axes[0]
    assert not ax.patches and not ax.get_yticklabels()


# --- without matplotlib ----------------------------------------------------------------------


def test_module_imports_without_matplotlib_and_says_what_to_install():
    code = textwrap.dedent(
        """
        import sys
        sys.modules["matplotlib"] = None  # as if it were not installed
        import tarvix.plot
        try:
            tarvix.plot.plot_lines({})
        except ImportError as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "pip install 'tarvix[plot]'" in out
