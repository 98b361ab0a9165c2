import pytest

from tarvix import vizar
from tarvix.intentor import Intentor

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize(
    "qubits, key",
    [
        ((1,), "1"),
        ((1, 2, 3), "1x2x3"),
        ((), ""),
        (("a", "b"), "axb"),
        ([-4, 2], "-4x2"),
        ((1, 0), "1x0"),
        (iter([7, 8]), "7x8"),
    ],
)
def test_to_xqubits(qubits, key):
    assert vizar.to_xqubits(qubits) == key


def test_to_xqubits_rejects_non_iterable():
    with pytest.raises(TypeError):
        vizar.to_xqubits(5)


@pytest.mark.parametrize(
    "text, qubits",
    [("0x1x3", [0, 1, 3]), ("0", [0]), ("07", [7]), (" 3 x+1", [3, 1]), ("-2x1_0", [-2, 10])],
)
def test_from_xqubits(text, qubits):
    assert vizar.from_xqubits(text) == qubits


@pytest.mark.parametrize("text", ["", "1x", "x1", "1xx2", "1x2a", "a"])
def test_from_xqubits_rejects_non_integer_pieces(text):
    with pytest.raises(ValueError):
        vizar.from_xqubits(text)


def test_from_xqubits_needs_split_and_inverts_to_xqubits():
    with pytest.raises(AttributeError):
        vizar.from_xqubits((0, 1))
    assert vizar.from_xqubits(vizar.to_xqubits((4, 2))) == [4, 2]


@pytest.mark.parametrize(
    "k, pieces",
    [
        ("d0__amp", ["d0", "amp"]),
        ("drag_scale", ["drag_scale"]),
        ("a___b", ["a", "_b"]),
        ("amp__", ["amp"]),
        ("__amp", ["amp"]),
        ("d0____amp", ["d0", "amp"]),
        ("", []),
        ("____", []),
        ("é__€__x", ["é", "€", "x"]),
    ],
)
def test_u2split(k, pieces):
    assert vizar.u2split(k) == pieces


@pytest.mark.parametrize("s, text", [([], ""), (["a"], "a"), (["a", "b", "c"], "a__b__c")])
def test_join_kw_and_round_trip(s, text):
    assert vizar.join_kw(s) == text
    assert vizar.u2split(text) == s


def test_join_kw_default_is_empty_text():
    assert vizar.join_kw() == ""


class StrSub(str):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "call, arg, expected, given",
    [
        (vizar.u2split, 5, "str", "int"),
        (vizar.u2split, None, "str", "NoneType"),
        (vizar.u2split, StrSub("a__b"), "str", "StrSub"),
        (vizar.join_kw, ("a",), "list", "tuple"),
        (vizar.join_kw, ListSub(["a"]), "list", "ListSub"),
    ],
)
def test_exact_type_checks(call, arg, expected, given):
    name = "k" if call is vizar.u2split else "s"
    with pytest.raises(TypeError) as ei:
        call(arg)
    assert str(ei.value) == TYPE_MSG.format(name, expected, given)


def test_join_kw_non_text_element():
    with pytest.raises(TypeError, match="concatenate"):
        vizar.join_kw(["a", 1])


class Exploding:
    def __iter__(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize(
    "w, result",
    [(5, False), (None, False), (object(), False), ("abc", True), ({}, True), (set(), True), ((1,), True)],
)
def test_check_iterable(w, result):
    assert vizar.check_iterable(w) is result


def test_check_iterable_reads_no_element_and_propagates_other_errors():
    read = []

    def gen():
        read.append(1)
        yield 1

    assert vizar.check_iterable(gen()) is True
    assert read == []
    with pytest.raises(RuntimeError, match="boom"):
        vizar.check_iterable(Exploding())


def test_merge_dict():
    a, b = {"a": 1, "z": [0]}, {"a": 2, "b": 3}
    merged = vizar.merge_dict(a, b)
    assert merged == {"a": 2, "z": [0], "b": 3}
    assert list(merged) == ["a", "z", "b"]
    assert merged["z"] is a["z"]
    assert a == {"a": 1, "z": [0]} and b == {"a": 2, "b": 3}
    assert vizar.merge_dict() == {}
    assert vizar.merge_dict([("k", 1)]) == {"k": 1}


def test_merge_dict_errors():
    with pytest.raises(TypeError) as ei:
        vizar.merge_dict({"a": 1}, foo=1)
    assert str(ei.value) == "merge_dict() got an unexpected keyword argument 'foo'"
    with pytest.raises(TypeError):
        vizar.merge_dict({"a": 1}, 5)


def test_catch_rewrites_keys_for_one_target():
    kwds = {
        "amp": 1,
        "0__phase": 2,
        "X__width": 3,
        "1__plateau": 4,
        "0__1__drag": 5,
        "X__X__0__beta": 6,
        "__lone__": 7,
        "0____deep______key": 8,
        "0__é__€": 9,
    }
    before = dict(kwds)
    out = vizar.catch(kwds, "0")
    assert out == {
        "amp": 1,
        "phase": 2,
        "width": 3,
        "1__drag": 5,
        "X__0__beta": 6,
        "__lone__": 7,
        "deep__key": 8,
        "é__€": 9,
    }
    assert kwds == before
    assert vizar.catch({}, "0") == {}


@pytest.mark.parametrize(
    "kwds, value",
    [({"amp": 1, "X__amp": 2}, 2), ({"X__amp": 2, "amp": 1}, 1), ({"0__amp": 3, "X__amp": 2}, 2)],
)
def test_catch_later_entry_wins(kwds, value):
    assert vizar.catch(kwds, "0") == {"amp": value}


def test_catch_shares_values():
    v = [1, 2]
    assert vizar.catch({"0__a": v}, "0")["a"] is v


@pytest.mark.parametrize(
    "kwds, w, name, expected, given",
    [
        ([], "0", "kwds", "dict", "list"),
        (None, "0", "kwds", "dict", "NoneType"),
        ({}, 0, "w", "str", "int"),
        ({"a": 1, 2: 1}, "0", "k", "str", "int"),
    ],
)
def test_catch_type_errors(kwds, w, name, expected, given):
    with pytest.raises(TypeError) as ei:
        vizar.catch(kwds, w)
    assert str(ei.value) == TYPE_MSG.format(name, expected, given)


@pytest.mark.parametrize("key", ["", "____"])
def test_catch_key_without_piece(key):
    with pytest.raises(IndexError):
        vizar.catch({"a": 1, key: 2}, "0")


@pytest.mark.parametrize(
    "pd, duration",
    [({"width": 40, "plateau": 0}, 40), ({"width": 0, "plateau": 100}, 100), ({"width": 1.5, "plateau": 2}, 3.5)],
)
def test_pulse_duration(pd, duration):
    d = vizar.pulse_duration(pd)
    assert d == duration and type(d) is type(duration)


@pytest.mark.parametrize("pd, missing", [({"plateau": 0}, "width"), ({"width": 1}, "plateau"), ({}, "width")])
def test_pulse_duration_missing_key(pd, missing):
    with pytest.raises(KeyError) as ei:
        vizar.pulse_duration(pd)
    assert ei.value.args == (missing,)


class Tagged:
    __maj_type__ = "INSTRUCTION"
    __mnr_type__ = "CZ"


class BrokenTag:
    @property
    def __maj_type__(self):
        raise RuntimeError("no tag")


@pytest.mark.parametrize(
    "make, maj, mnr",
    [
        (Tagged, True, False),
        (Intentor, False, False),
        (lambda: 5, False, False),
        (lambda: None, False, False),
        (lambda: {"__maj_type__": "INSTRUCTION"}, False, False),
        (BrokenTag, False, False),
    ],
)
def test_tag_predicates(make, maj, mnr):
    w = make()
    assert vizar.isit(w, "INSTRUCTION") is maj
    assert vizar.m_isit(w, "INSTRUCTION") is mnr
    assert vizar.isit_in(w, ["RULE", "INSTRUCTION"]) is maj
    assert vizar.m_isit_in(w, ("CX", "INSTRUCTION")) is mnr


def test_tag_predicates_minor_and_membership():
    assert vizar.m_isit(Intentor(), "Intentor") is True
    assert vizar.m_isit_in(Tagged(), {"CZ"}) is True
    assert vizar.isit_in(Tagged(), "xINSTRUCTIONx") is True  # membership as the collection defines it
    with pytest.raises(TypeError):
        vizar.isit_in(Tagged(), 5)
    assert vizar.isit_in(5, 5) is False  # no tag: L is never consulted


@pytest.mark.parametrize(
    "call, args",
    [(vizar.to_xqubits, ()), (vizar.to_xqubits, ((1,), 2)), (vizar.catch, ({},)), (vizar.isit, (1,))],
)
def test_wrong_argument_count(call, args):
    with pytest.raises(TypeError):
        call(*args)


def test_catch_with_many_fresh_keys():
    # Keys built at run time come and go; each call must see its own keys.
    for i in range(6000):
        key = f"{i % 3}__name{i}__x"
        out = vizar.catch({key: i, "X__plain": -i}, "1")
        if i % 3 == 1:
            assert out == {f"name{i}__x": i, "plain": -i}
        else:
            assert out == {"plain": -i}
