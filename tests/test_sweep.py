"""Sweeps: one call compiles and samples many circuits, the same on every executor."""

import multiprocessing
import pickle
import random
import sys
import threading
import tracemalloc
import types
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pytest

from tarvix import demo
from tarvix.circuit import ALAP, Circuit, collect_pdc, instructification, semi_apply
from tarvix.gatebook import X_p
from tarvix.intentor import Intentor
from tarvix.rule import RULE
from tarvix.sweep import compile_and_sample
from tarvix.wavesmith import pdc2pulse

GATES = ["X", "Y", "X2", "Y2", "mX2", "VZ", "CZ", "M", "B", "PIN", "CHIRP", "BOOM", "NOPE"]
G = {}
instructification(GATES, G)

LINE = {"N": 700, "srate": 2e9, "offset_global": 0.0}
LINES = {
    "q0_ro": {"N": 500, "srate": 1e9, "offset_global": 0.01},
    "c01_z": {"N": 400, "srate": 1e9, "offset_global": -0.05},
}
SCHEDULE = {"schedule": "ALAP", "schedule_kwargs": {"st_pos": 12e-9}}


class Chirp(Intentor):
    """A user's pulse will written in Python: a slower, detuned half-amplitude pulse.

    Defined at module level so that worker processes can import it; ``pickled``
    counts how often the parent pickles one."""

    pickled = 0

    def will(self, w, cp):
        w["amp"] = cp["pi"]["amp"] / 2
        w["width"] = 60e-9
        w["drag_detuning"] = 3e6

    def __reduce__(self):
        Chirp.pickled += 1
        return super().__reduce__()


class Unpicklable(Exception):
    def __init__(self, what, *, where):  # pickle cannot rebuild it (keyword-only argument)
        super().__init__(f"{what} exploded at {where}")


class Boom(Intentor):
    def will(self, w, cp):
        raise Unpicklable("the will", where="q0")


@pytest.fixture(scope="module")
def dev():
    d = demo.example_device()
    d.rules.update(CHIRP=RULE(d=[[Chirp(), X_p()]]), BOOM=RULE(d=[[Boom()]]))
    return d


def random_circuit(seed, n_gates=14):
    r = random.Random(seed)
    ins = []
    for _ in range(n_gates):
        u = r.random()
        if u < 0.55:
            name, q = r.choice(["X", "Y", "X2", "Y2", "mX2", "CHIRP"]), r.randrange(3)
            ins.append(G[name](q, d__amp_scale=round(r.uniform(0.9, 1.0), 3)) if u < 0.2 else G[name](q))
        elif u < 0.65:
            ins.append(G["VZ"](r.randrange(3), vz=r.uniform(-3, 3)))
        elif u < 0.8:
            ins.append(G["CZ"](0, 1))
        elif u < 0.9:
            ins.append(G["M"](r.randrange(3)))
        else:
            ins.append(G["B"]())
    return Circuit(ins) if seed % 3 else ins  # every third one a plain instruction list


def by_hand(circ, dev, line_info=LINE, lines=LINES, schedule_kwargs=SCHEDULE["schedule_kwargs"]):
    """What the sweep must give for one circuit: the pipeline run on a copy."""
    c = pickle.loads(pickle.dumps(circ))
    c = c if isinstance(c, Circuit) else Circuit(c)
    ALAP(semi_apply(c, dev.rules, dev.qubits_info), **schedule_kwargs)
    return {name: pdc2pulse(pds, lines.get(name, line_info)) for name, pds in collect_pdc(c).items()}


def assert_same(got, want):
    """Same lines in the same order, arrays equal bit for bit."""
    assert list(got) == list(want)
    for name in want:
        for a, b in zip(got[name], want[name]):
            assert a.dtype == b.dtype and a.shape == b.shape
            assert a.tobytes() == b.tobytes(), name


@pytest.fixture(scope="module")
def thread_pool():
    with ThreadPoolExecutor(2) as pool:
        yield pool


@pytest.fixture(scope="module")
def process_pool():
    # spawn: workers import the package and this module afresh, as on any platform
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


EXECUTORS = {"serial": None, "threads": "thread_pool", "processes": "process_pool", "dask": "dask_client"}


@pytest.fixture(params=list(EXECUTORS))
def executor(request):
    fixture = EXECUTORS[request.param]
    return None if fixture is None else request.getfixturevalue(fixture)


@pytest.mark.parametrize("chunksize", [None, 4])
def test_every_executor_gives_the_pipeline_bit_for_bit(dev, executor, chunksize):
    circuits = [random_circuit(s) for s in range(11)]
    want = [by_hand(c, dev) for c in circuits]
    before = pickle.dumps(circuits)
    Chirp.pickled = 0
    got = list(
        compile_and_sample(
            circuits, dev.rules, dev.qubits_info, LINE, lines=LINES, executor=executor, chunksize=chunksize, **SCHEDULE
        )
    )
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert_same(g, w)
    # the caller's circuits are left as they were, so a second sweep gives the same
    assert pickle.dumps(circuits) == before
    again = list(compile_and_sample(circuits[:3], dev.rules, dev.qubits_info, LINE, lines=LINES, **SCHEDULE))
    for g, w in zip(again, want):
        assert_same(g, w)
    # the rules (here the Python wills in them) are pickled at most once per sweep, not once per task
    assert Chirp.pickled <= 2 * (executor is not None and not isinstance(executor, ThreadPoolExecutor))


def test_shared_instructions_and_compiled_circuits_are_compiled_as_given(dev, thread_pool):
    x, cz, b = G["X"](0), G["CZ"](0, 1), G["B"]()
    done = Circuit([G["Y"](2), G["B"](), G["PIN"](tm=100e-9), G["M"](0)])
    ALAP(semi_apply(done, dev.rules, dev.qubits_info))  # compiled before: widened barrier, pin, positions
    # the same instruction twice in one circuit, in several circuits, and a compiled circuit
    circuits = [[x, b, x], [b, cz, x], Circuit([x, cz, b, G["Y"](2)]), done]
    want = [by_hand(c, dev) for c in circuits]
    before = pickle.dumps(circuits)
    for executor in (None, thread_pool):
        got = compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, lines=LINES, executor=executor, **SCHEDULE)
        for g, w in zip(got, want, strict=True):
            assert_same(g, w)
        assert pickle.dumps(circuits) == before


@pytest.mark.parametrize("executor", ["serial", "threads", "processes"], indirect=True)
@pytest.mark.parametrize("chunksize", [None, 3])
def test_failing_circuits_in_the_middle(dev, executor, chunksize):
    circuits = [random_circuit(s) for s in range(9)]
    circuits[4] = [G["X"](0), G["NOPE"](1)]  # no rule for the gate
    circuits[7] = [G["X"](0), G["BOOM"](0)]  # a will raising an error that cannot be pickled
    want = {i: by_hand(c, dev) for i, c in enumerate(circuits) if i not in (4, 7)}
    kw = dict(lines=LINES, executor=executor, chunksize=chunksize, **SCHEDULE)

    # collect: the errors take the failing circuits' places and the sweep goes on
    got = list(compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, on_error="collect", **kw))
    assert len(got) == 9
    for i, w in want.items():
        assert_same(got[i], w)
    assert isinstance(got[4], KeyError) and got[4].args == ("NOPE",)
    assert "exploded at q0" in str(got[7])
    # (automatic chunks leave a sweep this small to the caller; given chunks send it out)
    remote = isinstance(executor, ProcessPoolExecutor) and chunksize is not None
    # an error that cannot travel back from a worker process comes back as a RuntimeError naming it
    assert isinstance(got[7], RuntimeError if remote else Unpicklable)
    if remote:
        assert "Traceback" in str(got[4].__cause__)  # where it was raised in the worker
    if sys.version_info >= (3, 11):
        assert "circuit 4 of the sweep" in got[4].__notes__[-1]
        assert "circuit 7 of the sweep" in got[7].__notes__[-1]

    # raise: every result before the failing circuit is yielded, then its error is raised
    it = compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, **kw)
    for i in range(4):
        assert_same(next(it), want[i])
    with pytest.raises(KeyError, match="NOPE") as info:
        next(it)
    if sys.version_info >= (3, 11):
        assert "circuit 4 of the sweep" in info.value.__notes__[-1]
    assert next(it, "done") == "done"

    # with a sink: every circuit before the failing one has been handed over when it raises
    seen = {}
    with pytest.raises(KeyError, match="NOPE"):
        compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, sink=seen.__setitem__, **kw)
    assert set(range(4)) <= set(seen) and 4 not in seen
    for i in range(4):
        assert_same(seen[i], want[i])
    seen.clear()
    n = compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, sink=seen.__setitem__, on_error="collect", **kw)
    assert n == 9 and sorted(seen) == list(range(9)) and isinstance(seen[4], KeyError)


def test_a_circuit_a_process_cannot_receive_fails_alone(dev, process_pool):
    def shape(X, pd, cp):  # a callable shape in a keyword: fine in this process, not picklable
        return np.full(len(X), 0.1 + 0j)

    circuits = [[G["X"](0)], [G["X"](1)], [G["X"](0, d__0__0__shape=shape)], [G["Y"](2)], [G["X2"](0)]]
    serial = list(compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, on_error="collect"))
    assert all(isinstance(r, dict) for r in serial)
    got = list(
        compile_and_sample(
            circuits, dev.rules, dev.qubits_info, LINE, executor=process_pool, chunksize=5, on_error="collect"
        )
    )
    assert isinstance(got[2], Exception)
    for i in (0, 1, 3, 4):
        assert_same(got[i], serial[i])


def test_lines_items_and_what_is_sampled(dev):
    circuits = [[G["X"](0), G["M"](0)], 42, [G["Y"](1)], [G["CZ"](0, 1)]]
    lines = {"q0_xy": {"N": 300, "srate": 1e9, "offset_global": 0.5}, "q0_ro": LINE, "q9_xy": LINE}
    got = list(compile_and_sample(circuits, dev.rules, dev.qubits_info, None, lines=lines, on_error="collect"))
    # only the lines a circuit uses are sampled, each with its own information
    assert list(got[0]) == ["q0_xy", "q0_ro"]
    assert got[0]["q0_xy"][1].shape == (300,) and got[0]["q0_xy"][1][-1] == 0.5
    # an item that is not a circuit, and a line without information, fail that circuit only
    assert isinstance(got[1], TypeError) and "int" in str(got[1])
    assert isinstance(got[2], KeyError) and got[2].args == ("q1_xy",)
    assert isinstance(got[3], KeyError)


@pytest.mark.parametrize("executor", ["serial", "threads"], indirect=True)
def test_memory_does_not_grow_with_the_number_of_circuits(dev, executor):
    sizes = []

    def peak(n):
        circuits = (random_circuit(s % 5 + 1, 30) for s in range(n))
        tracemalloc.start()
        try:
            for waves in compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, executor=executor, chunksize=2):
                sizes.append(sum(a.nbytes for xws in waves.values() for a in xws))
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    # keeping the 60 extra results (or their circuits) would add ~60 results; threads of other
    # fixtures (a dask client's event loop) may allocate a little meanwhile
    small, large = peak(20), peak(80)
    assert large - small < 10 * max(sizes)


def test_stopping_early_leaves_the_rest_of_the_source_alone(dev, thread_pool):
    taken = []

    def source():
        for s in range(1000):
            taken.append(s)
            yield random_circuit(s)

    it = compile_and_sample(source(), dev.rules, dev.qubits_info, LINE, executor=thread_pool, chunksize=3)
    for _ in range(5):
        next(it)
    it.close()
    assert len(taken) <= 5 + 2 * 2 * 3 + 3  # what was yielded, a window of chunks, and the chunk in hand


def test_a_thread_pool_is_not_held_by_a_sweep_left_open_and_a_shut_down_one_fails_each_circuit(dev):
    circuits = [random_circuit(s) for s in range(40)]
    pool = ThreadPoolExecutor(2)
    it = compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, executor=pool, chunksize=1)
    next(it)
    closing = threading.Thread(target=pool.shutdown)  # waits for the pool's threads
    closing.start()
    closing.join(10)
    assert not closing.is_alive()
    with pytest.raises(RuntimeError, match="shutdown"):
        list(it)  # the chunks already out are delivered, then the first that found no pool fails
    out = compile_and_sample(
        circuits[:3], dev.rules, dev.qubits_info, LINE, executor=pool, chunksize=1, on_error="collect"
    )
    assert [type(r) for r in out] == [RuntimeError] * 3


def test_a_sweep_takes_turns_with_other_work_on_its_thread_pool(dev):
    circuits = [random_circuit(s) for s in range(30)]
    consumed, ran_at = [0], []
    with ThreadPoolExecutor(1) as pool:
        for _ in compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, executor=pool, chunksize=1):
            consumed[0] += 1
            if consumed[0] == 2:
                pool.submit(lambda: ran_at.append(consumed[0]))
    assert consumed[0] == 30
    assert ran_at and ran_at[0] < 10  # not only once the sweep has no more chunks for the pool


@pytest.mark.parametrize("with_tqdm", [True, False])
def test_progress(dev, capsys, monkeypatch, with_tqdm):
    if with_tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)
        monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    circuits = [[G["X"](q)] for q in range(3)] * 2
    assert len(list(compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, progress=True))) == 6
    err = capsys.readouterr().err
    assert "compile_and_sample" in err and "6/6" in err


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        ({"schedule": "asap"}, ValueError, "schedule"),
        ({"on_error": "ignore"}, ValueError, "on_error"),
        ({"schedule_kwargs": {"start": 0}}, ValueError, "start"),
        ({"schedule_kwargs": [("st_pos", 0)]}, TypeError, "schedule_kwargs"),
        ({"chunksize": 0}, ValueError, "chunksize"),
        ({"chunksize": 2.0}, TypeError, "chunksize"),
        ({"chunksize": True}, TypeError, "chunksize"),
        ({"executor": object()}, TypeError, "executor"),
        ({"sink": "file.npz"}, TypeError, "sink"),
        ({"lines": [("q0_xy", LINE)]}, TypeError, "lines"),
        ({"rules": [1]}, TypeError, "rules"),
        ({"circuits": 3}, TypeError, "circuits"),
    ],
)
def test_bad_arguments_fail_at_the_call(dev, kwargs, error, match):
    args = {"circuits": [[G["X"](0)]], "rules": dev.rules, "qubits_info": dev.qubits_info, "line_info": LINE}
    args.update(kwargs)
    with pytest.raises(error, match=match):
        compile_and_sample(**args)  # before anything is iterated


class SlowPool(ThreadPoolExecutor):
    """A thread pool with a long hand-over per task, as on a swamped machine."""

    def __init__(self):
        super().__init__(2)
        self.tasks = 0

    def submit(self, fn, *args, **kwargs):
        self.tasks += 1

        def late():
            threading.Event().wait(0.2)
            return fn(*args, **kwargs)

        return super().submit(late)


def test_a_sweep_done_within_a_task_s_worth_of_time_stays_in_the_caller_at_no_extra_cost(dev, monkeypatch):
    from tarvix import sweep

    dumped = []

    def dumps(*args):
        dumped.append(args)
        return pickle.dumps(*args)

    monkeypatch.setattr(sweep, "pickle", types.SimpleNamespace(dumps=dumps, loads=pickle.loads, HIGHEST_PROTOCOL=5))
    monkeypatch.setitem(sweep._TASK_SECONDS, "processes", 60.0)  # however slow this machine is today
    circuits = [random_circuit(s) for s in range(3)]
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        got = list(
            compile_and_sample(circuits, dev.rules, dev.qubits_info, LINE, lines=LINES, executor=pool, **SCHEDULE)
        )
        assert not pool._processes  # nothing was sent: the pool never started a worker
    assert dumped == []  # nor was a result pickled to estimate what sending would cost
    for circ, g in zip(circuits, got, strict=True):
        assert_same(g, by_hand(circ, dev))


def test_automatic_chunks_take_the_work_back_from_a_slow_executor(dev):
    # sampling-heavy circuits, so the pool gets work at first; it then turns out slower than the caller
    circuits = [[G["X"](s % 3), G["Y"]((s + 1) % 3), G["X2"]((s + 2) % 3)] for s in range(30)]
    li = {"N": 50000, "srate": 2e9, "offset_global": 0.0}
    want = list(compile_and_sample(circuits, dev.rules, dev.qubits_info, li))
    with SlowPool() as pool:
        got = list(compile_and_sample(circuits, dev.rules, dev.qubits_info, li, executor=pool))
    for g, w in zip(got, want, strict=True):
        assert_same(g, w)
    assert 1 <= pool.tasks <= 8  # a chunk per worker to find out, a window of chunks already out
