"""Compile a short circuit on the built-in three-qubit example device and sample every line.

The device (drive, readout and flux lines of three qubits and one coupler, with
their rules and calibrations) lives in ``tarvix.demo``. The circuit is compiled
with ``semi_apply`` and ``ASAP``, gathered per line with ``collect_pdc`` and each
line is sampled with ``pdc2pulse``.

``--save FILE`` also writes the device (rules, qubit and line information) to a
JSON file with ``tarvix.io``; ``--load FILE`` reads the device from such a file
instead of building it.
"""

import argparse
import sys

import numpy as np
from tarvix.circuit import print_circuit

from tarvix import demo
from tarvix import io as tio


def device(argv):
    parser = argparse.ArgumentParser(
        description="Compile and sample a circuit on the example device.", allow_abbrev=False
    )
    parser.add_argument("--save", metavar="FILE", help="write the device to FILE as JSON")
    parser.add_argument("--load", metavar="FILE", help="read the device from FILE instead of building it")
    args, _ = parser.parse_known_args(argv)  # other arguments belong to whoever runs this file
    if args.load:
        with open(args.load, "rb") as f:
            dev = tio.load(f)
    else:
        dev = demo.example_device()
    if args.save:
        with open(args.save, "w", encoding="utf-8") as f:
            tio.dump(dev, f)
    return dev


def main():
    dev = device(sys.argv[1:])
    circ = demo.example_circuit()
    freqs = ", ".join(f"q{q} {f / 1e9:.3f} GHz" for q, f in dev.qubit_freqs.items())
    print(f"example device: {freqs}; {len(dev.lines)} lines")
    print("circuit:")
    print_circuit(circ)
    waves, pdc = demo.compile_and_sample(dev, circ)
    print(
        f"\nscheduled as soon as possible, PIN at {circ.pin_pos * 1e9:.1f} ns; "
        f"measurements at {[round(p * 1e9, 1) for p, q in circ.get_measurement_info().measure_info]} ns\n"
    )
    print("(pulse counts include zero-length virtual Z pulses)")
    print(
        f"{'line':8} {'pulses':>6} {'start (ns)':>11} {'end (ns)':>9} {'peak |S|':>9} "
        f"{'samples':>8} {'rate (GS/s)':>12}"
    )
    for name, (X, _W, S) in waves.items():
        pds = pdc.get(name, [])
        li = dev.lines[name]
        if pds:
            start = min(p["pos"] for p in pds) * 1e9
            end = max(p["pos"] + p["width"] + p["plateau"] for p in pds) * 1e9
            span = f"{start:11.1f} {end:9.1f}"
        else:
            span = f"{'-':>11} {'-':>9}"
        peak = np.abs(S - li["offset_global"]).max() if len(S) else 0.0
        print(f"{name:8} {len(pds):6d} {span} {peak:9.3f} {len(X):8d} {li['srate'] / 1e9:12.1f}")


if __name__ == "__main__":
    main()
