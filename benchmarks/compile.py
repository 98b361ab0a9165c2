"""Compile throughput: semi_apply + ASAP + collect_pdc on a 20-qubit circuit.

Prints gates per second and pulse descriptions per second, and next to them the
same-run floor: for every produced pulse description, copying its line's
template dict and setting its "pos" in a plain Python loop (the least work any
pulse-description producer in Python has to do). The ratio compile time / floor
time is the figure to watch (aim: within 5x). The times for 5,000 and 10,000
gates show whether compiling is linear in the number of gates.

    PYTHONPATH=src python benchmarks/compile.py [--gates 10000] [--repeat 5] [--no-gc] [--profile]

--no-gc pauses Python's cycle collector (gc.disable()) inside every timed
region, compile and floor alike, to show the collector's share: the
pipeline builds many long-lived lists and dicts, so collections run while it
works. (The library itself never touches the collector.)
"""

import argparse
import contextlib
import gc
import random
import time

from tarvix.circuit import ASAP, Circuit, collect_pdc, instructification, semi_apply

from tarvix import demo, rule, vizar

N_QUBITS = 20
ONE_QUBIT = ["X", "Y", "X2", "Y2", "mX2", "VZ"]


PAUSE_GC = False  # set by --no-gc


@contextlib.contextmanager
def timed_region():
    """The surroundings of every timed region: the cycle collector paused with --no-gc."""
    if not PAUSE_GC:
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def random_instructions(n_gates, seed=1):
    """Single-qubit rotations (70 %), CZ on coupled pairs (17 %), measurements (10 %), barriers (3 %)."""
    g = {}
    instructification(ONE_QUBIT + ["CZ", "M", "B"], g)
    rnd = random.Random(seed)
    out = []
    for _ in range(n_gates):
        u = rnd.random()
        if u < 0.70:
            name = rnd.choice(ONE_QUBIT)
            q = rnd.randrange(N_QUBITS)
            out.append(g[name](q, vz=0.25) if name == "VZ" else g[name](q))
        elif u < 0.87:
            q = 2 * rnd.randrange(N_QUBITS // 2)
            out.append(g["CZ"](q, q + 1))
        elif u < 0.97:
            out.append(g["M"](rnd.randrange(N_QUBITS)))
        else:
            out.append(g["B"]())
    return out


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


def rules_once(dev, n_gates):
    """The rule applications alone (RULE.semi_apply on the same gates, results kept alive
    as in a circuit), without the circuit's own work."""
    calls = []
    for ins in random_instructions(n_gates):
        key = vizar.to_xqubits(ins.qubits)
        info = {} if ins.nm in ("B", "PIN") else dev.qubits_info[key]
        calls.append((rule.get_rule(dev.rules[ins.nm], key), info, ins.kwds))
    gc.collect()
    kept = []
    with timed_region():
        t0 = time.perf_counter()
        for r, info, kw in calls:
            kept.append(r.semi_apply(info, **kw))
        return time.perf_counter() - t0


def best(dev, n_gates, repeat):
    """Best of `repeat` rounds; the three measurements alternate within a round so that
    a busy machine slows them alike."""
    stages, total, floor, rules_alone = [float("inf")] * 3, float("inf"), float("inf"), float("inf")
    floor_dropped = float("inf")
    for _ in range(repeat):
        pdc = None  # the previous round's results go before the next round starts
        times, pdc = compile_once(dev, n_gates)
        stages = [min(a, b) for a, b in zip(stages, times)]
        total = min(total, sum(times))
        floor = min([floor] + [floor_once(dev, pdc) for _ in range(3)])
        floor_dropped = min([floor_dropped] + [floor_once(dev, pdc, keep=False) for _ in range(3)])
        n_pd, n_lines = sum(len(v) for v in pdc.values()), len(pdc)
        pdc = None
        rules_alone = min(rules_alone, rules_once(dev, n_gates))
    return stages, total, (n_pd, n_lines), floor, floor_dropped, rules_alone


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gates", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--no-gc", action="store_true", help="pause the cycle collector inside the timed regions")
    ap.add_argument("--profile", action="store_true", help="run once under cProfile and print the top entries")
    args = ap.parse_args()
    global PAUSE_GC
    PAUSE_GC = args.no_gc
    dev = demo.example_device(N_QUBITS)

    if args.profile:
        import cProfile
        import pstats

        circ = Circuit(random_instructions(args.gates))
        prof = cProfile.Profile()
        prof.enable()
        collect_pdc(ASAP(semi_apply(circ, dev.rules, dev.qubits_info)))
        prof.disable()
        pstats.Stats(prof).sort_stats("tottime").print_stats(12)
        return

    compile_once(dev, 500)  # warm up
    print(
        f"{N_QUBITS}-qubit example device; best of {args.repeat} runs per size"
        + ("; cycle collector paused while timing" if PAUSE_GC else "")
    )
    results = {}
    for n in (args.gates // 2, args.gates):
        stages, total, (n_pd, n_lines), floor, floor_dropped, rules_alone = best(dev, n, args.repeat)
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
        print(f"  ratio compile / floor: {total / floor:5.2f}x (aim: <= 5x)")
        print(f"  (against copies dropped at once, {n_pd / floor_dropped:,.0f} pd/s: {total / floor_dropped:5.2f}x)")
        print(
            f"  of which RULE.semi_apply alone (from a Python loop, so at most): "
            f"{rules_alone * 1e3:.2f} ms ({rules_alone / floor:.2f}x floor); "
            f"circuit's own work: {(total - rules_alone) * 1e3:.2f} ms ({(total - rules_alone) / floor:.2f}x floor)"
        )
    half, full = args.gates // 2, args.gates
    print(
        f"\nlinearity: time({full}) / time({half}) = {results[full][0] / results[half][0]:.2f} (linear: 2.00); "
        f"the kept-copies floor alone: {results[full][1] / results[half][1]:.2f}"
    )


if __name__ == "__main__":
    main()
