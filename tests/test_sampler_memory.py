"""The sampler's arrays live in blocks that wavesmith keeps for reuse between
calls. They must behave as ordinary numpy arrays, never show what an earlier
call or its caller left in a reused block, stay valid as long as anything
views them, and the blocks kept while idle must stay within the stated bound."""

import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

from tarvix import wavesmith
from tarvix.wavesmith import pdc2pulse

SRATE = 2e9


def li(n, **kw):
    return {"N": n, "srate": SRATE, "offset_global": 0.1, **kw}


def pulses(n):
    """A DRAG cosine pulse, a pulse half over it, a bias step and a pulse on top of the new level."""
    t = n / SRATE
    return [
        {"pos": 0.2 * t, "width": 40e-9, "plateau": 0, "amp": 0.5, "shape": "cos", "freq": 1.5e8, "phase": 0.3,
         "phase1": 0, "drag_scale": 0.25e-9},
        {"pos": 0.2 * t + 20e-9, "width": 40e-9, "plateau": 0, "amp": 0.2, "shape": "cos", "freq": 1e8,
         "phase": 0, "phase1": 0},
        {"pos": 0.5 * t, "width": 5e-9, "plateau": 0, "amp": -0.2, "edge_shape": "sine_edge"},
        {"pos": 0.7 * t, "width": 20e-9, "plateau": 1e-8, "amp": 0.3, "shape": "hcos", "freq": -7e7, "phase": 0,
         "phase1": 0.1},
    ]  # fmt: skip


FILTERS = {"a": (1.0, 0.05, 30e-9, 1 / SRATE)}
# below the smallest kept block, around it, and well above it
SIZES = [0, 1, 3, 1000, 2100, 4096, 50_000]
LINES = (
    [(n, pulses(n), li(n)) for n in SIZES]
    + [(n, pulses(n), li(n, offset_global=0.0)) for n in SIZES[3:]]  # a level of zero is laid down apart
    + [(50_000, pulses(50_000), li(50_000, extra=FILTERS))]
)


def copied(pds, line):
    """Copies of the three arrays of one call."""
    return [a.copy() for a in pdc2pulse(pds, line)]


@pytest.mark.parametrize("n, pds, line", LINES)
def test_results_are_ordinary_numpy_arrays(n, pds, line):
    X, W, S = pdc2pulse(pds, line)
    for a, dtype in ((X, np.float64), (W, np.complex128), (S, np.complex128)):
        assert a.dtype == dtype and a.shape == (n,)
        assert a.flags.writeable and a.flags.c_contiguous and a.flags.aligned
        back = pickle.loads(pickle.dumps(a))
        assert back.dtype == a.dtype and back.tobytes() == a.tobytes()
        a[:] = 3  # writeable in fact, not only by its flags
        assert (a == 3).all()


@pytest.mark.parametrize("n, pds, line", LINES)
def test_reused_blocks_show_nothing_of_earlier_use(n, pds, line):
    ref = copied(pds, line)
    other = pulses(n + 17)  # a different line of about the same size takes the same blocks
    for _ in range(4):
        for res in (pdc2pulse(pds, line), pdc2pulse(other, li(n + 17)), pdc2pulse([], line)):
            for a in res:
                a.fill(np.nan)  # what the caller leaves in a block before it goes back
        got = pdc2pulse(pds, line)
        for a, b in zip(got, ref):
            assert a.tobytes() == b.tobytes()


def test_views_keep_their_block_alive():
    n = 50_000
    X, W, S = pdc2pulse(pulses(n), li(n))
    view, mv, expected = W[100:9000], memoryview(S), (W[100:9000].copy(), S.copy())
    del X, W, S
    for _ in range(40):  # the cache hands blocks out and trims them meanwhile
        for a in pdc2pulse(pulses(n), li(n)):
            a.fill(np.inf)
    assert view.tobytes() == expected[0].tobytes()
    assert np.asarray(mv).tobytes() == expected[1].tobytes()


def test_idle_blocks_stay_within_the_bound():
    info = wavesmith._block_cache_info()
    cap_bytes, cap_blocks = info["max_idle_bytes"], info["max_idle_blocks"]
    assert cap_bytes == 64 << 20 and cap_blocks == 128  # as documented
    # more blocks than the cache keeps (three per call), then more bytes than it keeps
    many = [pdc2pulse([], li(4200 + k)) for k in range(cap_blocks)]
    big_n = cap_bytes // (3 * 16) + 1  # four calls hold three caps' worth
    big = [pdc2pulse([], li(big_n)) for _ in range(4)]
    for a in many[-1] + big[-1]:
        a.fill(0)
    del many, big
    info = wavesmith._block_cache_info()
    assert 0 < info["idle_blocks"] <= cap_blocks
    assert 0 < info["idle_bytes"] <= cap_bytes


def test_threads_share_the_blocks():
    cases = [(n, pulses(n), li(n)) for n in (3000, 20_000, 50_000)]
    refs = {n: copied(pds, line) for n, pds, line in cases}
    failures = []

    def work(k):
        for j in range(25):
            n, pds, line = cases[(j + k) % len(cases)]
            res = pdc2pulse(pds, line)
            if not all(a.tobytes() == b.tobytes() for a, b in zip(res, refs[n])):
                failures.append(n)
            for a in res:
                a.fill(np.nan)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def test_arrays_alive_at_interpreter_exit():
    # Arrays still held when the interpreter shuts down hand their blocks back
    # during finalisation, after module teardown has begun.
    code = (
        "import sys\n"
        "from tarvix.wavesmith import pdc2pulse\n"
        "li = {'N': 40000, 'srate': 2e9, 'offset_global': 0.0}\n"
        "sys.keep = [pdc2pulse([], li) for _ in range(40)]\n"
        "cycle = [pdc2pulse([], li)]\n"
        "cycle.append(cycle)\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"
