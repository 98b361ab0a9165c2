"""Compile a short circuit on the built-in three-qubit example device and sample every line.

The device (drive, readout and flux lines of three qubits and one coupler, with
their rules and calibrations) lives in ``tarvix.demo``. The circuit is compiled
with ``semi_apply`` and ``ASAP``, gathered per line with ``collect_pdc`` and each
line is sampled with ``pdc2pulse``.

With matplotlib installed (``pip install 'tarvix[plot]'``) it also draws the
sampled lines and the schedule (``tarvix.plot``) into two PNG files, in the
current directory or the one given with ``--out``.

``--save FILE`` also writes the device (rules, qubit and line information) to a
JSON file with ``tarvix.io``; ``--load FILE`` reads the device from such a file
instead of building it.
"""

import argparse
from pathlib import Path

import numpy as np

from tarvix import demo
from tarvix import io as tio
from tarvix.circuit import Circuit, print_circuit
from tarvix.types import ComplexArray, FloatArray


def device(args: argparse.Namespace) -> demo.Device:
    """The example device, built or read from ``args.load``; written to ``args.save`` if given."""
    if args.load:
        with open(args.load, "rb") as f:
            dev: demo.Device = tio.load(f)
    else:
        dev = demo.example_device()
    if args.save:
        with open(args.save, "w", encoding="utf-8") as f:
            tio.dump(dev, f)
    return dev


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n", 1)[0], allow_abbrev=False)
    parser.add_argument("--out", type=Path, default=Path("."), help="directory of the PNG files (default: .)")
    parser.add_argument("--save", metavar="FILE", help="write the device to FILE as JSON")
    parser.add_argument("--load", metavar="FILE", help="read the device from FILE instead of building it")
    args = parser.parse_args(argv)
    dev = device(args)
    circ = demo.example_circuit()
    freqs = ", ".join(f"q{q} {f / 1e9:.3f} GHz" for q, f in dev.qubit_freqs.items())
    print(f"example device: {freqs}; {len(dev.lines)} lines")
    print("circuit:")
    print_circuit(circ)
    waves, pdc = demo.compile_and_sample(dev, circ)
    print(
        f"\nscheduled as soon as possible, PIN at {circ.pin_pos * 1e9:.1f} ns; "
        f"measurements at {[round(p * 1e9, 1) for p, _ in circ.get_measurement_info().measure_info]} ns\n"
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
    draw(waves, circ, args.out)


def draw(waves: dict[str, tuple[FloatArray, ComplexArray, ComplexArray]], circ: Circuit, out: Path) -> None:
    """Write the line and schedule pictures as PNG files into ``out``, or say why not."""
    try:
        import matplotlib
    except ImportError:
        print("\npictures skipped: matplotlib is not installed (pip install 'tarvix[plot]')")
        return
    matplotlib.use("Agg")  # files only, no window
    import matplotlib.pyplot as plt

    from tarvix.plot import plot_lines, plot_schedule

    out.mkdir(parents=True, exist_ok=True)
    files = {
        out / "quickstart_lines.png": plot_lines(waves, title="sampled lines: I, Q and envelope |S|"),
        out / "quickstart_schedule.png": plot_schedule(
            circ, title=f"schedule: as soon as possible, PIN at {circ.pin_pos * 1e9:.0f} ns"
        ),
    }
    for path, fig in files.items():
        fig.savefig(path, dpi=110)  # pyright: ignore[reportUnknownMemberType] (matplotlib's **kwargs)
        plt.close(fig)
    print("\npictures: " + ", ".join(str(p.resolve()) for p in files))


if __name__ == "__main__":
    main()
