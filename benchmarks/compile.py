"""Compile throughput: semi_apply + ASAP + collect_pdc on a 20-qubit circuit.

Prints gates per second and pulse descriptions per second, and next to them the
same-run floor: for every produced pulse description, copying its line's
template dict and setting its "pos" in a plain Python loop (the least work any
pulse-description producer in Python has to do). The ratio compile time / floor
time is the figure to watch: it is printed as the median over the rounds, with
the cycle collector on (as users run it) and paused (gc.disable() around each
timed region, compile and floor alike, to show the collector's share: the
pipeline builds many long-lived lists and dicts, so collections run while it
works). The times for 5,000 and 10,000 gates show whether compiling is linear
in the number of gates. Beside them, semi_apply on its general path (the rules given
as a dict subclass, so that repeated gates share no result), to show what sharing
saves. Last, the time to build the circuit's instructions with
the `instructification` factories beside a plain Python class doing the same.

    PYTHONPATH=src python benchmarks/compile.py [--gates 10000] [--repeat 7] [--profile] [--quick]

--quick runs a small circuit in a few seconds and checks the results: the
circuit's line tracks against the rules applied one by one and against the general
path, repeated compiles
against each other (values, number kinds and key order), and the instructions
against the plain Python class; it exits non-zero on a mismatch.
"""

import argparse
import contextlib
import gc
import random
import statistics
import sys
import time

from _exact import same

from tarvix import demo, rule, vizar
from tarvix.circuit import ASAP, Circuit, collect_pdc, instructification, semi_apply

N_QUBITS = 20
ONE_QUBIT = ["X", "Y", "X2", "Y2", "mX2", "VZ"]


PAUSE_GC = False  # the collector is paused in timed regions while this is set


@contextlib.contextmanager
def timed_region():
    """The surroundings of every timed region: the cycle collector paused while PAUSE_GC is set."""
    if not PAUSE_GC:
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def gate_plan(n_gates, seed=1):
    """(name, qubits, keywords) of single-qubit rotations (70 %), CZ on coupled pairs (17 %),
    measurements (10 %) and barriers (3 %)."""
    rnd = random.Random(seed)
    out = []
    for _ in range(n_gates):
        u = rnd.random()
        if u < 0.70:
            name = rnd.choice(ONE_QUBIT)
            q = rnd.randrange(N_QUBITS)
            out.append((name, (q,), {"vz": 0.25} if name == "VZ" else {}))
        elif u < 0.87:
            q = 2 * rnd.randrange(N_QUBITS // 2)
            out.append(("CZ", (q, q + 1), {}))
        elif u < 0.97:
            out.append(("M", (rnd.randrange(N_QUBITS),), {}))
        else:
            out.append(("B", (), {}))
    return out


GATE_NAMES = ONE_QUBIT + ["CZ", "M", "B"]


def build(plan, factories):
    return [factories[name](*qubits, **kw) for name, qubits, kw in plan]


def random_instructions(n_gates, seed=1):
    g = {}
    instructification(GATE_NAMES, g)
    return build(gate_plan(n_gates, seed), g)


class PyInstruction:
    """The instruction record as a plain Python class with an instance dict."""

    __maj_type__ = "INSTRUCTION"
    __mnr_type__ = "INSTRUCTION"

    def __init__(self, nm, *qubits, **kwds):
        self.nm = nm
        self.dur = 0
        self.qubits = qubits
        self.kwds = kwds
        self.lts = None


def py_factories():
    def factory(name):
        def make(*qubits, **kwds):
            return PyInstruction(name, *qubits, **kwds)

        return make

    return {name: factory(name) for name in GATE_NAMES}


def compile_once(dev, n_gates):
    """One fresh circuit through the pipeline; returns (seconds per stage, pdc)."""
    circ = Circuit(random_instructions(n_gates))
    gc.collect()
    with timed_region():
        t0 = time.perf_counter()
        semi_apply(circ, dev.rules, dev.qubits_info)
        t1 = time.perf_counter()
        ASAP(circ)
        t2 = time.perf_counter()
        pdc = collect_pdc(circ)
        t3 = time.perf_counter()
    return (t1 - t0, t2 - t1, t3 - t2), pdc


def floor_once(dev, pdc, keep=True):
    """Copy each pulse description's line template and set its "pos". With `keep` the
    copies stay alive until the end, as the pipeline's pulse descriptions do; without
    it each copy is dropped at once, so the allocator hands the same hot memory back
    every time (a floor no producer of lasting results can reach)."""
    templates = {}
    for info in dev.qubits_info.values():
        for rec in info.values():
            templates[rec["nm"]] = rec["pdt"]
    work = [(templates[name], pds) for name, pds in pdc.items()]
    kept = []
    gc.collect()
    with timed_region():
        t0 = time.perf_counter()
        if keep:
            for pdt, pds in work:
                for _pd in pds:
                    w = pdt.copy()
                    w["pos"] = 0.0
                    kept.append(w)
        else:
            for pdt, pds in work:
                for _pd in pds:
                    w = pdt.copy()
                    w["pos"] = 0.0
        return time.perf_counter() - t0


class Rules(dict):
    """The rules as a dict subclass: rule application then takes its general path, applying
    every gate anew (as it does once Python code can run in the loop)."""


def general_once(dev, n_gates):
    """semi_apply on the general path: every gate's rule applied on its own, no shared results."""
    circ = Circuit(random_instructions(n_gates))
    rules = Rules(dev.rules)
    gc.collect()
    with timed_region():
        t0 = time.perf_counter()
        semi_apply(circ, rules, dev.qubits_info)
        return time.perf_counter() - t0


def best(dev, n_gates, repeat):
    """Best of `repeat` rounds, and the median ratio compile / floor with the collector on and
    paused; the measurements alternate within a round so that a busy machine slows them alike."""
    global PAUSE_GC
    stages, total, floor, general = [float("inf")] * 3, float("inf"), float("inf"), float("inf")
    floor_dropped = float("inf")
    ratios = {False: [], True: []}
    for _ in range(repeat):
        for pause in (False, True):
            PAUSE_GC = pause
            pdc = None  # the previous round's results go before the next round starts
            times, pdc = compile_once(dev, n_gates)
            fl = min(floor_once(dev, pdc) for _ in range(3))
            ratios[pause].append(sum(times) / fl)
            if not pause:
                stages = [min(a, b) for a, b in zip(stages, times)]
                total = min(total, sum(times))
                floor = min(floor, fl)
                floor_dropped = min([floor_dropped] + [floor_once(dev, pdc, keep=False) for _ in range(3)])
                n_pd, n_lines = sum(len(v) for v in pdc.values()), len(pdc)
                pdc = None
                general = min(general, general_once(dev, n_gates))
        PAUSE_GC = False
    med = {k: statistics.median(v) for k, v in ratios.items()}
    return stages, total, (n_pd, n_lines), floor, floor_dropped, general, med


def instruction_times(n_gates, repeat):
    """Best times to build the instructions of one circuit with tarvix's factories and with
    the plain Python class (collector on, as users run it; alternated)."""
    plan = gate_plan(n_gates)
    g = {}
    instructification(GATE_NAMES, g)
    py = py_factories()
    t_tx = t_py = float("inf")
    for _ in range(repeat):
        for which in ("tx", "py"):
            gc.collect()
            t0 = time.perf_counter()
            out = build(plan, g if which == "tx" else py)
            t = time.perf_counter() - t0
            del out
            if which == "tx":
                t_tx = min(t_tx, t)
            else:
                t_py = min(t_py, t)
    return t_tx, t_py


# ---------------------------------------------------------------------------
# Checks of --quick


def check(dev, n_gates):
    ok = True

    def fail(msg):
        nonlocal ok
        ok = False
        print("MISMATCH:", msg)

    plan = gate_plan(n_gates)
    g = {}
    instructification(GATE_NAMES, g)
    circ = Circuit(build(plan, g))
    semi_apply(circ, dev.rules, dev.qubits_info)
    # every gate's line tracks against its rule applied on its own
    for ins in circ.ins:
        if ins.nm in ("B", "PIN", "M"):
            continue
        key = vizar.to_xqubits(ins.qubits)
        dur, lts = rule.get_rule(dev.rules[ins.nm], key).semi_apply(dev.qubits_info[key], **ins.kwds)
        if not (same(dur, ins.dur) and same(lts, ins.lts)):
            fail(f"{ins}: the circuit's line tracks differ from the rule's")
            break
    # the general path (no shared results) gives the same line tracks
    general = Circuit(build(plan, g))
    semi_apply(general, Rules(dev.rules), dev.qubits_info)
    for a, b in zip(circ.ins, general.ins):
        if not (same(a.dur, b.dur) and same(a.lts, b.lts)):
            fail(f"{a}: the shared results differ from the general path's")
            break
    # repeated compiles, with the collector on and paused, give the same pulse descriptions
    global PAUSE_GC
    pdcs = []
    for pause in (False, True, False):
        PAUSE_GC = pause
        pdcs.append(compile_once(dev, n_gates)[1])
    PAUSE_GC = False
    if not all(same(pdcs[0], p) for p in pdcs[1:]):
        fail("repeated compiles differ")
    # instructions against the plain Python class
    py = build(plan, py_factories())
    fresh = build(plan, g)
    for a, b in zip(fresh, py):
        if not (same(a.nm, b.nm) and same(a.qubits, b.qubits) and same(a.kwds, b.kwds) and a.dur == b.dur == 0):
            fail(f"instruction {a} differs from the Python class's")
            break
        if a.lts is not None or hasattr(a, "pos"):
            fail(f"fresh instruction {a} has fields it should not have yet")
            break
    print(
        f"checks ({n_gates} gates): line tracks against the rules and the general path, repeated compiles, "
        "instructions:",
        "ok" if ok else "FAILED",
    )
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gates", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--profile", action="store_true", help="run once under cProfile and print the top entries")
    ap.add_argument("--quick", action="store_true", help="a small circuit, results checked; exit 1 on a mismatch")
    args = ap.parse_args()
    dev = demo.example_device(N_QUBITS)
    ok = True
    if args.quick:
        args.gates, args.repeat = 600, 3
        ok = check(dev, args.gates)

    if args.profile:
        import cProfile
        import pstats

        circ = Circuit(random_instructions(args.gates))
        prof = cProfile.Profile()
        prof.enable()
        collect_pdc(ASAP(semi_apply(circ, dev.rules, dev.qubits_info)))
        prof.disable()
        pstats.Stats(prof).sort_stats("tottime").print_stats(12)
        return ok

    compile_once(dev, 500)  # warm up
    print(f"{N_QUBITS}-qubit example device; best of {args.repeat} runs per size, ratios as medians")
    results = {}
    for n in (args.gates // 2, args.gates):
        stages, total, (n_pd, n_lines), floor, floor_dropped, general, med = best(dev, n, args.repeat)
        results[n] = (total, floor)
        print(f"\n{n} gates -> {n_pd} pulse descriptions on {n_lines} lines")
        print(
            f"  semi_apply {stages[0] * 1e3:8.2f} ms   ASAP {stages[1] * 1e3:7.2f} ms   "
            f"collect_pdc {stages[2] * 1e3:6.2f} ms   total {total * 1e3:8.2f} ms"
        )
        print(f"  compile: {n / total:12,.0f} gates/s   {n_pd / total:12,.0f} pulse descriptions/s")
        print(
            f"  floor:                       {n_pd / floor:12,.0f} pulse descriptions/s "
            f"(template copy + pos, plain Python loop, copies kept like the results)"
        )
        print(
            f"  ratio compile / floor, median of {args.repeat}: collector on {med[False]:5.2f}x, "
            f"collector paused {med[True]:5.2f}x (aim: <= 8x with the collector on)"
        )
        print(
            f"  (best against copies dropped at once, {n_pd / floor_dropped:,.0f} pd/s: {total / floor_dropped:5.2f}x)"
        )
        print(
            f"  semi_apply on the general path (no shared results): {general * 1e3:.2f} ms "
            f"({general / floor:.2f}x floor), {general / stages[0]:.2f}x the shared one"
        )
    half, full = args.gates // 2, args.gates
    print(
        f"\nlinearity: time({full}) / time({half}) = {results[full][0] / results[half][0]:.2f} (linear: 2.00); "
        f"the kept-copies floor alone: {results[full][1] / results[half][1]:.2f}"
    )
    t_tx, t_py = instruction_times(full, args.repeat)
    print(
        f"building {full} instructions (collector on): instructification factories {t_tx * 1e3:.2f} ms, "
        f"plain Python class {t_py * 1e3:.2f} ms, ratio {t_tx / t_py:.2f}"
    )
    return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
