"""Cost of making one pulse description with a pulse will.

Prints ns per get_pd call and, from the same run, the ratio to the cheapest
thing a pulse description can cost: copying the template (and setting one key).

    PYTHONPATH=src python benchmarks/bench_gatebook.py [--quick]

--quick runs few calls and checks X_p against the same will written in Python
(values, number kinds, key order); it exits non-zero on a mismatch.
"""

import sys
import timeit

from _exact import same

from tarvix import gatebook, intentor

# Two templates: one whose dict has no free slot left (adding the calibration's
# "phase_offs" makes Python grow the copy), and one with room to spare.
FULL = {
    "shape": "cosine",
    "amp": 0.5,
    "width": 20e-9,
    "plateau": 0,
    "freq": 5e9,
    "phase": 0,
    "phase1": 0,
    "drag_scale": 0.1,
    "pos": 0,
    "vz": 0,
}
ROOMY = dict(FULL, drag_detuning=0)
CP = {"pi": {"amp": 0.8, "width": 24e-9, "phase_offs": 0.1}, "pi2": {"amp": 0.4, "phase_offs": 0.05}}


class PyX(intentor.Intentor):
    """The same will as X_p, written in Python."""

    def will(self, w, cp):
        m = cp["pi"]
        w.update(m)
        w["vz"] += m["phase_offs"]
        w["phase"] = 0


def check():
    x, py = gatebook.X_p(), PyX()
    ok = all(
        same(x.get_pd(t, CP, **kw), py.get_pd(t, CP, **kw))
        for t in (FULL, ROOMY)
        for kw in ({}, {"phase": 1}, {"amp": 0.25, "vz": 2})
    )
    print("check: X_p against the same will written in Python:", "ok" if ok else "MISMATCH")
    return ok


def main(number=100_000, rounds=15):
    g = dict(cp=CP, x=gatebook.X_p(), b=intentor.Intentor(), py=PyX(), vz=gatebook.Vz_p(), cpv={"vz": 0.3})
    cases = {
        "t.copy()": "t.copy()",
        "d = t.copy(); d['pos'] = 1": "d = t.copy(); d['pos'] = 1",
        "Intentor().get_pd(t)": "b.get_pd(t)",
        "Vz_p().get_pd(t, cp)": "vz.get_pd(t, cpv)",
        "X_p().get_pd(t, cp)": "x.get_pd(t, cp)",
        "X_p().get_pd(t, cp, phase=1)": "x.get_pd(t, cp, phase=1)",
        "Python X will .get_pd(t, cp)": "py.get_pd(t, cp)",
    }
    for tname, t in (("template of 10 keys (full)", FULL), ("template of 11 keys", ROOMY)):
        g["t"] = t
        best = {k: float("inf") for k in cases}
        for _ in range(rounds):  # interleaved, so a busy machine slows every case alike
            for k, s in cases.items():
                best[k] = min(best[k], timeit.timeit(s, globals=g, number=number) / number * 1e9)
        ref, ref2 = best["t.copy()"], best["d = t.copy(); d['pos'] = 1"]
        print(tname)
        for k, v in best.items():
            print(f"  {k:32s} {v:7.1f} ns   x{v / ref:5.2f} of copy   x{v / ref2:5.2f} of copy+set")


if __name__ == "__main__":
    quick = "--quick" in sys.argv[1:]
    ok = check()
    if quick:
        main(number=2_000, rounds=2)
    else:
        main()
    sys.exit(0 if ok else 1)
