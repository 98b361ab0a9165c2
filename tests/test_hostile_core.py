"""Hostile input for the shared helpers, the rules and the circuit.

Whatever a caller passes (wrong types, subclasses, objects whose protocol
methods raise or lie, callbacks that change the records being walked), every
call ends in a Python exception or in the documented result, and the caller's
records are left as promised.

Many tests here pass as long as nothing crashes: they accept any outcome, or
any of several exceptions, because what they guard against is memory
corruption, a reference miscounted or a record half written, not a particular
answer. They exist for `tools/sanitize-tests`, which runs the suite against an
AddressSanitizer/UBSan build of the extension modules: there a use after free,
an out-of-bounds read or undefined behaviour on these paths stops the run."""

import contextlib
import gc
import io
import itertools
import pickle
import sys
import types
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvix import circuit as C
from tarvix import rule, vizar
from tarvix.intentor import Intentor

FAST = settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))


class Boom(Exception):
    """Raised by the hostile objects below."""


def _raise(*args, **kwargs):
    raise Boom


# ----------------------------------------------------------- hostile values

PROTOCOL = [
    "__str__",
    "__repr__",
    "__eq__",
    "__hash__",
    "__index__",
    "__iter__",
    "__len__",
    "__getitem__",
    "__add__",
    "__radd__",
    "__lt__",
    "__gt__",
    "__bool__",
    "__contains__",
    "__int__",
    "__setitem__",
]


def _safe_repr(self):
    return f"<{type(self).__name__}>"


def evil(method):
    """An object whose `method` raises Boom (its other behaviour is object's)."""
    ns = {"__repr__": _safe_repr, method: _raise}
    if method == "__eq__":
        ns["__hash__"] = object.__hash__
    return type("Evil" + method.strip("_").title(), (), ns)()


class Liar:
    """Protocol methods that answer with the wrong kind of value."""

    def __len__(self):
        return -1

    def __index__(self):
        return "3"

    def __iter__(self):
        return 5

    def __str__(self):
        return 7

    __repr__ = _safe_repr

    def __hash__(self):
        return 2**200

    def __eq__(self, other):
        return evil("__bool__")  # its truth value raises

    def __getitem__(self, key):
        return self

    def __add__(self, other):
        return NotImplemented

    __radd__ = __add__


class StrSub(str):
    pass


class DictSub(dict):
    """A dict subclass whose reading methods raise."""

    __getitem__ = get = items = keys = values = __iter__ = _raise


class ListSub(list):
    """A list subclass whose reading methods raise."""

    __iter__ = __len__ = __getitem__ = _raise


class LoudStr(str):
    """Text whose comparison and hashing raise."""

    __eq__ = __hash__ = _raise


def _gen():
    yield 0
    yield "x"


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.sampled_from([0, 1, -1, 2**63, -(2**63) - 1, 2**200, 1e308, -0.0]),
    st.sampled_from([float("nan"), float("inf"), 1j]),
    st.text(alphabet="0x_X1 -a\u0661", max_size=8),
    st.binary(max_size=3),
)
odd_objects = st.one_of(
    st.sampled_from(PROTOCOL).map(evil),
    st.builds(Liar),
    st.builds(StrSub, st.sampled_from(["amp", "d0__amp", "0", "*", ""])),
    st.builds(LoudStr, st.sampled_from(["amp", "0"])),
    st.builds(DictSub),
    st.builds(ListSub, st.just([0])),
    st.builds(object),
    st.builds(_gen),
    st.builds(lambda: iter([1, 2])),
    st.builds(range, st.integers(0, 3)),
    st.just(type),
    st.just(len),
)
hostile = st.recursive(
    st.one_of(scalars, odd_objects),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.lists(inner, max_size=3).map(tuple),
        st.dictionaries(st.one_of(st.text(max_size=4), st.integers(-2, 2)), inner, max_size=3),
        st.sets(st.integers(-2, 2), max_size=3),
    ),
    max_leaves=6,
)


# ------------------------------------------------- records and their checks


def fingerprint(*records):
    """The structure of records with the identity of every part, read through
    the base types (no subclass method runs), for before/after comparison."""
    seen = {}
    return [_fingerprint(x, seen) for x in records]


def _fingerprint(x, seen):
    if id(x) in seen:
        return ("seen", id(x))
    seen[id(x)] = x
    if isinstance(x, dict):
        return ("dict", id(x), type(x), [(_fingerprint(k, seen), _fingerprint(v, seen)) for k, v in dict.items(x)])
    if isinstance(x, (list, tuple)):
        walk = list.__iter__ if isinstance(x, list) else tuple.__iter__
        return (type(x).__name__, id(x), type(x), [_fingerprint(v, seen) for v in walk(x)])
    if isinstance(x, (set, frozenset)):
        return ("set", id(x), [_fingerprint(v, seen) for v in sorted(set.__iter__(set(x)), key=id)])
    return ("leaf", id(x), type(x))


def _reachable(x):
    seen = {}
    _fingerprint(x, seen)
    return set(seen)


def outcome(call):
    """Run call; an ordinary Python exception is an acceptable end, never a
    SystemError (an error reported wrongly from C) or anything worse."""
    try:
        return True, call()
    except Exception as e:  # noqa: BLE001 - any clear Python exception is fine here
        assert not isinstance(e, SystemError), repr(e)
        return False, e


def quiet(call):
    with contextlib.redirect_stdout(io.StringIO()):
        return outcome(call)


# ------------------------------------------------------------ the helpers

VIZAR_1 = [
    vizar.to_xqubits,
    vizar.from_xqubits,
    vizar.u2split,
    vizar.join_kw,
    vizar.check_iterable,
    vizar.pulse_duration,
    vizar.merge_dict,
]
VIZAR_2 = [vizar.catch, vizar.isit, vizar.isit_in, vizar.m_isit, vizar.m_isit_in, vizar.merge_dict]


@FAST
@given(fn=st.sampled_from(VIZAR_1), a=hostile)
def test_helpers_of_one_argument_never_crash_or_change_it(fn, a):
    before = fingerprint(a)
    ok, r = outcome(lambda: fn(a))
    assert fingerprint(a) == before
    if ok and fn is vizar.u2split:
        assert type(a) is str and r == [p for p in a.split("__") if p]


@FAST
@given(fn=st.sampled_from(VIZAR_2), a=hostile, b=hostile)
def test_helpers_of_two_arguments_never_crash_or_change_them(fn, a, b):
    before = fingerprint(a, b)
    outcome(lambda: fn(a, b))
    assert fingerprint(a, b) == before


class Tagged:
    """Type tags that are themselves hostile."""

    def __init__(self, maj, mnr):
        self.__maj_type__, self.__mnr_type__ = maj, mnr


@FAST
@given(maj=hostile, mnr=hostile, t=hostile)
def test_tag_predicates_with_hostile_tags(maj, mnr, t):
    w = Tagged(maj, mnr)
    for fn in (vizar.isit, vizar.m_isit, vizar.isit_in, vizar.m_isit_in):
        outcome(lambda: fn(w, t))

    class Shy:
        def __getattr__(self, name):
            raise Boom  # a failing lookup counts as "no tag"

    assert not vizar.isit(Shy(), "RULE") and not vizar.m_isit_in(Shy(), ["RULE"])


PATHS = [
    "amp",
    "d0__amp",
    "X__amp",
    "d0__1__amp",
    "X__X__0__phase",
    "1__amp",
    "a___b",
    "__amp__",
    "a____b__c",
    "X____0____amp",
    "",
    "____",
    "\u0661__amp",
    "d0__pdt",
]
keyword_keys = st.one_of(st.sampled_from(PATHS), st.text(alphabet="_Xd01a", max_size=10))


def catch_model(kwds, w):
    out = {}
    for k, v in kwds.items():
        ks = [p for p in k.split("__") if p]
        if len(ks) == 1:
            out[k] = v
        elif ks[0] in (w, "X"):
            out["__".join(ks[1:])] = v
    return out


@FAST
@given(
    kwds=st.dictionaries(
        st.one_of(keyword_keys, keyword_keys.map(StrSub), st.integers(), st.none()), hostile, max_size=6
    ),
    w=st.one_of(st.sampled_from(["d0", "X", "0", "1", ""]), hostile),
)
def test_catch_never_changes_its_input(kwds, w):
    before = fingerprint(kwds)
    ok, r = outcome(lambda: vizar.catch(kwds, w))
    assert fingerprint(kwds) == before
    plain = type(w) is str and all(type(k) is str and [p for p in k.split("__") if p] for k in kwds)
    assert ok == plain
    if ok:
        assert r == catch_model(kwds, w) and r is not kwds
        assert all(r[k] is v for k, v in catch_model(kwds, w).items())


class _Finaliser:
    """Cyclic garbage whose finaliser runs `fn` when the collector frees it."""

    def __init__(self, fn):
        self.fn, self.me = fn, self

    def __del__(self):
        self.fn()


def test_catch_survives_a_finaliser_that_empties_the_keywords():
    # Keys with a run of four underscores make catch build lists; with a low
    # collector threshold a finaliser then runs in the middle of the walk and
    # empties the mapping being walked. The walk must hold what it works on.
    old = gc.get_threshold()
    errors = 0
    try:
        for threshold in range(1, 40):
            kwds = {f"X__k{threshold}_{i}____amp": [i] for i in range(20)}
            model = catch_model(kwds, "X")
            gc.collect()
            gc.set_threshold(threshold)
            # the finaliser also catches anew, so the walk's key table is entered again
            _Finaliser(lambda kwds=kwds: (vizar.catch({f"X__r{i}____b": i for i in range(30)}, "X"), kwds.clear()))
            ok, r = outcome(lambda: vizar.catch(kwds, "X"))
            gc.set_threshold(*old)
            if ok:
                assert all(r[k] is model[k] for k in r)
            else:
                assert isinstance(r, RuntimeError) and "changed size" in str(r)
                errors += 1
    finally:
        gc.set_threshold(*old)
    if not errors and sys.version_info >= (3, 12):
        # From 3.12 on the collector runs only between bytecodes, never inside a C call.
        pytest.skip("the collector cannot run inside the walk on this Python")
    assert errors  # the finaliser did run inside the walk


# --------------------------------------------------------------- the rules


def pd_of(width, **kw):
    return {"width": width, "plateau": 0, **kw}


class Will:
    """A pulse will written in Python whose get_pd follows a script."""

    __maj_type__ = "Intentor"

    def __init__(self, kind, width=1):
        self.kind, self.width, self.victim, self.calls = kind, width, None, 0

    def __repr__(self):
        return f"Will({self.kind!r})"

    def get_pd(self, pdt, cp, **kw):
        self.calls += 1
        k = self.kind
        if k == "raise":
            raise Boom
        if k == "raise_later" and self.calls > 1:
            raise Boom
        if k == "non_dict":
            return [lambda: 5, lambda: None, lambda: "width", lambda: ListSub([1]), lambda: evil("__getitem__")][
                self.width % 5
            ]()
        if k == "no_width":
            return {"plateau": 0}
        if k == "bad_width":
            return pd_of([lambda: evil("__add__"), lambda: "a", lambda: None, Liar, lambda: 2**2000][self.width % 5]())
        if k == "frozen_pd":
            return types.MappingProxyType(pd_of(1))
        if k == "clear_victim" and self.victim is not None:
            self.victim.clear()
        if k == "grow_victim" and self.victim is not None and self.calls == 1:
            self.victim.append(Will("ok"))
        return pd_of(self.width, **kw)


WILL_KINDS = [
    "ok",
    "ok",
    "ok",
    "raise",
    "raise_later",
    "non_dict",
    "no_width",
    "bad_width",
    "frozen_pd",
    "clear_victim",
    "grow_victim",
]
wills = st.one_of(
    st.builds(Will, st.sampled_from(WILL_KINDS), st.integers(0, 9)),
    st.builds(Intentor),
    st.sampled_from([None, 3, "w"]),
    st.builds(object),
)


def make_track(kind, ws):
    if kind == "list":
        return list(ws)
    if kind == "tuple":
        return tuple(ws)
    if kind == "gen":
        return (w for w in ws)
    return {"none": None, "int": 7, "str": "ab", "evil": evil("__iter__"), "liar": Liar(), "sub": ListSub(ws)}[kind]


track_kinds = st.sampled_from(["list", "list", "list", "tuple", "gen", "none", "int", "str", "evil", "liar", "sub"])
tracks_st = st.lists(st.tuples(track_kinds, st.lists(wills, max_size=3)), max_size=3)


def good_line(nm):
    return {"nm": nm, "pdt": {"shape": "square", "width": 1, "plateau": 0}, "cp": {}}


line_records = st.one_of(
    st.sampled_from(["q0", "q1", "q0"]).map(good_line),
    st.fixed_dictionaries({"nm": st.one_of(st.just("q0"), hostile), "pdt": hostile, "cp": hostile}),
    st.fixed_dictionaries({"nm": st.just("q0"), "cp": st.just({})}),  # no template
    hostile,
)


@st.composite
def rules_and_info(draw):
    markers = draw(st.lists(st.sampled_from(["d0", "d1", "z"]), max_size=3, unique=True))
    line_tracks, all_wills = {}, []
    for m in markers:
        if draw(st.integers(0, 9)) == 0:
            line_tracks[m] = draw(hostile)
            continue
        tracks = [make_track(kind, ws) for kind, ws in draw(tracks_st)]
        holder = draw(st.sampled_from(["list", "list", "tuple", "gen"]))
        line_tracks[m] = make_track(holder, tracks)
        for t in tracks:
            if type(t) is list:
                for w in t:
                    if isinstance(w, Will):
                        # a meddling will changes its own track or the marker's list of tracks
                        w.victim = t if draw(st.booleans()) or not isinstance(line_tracks[m], list) else line_tracks[m]
                        all_wills.append(w)
    align = draw(st.one_of(st.sampled_from(["left", "right", "center"]), hostile))
    ok, r = outcome(lambda: rule.RULE(**line_tracks, _align=align))
    if not ok:
        assert isinstance(r, (AssertionError, Boom, TypeError)), repr(r)
        r = rule.RULE(**line_tracks, _align="center")
    if draw(st.integers(0, 9)) == 0:
        r.line_tracks = draw(st.one_of(hostile, st.builds(DictSub)))
    info = draw(
        st.one_of(
            st.fixed_dictionaries({m: line_records for m in markers}),
            st.dictionaries(st.sampled_from(["d0", "d1", "z"]), line_records, max_size=3),
            hostile,
        )
    )
    kwds = draw(st.dictionaries(keyword_keys, st.one_of(st.integers(-3, 3), hostile), max_size=4))
    return r, info, kwds


def check_rule_result(res):
    dur, lts = res
    assert type(lts) is dict
    for tracks in lts.values():
        assert type(tracks) is list
        for track in tracks:
            assert type(track) is list and all("pos" in pd for pd in track)
    return dur


@FAST
@given(case=rules_and_info())
def test_rule_semi_apply_changes_nothing_the_caller_passed(case):
    r, info, kwds = case
    before = fingerprint(info, kwds)
    ok, res = outcome(lambda: r.semi_apply(info, **kwds))
    assert fingerprint(info, kwds) == before
    if ok:
        check_rule_result(res)


@FAST
@given(
    align=st.sampled_from(["left", "right", "center"]),
    widths=st.lists(st.sampled_from([0, 1, -5, 2**70, 0.5, float("inf"), float("nan"), True]), min_size=1, max_size=4),
)
def test_rule_semi_apply_with_odd_durations(align, widths):
    ws = [Will("ok", w) for w in widths]
    r = rule.RULE(d0=[ws[:2], ws[2:]], d1=[[Will("ok", widths[0])]], _align=align)
    dur, lts = r.semi_apply({"d0": good_line("a"), "d1": good_line("b")})
    check_rule_result((dur, lts))
    if align == "left":  # every track starts at the integer 0
        assert all(type(t[0]["pos"]) is int and t[0]["pos"] == 0 for ts in lts.values() for t in ts if t)


def test_rule_walk_survives_callbacks_that_change_what_it_walks():
    # a line name whose hash empties the rule's own mapping of markers
    r = rule.RULE(d0=[[Will("ok")]], d1=[[Will("ok")]])

    class Meddling(str):
        def __hash__(self):
            r.line_tracks.clear()
            return str.__hash__(self)

    info = {"d0": good_line(Meddling("q0")), "d1": good_line("q1")}
    with pytest.raises(RuntimeError, match="changed size"):
        r.semi_apply(info)
    # a will that empties its track, and one that grows it once
    clear, grow = Will("clear_victim"), Will("grow_victim")
    t1, t2 = [clear, Will("ok", 5)], [grow]
    clear.victim, grow.victim = t1, t2
    dur, lts = rule.RULE(d0=[t1, t2], _align="right").semi_apply({"d0": good_line("q")})
    assert dur == 2 and [[pd["pos"] for pd in t] for t in lts["q"]] == [[1], [0, 1]]


def _lists_holding(obj):
    return tuple(r for r in gc.get_referrers(obj) if type(r) is list and any(x is obj for x in r))


def test_alignment_survives_a_pulse_that_lengthens_the_line_being_aligned():
    # During alignment a pulse description's own __setitem__ finds the line's
    # list of tracks (through the collector) and lengthens it: the tracks
    # added have no duration, which must be an error, not a read past the end.
    class Sneaky(dict):
        armed = False

        def __setitem__(self, key, value):
            dict.__setitem__(self, key, value)
            if key == "pos" and self.armed:
                self.armed = False
                for track in _lists_holding(self):
                    for tracks in _lists_holding(track):
                        tracks.extend([] for _ in range(100))

    class First:
        def get_pd(self, pdt, cp):
            self.pd = Sneaky(width=1, plateau=0)
            return self.pd

    first = First()

    class Second:
        def get_pd(self, pdt, cp):
            first.pd.armed = True
            return pd_of(5)

    r = rule.RULE(d0=[[first], [Second()]], _align="right")
    with pytest.raises(IndexError):
        r.semi_apply({"d0": good_line("q")})


@FAST
@given(
    track=st.one_of(hostile, st.lists(st.one_of(st.builds(pd_of, st.integers()), hostile), max_size=4)),
    w=st.one_of(st.integers(-5, 5), hostile),
)
def test_move_track_with_hostile_tracks(track, w):
    ok, _ = outcome(lambda: rule.move_track(track, w))
    if type(track) is list and all(type(pd) is dict and "pos" in pd for pd in track) and type(w) is int:
        assert ok


# ------------------------------------------------------- composite rules

# Stand-ins for rules: a composite stores its rules without looking at them.
R1, R2 = types.SimpleNamespace(rule=1), types.SimpleNamespace(rule=2)
descriptions = st.recursive(
    st.one_of(
        st.integers(-3, 2**70),
        st.sampled_from(["*", "0", "1x0", "07", " 1 x 2 ", "", "x", "a", "1x", "\u0661"]),
        st.just(True),
        st.floats(allow_nan=True),
        st.none(),
        odd_objects,
    ),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.lists(inner, max_size=3).map(tuple),
        st.builds(range, st.integers(0, 3)),
        st.dictionaries(st.text(max_size=2), inner, max_size=2),
    ),
    max_leaves=6,
)
pairs = st.one_of(
    st.tuples(descriptions, st.sampled_from([R1, R2, None])),
    st.tuples(descriptions, st.sampled_from([R1, R2])).map(list),
    st.lists(descriptions, max_size=3),  # a pair of the wrong length
    hostile,
)


@FAST
@given(entries=st.one_of(st.lists(pairs, max_size=4), hostile), extra=st.lists(descriptions, max_size=3))
def test_composite_rules_with_weird_descriptions(entries, extra):
    before = fingerprint(entries)
    ok, comp = quiet(lambda: rule.RULE_COMP(entries))
    assert fingerprint(entries) == before
    if not ok:
        return
    assert comp.complex_list is entries
    assert all(type(k) is str for k in comp.complex_dict)
    # the rules stored are the ones given (or items made by iterating a pair: bytes, iterators)
    given_ids = _reachable(entries)
    assert all(id(v) in given_ids or type(v) in (int, str) for v in comp.complex_dict.values())
    for d in extra:
        quiet(lambda: comp.add_element(d, R1))
        quiet(lambda: comp.n_sanity_check(d))
        quiet(lambda: rule.get_rule(comp, d))
    assert all(type(k) is str for k in comp.complex_dict)


@FAST
@given(a=st.one_of(hostile, st.builds(Tagged, st.sampled_from(["RULE", "RULE_COMP"]), hostile)), q=hostile)
def test_get_rule_with_anything(a, q):
    ok, r = outcome(lambda: rule.get_rule(a, q))
    if ok:
        assert r is a or r is None


@pytest.mark.parametrize(
    "call",
    [
        lambda: rule.RULE.semi_apply(object(), {}),
        lambda: rule.RULE.semi_apply(rule.RULE.__new__(rule.RULE), {}),
        lambda: rule.RULE(d0=[]).semi_apply({}, {}),
        lambda: rule.RULE(d0=[]).semi_apply({}, its_qubit_info={}),
        lambda: rule.RULE(**{StrSub("_align"): "left", StrSub("d0"): [[Will("ok")]]}).semi_apply(
            {"d0": good_line("q")}, **{StrSub("amp"): 1}
        ),
        lambda: rule.RULE_COMP.add_element(rule.RULE_COMP.__new__(rule.RULE_COMP), 0, R1),
        lambda: rule.RULE(d0=[]).__setstate__(5),
        lambda: rule.RULE_COMP().__init__([[0, R1]]),
        lambda: rule.RULE(_align=LoudStr("left")),
    ],
)
def test_rule_objects_used_the_wrong_way(call):
    ok, r = outcome(call)
    assert not ok


# ---------------------------------------------------------------- circuits


class Meddler:
    """A qubit label (or anything hashed on the way) whose hash changes a list."""

    def __init__(self, victim, q):
        self.victim, self.q = victim, q

    def __hash__(self):
        if self.victim:
            self.victim.pop()
        return hash(self.q)

    def __eq__(self, other):
        return self is other

    def __repr__(self):
        return f"M{self.q}"


def device():
    qubits_info = {str(q): {"d": good_line(f"q{q}_xy"), "r": good_line(f"q{q}_ro")} for q in range(3)}
    qubits_info["0x1"] = {"c": good_line("c01")}
    rules = {
        "X": rule.RULE(d=[[Intentor()]]),
        "Y": rule.RULE(d=[[Intentor(width=2)], [Will("ok", 3)]], _align="center"),
        "CZ": rule.RULE(c=[[Intentor(width=5)]]),
        "M": rule.RULE(r=[[Intentor(width=3)]]),
        "B": rule.RULE(),
        "PIN": rule.RULE(),
        "BAD": rule.RULE(d=[[Will("raise_later")]]),
        "COMP": rule.RULE_COMP([[0, rule.RULE(d=[[Intentor()]])]]),
        "NOT_A_RULE": object(),
    }
    return rules, qubits_info


NAMES = ["X", "Y", "CZ", "M", "B", "PIN", "BAD", "COMP", "NOT_A_RULE", "missing"]
qubit_tuples = st.one_of(
    st.sampled_from([(0,), (1,), (2,), (0, 1), (1, 0), ()]),
    st.lists(st.one_of(st.integers(-1, 3), hostile), max_size=2).map(tuple),
)


@st.composite
def instructions(draw, victim):
    kind = draw(st.integers(0, 19))
    if kind == 0:
        return draw(hostile)  # a foreign object in the circuit
    nm = draw(st.one_of(st.sampled_from(NAMES), hostile)) if kind == 1 else draw(st.sampled_from(NAMES))
    qubits = draw(qubit_tuples)
    if kind == 2:
        qubits = qubits + (Meddler(victim, 0),)
    kw = draw(
        st.dictionaries(
            st.sampled_from(["tm", "amp", "d__0__0__width", "X__X__0__amp", "width"]),
            st.one_of(st.integers(-2, 50), hostile),
            max_size=2,
        )
    )
    if kind == 3:  # duck-typed
        return types.SimpleNamespace(nm=nm, qubits=qubits, kwds=kw, dur=0, lts=None)
    ins = C.INSTRUCTION(nm, *qubits, **kw)
    if kind == 4:
        ins.qubits = draw(st.one_of(st.lists(st.integers(0, 2), max_size=2), st.just("01"), hostile))
    if kind == 5:
        ins.kwds = draw(hostile)
    return ins


@st.composite
def circuits(draw):
    victim = []
    inss = draw(st.lists(instructions(victim), max_size=6, unique_by=id))
    victim.extend(inss)  # the meddling qubits shorten the circuit's own list
    holder = draw(st.sampled_from(["list"] * 6 + ["tuple", "gen", "hostile"]))
    ins = {"list": victim, "tuple": tuple(inss), "gen": (i for i in inss)}.get(holder)
    if holder == "hostile":
        ins = draw(hostile)
    return C.Circuit(ins), inss, holder


@pytest.mark.parametrize("ins, error", [(None, TypeError), (5, TypeError), ("ab", AttributeError)])
def test_circuit_keeps_any_value_and_fails_when_walking_it(ins, error):
    circ = C.Circuit(ins)
    assert circ.ins is ins
    with pytest.raises(error):
        C.semi_apply(circ, {}, {})
    assert not hasattr(circ, "MGates")


def is_instruction(x):
    return isinstance(x, (C.INSTRUCTION, types.SimpleNamespace))


@FAST
@given(case=circuits())
def test_failing_circuit_semi_apply_keeps_its_promises(case):
    circ, inss, holder = case
    rules, info = device()
    before = fingerprint(rules, info)
    ok, r = quiet(lambda: C.semi_apply(circ, rules, info))
    assert fingerprint(rules, info) == before
    ours = [i for i in inss if is_instruction(i)]
    done = [type(i.lts) is dict for i in ours]
    if ok:
        assert r is circ and hasattr(circ, "MGates") and hasattr(circ, "all_qubits")
        assert all(done) or holder == "hostile"
        return
    assert not hasattr(circ, "MGates") and not hasattr(circ, "all_qubits")
    # earlier instructions annotated, the failing one and later ones untouched
    n = done.index(False) if False in done else len(done)
    assert all(done[:n]) and not any(done[n:])
    assert all(i.dur == 0 and i.lts is None for i in ours[n:])


@FAST
@given(
    case=circuits(),
    st_pos=st.one_of(st.none(), st.integers(-5, 5), hostile),
    ed_pos=st.one_of(st.none(), st.integers(-5, 5), hostile),
    simple=st.booleans(),
)
def test_whole_pipeline_on_hostile_circuits(case, st_pos, ed_pos, simple):
    circ, inss, _ = case
    rules, info = device()
    if simple:
        quiet(lambda: C.semi_apply_simple(inss, rules, info))
    else:
        quiet(lambda: C.semi_apply(circ, rules, info))
    for call in (
        lambda: C.forwared_dag_circuit(circ),
        lambda: C.backward_dag_circuit(circ),
        lambda: C._ASAP(circ),
        lambda: C._ALAP(circ),
        lambda: C.shift_circ(circ, st_pos),
        lambda: C.ASAP(circ, st_pos, ed_pos),
        lambda: C.ALAP(circ, ed_pos=ed_pos),
        lambda: C.collect_pdc(circ),
        lambda: C.flush_gate_pos_to_pds(circ),
        lambda: circ.get_measurement_info(),
        lambda: C.print_circuit(circ),
        lambda: C.print_circuit_dag(circ),
        lambda: C.print_circuit_dag_strid(circ),
        lambda: pickle.loads(pickle.dumps(circ)),
    ):
        quiet(call)
    for i in inss:
        for call in (
            lambda: str(i),
            lambda: repr(i),
            lambda: i.strid(),
            lambda: C.get_nxt_ins(i),
            lambda: C.set_pre_ins(i, circ),
            lambda: C.get_pre_ins(i),
        ):
            outcome(call)


def annotated(lts, pos=0):
    ins = C.INSTRUCTION("G", 0)
    ins.dur, ins.lts, ins.pos = 1, lts, pos
    return ins


lts_values = st.one_of(
    st.dictionaries(
        st.one_of(
            st.text(max_size=2),
            st.integers(-2, 2),
            st.none(),
            st.builds(evil, st.just("__eq__")),
            st.builds(StrSub, st.just("q")),
        ),
        st.one_of(
            st.lists(st.lists(st.one_of(st.builds(lambda: {"pos": 0}), hostile), max_size=2), max_size=2), hostile
        ),
        max_size=3,
    ),
    hostile,
)


@FAST
@given(ltss=st.lists(lts_values, max_size=3), pos=st.one_of(st.integers(-3, 3), hostile))
def test_flush_and_collect_with_hostile_line_tracks(ltss, pos):
    circ = C.Circuit([annotated(lts, pos) for lts in ltss])
    ok, r = outcome(lambda: C.collect_pdc(circ))
    if ok:
        assert type(r) is dict and all(type(v) is list for v in r.values())
    outcome(lambda: C.flush_gate_pos_to_pds(circ))


@FAST
@given(
    name=hostile,
    qubits=st.lists(hostile, max_size=3),
    kw=st.dictionaries(st.text(max_size=3), hostile, max_size=2),
    glob=st.one_of(st.builds(dict), hostile),
    names=st.one_of(st.lists(st.one_of(st.text(max_size=2), hostile), max_size=3), hostile),
)
def test_instructions_links_and_factories_with_hostile_parts(name, qubits, kw, glob, names):
    ins = C.INSTRUCTION(name, *qubits, **kw)
    assert ins.nm is name and ins.qubits == tuple(qubits) and ins.dur == 0 and ins.lts is None
    for call in (lambda: str(ins), lambda: ins.strid(), lambda: C.GATE(name, *qubits, **kw)):
        outcome(call)
    for a, b in itertools.product([ins, name, qubits], repeat=2):
        for fn in (C.set_nxt_ins, C.set_pre_ins):
            outcome(lambda: fn(a, b))
        for fn in (C.get_nxt_ins, C.get_pre_ins):
            outcome(lambda: fn(a))
    before = fingerprint(names)
    outcome(lambda: C.instructification(names, glob))
    assert fingerprint(names) == before


class Vanishing:
    """A qubit label, position and line name in one: when hashed, printed or
    added it removes its instruction from every list that holds it (the
    circuit's own and any the library made), so that only the walk in progress
    still refers to the instruction."""

    def __init__(self):
        self.ins = None

    def _vanish(self):
        ins = self.ins and self.ins()
        if ins is not None:
            self.ins = None
            for held in _lists_holding(ins):
                held.clear()

    def __hash__(self):
        self._vanish()
        return 0

    def __str__(self):
        self._vanish()
        return "0"

    def __add__(self, other):
        self._vanish()
        return 1

    __radd__ = __add__

    def __index__(self):
        self._vanish()
        return 0

    def __eq__(self, other):
        return self is other


def _vanishing_circuit():
    q = Vanishing()
    ins = C.INSTRUCTION("X", q)
    ins.dur, ins.lts, ins.pos, ins.kwds = 1, {q: [[{"pos": 0}]]}, q, {}
    circ = C.Circuit([ins])
    circ.MGates = [ins]
    q.ins = weakref.ref(ins)
    return circ


@pytest.mark.parametrize(
    "call",
    [
        lambda c: C.semi_apply(c, {"X": rule.RULE()}, {"0": {}}),
        lambda c: C.semi_apply_simple(c.ins, {"X": rule.RULE()}, {"0": {}}),
        C._ASAP,
        C._ALAP,
        C.ASAP,
        C.ALAP,
        lambda c: C.shift_circ(c, 1),
        C.flush_gate_pos_to_pds,
        C.collect_pdc,
        C.Circuit.get_measurement_info,
        C.forwared_dag_circuit,
        C.backward_dag_circuit,
        C.print_circuit,
        C.print_circuit_dag,
        C.print_circuit_dag_strid,
    ],
)
def test_walks_hold_the_instruction_they_work_on(call):
    quiet(lambda: call(_vanishing_circuit()))


class DictSwapper:
    """A field value whose finaliser gives its instruction a new __dict__."""

    def __init__(self, ins):
        self.ins = ins

    def __del__(self):
        ins, self.ins = self.ins, None
        ins.__dict__ = {"nm": "X", "qubits": (0,), "kwds": {}, "dur": 1}


def test_fields_replaced_while_their_old_values_are_freed():
    ins = C.INSTRUCTION("X", 0)
    ins.dur = DictSwapper(ins)
    ins.lts = DictSwapper(ins)
    circ = C.Circuit([ins])
    C.semi_apply(circ, {"X": rule.RULE()}, {"0": {}})
    ins.pos = DictSwapper(ins)
    assert C._ASAP(circ) == 1  # (setting pos freed the old one, which took the new dict with it)


@pytest.mark.parametrize(
    "set_field, value",
    [("nxt_ins", [1]), ("nxt_ins", None), ("pre_ins", evil("__iter__")), ("pre_ins", {"a": 1})],
)
def test_links_that_are_not_sets(set_field, value):
    a, b = C.INSTRUCTION("A", 0), C.INSTRUCTION("B", 0)
    setattr(a, set_field, value)
    setattr(b, set_field, value)
    circ = C.Circuit([a, b])
    for call in (
        lambda: C.forwared_dag_circuit(circ),
        lambda: C.backward_dag_circuit(circ),
        lambda: C.print_circuit_dag(circ),
        lambda: C.print_circuit_dag_strid(circ),
    ):
        quiet(call)


@pytest.mark.parametrize("strid", [lambda: 5, lambda: None, lambda: b"x", _raise])
def test_strid_that_does_not_give_text(strid, capsys):
    # the printer joins the instruction's own strid() into its line: it must be text
    ins = C.INSTRUCTION("G", 0)
    ins.strid = strid
    with pytest.raises((TypeError, Boom)):
        C.print_circuit_dag_strid(C.Circuit([ins]))
    assert capsys.readouterr().out == "[\n"


@pytest.mark.parametrize(
    "call",
    [
        lambda: C.INSTRUCTION("G", 0).__init__("H"),
        lambda: C.INSTRUCTION("G", 0).__setstate__({}),
        lambda: C.INSTRUCTION.__new__(C.INSTRUCTION).strid(),
        lambda: C.Circuit.get_measurement_info(C.Circuit.__new__(C.Circuit)),
        lambda: C.Circuit.__new__(C.Circuit).__setstate__(5),
        lambda: C.GATE.__new__(C.GATE).__setstate__([("nm", 1)]),
    ],
)
def test_circuit_objects_used_the_wrong_way(call):
    ok, _ = outcome(call)
    assert not ok


# ------------------------------------------------- failures leak nothing


def _failing_calls():
    from tarvix import circuit as circ_mod

    info = {"d0": good_line("q0"), "d1": good_line("q1")}
    many = {f"X__{i % 3}__k{i}": i for i in range(12)}  # more keywords than fit in place
    raising = rule.RULE(d0=[[Will("ok"), Will("ok")], [Will("ok"), Will("raise")]], _align="center")
    non_dict = rule.RULE(d0=[[Will("ok")]], d1=[[Will("non_dict", 1)]])
    kwds = {"amp": 1, "d0__phase": 2, 5: 3}
    inss = [C.INSTRUCTION("X", 0), C.INSTRUCTION("X", 1)]
    rules = {"X": rule.RULE(d=[[Will("ok")]])}
    qinfo = {"0": {"d": good_line("q0")}}
    strid = C.INSTRUCTION("G", 0)
    strid.strid = lambda: 5
    bad_track = C.INSTRUCTION("G", 0)
    bad_track.lts = {"l": [5]}
    return {
        "rule raising will": (lambda: raising.semi_apply(info, **many), Boom, [info, many]),
        "rule non-dict pulse": (lambda: non_dict.semi_apply(info, amp=[1]), TypeError, [info]),
        "catch non-text key": (lambda: vizar.catch(kwds, "d0"), TypeError, [kwds]),
        "circuit missing information": (
            lambda: circ_mod.semi_apply(C.Circuit(inss), rules, qinfo),
            KeyError,
            [inss, rules, qinfo],
        ),
        "composite qubit count": (lambda: rule.RULE_COMP([[0, R1], [(0, 1), R2]]), AssertionError, []),
        "unknown rule": (lambda: rule.get_rule(kwds, "0"), Exception, [kwds]),
        "bad alignment": (lambda: rule.RULE(_align=kwds), AssertionError, [kwds]),
        "schedule without qubits": (lambda: C._ASAP(C.Circuit([C.INSTRUCTION("B")])), ValueError, []),
        "strid not text": (lambda: C.print_circuit_dag_strid(C.Circuit([strid])), TypeError, [strid]),
        "track not iterable": (lambda: C.collect_pdc(C.Circuit([bad_track])), TypeError, [bad_track]),
    }


@pytest.mark.parametrize("name", list(_failing_calls()))
def test_failures_leak_nothing(name):
    from test_leaks import assert_no_leak

    call, error, inputs = _failing_calls()[name]

    def fail():
        with contextlib.redirect_stdout(io.StringIO()), pytest.raises(error):
            call()

    assert_no_leak(fail, inputs, n=2000)
