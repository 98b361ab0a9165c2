import copy
import gc
import inspect
import pickle
import sys
from collections import OrderedDict

import pytest

from tarvix import gatebook, intentor

Intentor = intentor.Intentor


class SetPhase(Intentor):
    __mnr_type__ = "SetPhase"

    def will(self, w, cp):
        w["phase"] = 1
        return "ignored"


class Spy(Intentor):
    def will(self, w, cp):
        self.seen = (w, cp)


def test_tags_and_construction():
    assert (Intentor.__maj_type__, Intentor.__mnr_type__) == ("Intentor", "Intentor")
    assert (SetPhase.__maj_type__, SetPhase.__mnr_type__) == ("Intentor", "SetPhase")
    a, b = Intentor(), Intentor(amp=0.5, shape="cosine")
    assert a.kw == {} and b.kw == {"amp": 0.5, "shape": "cosine"}
    assert Intentor().kw is not a.kw
    assert str(inspect.signature(Intentor.get_pd)) == "(self, /, pdt, cp={}, **kwds)"
    assert str(inspect.signature(Intentor.will)) == "(self, /, w, cp)"


def test_result_is_a_new_shallow_copy():
    t = {"amp": 0.1, "drag_list": [1, 2]}
    pd = Intentor().get_pd(t)
    assert pd == t and pd is not t
    assert pd["drag_list"] is t["drag_list"]
    pd["pos"] = 3
    assert t == {"amp": 0.1, "drag_list": [1, 2]}


@pytest.mark.parametrize(
    "kw,call,expected",
    [
        ({}, {}, 1),  # will over template
        ({"phase": 2}, {}, 2),  # construction keyword over will
        ({"phase": 2}, {"phase": 3}, 3),  # call keyword over both
        ({}, {"phase": 3}, 3),
    ],
)
def test_precedence(kw, call, expected):
    t = {"phase": 0, "amp": 0.4}
    pd = SetPhase(**kw).get_pd(t, {}, **call)
    assert pd == {"phase": expected, "amp": 0.4}
    assert t == {"phase": 0, "amp": 0.4}


def test_keywords_add_keys_in_order():
    pd = Intentor(b=1, z=0).get_pd({"a": 0}, z=2, c=3)
    assert list(pd.items()) == [("a", 0), ("b", 1), ("z", 2), ("c", 3)]


def test_arguments_by_name_and_default_cp():
    s = Spy()
    cp = {"pi": {}}
    assert s.get_pd(cp=cp, pdt={"a": 1}, a=2) == {"a": 2}
    assert s.seen[1] is cp
    s.get_pd({})
    assert s.seen[1] == {} and type(s.seen[1]) is dict

    class Scribble(Intentor):
        def will(self, w, cp):
            w["n"] = len(cp)
            cp["dirty"] = 1

    # the default calibration is never shared between calls
    assert [Scribble().get_pd({})["n"] for _ in range(2)] == [0, 0]


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda i: i.get_pd(), "missing 1 required positional argument: 'pdt'"),
        (lambda i: i.get_pd({}, {}, {}), "takes from 2 to 3 positional arguments but 4 were given"),
        (lambda i: i.get_pd({}, pdt={}), "multiple values for argument 'pdt'"),
        (lambda i: i.get_pd({}, {}, cp={}), "multiple values for argument 'cp'"),
        (lambda i: i.will({}), "missing 1 required positional argument: 'cp'"),
        (lambda i: i.will({}, {}, x=1), "unexpected keyword argument 'x'"),
        (lambda i: Intentor(1), None),
    ],
    ids=["no-pdt", "too-many", "pdt-twice", "cp-twice", "will-one-arg", "will-extra-kw", "positional-init"],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(Intentor())


def test_most_derived_will_runs():
    class Base(Intentor):
        def will(self, w, cp):
            w["who"] = "base"

    class Child(Base):
        def will(self, w, cp):
            super().will(w, cp)
            w["who"] += "+child"

    class Inherits(Child):
        pass

    assert Inherits().get_pd({})["who"] == "base+child"
    # Intentor.will itself does nothing and may be called directly
    assert Intentor().will({}, {}) is None
    # a will bound on the instance is what self.will finds
    i = Intentor()
    i.will = lambda w, cp: w.update(inst=True)
    assert i.get_pd({}) == {"inst": True}


def test_cross_module_subclass_and_python_override():
    assert issubclass(gatebook.X_p, intentor.Intentor)

    class Mine(gatebook.X_p):
        def will(self, w, cp):
            w["phase"] = 42

    assert Mine(q=1).get_pd({"b": 2}) == {"b": 2, "phase": 42, "q": 1}


class KwProperty(Intentor):
    kw = property(lambda self: {"from": "property"}, lambda self, v: None)


class ForeignWill(Intentor):
    will = gatebook.X_p.__dict__["will"]  # a will of another class


def test_class_attributes_in_the_way_are_honoured():
    assert KwProperty(a=1).get_pd({}) == {"from": "property"}
    with pytest.raises(TypeError, match="doesn't apply to a 'ForeignWill' object"):
        ForeignWill().get_pd({}, {"pi": {"phase_offs": 0}})


def test_errors_in_will_propagate_and_change_nothing():
    class Half(Intentor):
        def will(self, w, cp):
            w["amp"] = 9
            raise LookupError("half-way")

    t, cp = {"amp": 1}, {"k": {"v": 1}}
    with pytest.raises(LookupError, match="half-way"):
        Half(amp=2).get_pd(t, cp)
    assert t == {"amp": 1} and cp == {"k": {"v": 1}}


class Recording(dict):
    """A mapping template whose copy and update are its own."""

    log = []

    def copy(self):
        return Recording(self)

    def update(self, other):
        Recording.log.append(dict(other))
        super().update(other)


def test_template_mappings_other_than_dict():
    pd = SetPhase(a=1).get_pd(OrderedDict(z=0))
    assert type(pd) is OrderedDict and list(pd.items()) == [("z", 0), ("phase", 1), ("a", 1)]
    Recording.log.clear()
    pd = Intentor(a=1).get_pd(Recording(z=0), b=2)
    assert type(pd) is Recording and pd == {"z": 0, "a": 1, "b": 2}
    assert Recording.log == [{"a": 1}, {"b": 2}]


@pytest.mark.parametrize(
    "t,kw,exc",
    [
        (None, {}, AttributeError),  # no copy()
        ([1], {}, AttributeError),  # copies, but has no update()
        ({}, 5, TypeError),  # kw not a mapping
        ({}, [("a", 1)], None),  # pairs are accepted, as dict.update does
    ],
)
def test_unusable_template_or_kw(t, kw, exc):
    i = Intentor()
    i.kw = kw
    if exc is None:
        assert i.get_pd(t) == {"a": 1}
    else:
        with pytest.raises(exc):
            i.get_pd(t)


class Needs(SetPhase):
    def __init__(self, note, **kw):
        super().__init__(**kw)
        self.note = note


def test_pickle_and_copy_keep_kw():
    p = Needs("x", amp=0.5)
    for q in (pickle.loads(pickle.dumps(p)), copy.deepcopy(p), copy.copy(p)):
        assert type(q) is Needs and q.kw == {"amp": 0.5} and q.note == "x"
        assert q.get_pd({}) == {"phase": 1, "amp": 0.5}
    with pytest.raises(TypeError, match="subclass of Intentor"):
        intentor._rebuild(dict)


def test_reference_cycle_through_kw_is_collected():
    i = intentor.Intentor()
    i.kw["self"] = i
    del i
    assert gc.collect() >= 1


class NoSuperInit(Intentor):
    def __init__(self):
        pass


class NotCallable(Intentor):
    will = 5


class BadCopy(dict):
    def copy(self):
        raise RuntimeError("no copy")


class NoneCopy(dict):
    def copy(self):
        return None


@pytest.mark.parametrize(
    "make,t,exc,match",
    [
        (lambda: Intentor.__new__(Intentor), {}, AttributeError, "kw"),
        (NoSuperInit, {}, AttributeError, "kw"),
        (NotCallable, {}, TypeError, "not callable"),
        (Intentor, BadCopy(a=1), RuntimeError, "no copy"),
        (Intentor, NoneCopy(a=1), AttributeError, "update"),
    ],
)
def test_broken_objects_raise(make, t, exc, match):
    with pytest.raises(exc, match=match):
        make().get_pd(t)


class Failing(Intentor):
    def will(self, w, cp):
        w["x"] = cp["x"]


@pytest.mark.parametrize("will_cls,t", [(Intentor, {"a": 0.5}), (Failing, {"a": 0.5}), (SetPhase, OrderedDict(a=0.5))])
def test_reference_counts_are_stable(will_cls, t):
    kw_value, call_value, cp_value = object(), object(), object()
    cp = {"x": cp_value}
    will = will_cls(k=kw_value)
    tracked = [t, cp, will, will.kw, kw_value, call_value, cp_value, t["a"]]
    before = [sys.getrefcount(o) for o in tracked]
    for _ in range(1000):
        will.get_pd(t, cp, c=call_value)
        will.get_pd(t, cp=cp)
        try:
            will.get_pd(t, {}, c=call_value)  # Failing stops half-way
        except KeyError:
            pass
        with pytest.raises(TypeError):
            will.get_pd(t, cp, pdt=t)
    assert [sys.getrefcount(o) for o in tracked] == before
