"""Cost of check_circuit against semi_apply on the same 10,000-gate circuit.

The circuit is the one benchmarks/compile.py compiles (20-qubit example device,
random rotations, CZ, measurements and barriers). Three checks are timed: on the
circuit as built (before semi_apply), after semi_apply, and after ASAP with the
device's line information; each is printed next to semi_apply on a fresh copy of
the same circuit, with the ratio check / semi_apply.

    PYTHONPATH=src python benchmarks/check.py [--gates 10000] [--repeat 5]
    PYTHONPATH=src python benchmarks/check.py --quick   # small circuit, checks the findings, no timing
"""

import argparse
import gc
import os
import sys
import time

from tarvix import demo
from tarvix.check import check_circuit
from tarvix.circuit import ALAP, ASAP, Circuit, instructification, semi_apply

sys.path.insert(0, os.path.dirname(__file__))
from compile import N_QUBITS, random_instructions  # noqa: E402


def timed(f, *args):
    gc.collect()
    t0 = time.perf_counter()
    res = f(*args)
    return time.perf_counter() - t0, res


def quick():
    """A small circuit with known mistakes: the findings must be exactly these."""
    dev = demo.example_device()
    g = {}
    instructification(["X", "CZ", "M", "Q"], g)
    circ = Circuit([g["X"](0, d__0__0__ampp=0.3, dd__amp=0.2), g["CZ"](1, 0), g["Q"](2), g["M"](1)])
    codes = sorted(f.code for f in check_circuit(circ, dev.rules, dev.qubits_info))
    want = sorted(["unknown-key", "unknown-marker", "no-rule-for-qubits", "no-rule", "vz-carried"])
    assert codes == want, codes
    ok = demo.example_circuit()
    ALAP(semi_apply(ok, dev.rules, dev.qubits_info))
    codes = {f.code for f in check_circuit(ok, dev.rules, dev.qubits_info, dev.lines)}
    assert codes == {"pulse-before-grid", "vz-carried"}, codes
    dev = demo.example_device(N_QUBITS)
    big = Circuit(random_instructions(500))
    ASAP(semi_apply(big, dev.rules, dev.qubits_info))
    found = check_circuit(big, dev.rules, dev.qubits_info)
    assert {f.severity for f in found} <= {"info", "warning"}, [str(f) for f in found if f.severity == "error"]
    print("quick: findings as expected")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gates", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="check the findings on small circuits and stop")
    args = ap.parse_args()
    if args.quick:
        quick()
        return
    dev = demo.example_device(N_QUBITS)
    lines = dev.lines
    best = {"semi_apply": float("inf"), "before": float("inf"), "applied": float("inf"), "scheduled": float("inf")}
    n_found = {}
    for _ in range(args.repeat):
        inss = random_instructions(args.gates)
        t, _ = timed(check_circuit, Circuit(inss), dev.rules, dev.qubits_info)
        best["before"] = min(best["before"], t)
        circ = Circuit(inss)
        t, _ = timed(semi_apply, circ, dev.rules, dev.qubits_info)
        best["semi_apply"] = min(best["semi_apply"], t)
        t, found = timed(check_circuit, circ, dev.rules, dev.qubits_info)
        best["applied"] = min(best["applied"], t)
        n_found["applied"] = len(found)
        ASAP(circ)
        t, found = timed(check_circuit, circ, dev.rules, dev.qubits_info, lines)
        best["scheduled"] = min(best["scheduled"], t)
        n_found["scheduled"] = len(found)
    sa = best["semi_apply"]
    print(f"{args.gates} gates on the {N_QUBITS}-qubit example device; best of {args.repeat}")
    print(f"  semi_apply                          {sa * 1e3:8.2f} ms")
    for label, key in (
        ("check before semi_apply", "before"),
        ("check after semi_apply", "applied"),
        ("check after ASAP, with line_info", "scheduled"),
    ):
        print(f"  {label:35s} {best[key] * 1e3:8.2f} ms   ratio check / semi_apply: {best[key] / sa:5.2f}x")
    print(f"  findings: {n_found}")


if __name__ == "__main__":
    main()
