import copy
import gc
import pickle
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvix import rule, vizar
from tarvix.intentor import Intentor
from tarvix.rule import RULE, RULE_COMP, get_rule, move_track


class Will(Intentor):
    """A pulse will written in Python: its width comes from the calibration."""

    def will(self, w, cp):
        w["width"] = cp["width"]


def line(nm, width=10, **pdt):
    return {"nm": nm, "pdt": {"shape": "cos", "width": width, "plateau": 0, "amp": 0.1, **pdt}, "cp": {"width": width}}


@pytest.fixture
def two_lines():
    """d0 carries the tracks [[A, B], [C]], d1 the track [[D]]."""
    wills = {n: Intentor(name=n) for n in "ABCD"}
    r = RULE(d0=[[wills["A"], wills["B"]], [wills["C"]]], d1=[[wills["D"]]])
    info = {"d0": line("q0_xy"), "d1": line("q0_z"), "unused": line("q9")}
    return r, info


def by_name(line_tracks):
    return {pd["name"]: pd for tracks in line_tracks.values() for track in tracks for pd in track}


@pytest.mark.parametrize(
    "key, reached",
    [
        ("amp", "ABCD"),
        ("d0__amp", "ABC"),
        ("d0__1__amp", "C"),
        ("d0__0__1__amp", "B"),
        ("X__X__0__amp", "ACD"),
        ("X__0__amp", "ABD"),
        ("d1__X__X__amp", "D"),
        ("0__amp", ""),
        ("d0__2__amp", ""),
    ],
)
def test_keyword_addressing_through_three_levels(two_lines, key, reached):
    r, info = two_lines
    _, lts = r.semi_apply(info, **{key: 0.5})
    got = by_name(lts)
    assert {n for n, pd in got.items() if pd["amp"] == 0.5} == set(reached)
    assert all(pd["amp"] == 0.1 for n, pd in got.items() if n not in reached)


def test_call_keywords_override_construction_keywords_and_will():
    r = RULE(d0=[[Will(amp=0.2, width=99)]])
    _, lts = r.semi_apply({"d0": line("q0")})
    assert lts["q0"][0][0]["amp"] == 0.2 and lts["q0"][0][0]["width"] == 99
    _, lts = r.semi_apply({"d0": line("q0")}, d0__0__0__amp=0.7, width=4)
    assert lts["q0"][0][0]["amp"] == 0.7 and lts["q0"][0][0]["width"] == 4


@pytest.mark.parametrize(
    "align, c_pos, ab_type",
    [("left", 0, int), ("right", 25, int), ("center", 12.5, float)],
)
def test_alignment_worked_example(align, c_pos, ab_type):
    A, B, C = Intentor(width=10), Intentor(width=20), Intentor(width=5)
    r = RULE(d0=[[A, B], [C]], _align=align)
    dur, lts = r.semi_apply({"d0": line("q0")})
    assert dur == 30 and type(dur) is int
    (a, b), (c,) = lts["q0"]
    assert (a["pos"], b["pos"], c["pos"]) == (0, 10, c_pos)
    assert type(c["pos"]) is type(c_pos)
    assert type(a["pos"]) is ab_type and type(b["pos"]) is ab_type


@pytest.mark.parametrize("align, pos", [("right", 3), ("center", 1.5)])
def test_alignment_is_across_lines(align, pos):
    r = RULE(d0=[[Intentor(width=5)]], d1=[[Intentor(width=2)], []], _align=align)
    dur, lts = r.semi_apply({"d0": line("a"), "d1": line("b")})
    assert dur == 5
    assert lts["b"][0][0]["pos"] == pos
    assert lts["b"][1] == []


def test_positions_accumulate_width_plus_plateau():
    r = RULE(d0=[[Intentor(width=4, plateau=6), Will(), Intentor(width=1.5)]])
    dur, lts = r.semi_apply({"d0": line("q0", width=10)})
    assert [pd["pos"] for pd in lts["q0"][0]] == [0, 10, 20]
    assert dur == 21.5


def test_empty_rule_markers_and_tracks():
    assert RULE().semi_apply({}) == (0, {})
    assert type(RULE().semi_apply({})[0]) is int
    r = RULE(d0=[], d1=[[], [Intentor(width=3)]], _align="right")
    dur, lts = r.semi_apply({"d0": line("a"), "d1": line("b")})
    assert dur == 3
    assert lts == {"a": [], "b": [[], [dict(line("b")["pdt"], width=3, pos=0)]]}


def test_same_line_name_keeps_later_marker_but_counts_earlier_duration():
    r = RULE(d0=[[Intentor(width=50, name="early")]], d1=[[Intentor(width=5, name="late")]], _align="right")
    dur, lts = r.semi_apply({"d0": line("q0"), "d1": line("q0")})
    assert dur == 50
    assert list(lts) == ["q0"]
    assert [[pd["name"] for pd in t] for t in lts["q0"]] == [["late"]]
    assert lts["q0"][0][0]["pos"] == 45


def test_semi_apply_changes_nothing_and_returns_new_records(two_lines):
    r, info = two_lines
    before_info = copy.deepcopy(info)
    before_tracks = {k: [list(t) for t in v] for k, v in r.line_tracks.items()}
    _, lts = r.semi_apply(info, amp=1)
    assert info == before_info
    assert {k: [list(t) for t in v] for k, v in r.line_tracks.items()} == before_tracks
    pds = list(by_name(lts).values())
    assert all(pd is not info["d0"]["pdt"] and pd is not info["d1"]["pdt"] for pd in pds)
    assert len({id(pd) for pd in pds}) == 4


def test_constructor_splits_markers_and_options():
    tracks = [[Intentor()]]
    r = RULE(d0=tracks, _align="center", d1=[], _note="kept")
    assert list(r.line_tracks) == ["d0", "d1"]
    assert r.line_tracks["d0"] is tracks
    assert r.kwds == {"_align": "center", "_note": "kept"}
    assert r._align == "center"
    assert RULE(d0=[])._align == "left"
    assert RULE.__maj_type__ == RULE.__mnr_type__ == "RULE"
    r.comment = "users may add attributes"
    assert "comment" in vars(r)


@pytest.mark.parametrize("value, text", [("up", "up"), (None, "None"), ("Left", "Left"), (3, "3")])
def test_invalid_alignment(value, text):
    with pytest.raises(AssertionError) as ei:
        RULE(d0=[], _align=value)
    assert ei.value.args == (" Invalid alignment option " + text,)


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError):
        RULE([[Intentor()]])


class NoWidth(Intentor):
    def will(self, w, cp):
        del w["width"]


@pytest.mark.parametrize(
    "tracks, info, exc, arg",
    [
        (lambda: [[Intentor()]], {}, KeyError, "d0"),
        (lambda: [[Intentor()]], {"d0": {"nm": "q0", "cp": {}}}, KeyError, "pdt"),
        (lambda: [[Intentor()]], {"d0": {"nm": "q0", "pdt": {}, "cp": {}}}, KeyError, "width"),
        (lambda: [[NoWidth()]], {"d0": line("q0")}, KeyError, "width"),
        (lambda: [[object()]], {"d0": line("q0")}, AttributeError, None),
        (lambda: 5, {"d0": line("q0")}, TypeError, None),
        (lambda: [5], {"d0": line("q0")}, TypeError, None),
    ],
)
def test_semi_apply_failures_propagate(tracks, info, exc, arg):
    with pytest.raises(exc) as ei:
        RULE(d0=tracks()).semi_apply(info)
    if arg is not None:
        assert ei.value.args == (arg,)


@pytest.mark.parametrize("key", ["pdt", "cp", "d0__pdt", "X__0__0__cp"])
def test_keyword_reaching_pulse_as_get_pd_parameter_clashes(key):
    r = RULE(d0=[[Intentor(width=1)]])
    with pytest.raises(TypeError):
        r.semi_apply({"d0": line("q0")}, **{key: {}})


def test_semi_apply_from_many_threads_on_shared_rule(two_lines):
    r, info = two_lines
    slow = Will()  # a Python will, so threads switch in the middle of semi_apply
    r.line_tracks["d1"][0].append(slow)
    kw = {"amp": 0.3, "d0__1__0__phase": 1.0, "X__X__1__beta": 2}
    expected = r.semi_apply(info, **kw)
    results, errors = [], []

    def work():
        try:
            for _ in range(200):
                results.append(r.semi_apply(info, **kw))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert errors == []
    assert len(results) == 1200
    assert all(res == expected for res in results)


def test_move_track():
    track = [{"pos": 0}, {"pos": 10}]
    assert move_track(track, 3) is None
    assert track == [{"pos": 3}, {"pos": 13}]
    move_track(track, 0.5)
    assert track == [{"pos": 3.5}, {"pos": 13.5}]
    move_track([], 1)
    broken = [{"pos": 0}, {}, {"pos": 5}]
    with pytest.raises(KeyError, match="pos"):
        move_track(broken, 1)
    assert broken == [{"pos": 1}, {}, {"pos": 5}]


@pytest.fixture
def rules():
    return {n: RULE(d0=[]) for n in ("r0", "r1", "r2", "r3")}


@pytest.mark.parametrize(
    "entries, keys, default",
    [
        ([], {}, None),
        ([["*", "r0"], [0, "r1"]], {"0": "r1"}, "r0"),
        ([[range(3), "r1"]], {"0": "r1", "1": "r1", "2": "r1"}, None),
        ([[(0, 1), "r2"], ["1x0", "r3"]], {"0x1": "r2", "1x0": "r3"}, None),
        ([[(0,), "r1"], ["07", "r2"], [" 3 ", "r3"]], {"0": "r1", "7": "r2", "3": "r3"}, None),
        ([[(103, 431, 122), "r1"]], {"103x431x122": "r1"}, None),
        ([[[1, 2, 3, 4], "r1"], [4, "r2"]], {"1": "r1", "2": "r1", "3": "r1", "4": "r2"}, None),
        ([[["81", "42"], "r1"]], {"81": "r1", "42": "r1"}, None),
        ([[[[0, 1], [1, 2]], "r1"], ((0, 1), "r2")], {"0x1": "r2", "1x2": "r1"}, None),
        ([[[(5, 6)], "r1"], ["*", "r2"], ["*", "r3"]], {"5x6": "r1"}, "r3"),
    ],
)
def test_composite_descriptions(rules, entries, keys, default):
    complex_list = [[desc, rules[name]] for desc, name in entries]
    rc = RULE_COMP(complex_list)
    assert rc.complex_list is complex_list
    assert {k: v for k, v in rc.complex_dict.items()} == {k: rules[n] for k, n in keys.items()}
    assert rc.default_rule is (rules[default] if default else None)
    for key in list(keys) + ["999"]:
        expected = rules[keys[key]] if key in keys else (rules[default] if default else None)
        assert get_rule(rc, key) is expected


def test_composite_qubit_count_fixed_by_first_non_default_entry(rules):
    rc = RULE_COMP([["*", rules["r0"]], [(1, 2), rules["r1"]]])
    assert rc.number_of_qubits_sanity == 2
    assert RULE_COMP([["*", rules["r0"]]]).number_of_qubits_sanity is None


def test_qubit_count_failure_prints_line_and_keeps_earlier_entries(rules, capsys):
    with pytest.raises(AssertionError) as ei:
        RULE_COMP([[0, rules["r1"]], [(0, 1), rules["r2"]]])
    assert ei.value.args == ("sanity check the qubits number are not same!, it should be 1, but given 2",)
    assert capsys.readouterr().out == "ERROR at RULE_COMP-add_element- int,str or tuple:\n"

    rc = RULE_COMP([[0, rules["r1"]]])
    with pytest.raises(AssertionError):
        rc.add_element("1x2", rules["r2"])
    assert capsys.readouterr().out == "ERROR at RULE_COMP-add_element- int,str or tuple:\n"
    assert list(rc.complex_dict) == ["0"]
    rc.add_element([5], rules["r3"])
    rc.add_element("*", rules["r0"])
    assert get_rule(rc, "5") is rules["r3"] and get_rule(rc, "6") is rules["r0"]


@pytest.mark.parametrize(
    "entries, exc, msg",
    [
        ([[1.5, None]], Exception, "add_element- Given type unknown"),
        ([[[None], None]], Exception, "add_element- Given type unknown"),
        ([[None, None]], Exception, "add_element- Given type unknown"),
        ([["1x", None]], ValueError, None),
        ([["a", None]], ValueError, None),
        ([[0]], ValueError, None),
        ([[0, None, None]], ValueError, None),
        ([5], TypeError, None),
        (None, TypeError, None),
    ],
)
def test_composite_bad_entries(entries, exc, msg):
    with pytest.raises(exc) as ei:
        RULE_COMP(entries)
    if msg is not None:
        assert type(ei.value) is Exception and ei.value.args == (msg,)


def test_add_element_rejects_mapping_directly(rules):
    with pytest.raises(Exception, match="add_element- Given type unknown"):
        RULE_COMP().add_element({0: 1}, rules["r1"])


def test_default_complex_list_is_fresh_per_composite():
    a = RULE_COMP()
    a.complex_list.append(["*", None])
    assert RULE_COMP().complex_list == []
    assert RULE_COMP(complex_list=[]).complex_dict == {}
    assert RULE_COMP.__maj_type__ == RULE_COMP.__mnr_type__ == "RULE_COMP"


class Unknown:
    def __str__(self):
        return "<unknown thing>"


class DuckRule:
    __maj_type__ = "RULE"


def test_get_rule_outcomes(rules):
    r = rules["r1"]
    assert get_rule(r, "0x1") is r
    assert get_rule(r, None) is r
    duck = DuckRule()
    assert get_rule(duck, "0") is duck
    assert get_rule(RULE_COMP(), "0") is None
    # a tag set on the instance hides the class's, as attribute lookup goes
    hidden = RULE()
    hidden.__maj_type__ = "OTHER"
    masked = RULE_COMP()
    masked.__maj_type__ = "RULE"
    assert get_rule(masked, "0") is masked
    with pytest.raises(Exception, match="is not known"):
        get_rule(hidden, "0")
    with pytest.raises(Exception) as ei:
        get_rule(Unknown(), "0")
    assert type(ei.value) is Exception
    assert ei.value.args == ("get-rule The instance <unknown thing> is not known!",)
    with pytest.raises(Exception, match="get-rule The instance 5 is not known!"):
        get_rule(5, "0")


def test_rule_module_binds_vizar():
    from tarvix import vizar

    assert rule._vizar is vizar


def test_rules_in_reference_cycles_are_collected():
    r = RULE(d0=[])
    r.line_tracks["d0"].append([r])
    rc = RULE_COMP([["*", r]])
    rc.self = rc
    del r, rc
    assert gc.collect() >= 2


def test_pickle_round_trip():
    r = RULE(d0=[["a placeholder will"]], _align="right")
    r2 = pickle.loads(pickle.dumps(r))
    assert (r2.line_tracks, r2.kwds, r2._align) == (r.line_tracks, r.kwds, r._align)
    rc = pickle.loads(pickle.dumps(RULE_COMP([[0, r]])))
    assert get_rule(rc, "0").line_tracks == r.line_tracks
    assert rc.number_of_qubits_sanity == 1


def test_many_keywords_and_irregular_paths_reach_the_pulse():
    r = RULE(d0=[[Intentor(width=1), Intentor(width=2)]])
    kw = {f"k{i}": i for i in range(30)}
    kw.update({"d0____0______1__deep": "x", "X__X__1__k3": "pulse", "d0__k4": "line", "k29": "last"})
    _, lts = r.semi_apply({"d0": line("q0")}, **kw)
    first, second = lts["q0"][0]
    assert {f"k{i}": i for i in range(5, 29)}.items() <= first.items()
    assert (first["k3"], first["k4"], first["k29"]) == (3, "line", "last")
    assert (second["k3"], second["k4"], second["deep"]) == ("pulse", "line", "x")
    assert "deep" not in first


def test_semi_apply_arguments():
    r = RULE(d0=[[Intentor(width=1)]])
    assert r.semi_apply(its_qubit_info={"d0": line("q0")})[0] == 1
    with pytest.raises(TypeError):
        r.semi_apply()
    with pytest.raises(TypeError):
        r.semi_apply({}, {})
    with pytest.raises(TypeError):
        r.semi_apply({}, its_qubit_info={})
    with pytest.raises(TypeError):
        RULE.semi_apply(5, {})


class Recorder:
    """A pulse will that returns the keywords it was given."""

    def get_pd(self, pdt, cp, **kwds):
        return {"width": 1, "plateau": 0, "kw": list(kwds.items())}


PIECES = st.sampled_from(["d0", "d1", "X", "0", "1", "amp", "phase", "_a"])
PATHS = st.lists(PIECES, min_size=1, max_size=5).map("__".join)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(PATHS, st.integers(), max_size=6))
def test_keywords_reaching_each_pulse_match_three_catch_levels(kwds):
    r = RULE(d0=[[Recorder(), Recorder()], [Recorder()]], d1=[[Recorder()]])
    info = {m: {"nm": m, "pdt": {}, "cp": {}} for m in ("d0", "d1")}
    expected = {}
    for m, tracks in r.line_tracks.items():
        line_kw = vizar.catch(kwds, m)
        for i, track in enumerate(tracks):
            track_kw = vizar.catch(line_kw, str(i))
            for j, _ in enumerate(track):
                expected[m, i, j] = list(vizar.catch(track_kw, str(j)).items())
    _, lts = r.semi_apply(info, **kwds)
    got = {(m, i, j): pd["kw"] for m, tracks in lts.items() for i, t in enumerate(tracks) for j, pd in enumerate(t)}
    assert got == expected
