import pickle

import numpy as np
import pytest

from tarvix import scoreline, wavesmith
from tarvix.scoreline import Scoreline


def pds():
    return [
        {
            "pos": 10e-9 + 60e-9 * k,
            "width": 40e-9,
            "plateau": 0,
            "amp": 0.5,
            "shape": "cos",
            "freq": 100e6,
            "phase": 0,
            "phase1": 0,
        }
        for k in range(3)
    ]


def test_fields_and_shift_in_place():
    p = pds()
    line = Scoreline(p)
    assert line.pds is p and (line.start, line.stop) == (0, 50e-6)
    assert not hasattr(line, "sample_rate") and not hasattr(line, "li")
    assert (line << 1e-6) is None
    assert [d["pos"] for d in p] == [10e-9 + 60e-9 * k + 1e-6 for k in range(3)]
    ints = [{"pos": 3}, {"pos": 4}]
    Scoreline(ints) << 2
    assert ints == [{"pos": 5}, {"pos": 6}]
    part = [{"pos": 1}, {}, {"pos": 2}]
    with pytest.raises(KeyError, match="pos"):
        Scoreline(part) << 1
    assert part == [{"pos": 2}, {}, {"pos": 2}]


def test_sample_builds_line_information_and_remembers_the_rate():
    p = pds()
    line = Scoreline(p, 1e-8, stop=2.1e-7)
    with pytest.raises(AttributeError, match="sample_rate"):
        line.sample()
    assert not hasattr(line, "li")
    W = line.sample(2e9)
    assert list(line.li.items()) == [("st", 1e-8), ("N", 400), ("srate", 2e9), ("offset_global", 0)]
    _, W2, _ = wavesmith.pdc2pulse(p, line.li)
    np.testing.assert_array_equal(W, W2)
    assert line.sample().shape == (400,) and line.sample_rate == 2e9
    assert line.sample(1e9, None, None, None).shape == (200,) and line.sample_rate == 1e9
    assert line.sample(sample_rate=None, out=1, chunk_size=2, function_lib=3).shape == (200,)


def test_empty_and_zero_length_lines():
    assert (Scoreline([]).sample(1e9) == 0).all()
    assert Scoreline([]).sample(2e9).shape == (100000,)
    assert Scoreline(pds(), 1e-6, 1e-6).sample(2e9).shape == (0,)


def test_samples_only_through_pulse_compute(monkeypatch):
    calls = []

    class Fake:
        @staticmethod
        def pdc2pulse(p, li):
            calls.append(li)
            return ("X", "W", "S")

    monkeypatch.setattr(scoreline, "pulse_compute", Fake)
    assert Scoreline([]).sample(1e9) == "W"
    assert calls[0]["N"] == 50000
    Fake.pdc2pulse = staticmethod(lambda p, li: ("X", "W"))
    with pytest.raises(ValueError, match="unpack"):
        Scoreline([]).sample(1e9)


def test_sampler_errors_propagate_after_li_is_set():
    line = Scoreline([{"pos": 0, "width": 1e-8, "plateau": 0, "amp": 1, "shape": "cos"}], 0, 1e-7)
    with pytest.raises(KeyError, match="phase"):
        line.sample(1e9)
    assert line.sample_rate == 1e9 and line.li["N"] == 100


def test_pickle_round_trip():
    line = Scoreline(pds(), 0, 1e-7)
    line.sample(1e9)
    back = pickle.loads(pickle.dumps(line))
    assert back.pds == line.pds and back.li == line.li and back.sample_rate == 1e9
    np.testing.assert_array_equal(back.sample(), line.sample())
