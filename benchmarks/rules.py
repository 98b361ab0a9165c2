"""Throughput of RULE.semi_apply on a realistic two-qubit rule.

Prints pulse descriptions per second, and in the same run the cost of the
least any implementation must do per pulse description (copy the line's
template dict and set its "pos"), so the ratio can be quoted on a noisy
machine. Run: PYTHONPATH=src python benchmarks/rules.py [applies]
"""

import sys
import time

from tarvix.rule import RULE


def wills():
    try:
        from tarvix import gatebook

        return "gatebook", gatebook.X_p(), gatebook.X2_p(), gatebook.Vz_p()
    except (ImportError, AttributeError):
        from tarvix.intentor import Intentor

        return (
            "intentor",
            Intentor(amp=0.8, phase=0.0, vz=0.01),
            Intentor(amp=0.4, phase=0.0, vz=0.005),
            Intentor(amp=0, width=0, plateau=0, vz=0.3),
        )


def template(freq):
    return {
        "shape": "cos",
        "amp": 0.0,
        "width": 40e-9,
        "plateau": 0.0,
        "freq": freq,
        "phase": 0.0,
        "vz": 0.0,
        "drag_scale": 0.0,
        "drag_coef": 0.5,
        "detuning": 0.0,
    }


CP = {
    "pi": {"amp": 0.8, "width": 40e-9, "plateau": 0.0, "drag_scale": 0.3, "phase_offs": 0.01},
    "pi2": {"amp": 0.4, "width": 40e-9, "plateau": 0.0, "drag_scale": 0.3, "phase_offs": 0.005},
    "vz": 0.3,
}


def interleaved(fns, rounds=15):
    """Best time of each function over rounds that run them one after another,
    so that all of them see the same machine state."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


ALIGN = "left"


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    source, X, X2, Vz = wills()
    # Two lines of a qubit pair, one track each, four pulse wills.
    rule = RULE(d0=[[X, X2]], d1=[[Vz, X]], _align=ALIGN)
    info = {
        "d0": {"nm": "q0_xy", "pdt": template(5.1e9), "cp": CP},
        "d1": {"nm": "q1_xy", "pdt": template(4.9e9), "cp": CP},
    }
    # One keyword per level: line, track, pulse.
    targeted = {"d1__amp": 0.5, "X__0__drag_scale": 0.2, "d0__0__1__phase": 1.5707963267948966}
    n_pd = 4

    dur, lts = rule.semi_apply(info, **targeted)
    assert sum(len(t) for tracks in lts.values() for t in tracks) == n_pd

    def run_kw():
        sa = rule.semi_apply
        for _ in range(n):
            sa(info, **targeted)

    def run_plain():
        sa = rule.semi_apply
        for _ in range(n):
            sa(info)

    t = info["d0"]["pdt"]

    def floor():
        for _ in range(n * n_pd):
            d = t.copy()
            d["pos"] = 0.0

    t_floor, t_kw, t_plain = (t / (n * n_pd) for t in interleaved([floor, run_kw, run_plain]))
    print(f"pulse wills: {source}; {n} applies of a 2-line, 2-track, 4-will rule")
    print(f"floor (template copy + set pos): {1 / t_floor:12,.0f} pd/s")
    print(f"semi_apply, 3-level keywords:    {1 / t_kw:12,.0f} pd/s   ratio to floor {t_kw / t_floor:5.2f}x")
    print(f"semi_apply, no keywords:         {1 / t_plain:12,.0f} pd/s   ratio to floor {t_plain / t_floor:5.2f}x")


if __name__ == "__main__":
    main()
