"""Sweep throughput: compile_and_sample on one core, 2 threads, 2 processes and 2 dask workers.

Two cases, each run on every back end with the same circuits:

* heavy: 2,000 circuits of 100 gates on 5 qubits (rotations, CZ on the coupled
  pairs, a measurement of every qubit at the end), every line the circuits use
  sampled at 20,000 samples (about 11 MB of waveforms per circuit);
* light: 200 circuits of 10 gates on the three-qubit example device with its own
  short lines, where dispatch overhead would dominate if circuits went out one
  by one.

For each back end it prints the wall time of the whole sweep (the results
consumed in a plain loop), circuits per second and the gain over the serial
sweep of the same run; the "plain loop" line is the pipeline written out by hand
(semi_apply, ASAP, collect_pdc, pdc2pulse on the caller's circuits), the floor
the serial sweep adds its copy of each circuit to. The heavy case adds
bounds: two serial sweeps side by side, each on half of the circuits, in two
threads and in two worker processes, every result dropped where it was made
(nothing comes back, and nobody waits for it); and the same two threads
handing every result to the caller, who takes them as they come (the least a
sweep on threads has to do besides the work). Each bound's workers get their
circuits before the clock starts. Each pool, and the cluster, is started and
warmed up just before its own timed run and closed right after it, outside the
clock (the start-up is printed apart), so that no idle back end takes processor
time from another one's run.
Every back end's results are checked against the pipeline by hand: all of them
with --quick, every k-th circuit otherwise (those results are kept and compared
after the clock stops). A mismatch exits with status 1.

    PYTHONPATH=src python benchmarks/sweep.py            # the full run (minutes)
    PYTHONPATH=src python benchmarks/sweep.py --quick    # seconds: small sizes, every result checked
    PYTHONPATH=src python benchmarks/sweep.py --backends serial,threads --heavy 500

The machine may be shared: figures are noisy, compare ratios within one run.
"""

import argparse
import gc
import multiprocessing
import pickle
import queue
import random
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

from tarvix import demo
from tarvix.circuit import ASAP, Circuit, collect_pdc, instructification, semi_apply
from tarvix.sweep import compile_and_sample
from tarvix.wavesmith import pdc2pulse

ONE_QUBIT = ["X", "Y", "X2", "Y2", "mX2", "VZ"]
BACKENDS = ["serial", "threads", "processes", "dask"]
SETTLE = 1.0  # seconds of quiet before every timed run (see quiet)


def random_circuits(n, n_gates, n_qubits, seed):
    """Rotations (80 %) and CZ on the coupled pairs (20 %), then a measurement of every qubit."""
    g = {}
    instructification(ONE_QUBIT + ["CZ", "M"], g)
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        ins = []
        for _ in range(n_gates - n_qubits):
            if rnd.random() < 0.8:
                name, q = rnd.choice(ONE_QUBIT), rnd.randrange(n_qubits)
                ins.append(g[name](q, vz=rnd.uniform(-3, 3)) if name == "VZ" else g[name](q))
            else:
                q = 2 * rnd.randrange(n_qubits // 2)
                ins.append(g["CZ"](q, q + 1))
        ins += [g["M"](q) for q in range(n_qubits)]
        out.append(Circuit(ins))
    return out


def by_hand(circ, dev, line_info, lines):
    ASAP(semi_apply(circ, dev.rules, dev.qubits_info))
    return {name: pdc2pulse(pds, lines.get(name, line_info)) for name, pds in collect_pdc(circ).items()}


def same(a, b):
    return list(a) == list(b) and all(x.tobytes() == y.tobytes() for k in a for x, y in zip(a[k], b[k]))


def quiet():
    """What comes before every timed run, of every back end alike: what earlier runs left behind
    is collected, and the machine is left alone for a moment (processes of a closed back end
    still going away)."""
    gc.collect()
    time.sleep(SETTLE)


SHARE = None  # (circuits, device, line_info, lines) of the bound runs, in this process or a worker's


def load_share(blob):
    """Initialiser of the bound's worker processes: the circuits and the device, received once."""
    global SHARE
    SHARE = pickle.loads(blob)


def run_share(k, workers, limit=None, to=None):
    """A serial sweep over every `workers`-th circuit from the k-th on, each result dropped at once
    or, with a queue `to`, handed to the thread that reads it (None at the end)."""
    circuits, dev, line_info, lines = SHARE
    made = 0
    try:
        for waves in compile_and_sample(circuits[k:limit:workers], dev.rules, dev.qubits_info, line_info, lines=lines):
            made += 1
            if to is not None:
                to.put(waves)
            del waves
    finally:
        if to is not None:
            to.put(None)
    return made


def bound_run(kind, circuits, dev, line_info, lines, workers):
    """Seconds of one bound run of `kind` (threads, threads to caller, processes); the pool is
    started, given the circuits and warmed up outside the clock."""
    global SHARE
    SHARE = (circuits, dev, line_info, lines)
    if kind == "processes":
        blob = pickle.dumps(SHARE, pickle.HIGHEST_PROTOCOL)
        ctx = multiprocessing.get_context("spawn")
        pool = ProcessPoolExecutor(workers, mp_context=ctx, initializer=load_share, initargs=(blob,))
    else:
        pool = ThreadPoolExecutor(workers)
    try:
        list(pool.map(run_share, range(workers), [workers] * workers, [4 * workers] * workers))  # warm-up
        quiet()
        t0 = time.perf_counter()
        if kind == "threads to caller":
            to = queue.SimpleQueue()
            futures = [pool.submit(run_share, k, workers, None, to) for k in range(workers)]
            ended = 0
            while ended < workers:
                waves = to.get()  # taken and kept until the next, as a loop over a sweep does
                ended += waves is None
            made = sum(f.result() for f in futures)
        else:
            made = sum(pool.map(run_share, range(workers), [workers] * workers))
        seconds = time.perf_counter() - t0
        assert made == len(circuits)
        return seconds
    finally:
        pool.shutdown()
        SHARE = None


class Executors:
    """The pools and the cluster, each started (and warmed up) just before its timed run and
    closed right after it, outside the clock: an idle dask cluster alone takes several percent
    of a core, which a sweep on threads using both cores of the machine would pay for.
    Start-up times are kept apart (the longest of the runs)."""

    def __init__(self, names, workers):
        self.names, self.workers, self.made, self.startup = names, workers, {}, {}

    def get(self, name, warm_up):
        if name == "serial":
            return None
        t0 = time.perf_counter()
        if name == "threads":
            ex = ThreadPoolExecutor(self.workers)
        elif name == "processes":
            ex = ProcessPoolExecutor(self.workers, mp_context=multiprocessing.get_context("spawn"))
        else:
            from dask.distributed import Client, LocalCluster

            cluster = LocalCluster(n_workers=self.workers, threads_per_worker=1, processes=True, dashboard_address=None)
            ex = Client(cluster)
            ex._bench_cluster = cluster
        warm_up(ex)
        self.startup[name] = max(self.startup.get(name, 0.0), time.perf_counter() - t0)
        self.made[name] = ex
        return ex

    def release(self, name):
        ex = self.made.pop(name, None)
        if ex is None:
            return
        if name == "dask":
            ex.close()
            ex._bench_cluster.close()
        else:
            ex.shutdown()

    def close(self):
        for name in list(self.made):
            self.release(name)


def run_case(title, circuits, dev, line_info, lines, executors, names, check_every, repeat, bounds=False):
    n = len(circuits)
    print(f"\n{title}")
    check = set(range(0, n, check_every))
    want = {i: by_hand(pickle.loads(pickle.dumps(circuits[i])), dev, line_info, lines) for i in check}
    sizes = [sum(a.nbytes for xws in w.values() for a in xws) for w in want.values()]
    n_lines = len(next(iter(want.values())))
    print(f"  {n_lines} lines in the first circuit, {sum(sizes) / len(sizes) / 1e6:.2f} MB of waveforms per circuit")

    def warm_up(ex):
        list(
            compile_and_sample(
                circuits[:4], dev.rules, dev.qubits_info, line_info, lines=lines, executor=ex, chunksize=1
            )
        )

    def plain_loop():
        fresh = [pickle.loads(pickle.dumps(c)) for c in circuits]  # copies made outside the clock
        kept = {}
        t0 = time.perf_counter()
        for i, c in enumerate(fresh):
            waves = by_hand(c, dev, line_info, lines)
            if i in check:  # kept like the sweeps' results, at the same cost in fresh memory
                kept[i] = waves
        seconds = time.perf_counter() - t0
        return seconds, all(same(kept[i], want[i]) for i in check)

    def sweep(ex):
        kept = {}
        t0 = time.perf_counter()
        for i, waves in enumerate(
            compile_and_sample(circuits, dev.rules, dev.qubits_info, line_info, lines=lines, executor=ex)
        ):
            if i in check:
                kept[i] = waves
        seconds = time.perf_counter() - t0
        return seconds, len(kept) == len(check) and all(same(kept[i], want[i]) for i in check)

    def on(name):
        def run():
            ex = executors.get(name, warm_up)
            try:
                quiet()
                return sweep(ex)
            finally:
                executors.release(name)

        return run

    def plain():
        quiet()
        return plain_loop()

    def bound(kind):
        return lambda: (bound_run(kind, circuits, dev, line_info, lines, 2), True)

    runs = {"plain": plain}
    for name in names:
        runs[name] = on(name)
    if bounds:
        runs["bound threads"] = bound("threads")
        runs["bound threads to caller"] = bound("threads to caller")
        runs["bound processes"] = bound("processes")
    # rounds of every back end in turn, so that each meets the same spells of load
    times, ok = {k: [] for k in runs}, {k: True for k in runs}
    for r in range(repeat):
        for k in list(runs)[r % len(runs) :] + list(runs)[: r % len(runs)]:
            seconds, good = runs[k]()
            times[k].append(seconds)
            ok[k] &= good

    label = {
        "plain": "plain loop",
        "serial": "serial",
        "threads": "2 threads",
        "processes": "2 processes",
        "dask": "dask, 2 workers",
        "bound threads": "bound: 2 threads",
        "bound threads to caller": "bound: to caller",
        "bound processes": "bound: 2 procs",
    }
    best = {k: min(v) for k, v in times.items()}
    median = {k: sorted(v)[len(v) // 2] for k, v in times.items()}
    print(f"  {'':18} {'best of ' + str(repeat):>22} {'median':>22}")
    print(f"  {'back end':18} {'seconds':>8} {'gain/serial':>13} {'seconds':>8} {'gain/serial':>13} {'circuits/s':>11}")
    for k in runs:
        flag = "" if ok[k] else "   RESULTS DIFFER"
        print(
            f"  {label[k]:18} {best[k]:8.3f} {best['serial'] / best[k]:13.2f} {median[k]:8.3f}"
            f" {median['serial'] / median[k]:13.2f} {n / best[k]:11.1f}{flag}"
        )
    return all(ok.values()), best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, every result checked (CI)")
    ap.add_argument("--heavy", type=int, help="circuits of the heavy case (2000; 0 skips it)")
    ap.add_argument("--light", type=int, help="circuits of the light case (200; 0 skips it)")
    ap.add_argument("--samples", type=int, help="samples per line in the heavy case (20000)")
    ap.add_argument("--repeat", type=int, help="rounds of the light case (7)")
    ap.add_argument("--heavy-repeat", type=int, help="rounds of the heavy case (3)")
    ap.add_argument("--backends", default=",".join(BACKENDS), help="comma-separated subset of " + ",".join(BACKENDS))
    args = ap.parse_args()
    names = [b for b in args.backends.split(",") if b]
    if unknown := set(names) - set(BACKENDS):
        ap.error(f"unknown back ends {sorted(unknown)}")
    if "dask" in names:
        try:
            import distributed  # noqa: F401
        except ImportError:
            print("dask.distributed is not installed: skipping the dask back end (pip install 'tarvix[sweep]')")
            names.remove("dask")
    names = ["serial"] + [b for b in names if b != "serial"]  # the reference runs first
    quick = args.quick
    heavy_n = args.heavy if args.heavy is not None else (24 if quick else 2000)
    light_n = args.light if args.light is not None else (40 if quick else 200)
    samples = args.samples or (4000 if quick else 20000)
    repeat = args.repeat or (1 if quick else 7)

    executors = Executors(names, workers=2)
    ok = True
    try:
        dev5 = demo.example_device(5)
        heavy = random_circuits(heavy_n, 100, 5, seed=1)
        li = {"N": samples, "srate": 2e9, "offset_global": 0.0}
        good, _ = (
            (True, None)
            if heavy_n == 0
            else run_case(
                f"heavy: {heavy_n} circuits x 100 gates on 5 qubits, every line at {samples} samples",
                heavy,
                dev5,
                li,
                {},
                executors,
                names,
                check_every=1 if quick else max(1, heavy_n // 16),
                repeat=args.heavy_repeat or (1 if quick else 3),
                bounds=True,
            )
        )
        ok &= good
        dev3 = demo.example_device()
        light = random_circuits(light_n, 10, 2, seed=2)
        good, _ = (
            (True, None)
            if light_n == 0
            else run_case(
                f"light: {light_n} circuits x 10 gates on 2 qubits of the example device, its own lines",
                light,
                dev3,
                None,
                dev3.lines,
                executors,
                names,
                check_every=1,
                repeat=repeat,
            )
        )
        ok &= good
        if executors.startup:
            print(
                "\nstart-up and warm-up (the longest of the runs), not counted above: "
                + ", ".join(f"{k} {v:.2f} s" for k, v in executors.startup.items())
            )
    finally:
        executors.close()
    if not ok:
        print("\nsome back end gave results that differ from the pipeline by hand")
        sys.exit(1)


if __name__ == "__main__":
    main()
