"""Sample one hand-written drive line and print a short summary."""
import numpy as np

from tarvix.wavesmith import pdc2pulse


def main():
    pds = [
        {"pos": 20e-9 + 50e-9 * k, "width": 40e-9, "plateau": 0, "amp": 0.4, "shape": "cos",
         "freq": 150e6, "phase": k * np.pi / 2, "phase1": 0, "drag_scale": 0.25e-9}
        for k in range(4)
    ]
    X, W, S = pdc2pulse(pds, {"N": 500, "srate": 2e9, "offset_global": 0.0})
    print(f"line q0_xy: {len(pds)} pulses, {len(X)} samples, "
          f"{X[0]*1e9:.1f} ns to {X[-1]*1e9:.1f} ns, peak |S| = {np.abs(S).max():.3f}")


if __name__ == "__main__":
    main()
