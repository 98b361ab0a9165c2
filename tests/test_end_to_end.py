"""From a circuit to sampled waveforms: rules, scheduling, collection, sampling."""

import numpy as np
import pytest

from tarvix import circuit as C
from tarvix import demo, rule
from tarvix.intentor import Intentor
from tarvix.wavesmith import pdc2pulse


def test_square_pulses_land_on_the_expected_samples():
    # one sample per time unit, carrier at 0 Hz: W and S show the envelopes directly
    tmpl = {"shape": "square", "width": 0, "plateau": 10, "amp": 0.5, "freq": 0, "phase": 0, "phase1": 0}
    qinfo = {
        "0": {"d": {"nm": "xy0", "pdt": tmpl, "cp": {}}},
        "1": {"d": {"nm": "xy1", "pdt": dict(tmpl, amp=0.25), "cp": {}}},
    }
    rules = {
        "X": rule.RULE(d=[[Intentor()]]),
        "L": rule.RULE(d=[[Intentor(plateau=3), Intentor(plateau=20, amp=-1.0)]]),
        "B": rule.RULE(),
    }
    g = {}
    C.instructification(["X", "L", "B"], g)
    circ = C.Circuit([g["X"](0), g["L"](1), g["B"](), g["X"](1), g["X"](0, d__0__0__amp=0.75)])
    C.ASAP(C.semi_apply(circ, rules, qinfo), st_pos=7)
    pdc = C.collect_pdc(circ)
    li = {"N": 64, "srate": 1.0, "offset_global": 0.0}
    expected = {
        "xy0": [(7, 17, 0.5), (30, 40, 0.75)],  # after the barrier, which waits for L (7 + 23)
        "xy1": [(7, 10, 0.25), (10, 30, -1.0), (30, 40, 0.25)],
    }
    for line, spans in expected.items():
        X, W, S = pdc2pulse(pdc[line], li)
        want = np.zeros(64, dtype=complex)
        for a, b, amp in spans:
            want[a:b] = amp
        np.testing.assert_array_equal(S, want)
        np.testing.assert_allclose(W, want, atol=1e-15)


def test_example_device_pipeline():
    dev = demo.example_device()
    circ = demo.example_circuit()
    waves, pdc = demo.compile_and_sample(dev, circ)
    assert (
        set(waves)
        == set(dev.lines)
        == {"q0_xy", "q1_xy", "q2_xy", "q0_ro", "q1_ro", "q2_ro", "q0_z", "q1_z", "q2_z", "c01_z"}
    )
    assert set(pdc) <= set(dev.lines)
    # the pin puts the measurements at 300 ns; the barrier lines them up
    assert [p for p, q in circ.get_measurement_info().measure_info] == pytest.approx([300e-9] * 3)
    assert [q for p, q in circ.measure_info] == [0, 1, 2]
    for name, (X, W, S) in waves.items():
        li = dev.lines[name]
        assert len(X) == len(W) == len(S) == li["N"]
        env = np.abs(S - li["offset_global"])
        inside = np.zeros(li["N"], dtype=bool)
        for p in pdc.get(name, []):
            a = int(round(p["pos"] * li["srate"]))
            b = int(round((p["pos"] + p["width"] + p["plateau"]) * li["srate"]))
            inside[max(a - 1, 0) : b + 1] = True
            if b > a and p["amp"] != 0:
                assert env[a : b + 1].max() == pytest.approx(abs(p["amp"] * p.get("amp_scale", 1)), rel=2e-3)
        assert not env[~inside].any(), name  # nothing outside the scheduled pulses
    # the coupler pulse of the CZ starts after the first layer of single-qubit gates
    [coupler] = pdc["c01_z"]
    assert coupler["pos"] == pytest.approx(200e-9)
    first_on = np.flatnonzero(np.abs(waves["q0_ro"][2]) > 1e-9)[0]
    assert first_on in (300, 301)


@pytest.mark.parametrize("with_matplotlib", [True, False])
def test_quickstart_prints_a_line_summary(capsys, monkeypatch, tmp_path, with_matplotlib):
    import runpy
    import sys
    from pathlib import Path

    if with_matplotlib:
        pytest.importorskip("matplotlib")
    else:
        monkeypatch.setitem(sys.modules, "matplotlib", None)  # as if it were not installed
    monkeypatch.setattr(sys, "argv", ["quickstart.py", "--out", str(tmp_path / "pics")])
    runpy.run_path(str(Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"), run_name="__main__")
    out = capsys.readouterr().out
    pictures = [tmp_path / "pics" / "quickstart_lines.png", tmp_path / "pics" / "quickstart_schedule.png"]
    if with_matplotlib:
        assert f"pictures: {pictures[0]}, {pictures[1]}" in out
        assert all(p.read_bytes().startswith(b"\x89PNG") for p in pictures)
    else:
        assert "pictures skipped: matplotlib is not installed (pip install 'tarvix[plot]')" in out
        assert not (tmp_path / "pics").exists()
    assert "[X2(0),Y(1),X(2)," in out
    rows = {
        ln.split()[0]: ln.split()
        for ln in out.splitlines()
        if ln.split() and ln.split()[0] in demo.example_device().lines
    }
    assert len(rows) == 10
    assert rows["c01_z"][1:4] == ["1", "200.0", "260.0"]
    assert rows["q0_ro"][1:5] == ["1", "300.0", "920.0", "0.120"]
