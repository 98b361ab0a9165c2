"""Allocation-failure sweep of one entry point, run by test_alloc_faults.py in a
fresh interpreter:

    python tests/alloc_sweep.py CASE [CASE ...]

For every n from 0 on, the case's call runs with CPython's fault injector set
so that the n-th and every later allocation fails, until the call gets through.
After each failed call the hooks are removed and the sweep checks that

- the call raised MemoryError or one of the case's documented errors (never
  SystemError, never anything else);
- what the case's inputs promise to keep (rules, qubit information, templates,
  calibrations, pulse descriptions handed to the sampler, ...) is unchanged;
- every object reachable from those inputs has its reference count back;
- a record the call annotates in place holds a prefix of the finished
  annotations and its old values after that (the documented promise of the
  circuit operations on any failure);

and, once the call gets through, that it ends as an undisturbed call does.
Over the whole sweep the number of objects the cycle collector tracks must not
grow. Objects of the extension modules that stay alive are reported by
nanobind at exit ("leaked"), on stderr: the test reads it there.

A call whose documented error is the undisturbed outcome (a missing key, say)
is swept the same way, up to the first n where that error comes out.

Problems are printed on stdout, one per line; the exit status is 1 when there
was any. The code between set_nomemory and remove_mem_hooks is kept to the call
itself, so that the injected failures land in the library.
"""

import _testcapi
import gc
import os
import sys
import types

from test_leaks import _walk

# A call that needs more allocations than this is not swept to the end.
MAX_STEPS = 20000
MISSING = "<missing>"


def reachable(roots):
    """What _walk reaches from roots, through the instance dictionaries of
    objects too (rules, pulse wills, instructions keep their fields there).
    Small integers, booleans, None and the interpreter's static strings
    (counts near 10**9) are shared by the whole interpreter."""
    seen = {}
    todo = list(roots)
    while todo:
        known = set(seen)
        for r in todo:
            _walk(r, seen)
        todo = [vars(o) for k, o in list(seen.items()) if k not in known and _has_fields(o)]
    return [o for o in seen.values() if not isinstance(o, (int, type(None))) and sys.getrefcount(o) < 10**8]


def _has_fields(o):
    return (
        not isinstance(o, (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType))
        and isinstance(getattr(o, "__dict__", None), dict)
        and type(o).__module__ != "numpy"
    )


def state(o, ids=True, path=()):
    """A comparable deep picture of o: containers, instance fields, values;
    with ids, which object holds them too."""
    if id(o) in path:
        return ("cycle",)
    path = path + (id(o),)
    tag = (type(o).__name__, id(o) if ids else None)
    if isinstance(o, dict):
        return (*tag, tuple((state(k, ids, path), state(v, ids, path)) for k, v in o.items()))
    if isinstance(o, (list, tuple)):
        return (*tag, tuple(state(v, ids, path) for v in o))
    if isinstance(o, (set, frozenset)):
        return (*tag, len(o), frozenset(id(v) for v in o) if ids else None)
    if type(o).__module__ == "numpy" and hasattr(o, "tobytes"):
        return (*tag, o.dtype.str, o.tobytes())
    if _has_fields(o):
        return (*tag, state(vars(o), ids, path))
    return (type(o), repr(o))


def partial_ok(got, before, after):
    """Whether got is after's first k items followed by before's others."""
    if not (len(got) == len(before) == len(after)):
        return False
    k = 0
    while k < len(got) and got[k] == after[k]:
        k += 1
    return got[k:] == before[k:]


class Case:
    """One entry point to sweep.

    call(args) makes the call on fresh(); keep are the objects whose contents
    must survive unchanged; raises the documented errors besides MemoryError;
    result(value, args) turns a successful call into something comparable;
    annotations(args) lists, in the order the call writes them, the fields it
    annotates in place (compared item by item with the undisturbed call's);
    collect asks for a cycle collection after each call (the call leaves
    cycles of its own, such as links between instructions).
    """

    def __init__(self, call, fresh=lambda: None, keep=(), raises=(), result=None, annotations=None, collect=False):
        self.call, self.fresh, self.keep, self.raises = call, fresh, tuple(keep), tuple(raises)
        self.result = result or (lambda value, args: state(value, ids=False))
        self.annotations, self.collect = annotations, collect


# The type attribute cache holds the names it was last asked for.
_clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def refcounts(objs):
    _clear_caches()
    return [sys.getrefcount(o) for o in objs]


def sweep(name, case):
    problems = []

    def problem(n, text):
        problems.append(f"{name}: n={n}: {text}")

    def outcome(value, error, args):
        if error is None:
            return ("returned", case.result(value, args))
        return ("raised", type(error).__name__, str(error))

    # Undisturbed calls: the expected outcome and annotations, warm caches.
    args = case.fresh()
    ann_before = case.annotations(args) if case.annotations else None
    try:
        expected = outcome(case.call(args), None, args)
    except case.raises as e:
        expected = outcome(None, e, args)
    ann_after = case.annotations(args) if case.annotations else None
    args = None
    try:
        case.call(case.fresh())
    except case.raises:
        pass
    gc.collect()

    kept = state(case.keep)
    objs = reachable(case.keep)
    counts = refcounts(objs)
    # Garbage of one call (cycles included) stays young: gc.collect(0) finds it.
    gc.disable()
    tracked = len(gc.get_objects())
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(f"{u.exc_type.__name__} in {u.object!r}")

    call, fresh, on, off = case.call, case.fresh, _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    n = 0
    for n in range(MAX_STEPS):
        args = fresh()
        value = error = None
        on(n)
        try:
            value = call(args)
        except BaseException as e:
            off()
            error = e
        else:
            off()
        # The call is through once it ends as the undisturbed one did.
        done = not isinstance(error, MemoryError)
        if error is not None and not isinstance(error, (MemoryError, *case.raises)):
            problem(n, f"raised {type(error).__name__}: {error}")
        elif done and outcome(value, error, args) != expected:
            problem(n, f"ended differently from the undisturbed call: {outcome(value, error, args)}")
        value = error = None  # the error with its traceback, which holds the call's frames
        if case.annotations and not partial_ok(case.annotations(args), ann_before, ann_after):
            problem(n, "left an annotation half-written")
        args = None
        if case.collect:
            gc.collect(0)
        if state(case.keep) != kept:
            problem(n, "changed an input it promises to keep")
            kept = state(case.keep)
        now = refcounts(objs)
        if now != counts:
            changed = [(repr(o)[:40], b, a) for o, b, a in zip(objs, counts, now) if a != b]
            problem(n, f"reference counts changed: {changed[:8]}")
            counts = now
        if unraisable:
            problem(n, f"unraisable errors: {unraisable[:2]}")
            unraisable.clear()
        if done:
            break
    else:
        problem(n, f"still failing after {MAX_STEPS} steps")
    sys.unraisablehook = sys.__unraisablehook__
    gc.enable()
    gc.collect()
    grown = len(gc.get_objects()) - tracked
    if grown > 0:
        problem(n, f"{grown} more objects tracked by the cycle collector after the sweep")
    return n, problems


def main(names):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from test_alloc_faults import CASES

    failed = False
    for name in names:
        steps, problems = sweep(name, CASES[name]())
        print(f"{name}: through with {steps} allocations allowed", flush=True)
        for p in problems[:20]:
            print(p, flush=True)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
