"""Pickling and copying of every picklable class: the state is the instance dictionary."""

import copy
import pickle
import types

import pytest

import tarvix.circuit as C
import tarvix.gatebook as gb
import tarvix.rule as R
from tarvix.scoreline import Scoreline


def _comp():
    return R.RULE_COMP([[0, R.RULE(d0=[["w"]])], ["*", R.RULE(d1=[])]])


# (factory, fields compared after a round trip)
CASES = {
    "RULE": (lambda: R.RULE(d0=[["w"]], _align="center"), ("line_tracks", "kwds", "_align")),
    "RULE_COMP": (_comp, ("complex_dict", "default_rule", "number_of_qubits_sanity")),
    "INSTRUCTION": (lambda: C.INSTRUCTION("X", 0, 1, amp=0.5), ("nm", "dur", "qubits", "kwds", "lts")),
    "GATE": (lambda: C.GATE("Y", 2), ("nm", "qubits", "kwds")),
    "Circuit": (lambda: C.Circuit(["not an instruction", 3]), ("ins",)),
    "Scoreline": (lambda: Scoreline([{"pos": 1.0}], 0.5, 2e-6), ("pds", "start", "stop")),
    "will": (lambda: gb.X_p(amp=0.3), ("kw",)),
}
WITH_STATE_METHODS = [name for name in CASES if name != "will"]


def _fields(obj, names):
    # Rules inside a composite are compared by their own fields.
    def plain(v):
        if isinstance(v, R.RULE):
            return ("RULE", v.line_tracks, v.kwds, v._align)
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        return v

    return [plain(getattr(obj, n)) for n in names]


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_round_trip_gives_an_equal_independent_object(name, how):
    make, fields = CASES[name]
    obj = make()
    back = {
        "pickle": lambda o: pickle.loads(pickle.dumps(o)),
        "copy": copy.copy,
        "deepcopy": copy.deepcopy,
    }[how](obj)
    assert type(back) is type(obj) and back is not obj
    assert _fields(back, fields) == _fields(obj, fields)
    # The two instance dictionaries are separate objects.
    obj.extra = 1
    assert not hasattr(back, "extra")
    back.other = 2
    assert not hasattr(obj, "other")


@pytest.mark.parametrize("name", WITH_STATE_METHODS)
def test_state_is_a_copy_and_bad_state_is_refused(name):
    obj = CASES[name][0]()
    cls = type(obj)
    state = obj.__getstate__()
    assert state == vars(obj) and state is not vars(obj)
    state["extra"] = 1
    assert not hasattr(obj, "extra")

    module = __import__(cls.__module__, fromlist=["_reconstruct"])
    fresh = module._reconstruct(cls)
    fresh.__setstate__(state)
    state["later"] = 2
    assert fresh.extra == 1 and not hasattr(fresh, "later")

    for bad in (5, None, [("nm", 1)]):
        with pytest.raises(TypeError):
            module._reconstruct(cls).__setstate__(bad)
    with pytest.raises(TypeError):
        obj.__setstate__({})  # already initialised
    with pytest.raises(TypeError):
        module._reconstruct(int)


@pytest.mark.parametrize("name", WITH_STATE_METHODS)
def test_pickling_runs_no_nanobind_bound_method(name):
    # nanobind's bound-method creation can fail without an error under memory
    # pressure; pickling and unpickling use plain CPython methods only.
    cls = type(CASES[name][0]())
    for attr in ("__reduce__", "__getstate__", "__setstate__"):
        assert isinstance(getattr(cls, attr), types.MethodDescriptorType)
    module = __import__(cls.__module__, fromlist=["_reconstruct"])
    assert isinstance(module._reconstruct, types.BuiltinFunctionType)
