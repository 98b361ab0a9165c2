"""Sweep a family of circuits and write the waveforms to one .npz file per block of circuits.

A Rabi-like amplitude scan on the built-in example device: 200 circuits, each an
X pulse on qubit 0 with a different amplitude scale, then a measurement. The
circuits are compiled and sampled by ``tarvix.sweep.compile_and_sample`` on two
threads (or on a dask cluster with ``--dask tcp://scheduler:8786``); a sink
collects the results as they arrive and writes each complete block of 50
circuits to ``sweep_00000.npz``, ``sweep_00050.npz``, ... so memory holds one
block at most, however long the scan.

    python examples/sweep_npz.py [--out DIR] [--dask ADDRESS]

Each file holds, for every circuit i of its block and every line it uses,
``{i}/{line}/W`` and ``{i}/{line}/S``, and the time grid ``{line}/X`` once.
"""

import argparse
import importlib
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np

from tarvix import demo
from tarvix.circuit import Circuit, instructification
from tarvix.sweep import compile_and_sample
from tarvix.types import ComplexArray, FloatArray

BLOCK = 50
Waves = dict[str, tuple[FloatArray, ComplexArray, ComplexArray]]  # line name -> (X, W, S)


class BlockWriter:
    """A sink: keeps results until their block of ``BLOCK`` circuits is complete, then writes it."""

    def __init__(self, out: str | Path, n: int) -> None:
        self.out, self.n = Path(out), n
        self.blocks: dict[int, dict[int, Waves]] = {}
        self.files: list[Path] = []

    def __call__(self, index: int, waves: Waves) -> None:
        start = index - index % BLOCK
        block = self.blocks.setdefault(start, {})
        block[index] = waves
        if len(block) == min(BLOCK, self.n - start):
            self.write(start, self.blocks.pop(start))

    def write(self, start: int, block: dict[int, Waves]) -> None:
        arrays: dict[str, Any] = {}
        for i, waves in sorted(block.items()):
            for line, (X, W, S) in waves.items():
                arrays.setdefault(f"{line}/X", X)
                arrays[f"{i}/{line}/W"] = W
                arrays[f"{i}/{line}/S"] = S
        path = self.out / f"sweep_{start:05d}.npz"
        np.savez(path, **arrays)
        self.files.append(path)


def main() -> None:
    ap = argparse.ArgumentParser(description=(__doc__ or "").split("\n")[0])
    ap.add_argument("--out", help="directory for the .npz files (default: a new temporary directory)")
    ap.add_argument("--dask", metavar="ADDRESS", help="a dask scheduler address, e.g. tcp://scheduler:8786")
    args = ap.parse_args()
    out = Path(args.out or tempfile.mkdtemp(prefix="tarvix-sweep-"))
    out.mkdir(parents=True, exist_ok=True)

    dev = demo.example_device()
    g: dict[str, Any] = {}
    instructification(["X", "M"], g)
    scales = np.linspace(0.0, 1.2, 200)
    circuits = (Circuit([g["X"](0, d__amp_scale=float(a)), g["M"](0)]) for a in scales)  # made as needed
    line_info = {"N": 2000, "srate": 2e9, "offset_global": 0.0}  # drive lines
    lines = {name: li for name, li in dev.lines.items() if not name.endswith("_xy")}  # the device's other lines

    writer = BlockWriter(out, len(scales))

    def run(executor: Any) -> int:
        done = compile_and_sample(
            circuits, dev.rules, dev.qubits_info, line_info, executor=executor, lines=lines, sink=writer, progress=True
        )
        assert isinstance(done, int)  # with a sink: the number of circuits
        return done

    if args.dask:
        # imported by name: dask is an optional extra (tarvix[sweep])
        client_type: Any = importlib.import_module("dask.distributed").Client
        with client_type(args.dask) as client:
            n = run(client)
    else:
        with ThreadPoolExecutor(2) as pool:
            n = run(pool)

    print(f"{n} circuits in {len(writer.files)} files under {out}")
    with np.load(writer.files[-1]) as f:
        last = len(scales) - 1
        W = f[f"{last}/q0_xy/W"]
        saved = sorted({k.split("/")[0] for k in f if k.endswith("/X")})
        print(f"circuit {last}: q0_xy peak |W| = {np.abs(W).max():.3f}; lines {saved}")


if __name__ == "__main__":
    main()
