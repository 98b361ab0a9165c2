import copy
import gc
import math
import pickle
import sys
from collections import OrderedDict
from fractions import Fraction
from types import MappingProxyType

import pytest

from tarvix import gatebook as gb
from tarvix import intentor

NAMES = [
    "pi",
    "pi2",
    "pi_gate",
    "pi2gate",
    "I_p",
    "X_p",
    "Y_p",
    "mX_p",
    "mY_p",
    "X2_p",
    "Y2_p",
    "mX2_p",
    "mY2_p",
    "F_p",
    "W_p",
    "mW_p",
    "W2_p",
    "mW2_p",
    "VZ_left_p",
    "VZ_right_p",
    "Vz_p",
    "pi12_gate",
    "pi23_gate",
    "X12_p",
    "X23_p",
    "X232_p",
    "Xf0g1_p",
    "Coup_off_p",
    "M_p",
]
WILLS = [n for n in NAMES if n.endswith("_p")]

TEMPLATE = {"shape": "cosine", "amp": 0.5, "width": 2e-8, "plateau": 0, "freq": 4e9, "phase": 1, "vz": 0, "pos": 0}
CP = {
    "pi": {"amp": 0.8, "width": 3e-8, "phase": 9, "phase_offs": 0.1},
    "pi2": {"amp": 0.4, "phase_offs": 0.05},
    "vz": 0.7,
    "vz_left": 0.3,
    "vz_right": -0.3,
    "fp": {"amp": 0.2, "freq": 5e9},
    "M01": {"amp": 0.05, "freq": 7e9, "plateau": 2e-6, "shape": "square"},
    "offamp": 0.2,
    "offplateau": 1e-6,
    "pi12": {"amp": 0.6, "phase_offs": 0.25},
    "pi23": {"amp": 0.3, "phase_offs": 0},
    "f0g1": {"amp": 0.9, "freq": 3e9, "extra": [1, 2]},
}

PI = {"amp": 0.8, "width": 3e-8, "vz": 0.1, "phase_offs": 0.1}
PI2 = {"amp": 0.4, "vz": 0.05, "phase_offs": 0.05}

# class -> entries it writes into TEMPLATE with CP, in the order they end up in the result
WRITES = {
    "I_p": {"amp": 0, "width": 0, "plateau": 0},
    "X_p": {**PI, "phase": 0},
    "Y_p": {**PI, "phase": 1.5707963267948966},
    "mX_p": {**PI, "phase": 3.141592653589793},
    "mY_p": {**PI, "phase": 4.71238898038469},
    "W_p": {**PI, "phase": 0.7853981633974483},
    "mW_p": {**PI, "phase": 3.9269908169872414},
    "X2_p": {**PI2, "phase": 0},
    "Y2_p": {**PI2, "phase": 1.5707963267948966},
    "mX2_p": {**PI2, "phase": 3.141592653589793},
    "mY2_p": {**PI2, "phase": 4.71238898038469},
    "W2_p": {**PI2, "phase": 0.7853981633974483},
    "mW2_p": {**PI2, "phase": 3.9269908169872414},
    "F_p": {"amp": 0.2, "freq": 0},
    "VZ_left_p": {"amp": 0, "vz": 0.3},
    "VZ_right_p": {"amp": 0, "vz": -0.3},
    "Vz_p": {"amp": 0, "width": 0, "plateau": 0, "vz": 0.7},
    "X12_p": {"amp": 0.6, "vz": 0.25, "phase_offs": 0.25},
    "X23_p": {"amp": 0.3, "vz": 0, "phase_offs": 0},
    "X232_p": {"amp": 0.15, "vz": 0, "phase_offs": 0},
    "Xf0g1_p": {"amp": 0.9, "freq": 3e9, "extra": [1, 2]},
    "Coup_off_p": {"amp": 0.2, "width": 0, "plateau": 1e-6, "freq": 0},
    "M_p": {"amp": 0.05, "freq": 7e9, "plateau": 2e-6, "shape": "square"},
}


def typed(d):
    """Items with their exact types, so that 0 and 0.0 (or 1 and True) differ."""
    return [(k, type(v), v) for k, v in d.items()]


def test_module_layout_and_constants():
    assert [n for n in vars(gb) if not n.startswith("_")] == NAMES
    assert sorted(WRITES) == sorted(WILLS)
    assert typed({"pi": gb.pi, "pi2": gb.pi2}) == typed({"pi": math.pi, "pi2": math.pi / 2})


@pytest.mark.parametrize("name", WILLS)
def test_classes_are_tagged_intentor_subclasses(name):
    cls = getattr(gb, name)
    assert issubclass(cls, intentor.Intentor) and cls is not intentor.Intentor
    assert (cls.__maj_type__, cls.__mnr_type__, cls.__module__) == ("Intentor", name, "tarvix.gatebook")
    assert "__mnr_type__" in vars(cls) and "will" in vars(cls)
    p = cls(amp=1)
    assert p.kw == {"amp": 1}
    assert p.get_pd(TEMPLATE, CP)["amp"] == 1
    assert pickle.loads(pickle.dumps(p)).kw == {"amp": 1}
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("name", WILLS)
def test_written_entries(name):
    t, cp = copy.deepcopy(TEMPLATE), copy.deepcopy(CP)
    pd = getattr(gb, name)().get_pd(t, cp)
    expected = dict(TEMPLATE)
    expected.update(WRITES[name])
    assert typed(pd) == typed(expected)
    # shallow: copied values are the calibration's own objects
    if name == "Xf0g1_p":
        assert pd["extra"] is cp["f0g1"]["extra"]
    # neither the template nor the calibration is touched
    assert typed(t) == typed(TEMPLATE) and cp == CP


def test_rotation_example_and_phases():
    t = {"vz": 0, "phase": 1}
    cp = {"pi": {"amp": 0.8, "phase_offs": 0.1}}
    assert typed(gb.X_p().get_pd(t, cp)) == typed({"vz": 0.1, "phase": 0, "amp": 0.8, "phase_offs": 0.1})
    assert t == {"vz": 0, "phase": 1}
    phases = {n: gb.__dict__[n]().get_pd(t, cp)["phase"] for n in ("Y_p", "mX_p", "mY_p", "W_p", "mW_p")}
    assert phases == {
        "Y_p": math.pi / 2,
        "mX_p": math.pi,
        "mY_p": 3 * math.pi / 2,
        "W_p": math.pi / 4,
        "mW_p": 5 * math.pi / 4,
    }


@pytest.mark.parametrize("template", [{"vz": 3, "phase": 0}, {"phase": 0}], ids=["template-vz", "no-template-vz"])
@pytest.mark.parametrize("name,key", [("X_p", "pi"), ("mY2_p", "pi2"), ("X12_p", "pi12"), ("X23_p", "pi23")])
def test_vz_of_the_calibration_mapping_wins(template, name, key):
    cp = {key: {"vz": 0.5, "phase_offs": 0.1}}
    assert getattr(gb, name)().get_pd(template, cp)["vz"] == 0.6


def test_vz_and_amp_use_python_arithmetic():
    t = {"vz": Fraction(1, 2)}
    cp = {"pi23": {"amp": Fraction(3, 5), "phase_offs": Fraction(1, 4)}}
    pd = gb.X232_p().get_pd(t, cp)
    assert (pd["vz"], pd["amp"]) == (Fraction(3, 4), Fraction(3, 10))
    pd = gb.X232_p().get_pd({"vz": 0}, {"pi23": {"amp": 1, "phase_offs": 0}})
    assert typed(pd) == typed({"vz": 0, "amp": 0.5, "phase_offs": 0})


def test_idle_and_virtual_z_with_call_keywords():
    t = dict(TEMPLATE, plateau=5e-9)
    idle = gb.I_p().get_pd(t)
    assert idle["width"] + idle["plateau"] == 0 and idle["phase"] == 1
    assert gb.I_p().get_pd(t, plateau=4e-8)["plateau"] == 4e-8
    vz = gb.Vz_p().get_pd(TEMPLATE, {"vz": 0.7}, vz=-1.25)
    assert (vz["vz"], vz["amp"], vz["width"] + vz["plateau"]) == (-1.25, 0, 0)
    left = gb.VZ_left_p().get_pd(t, CP)
    assert (left["width"], left["plateau"]) == (2e-8, 5e-9)
    rot = gb.X_p(phase=2).get_pd(TEMPLATE, CP, vz=9)
    assert (rot["phase"], rot["vz"]) == (2, 9)


def test_calibration_steps_are_module_functions():
    w = {"vz": 1}
    assert gb.pi_gate(w, CP) is None
    assert w == {"vz": 1.1, "amp": 0.8, "width": 3e-8, "phase": 9, "phase_offs": 0.1}
    w = {"vz": 0}
    gb.pi23_gate(w=w, cp=CP)
    assert typed(w) == typed({"vz": 0, "amp": 0.3, "phase_offs": 0})
    with pytest.raises(KeyError) as e:
        gb.pi12_gate({}, {})
    assert e.value.args == ("pi12",)


MISSING = [
    ("X_p", {}, "pi"),
    ("W2_p", {}, "pi2"),
    ("X_p", {"pi": {"amp": 1}}, "phase_offs"),
    ("X12_p", {"pi12": {"amp": 1}}, "phase_offs"),
    ("X12_p", {}, "pi12"),
    ("X23_p", {}, "pi23"),
    ("X232_p", {}, "pi23"),
    ("Vz_p", {}, "vz"),
    ("VZ_left_p", {}, "vz_left"),
    ("VZ_right_p", {}, "vz_right"),
    ("F_p", {}, "fp"),
    ("M_p", {}, "M01"),
    ("Xf0g1_p", {}, "f0g1"),
    ("Coup_off_p", {}, "offamp"),
    ("Coup_off_p", {"offamp": 0.2}, "offplateau"),
]


@pytest.mark.parametrize("name,cp,key", MISSING)
def test_missing_calibration_key(name, cp, key):
    t = {"vz": 0, "amp": 1}
    before = copy.deepcopy(cp)
    with pytest.raises(KeyError) as e:
        getattr(gb, name)().get_pd(t, cp)
    assert e.value.args == (key,)
    assert t == {"vz": 0, "amp": 1} and cp == before


@pytest.mark.parametrize(
    "name,t,cp,key",
    [
        ("mX_p", {}, {"pi": {"phase_offs": 0}}, "vz"),
        ("X23_p", {}, {"pi23": {"phase_offs": 0}}, "vz"),
        ("X232_p", {"vz": 0}, {"pi23": {"phase_offs": 0}}, "amp"),
    ],
)
def test_missing_description_key(name, t, cp, key):
    with pytest.raises(KeyError) as e:
        getattr(gb, name)().get_pd(t, cp)
    assert e.value.args == (key,)


class Lookup:
    """A read-only mapping that is not a dict."""

    def __init__(self, d):
        self._d = d

    def __getitem__(self, k):
        return self._d[k]

    def keys(self):
        return self._d.keys()


def test_any_mapping_as_calibration():
    cp = Lookup({"pi": MappingProxyType({"amp": 0.8, "phase_offs": 0.1}), "offamp": 1, "offplateau": 2})
    assert gb.X_p().get_pd({"vz": 0}, cp) == {"vz": 0.1, "amp": 0.8, "phase_offs": 0.1, "phase": 0}
    assert gb.Coup_off_p().get_pd({}, cp) == {"amp": 1, "freq": 0, "width": 0, "plateau": 2}
    # a non-dict pulse description keeps its type and is written through its own methods
    pd = gb.F_p().get_pd(OrderedDict(pos=0), {"fp": Lookup({"amp": 3})})
    assert type(pd) is OrderedDict and pd == {"pos": 0, "amp": 3, "freq": 0}


def test_python_subclass_of_a_catalogue_will():
    class Shifted(gb.X_p):
        def will(self, w, cp):
            super().will(w, cp)
            w["phase"] = w["phase"] + 0.5

    class Plain(gb.Y_p):
        pass

    class Again(Shifted):
        __mnr_type__ = "Again"

        def will(self, w, cp):
            w["only"] = True

    t = {"vz": 0}
    assert Shifted(amp=2).get_pd(t, CP) == {"vz": 0.1, "amp": 2, "width": 3e-8, "phase": 0.5, "phase_offs": 0.1}
    assert Plain().get_pd(t, CP)["phase"] == math.pi / 2
    assert Again().get_pd(t, CP) == {"vz": 0, "only": True}
    assert (Shifted.__mnr_type__, Again.__mnr_type__, Again.__maj_type__) == ("X_p", "Again", "Intentor")
    assert isinstance(Again(), intentor.Intentor)


class Boom:
    """A mapping that fails: on reading `bad_key` (None: every key), or on keys() when `keys_fail`."""

    def __init__(self, data=(), bad_key=None, keys_fail=False):
        self.data, self.bad_key, self.keys_fail = dict(data), bad_key, keys_fail

    def __getitem__(self, k):
        if self.bad_key is None or k == self.bad_key:
            raise RuntimeError(f"boom {k}")
        return self.data[k]

    def __eq__(self, other):
        return type(other) is Boom and vars(self) == vars(other)

    def keys(self):
        if self.keys_fail:
            raise RuntimeError("boom keys")
        return self.data.keys()


HOSTILE = [
    ("X_p", {"vz": 0}, None, TypeError, "not subscriptable"),
    ("X_p", {"vz": 0}, [1, 2], TypeError, "indices must be integers"),
    ("X_p", {"vz": 0}, {"pi": 5}, TypeError, "not iterable"),
    ("X_p", {"vz": 0}, {"pi": None}, TypeError, "not iterable"),
    ("X_p", {"vz": 0}, {"pi": "ab"}, ValueError, "update sequence"),
    ("X_p", {"vz": "a"}, {"pi": {"phase_offs": 0.1}}, TypeError, "concatenate"),
    ("X232_p", {"vz": 0, "amp": None}, {"pi23": {"phase_offs": 0}}, TypeError, "unsupported operand"),
    ("Vz_p", {"vz": 0}, Boom(), RuntimeError, "boom vz"),
    ("Coup_off_p", {}, Boom({"offamp": 1}, bad_key="offplateau"), RuntimeError, "boom offplateau"),
    ("X_p", {"vz": 0}, {"pi": Boom({"amp": 1}, keys_fail=True)}, RuntimeError, "boom keys"),
    ("M_p", {}, {"M01": Boom({"amp": 1})}, RuntimeError, "boom amp"),
    ("X12_p", {"vz": 0}, {"pi12": Boom({"amp": 1}, bad_key="phase_offs")}, RuntimeError, "boom phase_offs"),
    ("F_p", None, {"fp": {}}, AttributeError, "copy"),
]


@pytest.mark.parametrize("name,t,cp,exc,match", HOSTILE)
def test_hostile_inputs_raise_and_change_nothing(name, t, cp, exc, match):
    t_before, cp_before = copy.deepcopy(t), copy.deepcopy(cp)
    with pytest.raises(exc, match=match):
        getattr(gb, name)().get_pd(t, cp)
    assert t == t_before and cp == cp_before


@pytest.mark.parametrize(
    "args,exc",
    [
        ((None, {"pi": {}}), AttributeError),
        (({}, None), TypeError),
        (({},), TypeError),
        (({}, {}, {}), TypeError),
    ],
)
def test_calibration_step_rejects_bad_arguments(args, exc):
    with pytest.raises(exc):
        gb.pi_gate(*args)


@pytest.mark.parametrize("name", ["X_p", "mW2_p", "X232_p", "Vz_p", "Coup_off_p", "M_p", "I_p"])
def test_reference_counts_are_stable(name):
    cp = copy.deepcopy(CP)
    t = dict(TEMPLATE, vz=float("0.5"))
    kw_value, call_value = object(), object()
    will = getattr(gb, name)(k=kw_value)
    tracked = [t, cp, will, kw_value, call_value, t["vz"], *cp.values()]
    gc.collect()  # garbage of earlier tests may still hold shared values
    before = [sys.getrefcount(o) for o in tracked]
    for _ in range(1000):
        will.get_pd(t, cp, c=call_value)
        try:  # fails half-way in every will but I_p
            will.get_pd(t, {"pi": {}, "pi2": 3, "pi23": {}, "M01": 4, "offamp": 1}, c=call_value)
        except (KeyError, TypeError):
            pass
    gc.collect()
    assert [sys.getrefcount(o) for o in tracked] == before
