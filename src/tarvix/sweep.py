"""Compile and sample many circuits in one call, serially or on any executor.

A calibration scan, a randomized-benchmarking family or a parameter sweep runs
the same pipeline (``semi_apply``, ``ASAP``/``ALAP``, ``collect_pdc``,
``pdc2pulse``) over hundreds to hundreds of thousands of circuits.
:func:`compile_and_sample` does that on one core, on a thread or process pool,
or on a dask cluster, and streams the waveforms back in input order::

    from tarvix.sweep import compile_and_sample

    for waves in compile_and_sample(circuits, rules, qubits_info, line_info, executor=pool):
        X, W, S = waves["q0_xy"]

How the work is shared out:

* Circuits travel in chunks. Unless ``chunksize`` is given, the caller compiles
  the first circuits itself until they have taken about one task's worth of time
  (5 ms for threads, 100 ms for processes, 200 ms for dask): that measures what a
  circuit costs and how large its waveforms are. A sweep that is over by then
  never pays for dispatch. The caller also keeps the work while the measures say
  the back end cannot beat it (on threads, only sampling runs without the GIL;
  from processes and dask every waveform comes back pickled), and takes it back
  as soon as the back end, having finished a chunk per worker, has cost it more
  time per circuit than doing the work itself. Otherwise chunks hold about one
  task's worth of work, at most 4 MiB of waveforms on threads (fresh memory
  costs page faults) and 16 MiB elsewhere, and, when the number of circuits is
  known, few enough that every worker gets a share of what is left.
* At most two chunks per worker (on threads, one per thread and one spare) are
  out at a time (sent, running, or finished and waiting for their turn), so
  memory does not grow with the sweep.
* On a ``ThreadPoolExecutor`` (the class itself, not a subclass), the caller
  does not submit a pool task per chunk: it queues the chunk, and up to one
  pool task per thread runs queued chunks, each submitting the task for the
  next chunk before it ends. Queuing costs the caller little, and a thread's
  next chunk waits behind whatever else was submitted to the pool meanwhile, so
  sweeps sharing a pool, and other work on it, take turns.
* The rules, the qubit information and the line information travel once per
  worker, not once per task: a thread pool shares them outright, a dask cluster
  gets them scattered to every worker (``broadcast=True``), and a process pool's
  workers keep them in a small per-process cache under a key of the sweep (the
  first tasks carry them, pickled once; a worker that joins later asks for them
  once).
"""

from __future__ import annotations

import collections
import itertools
import math
import os
import pickle
import queue
import sys
import threading
import time
import traceback
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

from tarvix.circuit import ALAP, ASAP, Circuit, _copy_instructions, collect_pdc, semi_apply
from tarvix.wavesmith import _sample_lines

__all__ = ["compile_and_sample"]

_SCHEDULES = {"ASAP": ASAP, "ALAP": ALAP}
_SCHEDULE_KEYS = ("st_pos", "ed_pos")
_ON_ERROR = ("raise", "collect")

# Work per task, in seconds, by kind of back end: a task's own overhead (a queue
# hand-off for threads, pickling and a pipe for processes, a scheduler round trip
# for dask) stays a few percent of it. The first tasks of a sweep on processes also
# wake the workers and unpickle the job there.
_TASK_SECONDS = {"threads": 0.005, "processes": 0.1, "dask": 0.2}
# Sampling time per circuit (which runs without the GIL, all lines in one stretch)
# below which threads lose more waiting for the GIL and handing results over than
# they gain.
_GIL_FREE_SECONDS = 200e-6
# Waveforms one chunk may carry back. A chunk's results are fresh memory until the
# caller drops them, and fresh memory costs page faults: threads, which could reuse
# the memory of the last results, get small chunks.
_CHUNK_BYTES = {"threads": 4 << 20, "processes": 16 << 20, "dask": 16 << 20}
# Chunks per worker that the back end finishes first, filling its pipeline (not
# measured), and then before its pace is compared with the caller's (measured).
# Threads are not put on trial: their first dozens of small chunks run slower
# than the rest (fresh memory for the results in flight, the caller and the
# workers settling on the GIL), so a trial would take the work back from them
# just before it paid; the estimates and the check for a grossly slow back end
# decide for them.
_WARM_CHUNKS = 1
_TRIAL_CHUNKS = {"serial": 1, "threads": math.inf, "processes": 1, "dask": 1}
# Times the caller's pace past which a back end loses the work before its trial ends.
_SLOW_FACTOR = 3.0
# Chunks out per worker: one running, one waiting in the queue. Threads share one
# waiting chunk between them (so that none waits for the caller to hand it the
# next), which keeps fewer results in flight: the sampler's memory stays in its
# cache of blocks.
_CHUNKS_PER_WORKER = {"serial": 1, "threads": 1, "processes": 2, "dask": 2}
_SPARE_CHUNKS = {"serial": 0, "threads": 1, "processes": 0, "dask": 0}
# Jobs a worker process keeps (a few sweeps may run side by side on one pool).
_CACHE_SIZE = 4
# Circuits whose result sizes are summed for the average size of a result.
_SIZED_CIRCUITS = 16


# --------------------------------------------------------------------------------------------
# What every worker runs


class _Job:
    """Everything a worker needs besides the circuits: pickled once per worker."""

    __slots__ = ("rules", "qubits_info", "line_info", "lines", "schedule", "schedule_kwargs", "stop_on_error")

    def __init__(self, rules, qubits_info, line_info, lines, schedule, schedule_kwargs, stop_on_error):
        self.rules = rules
        self.qubits_info = qubits_info
        self.line_info = line_info
        self.lines = lines
        self.schedule = schedule
        self.schedule_kwargs = schedule_kwargs
        self.stop_on_error = stop_on_error

    def __getstate__(self):
        return tuple(getattr(self, k) for k in self.__slots__)

    def __setstate__(self, state):
        for k, v in zip(self.__slots__, state):
            setattr(self, k, v)

    def line(self, name):
        li = self.lines.get(name, self.line_info)
        if li is None:
            err = KeyError(name)
            if hasattr(err, "add_note"):
                err.add_note(f"no line information for line {name!r}: give it in `lines`, or pass `line_info`")
            raise err
        return li

    def run(self, circ, clock=None):
        """Compile one circuit (a private copy) and sample each of its lines.

        ``clock``, if given, gets the seconds spent compiling and sampling and one
        circuit added to its three entries (sampling runs without the GIL,
        compiling holds it)."""
        t0 = time.perf_counter()
        _SCHEDULES[self.schedule](semi_apply(circ, self.rules, self.qubits_info), **self.schedule_kwargs)
        pdc = collect_pdc(circ)
        t1 = time.perf_counter()
        # every line sampled in one call: one wait for the GIL per circuit, not per line
        names = list(pdc)
        out = dict(zip(names, _sample_lines([(pdc[name], self.line(name)) for name in names])))
        if clock is not None:
            clock[0] += t1 - t0
            clock[1] += time.perf_counter() - t1
            clock[2] += 1
        return out


class _Chunk:
    """Consecutive circuits of the sweep, from index ``start`` on.

    A chunk that was pickled on its way to a worker holds copies of the caller's
    circuits; one handed over in the same process (serial runs, threads) still
    holds the caller's own, which the worker copies before compiling."""

    __slots__ = ("start", "items", "copied")

    def __init__(self, start, items, copied=False):
        self.start = start
        self.items = items
        self.copied = copied

    def __reduce__(self):
        return (_Chunk, (self.start, self.items, True))


_CACHE: collections.OrderedDict = collections.OrderedDict()
_CACHE_LOCK = threading.Lock()


def _cached_job(key, blob):
    """Unpickling end of a :class:`_SharedJob`: the job under ``key``, kept in this process."""
    with _CACHE_LOCK:
        job = _CACHE.get(key)
        if job is not None:
            _CACHE.move_to_end(key)
            return _SharedJob(key, job)
    if blob is None:
        return _SharedJob(key, None)  # this worker has not seen the job yet: the task asks for it
    job = pickle.loads(blob)
    with _CACHE_LOCK:
        _CACHE[key] = job
        while len(_CACHE) > _CACHE_SIZE:
            _CACHE.popitem(last=False)
    return _SharedJob(key, job)


class _SharedJob:
    """A handle on the job that crosses to worker processes at most once per worker.

    In the same process the handle carries the job itself. Pickled, it carries the
    key of the job and, only if ``send`` is set, the job, pickled once for all the
    handles of a sweep; the worker keeps what it gets in ``_CACHE``."""

    __slots__ = ("key", "job", "send", "_store")

    def __init__(self, key, job, send=False, store=None):
        self.key = key
        self.job = job
        self.send = send
        self._store = store if store is not None else [None, threading.Lock()]

    def sibling(self, send):
        """The same job, pickled with (``send``) or without its contents."""
        return _SharedJob(self.key, self.job, send, self._store)

    def __reduce__(self):
        if not self.send:
            return (_cached_job, (self.key, None))
        with self._store[1]:
            if self._store[0] is None:
                self._store[0] = pickle.dumps(self.job, pickle.HIGHEST_PROTOCOL)
            return (_cached_job, (self.key, self._store[0]))


_NEED_JOB = "tarvix.sweep: job not cached"  # a worker process that never got the job


class _Failed:
    """A circuit that failed in a worker: the error, and where it was raised if it had to travel."""

    __slots__ = ("exc", "where")

    def __init__(self, exc, where=None):
        self.exc = exc
        self.where = where


class _RemoteTraceback(Exception):
    """The traceback of an error raised in another process, as text."""

    def __str__(self):
        return self.args[0]


def _portable(exc):
    """The error itself if it survives a pickle round trip, else a RuntimeError saying what it was."""
    try:
        pickle.loads(pickle.dumps(exc, pickle.HIGHEST_PROTOCOL))
        return exc
    except Exception:
        return RuntimeError(f"{type(exc).__module__}.{type(exc).__qualname__}: {exc}")


def _pickled_copy(item):
    try:
        return pickle.loads(pickle.dumps(item, pickle.HIGHEST_PROTOCOL))
    except Exception:
        import copy

        return copy.deepcopy(item)


def _private_copy(item):
    """A copy of the caller's circuit (or instruction list) that compiling may annotate.

    Compiling only sets attributes (of the circuit, of its instructions, and of the
    pulse descriptions it makes itself); it changes no object it did not make. So
    new ``Circuit`` and instruction objects holding the same attribute values keep
    the caller's objects as they were, at a fraction of the cost of a pickle round
    trip. An instruction that appears twice stays one object, as in a pickled copy,
    and the circuit's references to its instructions follow the copies. Anything
    unusual (subclasses, a circuit whose ``ins`` is not a list) goes through pickle."""
    if type(item) not in (Circuit, list, tuple):
        return _pickled_copy(item) if isinstance(item, Circuit) else item  # _as_circuit rejects the rest
    circ, state = (item.__copy__(), item.__dict__) if type(item) is Circuit else (None, None)
    ins = item if circ is None else state.get("ins")
    try:
        new = _copy_instructions(ins)
    except TypeError:
        return _pickled_copy(item)
    if circ is None:
        return new
    circ.ins = new
    if type(state.get("MGates")) is list or "pin_gate" in state:
        memo = {id(a): b for a, b in zip(ins, new)}
        if type(state.get("MGates")) is list:
            circ.MGates = [memo.get(id(x), x) for x in state["MGates"]]
        if "pin_gate" in state:
            circ.pin_gate = memo.get(id(state["pin_gate"]), state["pin_gate"])
    return circ


def _as_circuit(item):
    if isinstance(item, Circuit):
        return item
    if isinstance(item, (list, tuple)):
        return Circuit(list(item))
    raise TypeError(f"expected a Circuit or a list of instructions, got {type(item).__name__}")


def _run_chunk(shared, chunk, clock=None):
    """Compile and sample the circuits of one chunk; returns (outcomes, seconds of work)."""
    if isinstance(shared, _SharedJob):
        if shared.job is None:
            return _NEED_JOB
        job = shared.job
    else:  # scattered by dask: the job itself
        job = shared
    t0 = time.perf_counter()
    out = []
    for item in chunk.items:
        try:
            out.append(job.run(_as_circuit(item if chunk.copied else _private_copy(item)), clock))
        except Exception as exc:
            if chunk.copied:  # the error goes back through pickle: keep its traceback as text
                out.append(_Failed(_portable(exc), "".join(traceback.format_exception(exc))))
            else:
                out.append(_Failed(exc))
            if job.stop_on_error:
                break
    return out, time.perf_counter() - t0


# --------------------------------------------------------------------------------------------
# Back ends: each hands out tasks and says how many workers and how much work per task


class _Inline:
    """Runs a task at once in the calling thread (serial sweeps, and the caller's own share)."""

    kind = "serial"
    workers = 1

    def close(self):
        pass


class _Task:
    """A chunk's work queued on a :class:`_Feed`, with the part of a Future's interface the sweep uses."""

    __slots__ = ("feed", "fn", "args", "state", "value", "error", "callback")

    QUEUED, RUNNING, DONE, CANCELLED = range(4)

    def __init__(self, feed, fn, args):
        self.feed, self.fn, self.args = feed, fn, args
        self.state = _Task.QUEUED
        self.value = self.error = self.callback = None

    def run(self):
        try:
            self.value = self.fn(*self.args)
        except BaseException as exc:  # handed to the caller like a Future would
            self.error = exc
        self._finish()

    def fail(self, exc):
        """Ends a queued task with `exc`, as if its work had raised it."""
        self.error = exc
        self._finish()

    def _finish(self):
        self.fn = self.args = None
        with self.feed.lock:
            self.state = _Task.DONE
            callback = self.callback
        if callback is not None:
            callback(self)

    def add_done_callback(self, fn):
        with self.feed.lock:
            if self.state not in (_Task.DONE, _Task.CANCELLED):
                self.callback = fn
                return
        fn(self)

    def cancel(self):
        with self.feed.lock:
            if self.state != _Task.QUEUED:
                return self.state == _Task.CANCELLED
            self.feed.tasks.remove(self)
            self.state = _Task.CANCELLED
            callback = self.callback
        if callback is not None:  # as a Future does: a cancelled task is done
            callback(self)
        return True

    def cancelled(self):
        return self.state == _Task.CANCELLED

    def result(self):
        if self.error is not None:
            raise self.error
        return self.value


class _Feed:
    """Runs a sweep's chunks on a thread pool, the next one handed on by the thread that ran the last.

    Up to one pool task per thread of the pool is out at a time; each runs one
    queued chunk and, before it ends, submits the task for the next chunk if one
    is queued. The caller queues a chunk with a list append (calling the pool only
    while fewer tasks than threads are out), and a thread that finishes a chunk
    puts the next behind whatever else waits for the pool, so sweeps sharing a
    pool (or other work on it) take turns."""

    def __init__(self, executor, workers):
        self.executor, self.workers = executor, workers
        self.lock = threading.Lock()  # guards the queue, `running` and the tasks' states
        self.tasks = collections.deque()
        self.running = 0  # pool tasks submitted and not yet ended

    def submit(self, fn, *args):
        task = _Task(self, fn, args)
        with self.lock:
            if self.running < self.workers:
                try:
                    self.executor.submit(self._step)
                    self.running += 1
                except Exception:
                    if not self.running:
                        raise  # nothing would ever run the chunk: it fails here
            self.tasks.append(task)
        return task

    def _step(self):
        with self.lock:
            task = self.tasks.popleft() if self.tasks else None
            if task is not None:
                task.state = _Task.RUNNING
        if task is not None:
            task.run()
        with self.lock:
            if self.tasks:
                try:
                    self.executor.submit(self._step)
                    return
                except Exception as exc:  # the pool was shut down meanwhile: what is left fails
                    failed, why = list(self.tasks), exc
                    self.tasks.clear()
            else:
                failed = []
            self.running -= 1
        for t in failed:
            t.fail(RuntimeError(str(why)))  # an error of its own for each chunk, which gets its own note


class _Pool:
    """A concurrent.futures executor: threads share the job; anything else gets a cached handle."""

    def __init__(self, executor):
        self.executor = executor
        self.kind = "threads" if isinstance(executor, ThreadPoolExecutor) else "processes"
        self.workers = max(1, getattr(executor, "_max_workers", None) or os.cpu_count() or 1)
        # a subclass may do something of its own in submit(): it gets every chunk as a task
        self._feed = _Feed(executor, self.workers) if type(executor) is ThreadPoolExecutor else None

    def submit(self, fn, *args):
        if self._feed is not None:
            return self._feed.submit(fn, *args)
        return self.executor.submit(fn, *args)

    def shared(self, job):
        """The job handles (first tasks, later tasks): a worker process gets the job once."""
        if self.kind == "threads":
            return job, job
        handle = _SharedJob(uuid.uuid4().hex, job)
        return handle.sibling(True), handle.sibling(False)

    def close(self):
        pass


class _Dask:
    """A dask.distributed Client: the job is scattered to every worker once."""

    kind = "dask"

    def __init__(self, client):
        self.client = client
        self._workers = None
        self._scattered = None

    @property
    def workers(self):
        """Threads of the cluster's workers (asked when first needed: it is a round trip)."""
        if self._workers is None:
            try:
                self._workers = max(1, sum(self.client.nthreads().values()))
            except Exception:
                self._workers = os.cpu_count() or 1
        return self._workers

    def submit(self, fn, *args):
        return self.client.submit(fn, *args, pure=False)

    def shared(self, job):
        self._scattered = self.client.scatter(job, broadcast=True, hash=False)
        return self._scattered, self._scattered

    def close(self):
        if self._scattered is not None:
            try:
                self._scattered.release()
            except Exception:  # the client may already be closed
                pass
            self._scattered = None


def _is_dask_client(obj):
    return all(callable(getattr(obj, name, None)) for name in ("scatter", "submit", "gather", "nthreads"))


def _backend(executor):
    if executor is None:
        return _Inline()
    if _is_dask_client(executor):
        return _Dask(executor)
    if callable(getattr(executor, "submit", None)):
        return _Pool(executor)
    raise TypeError(
        f"executor must be None, a concurrent.futures.Executor or a dask.distributed.Client, "
        f"not {type(executor).__name__}"
    )


def _cancel(future):
    try:
        future.cancel()
    except Exception:
        pass


# --------------------------------------------------------------------------------------------
# Progress


class _Counter:
    """A plain counter on stderr, for when tqdm is not installed."""

    def __init__(self, total):
        self.total, self.n, self._last = total, 0, 0.0

    def update(self, n):
        self.n += n
        now = time.monotonic()
        if now - self._last >= 0.5:
            self._last = now
            self._write()

    def _write(self):
        of = f"/{self.total}" if self.total is not None else ""
        sys.stderr.write(f"\rcompile_and_sample: {self.n}{of} circuits")
        sys.stderr.flush()

    def close(self):
        self._write()
        sys.stderr.write("\n")
        sys.stderr.flush()


def _progress(enabled, total):
    if not enabled:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return _Counter(total)
    return tqdm(total=total, unit="circuit", desc="compile_and_sample")


# --------------------------------------------------------------------------------------------
# The driver


def _result_bytes(result):
    return sum(a.nbytes for xws in result.values() for a in xws)


def _with_index(failed, index):
    """The error of circuit ``index``, with its index in a note and its remote traceback as cause."""
    exc = failed.exc
    if failed.where is not None and exc.__cause__ is None:
        exc.__cause__ = _RemoteTraceback(failed.where)
    if hasattr(exc, "add_note"):
        exc.add_note(f"raised by circuit {index} of the sweep")
    return exc


class _Sweep:
    """Takes circuits from the source in chunks, runs them, and hands back (chunk, outcomes).

    The first circuits of an automatically chunked sweep run in the caller
    (:meth:`local`); the rest go to the back end (:meth:`fill`, :meth:`next_done`),
    with at most ``window`` chunks held at a time: sent, running, or finished and
    not yet released by the reader."""

    def __init__(self, circuits, job, backend, chunksize):
        self.total = len(circuits) if hasattr(circuits, "__len__") else None
        self.source = iter(circuits)
        self.job = job
        self.backend = backend
        self.fixed = chunksize
        self.taken = 0  # circuits taken from the source so far
        self.exhausted = False
        # what a circuit costs, from the circuits done so far: worker-side seconds; result
        # bytes, of the first _SIZED_CIRCUITS that succeeded (enough for an average)
        self.seconds = 0.0
        self.count = 0
        self.bytes = 0
        self.sized = 0
        self.clock = [0.0, 0.0, 0]  # of the circuits run by the caller: seconds compiling, sampling; circuits
        self.trip = None  # seconds per byte of a pickle round trip of waveforms
        # the caller's time per circuit: running circuits itself, and waiting on the back end
        self.local_seconds = 0.0
        self.local_count = 0
        self.remote_seconds = 0.0  # measured once the back end's pipeline is full (see _WARM_CHUNKS)
        self.remote_count = 0
        self.remote_chunks = 0
        self.measured_chunks = 0
        self.warm_seconds = 0.0  # all of the caller's waiting, warm-up included
        self.warm_count = 0
        self.held = 0
        self.pending = {}  # future -> chunk
        self.done = queue.SimpleQueue()
        self.first = self.later = None  # the job handles of the first tasks and of the later ones
        self.sent = 0

    def take(self, n):
        items = list(itertools.islice(self.source, n))
        if len(items) < n:
            self.exhausted = True
        start = self.taken
        self.taken += len(items)
        return _Chunk(start, items) if items else None

    def chunk_size(self):
        if self.fixed is not None:
            return self.fixed
        per = self.seconds / self.count if self.count else 0.0
        n = _TASK_SECONDS[self.backend.kind] / per if per > 0 else 1.0
        if self.bytes:
            n = min(n, _CHUNK_BYTES[self.backend.kind] * self.sized / self.bytes)
        if self.total is not None:
            n = min(n, math.ceil((self.total - self.taken) / self.backend.workers))
        return max(1, int(n))

    def measure(self, outcomes, seconds):
        self.seconds += seconds
        self.count += len(outcomes)
        if self.sized < _SIZED_CIRCUITS:
            for r in outcomes:
                if isinstance(r, dict):
                    self.bytes += _result_bytes(r)
                    self.sized += 1

    def local(self):
        """The circuits the caller runs itself, one chunk of one circuit at a time.

        A serial sweep runs all of them here. With an executor and automatic chunk
        sizes, the caller runs circuits until they have taken one task's worth of
        time, which measures what a circuit costs; a sweep that is over by then is
        not worth sending out. It goes on running them itself as long as sending
        them out would not pay (:meth:`worth_sending`)."""
        if self.backend.kind == "serial":
            budget = math.inf
        elif self.fixed is None:
            budget = _TASK_SECONDS[self.backend.kind]
        else:
            return
        while not self.exhausted and (self.local_seconds < budget or not self.worth_sending()):
            chunk = self.take(1)
            if chunk is None:
                return
            outcomes, seconds = _run_chunk(self.job, chunk, self.clock)
            self.measure(outcomes, seconds)
            self.local_seconds += seconds
            self.local_count += 1
            if (
                self.trip is None
                and self.backend.kind in ("processes", "dask")
                and self.local_seconds >= budget
                and isinstance(outcomes[0], dict)
            ):
                # what the caller pays to receive a circuit's waveforms from another process, measured
                # once sending is in question (a sweep over within the budget never pays for it)
                t0 = time.perf_counter()
                pickle.loads(pickle.dumps(outcomes[0], pickle.HIGHEST_PROTOCOL))
                self.trip = (time.perf_counter() - t0) / max(1, _result_bytes(outcomes[0]))
            yield chunk, outcomes

    def worth_sending(self):
        """Whether the back end can beat the caller at the circuits seen so far.

        Threads help only with the sampling, which runs without the GIL: they get
        the work when sampling is at least half of it, and a circuit takes long
        enough to sample (``_GIL_FREE_SECONDS`` on average) that the threads' waits
        for the GIL do not eat the gain. Worker processes and dask send every
        waveform back, which the caller must unpickle: they get the work when a
        pickle round trip of a circuit's waveforms takes less time than making
        them. Whatever these estimates say, a back end whose first chunk per
        worker shows it ``_SLOW_FACTOR`` times slower than the caller loses the
        work; and processes and dask, once they have finished a chunk per worker
        after the first (which fills their pipeline), keep it only if, over
        those, the caller has spent less time per circuit waiting for them than
        running circuits itself."""
        kind = self.backend.kind
        if self.remote_chunks and self.local_count:
            local = self.local_seconds / self.local_count
            if self.measured_chunks >= _TRIAL_CHUNKS[kind] * self.backend.workers:
                return self.remote_seconds / self.remote_count < local
            if (
                self.remote_chunks >= self.backend.workers
                and self.warm_seconds / self.warm_count > _SLOW_FACTOR * local
            ):
                return False
        compile_s, sample_s, n_circuits = self.clock
        if compile_s + sample_s <= 0:
            return True
        if kind == "threads":
            return sample_s >= compile_s and sample_s >= _GIL_FREE_SECONDS * n_circuits
        if self.trip is None or not self.sized:
            return True
        return self.trip * self.bytes / self.sized < (compile_s + sample_s) / n_circuits

    def submit(self, chunk, shared):
        try:
            fut = self.backend.submit(_run_chunk, shared, chunk)
        except Exception as exc:  # a closed or broken executor: the chunk fails
            fut = Future()
            fut.set_exception(exc)
        self.sent += 1
        self.pending[fut] = chunk
        fut.add_done_callback(self.done.put)

    def fill(self):
        """Sends chunks until ``window`` are held or the source is exhausted."""
        if self.exhausted:
            return  # and the back end is not asked how many workers it has (a round trip on dask)
        window = self.window()
        if self.fixed is None:
            if not self.worth_sending():
                return  # the back end is slower than the caller: what is out finishes, the caller does the rest
            if self.remote_chunks < self.backend.workers:
                window = self.backend.workers  # on trial: a chunk per worker until they show what they do
        t0 = time.perf_counter()
        while self.held < window and not self.exhausted:
            chunk = self.take(self.chunk_size())
            if chunk is None:
                return
            if self.first is None:
                self.first, self.later = self.backend.shared(self.job)
            self.submit(
                chunk,
                self.first if self.sent < self.window() else self.later,
            )
            self.held += 1
        if self.remote_chunks >= _WARM_CHUNKS * self.backend.workers:
            self.remote_seconds += time.perf_counter() - t0

    def window(self):
        """Chunks held at most: sent, running, or finished and not yet released."""
        kind = self.backend.kind
        return _CHUNKS_PER_WORKER[kind] * self.backend.workers + _SPARE_CHUNKS[kind]

    def release(self):
        self.held -= 1

    def next_done(self):
        """The next chunk to finish, as (chunk, outcomes); None when nothing is out."""
        t0 = time.perf_counter()
        got = self._next_done()
        if got is not None:
            self.warm_seconds += time.perf_counter() - t0
            self.warm_count += len(got[1])
            if self.remote_chunks >= _WARM_CHUNKS * self.backend.workers:
                self.remote_seconds += time.perf_counter() - t0
                self.remote_count += len(got[1])
                self.measured_chunks += 1
            self.remote_chunks += 1
        return got

    def _next_done(self):
        while self.pending:
            fut = self.done.get()
            chunk = self.pending.pop(fut)
            if fut.cancelled():
                continue
            try:
                result = fut.result()
            except Exception as exc:
                if len(chunk.items) > 1:  # the task failed as a whole: find the circuit it could not carry
                    for i, item in enumerate(chunk.items):
                        self.submit(_Chunk(chunk.start + i, [item]), self.first)
                    self.held += len(chunk.items) - 1
                    continue
                result = ([_Failed(exc)], 0.0)
            if isinstance(result, str) and result == _NEED_JOB:
                self.submit(chunk, self.first)
                continue
            outcomes, seconds = result
            self.measure(outcomes, seconds)
            return chunk, outcomes
        return None

    def close(self):
        for fut in self.pending:
            _cancel(fut)
        self.pending.clear()
        self.backend.close()


def _in_order(sweep, show_progress):
    """The results one circuit at a time, in input order."""
    progress = _progress(show_progress, sweep.total)
    try:
        while True:
            for chunk, outcomes in sweep.local():
                yield from _emit(chunk, outcomes, sweep.job.stop_on_error, progress)
            ready = {}  # start index -> outcomes of a finished chunk waiting for its turn
            next_start = sweep.taken
            sweep.fill()
            while True:
                while next_start in ready:
                    chunk, outcomes = ready.pop(next_start)
                    next_start += len(chunk.items)
                    sweep.release()
                    sweep.fill()
                    yield from _emit(chunk, outcomes, sweep.job.stop_on_error, progress)
                got = sweep.next_done()
                if got is None:
                    break
                ready[got[0].start] = got
            if sweep.exhausted:
                return  # else the back end fell behind the caller, who does the rest
    finally:
        sweep.close()
        if progress is not None:
            progress.close()


def _emit(chunk, outcomes, stop_on_error, progress):
    for i, out in enumerate(outcomes):
        if progress is not None:
            progress.update(1)
        if isinstance(out, _Failed):
            exc = _with_index(out, chunk.start + i)
            if stop_on_error:
                raise exc
            yield exc
        else:
            yield out


def _to_sink(sweep, sink, show_progress):
    """Hands each (index, result) to ``sink`` as its chunk finishes; returns how many were handed."""
    progress = _progress(show_progress, sweep.total)
    stop_on_error = sweep.job.stop_on_error
    delivered = 0
    failure = None  # (index, _Failed) of the earliest failing circuit, with on_error="raise"

    def deliver(chunk, outcomes):
        nonlocal delivered, failure
        for i, out in enumerate(outcomes):
            index = chunk.start + i
            if failure is not None and index >= failure[0]:
                return
            if isinstance(out, _Failed) and stop_on_error:
                failure = (index, out)
                return
            if progress is not None:
                progress.update(1)
            sink(index, _with_index(out, index) if isinstance(out, _Failed) else out)
            delivered += 1

    try:
        while True:
            for chunk, outcomes in sweep.local():
                deliver(chunk, outcomes)
                if failure is not None:
                    raise _with_index(failure[1], failure[0])
            sweep.fill()
            while True:
                if failure is not None:
                    # every circuit before the failing one goes to the sink first; later ones are dropped
                    for fut, chunk in list(sweep.pending.items()):
                        if chunk.start > failure[0]:
                            _cancel(fut)
                    if not any(chunk.start < failure[0] for chunk in sweep.pending.values()):
                        raise _with_index(failure[1], failure[0])
                got = sweep.next_done()
                if got is None:
                    break
                deliver(*got)
                sweep.release()
                if failure is None:
                    sweep.fill()
            if failure is not None:
                raise _with_index(failure[1], failure[0])
            if sweep.exhausted:
                return delivered
    finally:
        sweep.close()
        if progress is not None:
            progress.close()


# --------------------------------------------------------------------------------------------
# The entry point


def compile_and_sample(
    circuits: Iterable[Any],
    rules: Mapping[str, Any],
    qubits_info: Mapping[str, Any],
    line_info: Mapping[str, Any] | None,
    *,
    lines: Mapping[str, Any] | None = None,
    schedule: str = "ASAP",
    schedule_kwargs: Mapping[str, Any] | None = None,
    executor: Any = None,
    chunksize: int | None = None,
    progress: bool = False,
    sink: Callable[..., Any] | None = None,
    on_error: str = "raise",
) -> Iterator[dict[str, Any]] | int:
    """Compile and sample every circuit of a sweep, serially or on an executor.

    For each circuit this is ``semi_apply`` with ``rules`` and ``qubits_info``,
    ``ASAP`` or ``ALAP`` with ``schedule_kwargs``, ``collect_pdc``, and
    ``pdc2pulse`` on each line that ``collect_pdc`` gives, with that line's
    information; the arrays are bit for bit those of doing it by hand, whatever
    the executor.

    The caller's circuits are never changed, whatever the executor: each one is
    compiled as a copy (in this process, new circuit and instruction objects
    holding the same values, which is enough since compiling only sets
    attributes; in a worker process or on dask, the pickled copy it receives).
    So a circuit may be swept again, appear twice in a sweep, share instructions
    with other circuits or have been compiled before, and every executor gives
    the same results.

    Parameters
    ----------
    circuits : iterable of Circuit or of lists of instructions
        The circuits, taken lazily: a generator is fine, and only the circuits
        of the chunks under way are held. Its length, if it has one, sizes the
        chunks and the progress bar.
    rules : mapping
        Gate name to ``RULE`` or ``RULE_COMP``, as for ``semi_apply``. Wills
        written in Python must be importable by worker processes (defined in a
        module, not in ``__main__`` of a script run on a cluster).
    qubits_info : mapping
        Qubit key to qubit information, as for ``semi_apply``.
    line_info : mapping or None
        Line information (``N``, ``srate``, ``offset_global``, optional ``st``
        and ``extra``) for every line not in ``lines``. With None, every line a
        circuit uses must be in ``lines``; a line that is not makes that circuit
        fail with ``KeyError(line name)``.
    lines : mapping, optional
        Line name to line information, for the lines that differ from
        ``line_info``. Only the lines a circuit uses are sampled: a line listed
        here that a circuit does not touch is not in that circuit's result (its
        waveform would be the constant ``pdc2pulse([], li)``).
    schedule : {"ASAP", "ALAP"}
        The scheduler.
    schedule_kwargs : mapping, optional
        Keyword arguments of the scheduler: ``st_pos`` and/or ``ed_pos``.
    executor : None, concurrent.futures.Executor or dask.distributed.Client
        None runs in the calling thread. A thread pool shares the inputs; a
        process pool or a dask client gets the rules, qubit and line information
        once per worker (a dask client scatters them to all its workers).
    chunksize : int, optional
        Circuits per task. By default the caller runs the first circuits itself
        until they have taken about one task's worth of time (5 ms for threads,
        100 ms for processes, 200 ms for dask), then sends chunks of about that
        much work (at most 4 MiB of waveforms each on threads, 16 MiB
        elsewhere); it keeps the work when sending it out would not pay, and
        takes it back from a back end that turns out slower than itself. A
        given ``chunksize`` sends every circuit to the executor in chunks of
        that size. Unused without an executor.
    progress : bool
        Show a tqdm progress bar (a plain counter on stderr if tqdm is not
        installed).
    sink : callable, optional
        Called as ``sink(index, result)`` for each circuit, in the order the
        chunks finish (within a chunk, in input order), instead of returning
        an iterator; the sweep then runs to its end before this function
        returns. An error raised by the sink stops the sweep and propagates.
    on_error : {"raise", "collect"}
        With "raise", the first failing circuit's error is raised (with a note
        naming its index, on Python 3.11 and later) once every result before it
        has been yielded (or handed to ``sink``); the work still out is
        cancelled. With "collect", the exception takes that circuit's place in
        the results and the sweep goes on. An error raised in a worker process
        carries the worker's traceback as its ``__cause__``; one that cannot be
        pickled comes back as a ``RuntimeError`` naming it. A circuit that cannot
        be sent to a worker process fails on its own.

    Returns
    -------
    iterator of dict, or int
        Without ``sink``: an iterator, in input order, of one dict per circuit
        mapping each line name (in ``collect_pdc`` order) to ``(X, W, S)``
        (with "collect", an exception in place of a failed circuit's dict).
        The work starts at the first ``next()``, and at most two chunks per
        worker (on threads, one per thread and one spare) are out or waiting
        at a time, so memory stays bounded however long the sweep; closing the
        iterator early cancels what is still queued.
        With ``sink``: the number of circuits handed to it.

    Raises
    ------
    ValueError
        ``schedule`` is not "ASAP" or "ALAP", ``on_error`` is not "raise" or
        "collect", ``schedule_kwargs`` has a key other than ``st_pos`` and
        ``ed_pos``, or ``chunksize`` is smaller than 1.
    TypeError
        ``circuits`` is not iterable; ``rules``, ``qubits_info``, ``line_info``
        (unless None), ``lines`` or ``schedule_kwargs`` is not a mapping;
        ``chunksize`` is not an integer; ``sink`` is not callable; ``executor``
        is neither None, an executor nor a dask client.
    Exception
        With ``on_error="raise"``, the error of the first failing circuit, as
        the pipeline raises it (``KeyError`` for a missing gate, qubit key or
        line, ``TypeError`` for an item that is neither a ``Circuit`` nor a list
        of instructions, ...), or what stopped the executor from running it.

    Examples
    --------
    Three circuits on the built-in example device, every line at 1 GS/s except
    the drive lines:

    >>> from tarvix import demo
    >>> from tarvix.sweep import compile_and_sample
    >>> dev = demo.example_device()
    >>> circuits = [demo.example_circuit() for _ in range(3)]
    >>> li = {"N": 1200, "srate": 1e9, "offset_global": 0.0}
    >>> drives = {f"q{q}_xy": {"N": 2400, "srate": 2e9, "offset_global": 0.0} for q in range(3)}
    >>> for waves in compile_and_sample(circuits, dev.rules, dev.qubits_info, li, lines=drives):
    ...     X, W, S = waves["q0_xy"]
    ...     print(len(waves), W.shape, waves["q0_ro"][1].shape)
    8 (2400,) (1200,)
    8 (2400,) (1200,)
    8 (2400,) (1200,)

    The same on two threads, collecting failures (a gate without a rule) in place:

    >>> from concurrent.futures import ThreadPoolExecutor
    >>> from tarvix.circuit import instructification
    >>> g = {}
    >>> instructification(["X", "NOPE"], g)
    >>> circuits = [[g["X"](0)], [g["NOPE"](0)], [g["X"](1)]]
    >>> with ThreadPoolExecutor(2) as pool:
    ...     out = list(compile_and_sample(circuits, dev.rules, dev.qubits_info, li, executor=pool, on_error="collect"))
    >>> [sorted(r) if isinstance(r, dict) else repr(r) for r in out]
    [['q0_xy'], "KeyError('NOPE')", ['q1_xy']]

    Results handed to a sink as they arrive:

    >>> got = {}
    >>> compile_and_sample([[g["X"](0)]] * 4, dev.rules, dev.qubits_info, li, sink=got.__setitem__)
    4
    >>> sorted(got)
    [0, 1, 2, 3]
    """
    if schedule not in _SCHEDULES:
        raise ValueError(f"schedule must be 'ASAP' or 'ALAP', not {schedule!r}")
    if on_error not in _ON_ERROR:
        raise ValueError(f"on_error must be 'raise' or 'collect', not {on_error!r}")
    for name, value, optional in (
        ("rules", rules, False),
        ("qubits_info", qubits_info, False),
        ("line_info", line_info, True),
        ("lines", lines, True),
        ("schedule_kwargs", schedule_kwargs, True),
    ):
        if not isinstance(value, Mapping) and not (optional and value is None):
            raise TypeError(f"{name} must be a mapping{' or None' if optional else ''}, not {type(value).__name__}")
    schedule_kwargs = dict(schedule_kwargs or {})
    unknown = [k for k in schedule_kwargs if k not in _SCHEDULE_KEYS]
    if unknown:
        raise ValueError(f"schedule_kwargs: unknown key {unknown[0]!r} (expected 'st_pos' and/or 'ed_pos')")
    if chunksize is not None:
        if isinstance(chunksize, bool) or not isinstance(chunksize, int):
            raise TypeError(f"chunksize must be an integer or None, not {type(chunksize).__name__}")
        if chunksize < 1:
            raise ValueError(f"chunksize must be at least 1, not {chunksize}")
    if sink is not None and not callable(sink):
        raise TypeError(f"sink must be callable, not {type(sink).__name__}")
    if not isinstance(circuits, Iterable):
        raise TypeError(f"circuits must be an iterable of circuits, not {type(circuits).__name__}")
    backend = _backend(executor)

    job = _Job(rules, qubits_info, line_info, dict(lines or {}), schedule, schedule_kwargs, on_error == "raise")
    sweep = _Sweep(circuits, job, backend, chunksize)
    if sink is None:
        return _in_order(sweep, progress)
    return _to_sink(sweep, sink, progress)
