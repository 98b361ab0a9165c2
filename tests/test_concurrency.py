"""Several threads compiling, sampling and pickling at once with one shared rule
set and qubit information get the results of a serial run and change nothing
they share."""

import os
import pickle
import random
import sys
import threading

from tarvix import circuit, demo
from tarvix.wavesmith import pdc2pulse

THREADS = 4
# AddressSanitizer makes every call several times slower.
ROUNDS = 3 if "libasan" in os.environ.get("LD_PRELOAD", "") else 12
GATES = ["X", "Y", "X2", "Y2", "mX2", "VZ", "CZ", "B", "M"]


def _circuit(seed):
    """A random circuit of the example device; the same seed gives the same circuit."""
    g = {}
    circuit.instructification(GATES + ["PIN"], g)
    rnd = random.Random(seed)
    ins = []
    for _ in range(rnd.randint(4, 16)):
        nm = rnd.choice(GATES)
        if nm == "CZ":
            ins.append(g[nm](0, 1))
        elif nm == "B":
            ins.append(g[nm]())
        elif nm == "VZ":
            ins.append(g[nm](rnd.randrange(3), vz=rnd.uniform(-3, 3)))
        else:
            ins.append(g[nm](rnd.randrange(3), d__amp_scale=rnd.choice([1, 0.95])))
    if seed % 2:
        ins.insert(len(ins) // 2, g["PIN"](tm=200e-9))
    return circuit.Circuit(ins)


def _run(dev, seed):
    """Compile, sample every line and pickle: everything a result is compared by."""
    c = _circuit(seed)
    schedule = circuit.ALAP if seed % 3 == 0 else circuit.ASAP
    schedule(circuit.semi_apply(c, dev.rules, dev.qubits_info))
    pdc = circuit.collect_pdc(c)
    waves = {name: [a.tobytes() for a in pdc2pulse(pdc.get(name, []), li)] for name, li in dev.lines.items()}
    back = pickle.loads(pickle.dumps(c))
    return pickle.dumps(pdc), waves, [str(i) for i in back.ins], pickle.dumps(circuit.collect_pdc(back))


def test_threads_share_rules_and_qubit_information():
    dev = demo.example_device()
    shared = pickle.dumps((dev.rules, dev.qubits_info, dev.lines))
    seeds = [[t + THREADS * r for r in range(ROUNDS)] for t in range(THREADS)]
    expected = {s: _run(dev, s) for ss in seeds for s in ss}
    assert pickle.dumps((dev.rules, dev.qubits_info, dev.lines)) == shared

    start = threading.Barrier(THREADS)
    results, errors = {}, []

    def work(mine):
        try:
            start.wait()
            for s in mine:
                results[s] = _run(dev, s)
        except BaseException as e:  # reported below, in the main thread
            errors.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads often, inside the compile loops too
    try:
        threads = [threading.Thread(target=work, args=(mine,)) for mine in seeds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not errors, errors
    assert pickle.dumps((dev.rules, dev.qubits_info, dev.lines)) == shared
    for s, want in expected.items():
        assert results[s] == want, f"circuit {s} differs from the serial run"
