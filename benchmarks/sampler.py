"""Throughput of the line sampler `pdc2pulse`, against same-run numpy references.

Prints, for three typical lines, samples per second and the ratio to the
"memory floor": the time numpy takes to allocate and fill the same three output
arrays (times, waveform, envelope). Then shows that the pulse part of the cost
scales with the pulses (not the line length), that sampling releases the GIL,
and how a plain numpy implementation of the dense line compares.

Last, calls as a user makes them: one short pulse on a line of N samples, called
in a loop from the main thread and from a worker thread, with the minor page
faults of the calling thread per call, beside numpy allocating and filling the
same three arrays. (The C library gives large freed blocks back to the system
in the main thread, so code that allocates them afresh faults their pages in
again at every call; the sampler keeps its blocks.)

    PYTHONPATH=src python benchmarks/sampler.py [--quick]

--quick runs small sizes in a few seconds and checks the results against a
plain numpy evaluation and across threads; it exits non-zero on a mismatch.
"""

import argparse
import pickle
import resource
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from tarvix.wavesmith import pdc2pulse

N, SRATE = 100_000, 2e9


def best(f, repeat=25, clock=time.thread_time):
    """Fastest of `repeat` runs. The default clock is this thread's CPU time
    (the sampling runs in the calling thread), which other processes on a busy
    machine do not inflate; threads are timed on the wall clock."""
    t = []
    for _ in range(repeat):
        t0 = clock()
        f()
        t.append(clock() - t0)
    return min(t)


def numpy_fill(n, srate=SRATE):
    """numpy allocating and filling X, W and S of n samples: the memory floor."""
    step = (n / srate) / n

    def fill():
        X = np.arange(n, dtype=np.float64) * step
        W = np.full(n, 0.0, dtype=np.complex128)
        S = np.full(n, 0.0, dtype=np.complex128)
        return X, W, S

    return fill


def floor(n=N, srate=SRATE):
    return best(numpy_fill(n, srate))


def dense_line(pulses=1000):
    spacing = (N / SRATE) / pulses
    return [
        {
            "pos": k * spacing,
            "width": 40e-9,
            "plateau": 0,
            "amp": 0.5,
            "shape": "cos",
            "freq": 150e6,
            "phase": 0.1 * k,
            "phase1": 0,
            "drag_scale": 0.25e-9,
            "drag_detuning": 2e6,
        }
        for k in range(pulses)
    ]


def long_line():
    return [
        {
            "pos": 0.1e-6 + 2.45e-6 * k,
            "width": 40e-9,
            "plateau": 2e-6 - 40e-9,
            "amp": 0.3,
            "shape": "hcos",
            "freq": 150e6,
            "phase": 0,
            "phase1": 0,
        }
        for k in range(20)
    ]


def flux_line():
    return [
        {
            "pos": 0.2e-6 + 0.245e-6 * k,
            "width": 5e-9,
            "plateau": 0,
            "amp": 0.1 * ((k % 7) - 3),
            "edge_shape": "sine_edge",
        }
        for k in range(200)
    ]


LI = {"N": N, "srate": SRATE, "offset_global": 0.0}
LI_FLUX = dict(LI, extra={"a": (1.0, 0.05, 30e-9, 1 / SRATE), "b": (1.0, -0.02, 500e-9, 1 / SRATE)})


def numpy_dense(pds, li):
    """The dense line written directly with numpy (cosine shape, DRAG, detuning, carrier)."""
    n, srate = li["N"], li["srate"]
    X = np.linspace(0, n / srate, n, endpoint=False)
    W = np.zeros(n, complex)
    S = np.zeros(n, complex)
    for pd in pds:
        a = int(pd["pos"] * srate)
        st, ed = max(a - 5, 0), min(a + int(pd["width"] * srate) + 5, n)
        x = X[st:ed]
        w = pd["width"]
        u = x - pd["pos"]
        rise = np.where(u < 0, 0, np.where(u < w / 2, (1 - np.cos(2 * np.pi * u / w)) / 2, 1))
        fall = np.where(u > w, 0, np.where(u > w / 2, (1 - np.cos(2 * np.pi * (w - u) / w)) / 2, 1))
        sh = pd["amp"] * rise * fall + 0j
        sh += 1j * np.gradient(sh) * srate * pd["drag_scale"]
        sh = np.exp(1j * pd["phase"]) * sh * np.exp(2j * np.pi * pd["drag_detuning"] * (x - pd["pos"] - w / 2))
        W[st:ed] += sh * np.exp(2j * np.pi * pd["freq"] * x)
        S[st:ed] += sh
    return X, W, S


def one_pulse(n, srate=SRATE):
    """One 40 ns cosine pulse in the middle of a line of n samples."""
    return [
        {
            "pos": (n // 2) / srate,
            "width": 40e-9,
            "plateau": 0,
            "amp": 0.3,
            "shape": "cos",
            "freq": 150e6,
            "phase": 0,
            "phase1": 0,
        }
    ]


def long_pulse(n, srate=SRATE):
    """One flat-top pulse over nearly the whole line of n samples."""
    return [
        {
            "pos": 20 / srate,
            "width": 40e-9,
            "plateau": (n - 40) / srate - 40e-9,
            "amp": 0.3,
            "shape": "hcos",
            "freq": 150e6,
            "phase": 0,
            "phase1": 0,
        }
    ]


_RUSAGE = getattr(resource, "RUSAGE_THREAD", resource.RUSAGE_SELF)


def thread_faults():
    """Minor page faults of the calling thread so far (of the process where
    per-thread figures are not available)."""
    return resource.getrusage(_RUSAGE).ru_minflt


def per_call(f, calls, rounds=3):
    """(seconds, minor faults) per call of f, called in a loop as a user does
    (each result kept until the next one replaces it); best of `rounds` rounds,
    on this thread's CPU clock."""
    f()
    best_t, best_f = float("inf"), 0.0
    for _ in range(rounds):
        r = None
        f0, t0 = thread_faults(), time.thread_time()
        for _ in range(calls):
            r = f()
        t, fl = time.thread_time() - t0, thread_faults() - f0
        del r
        if t / calls < best_t:
            best_t, best_f = t / calls, fl / calls
    return best_t, best_f


def in_worker(fn, *args):
    """fn(*args) run in a new thread; its result."""
    out = []
    th = threading.Thread(target=lambda: out.append(fn(*args)))
    th.start()
    th.join()
    return out[0]


def threads_table(sizes, calls):
    """Per-call time and faults of one pulse on a line of n samples, main thread against a worker thread."""
    print(
        f"\none pulse on a line of N samples per call, {calls} calls in a loop, best of 3 rounds, "
        "CPU time of the calling thread:"
    )
    print(
        f"  {'N':>9s} | {'main thread':>22s} | {'worker thread':>22s} | {'main/worker':>11s} | "
        f"{'numpy fills X, W, S (main)':>26s} | {'(worker)':>22s}"
    )
    ratios = []
    for n in sizes:
        li = {"N": n, "srate": SRATE, "offset_global": 0.0}
        pds = one_pulse(n)

        def call(pds=pds, li=li):
            return pdc2pulse(pds, li)

        # alternate main and worker measurements so that a busy machine slows both alike
        best_m, best_w = (float("inf"), 0.0), (float("inf"), 0.0)
        for _ in range(2):
            m = per_call(call, calls)
            w = in_worker(per_call, call, calls)
            best_m, best_w = min(best_m, m), min(best_w, w)
        nm = per_call(numpy_fill(n), calls)
        nw = in_worker(per_call, numpy_fill(n), calls)
        ratios.append(best_m[0] / best_w[0])

        def cell(tf):
            return f"{tf[0] * 1e6:9.1f} us {tf[1]:6.0f} flt"

        print(
            f"  {n:9,d} | {cell(best_m):>22s} | {cell(best_w):>22s} | {best_m[0] / best_w[0]:10.2f}x | "
            f"{cell(nm):>26s} | {cell(nw):>22s}"
        )
    return ratios


def check(quick_n=20_000):
    """The sampler against plain numpy, and the same bits from every thread and after pickling."""
    ok = True
    li = {"N": quick_n, "srate": SRATE, "offset_global": 0.0}
    pds = dense_line(100)
    for p in pds:
        p["pos"] *= quick_n / N
    X, W, S = pdc2pulse(pds, li)
    Xn, Wn, Sn = numpy_dense(pds, li)
    dev = max(np.max(np.abs(W - Wn)) / np.max(np.abs(Wn)), np.max(np.abs(S - Sn)) / np.max(np.abs(Sn)))
    if not dev < 1e-9 or not np.array_equal(X, Xn):
        print(f"MISMATCH: dense line against numpy, relative deviation {dev:.1e}")
        ok = False
    for pdl in (pds, one_pulse(quick_n), long_pulse(quick_n)):
        ref = pdc2pulse(pdl, li)
        for name, got in (
            ("worker thread", in_worker(pdc2pulse, pdl, li)),
            ("pickled", pickle.loads(pickle.dumps(ref))),
        ):
            same = all(a.dtype == b.dtype and a.tobytes() == b.tobytes() for a, b in zip(ref, got))
            if not same:
                print(f"MISMATCH: {name} result differs")
                ok = False
        for _ in range(3):  # blocks come back from the arrays of earlier calls
            again = pdc2pulse(pdl, li)
            if not all(a.tobytes() == b.tobytes() for a, b in zip(ref, again)):
                print("MISMATCH: a repeated call differs")
                ok = False
            if not all(a.flags.writeable and a.flags.c_contiguous for a in again):
                print("MISMATCH: result arrays not writeable C-contiguous arrays")
                ok = False
    print(
        f"checks: dense line against numpy (relative deviation {dev:.1e}), threads, pickling, repeats:",
        "ok" if ok else "FAILED",
    )
    return ok


def quick():
    ok = check()
    ratios = threads_table([2_000, 20_000], calls=20)
    print("main/worker ratios:", ", ".join(f"{r:.2f}" for r in ratios))
    return ok


def main():
    fl = floor()
    print("times are CPU times of the calling thread, best of 25 runs")
    print(f"memory floor (numpy allocates and fills X, W, S of {N} samples): {fl * 1e3:.3f} ms")
    cases = [
        ("dense XY line: 1000 cos pulses, DRAG, detuning, carrier", dense_line(), LI),
        ("long pulses: 20 flat-top hcos pulses of 2 us", long_line(), LI),
        ("flux line: 200 sine_edge bias steps, 2 IIR filters", flux_line(), LI_FLUX),
    ]
    for name, pds, li in cases:
        t = best(lambda pds=pds, li=li: pdc2pulse(pds, li))
        print(f"  {name:58s} {t * 1e3:7.3f} ms  {N / t / 1e6:7.1f} Msamples/s  {t / fl:5.2f} x floor")

    empty = best(lambda: pdc2pulse([], LI))
    d1, d2 = dense_line(1000), dense_line(2000)  # built outside the timed calls
    t1 = best(lambda: pdc2pulse(d1, LI))
    t2 = best(lambda: pdc2pulse(d2, LI))
    print(
        f"pulse part of the dense line (time minus the empty line, {empty * 1e3:.3f} ms): "
        f"1000 pulses {(t1 - empty) * 1e3:.3f} ms, 2000 pulses {(t2 - empty) * 1e3:.3f} ms, "
        f"ratio {(t2 - empty) / (t1 - empty):.2f} (2 expected)"
    )

    a, b = dense_line(), dense_line()
    for p in b:
        p["phase"] += 1.0

    def serial():
        pdc2pulse(a, LI)
        pdc2pulse(b, LI)

    with ThreadPoolExecutor(2) as pool:

        def threaded():
            for f in [pool.submit(pdc2pulse, p, LI) for p in (a, b)]:
                f.result()

        threaded()  # the pool's threads start before the clock does
        ts, tt = best(serial, clock=time.perf_counter), best(threaded, clock=time.perf_counter)
    print(
        f"two dense lines: one thread {ts * 1e3:.3f} ms, two threads {tt * 1e3:.3f} ms, "
        f"ratio {tt / ts:.2f} (wall clock; 1.0 would mean the GIL is held, 0.5 is the ideal on 2 idle cores)"
    )

    X, W, S = pdc2pulse(a, LI)
    Xn, Wn, Sn = numpy_dense(a, LI)
    dev = np.max(np.abs(W - Wn)) / np.max(np.abs(Wn))
    tn = best(lambda: numpy_dense(a, LI), repeat=5)
    print(
        f"plain numpy dense line: {tn * 1e3:.3f} ms, pdc2pulse is {tn / t1:.1f} x faster (relative deviation {dev:.1e})"
    )

    threads_table([20_000, 200_000], calls=50)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes, results checked; exit 1 on a mismatch")
    if ap.parse_args().quick:
        sys.exit(0 if quick() else 1)
    main()
