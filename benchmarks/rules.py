"""Throughput of RULE.semi_apply on a realistic two-qubit rule.

Two lines, one track each, four pulse wills (tarvix.gatebook's X_p, X2_p and
Vz_p when that module provides them, plain Intentor objects otherwise), with
one targeted keyword at each level (line, track, pulse). Prints pulse
descriptions per second and, in the same run, two references:

- the floor: the least any implementation must do per pulse description,
  copying the line's template dict and setting its "pos";
- the pulse wills' own share: the same four get_pd calls made from Python.

Ratios to the floor are what to quote on a noisy machine; every figure is the
best of several interleaved rounds.
Run: PYTHONPATH=src python benchmarks/rules.py [applies per round] [--quick]

--quick runs few applies and checks the rule's pulse descriptions against the
pulse wills' own get_pd results placed one after another (values, number kinds,
key order); it exits non-zero on a mismatch.
"""

import sys
import time

from _exact import same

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


def check(rule, info, targeted, expected):
    """The rule's line tracks against the get_pd results of its wills, each placed after the
    one before it; `expected` maps line name to [(will, template, keywords)] of its one track."""
    dur, lts = rule.semi_apply(info, **targeted)
    ok = list(lts) == list(expected)
    longest = 0
    for line, calls in expected.items():
        pos, track = 0, []
        for will, pdt, kw in calls:
            pd = will.get_pd(pdt, CP, **kw)
            pd["pos"] = pos
            pos = pos + pd["width"] + pd["plateau"]
            track.append(pd)
        longest = max(longest, pos)
        ok = ok and same(lts[line], [track])
    ok = ok and dur == longest
    print("check: the rule's pulse descriptions against its wills' get_pd results:", "ok" if ok else "MISMATCH")
    return ok


def main():
    args = [a for a in sys.argv[1:] if a != "--quick"]
    quick = "--quick" in sys.argv[1:]
    n = int(args[0]) if args else (200 if quick else 5000)
    source, X, X2, Vz = wills()
    # Two lines of a qubit pair, one track each, four pulse wills.
    tracks = {"d0": [[X, X2]], "d1": [[Vz, X]]}
    rule = RULE(**tracks)
    rule_right = RULE(**tracks, _align="right")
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

    def run_kw_right():
        sa = rule_right.semi_apply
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

    # The pulse wills' own share: the same four get_pd calls with the keywords
    # that reach each pulse, made from Python.
    t0, t1, cp = info["d0"]["pdt"], info["d1"]["pdt"], CP

    def get_pd_only():
        for _ in range(n):
            X.get_pd(t0, cp, drag_scale=0.2)
            X2.get_pd(t0, cp, drag_scale=0.2, phase=1.5707963267948966)
            Vz.get_pd(t1, cp, amp=0.5, drag_scale=0.2)
            X.get_pd(t1, cp, amp=0.5, drag_scale=0.2)

    t0d, t1d = info["d0"]["pdt"], info["d1"]["pdt"]
    ok = check(
        rule,
        info,
        targeted,
        {
            "q0_xy": [(X, t0d, {"drag_scale": 0.2}), (X2, t0d, {"drag_scale": 0.2, "phase": 1.5707963267948966})],
            "q1_xy": [(Vz, t1d, {"amp": 0.5, "drag_scale": 0.2}), (X, t1d, {"amp": 0.5, "drag_scale": 0.2})],
        },
    )

    times = interleaved([floor, run_kw, run_kw_right, run_plain, get_pd_only], rounds=3 if quick else 15)
    t_floor, t_kw, t_right, t_plain, t_get_pd = (x / (n * n_pd) for x in times)
    print(f"pulse wills: {source}; {n} applies of a 2-line, 2-track, 4-will rule")
    print(f"floor (template copy + set pos):     {1 / t_floor:12,.0f} pd/s")
    for label, x in [
        ("semi_apply, 3-level keywords:", t_kw),
        ("  same, right alignment:", t_right),
        ("semi_apply, no keywords:", t_plain),
        ("get_pd calls alone, from Python:", t_get_pd),
    ]:
        print(f"{label:36s} {1 / x:12,.0f} pd/s   ratio to floor {x / t_floor:5.2f}x")
    return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
