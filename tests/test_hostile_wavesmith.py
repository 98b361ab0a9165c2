"""Hostile input to the sampler, the shapes, the filters and Scoreline: every
call ends in a Python exception or a sound result, and leaves the caller's
records as they were."""

import collections.abc
import copy
import gc
import struct
import sys
import tracemalloc

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from tarvix import wavesmith as ws
from tarvix.scoreline import Scoreline

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
# numpy's warnings about non-finite arithmetic are expected here
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::numpy.exceptions.ComplexWarning")


class Boom(Exception):
    pass


def _boom(*_, **__):
    raise Boom


class Hostile:
    """Every conversion and comparison raises."""

    __float__ = __index__ = __int__ = __complex__ = __str__ = __repr__ = __bool__ = _boom
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = _boom
    __len__ = __iter__ = __getitem__ = __contains__ = __array__ = _boom
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _boom
    __neg__ = __abs__ = _boom


class BadEq:
    """Hashes like the key "width" (so it collides with it in a dict) but cannot be compared."""

    def __hash__(self):
        return hash("width")

    __eq__ = _boom


# ---------------------------------------------------------------------------
# Records compared by value without calling anything the caller could override


def snap(o, seen=None):
    seen = set() if seen is None else seen
    if id(o) in seen:
        return ("cycle", id(o))
    t = type(o)
    if t is float:
        return ("f", struct.pack("d", o))
    if t is complex:
        return ("c", struct.pack("dd", o.real, o.imag))
    if t in (bool, int, str, bytes, type(None)):
        return (t, o)
    if isinstance(o, np.ndarray):
        return (
            "nd",
            id(o),
            o.dtype.str,
            o.shape,
            o.strides,
            o.tobytes() if o.dtype != object else tuple(id(v) for v in o.ravel()),
        )
    seen = seen | {id(o)}
    if isinstance(o, dict):
        return (t, id(o), [(snap(k, seen), snap(v, seen)) for k, v in dict.items(o)])
    if isinstance(o, (list, tuple)):
        it = list.__iter__(o) if isinstance(o, list) else tuple.__iter__(o)
        return (t, id(o), [snap(v, seen) for v in it])
    return ("obj", t, id(o))


def expect_clean(call, *records):
    """call() returns or raises an Exception; the records are unchanged either way."""
    before = snap(records)
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 (any Python exception is a clean end)
        result = e
    assert snap(records) == before
    return result


# ---------------------------------------------------------------------------
# Strategies

BIG_INTS = [2**31, 2**62, 2**63, -(2**63) - 1, 10**30, -(10**30)]
ODD_FLOATS = [0.0, -0.0, 5e-324, 1e-300, 1e300, -1e300, 2.0**62, float("nan"), float("inf"), float("-inf")]

arrays = st.one_of(
    hnp.arrays(
        st.sampled_from([np.float64, np.float32, np.int64, np.uint8, np.bool_, np.complex128, object]),
        st.integers(0, 6),
    ),
    hnp.arrays(np.float64, st.tuples(st.integers(0, 3), st.integers(0, 3))),
    hnp.arrays(np.float64, st.integers(0, 12)).map(lambda a: a[::2]),
    hnp.arrays(np.float64, st.integers(0, 6)).map(lambda a: a[::-1]),
    st.just(np.array(1.5)),
)
numbers = st.one_of(
    st.integers(-1000, 1000),
    st.sampled_from(BIG_INTS),
    st.floats(),
    st.sampled_from(ODD_FLOATS),
    st.complex_numbers(),
    st.builds(np.float64, st.floats()),
    st.builds(np.int32, st.integers(-9, 9)),
)
opaque = st.one_of(
    st.none(),
    st.booleans(),
    st.text(max_size=4),
    st.binary(max_size=4),
    st.sampled_from(list(ws.shapeTable) + ["nope"]),
    st.builds(Hostile),
    st.builds(BadEq),
    st.builds(object),
    st.just(len),
    st.just(_boom),
)
junk = st.one_of(
    numbers,
    opaque,
    arrays,
    st.lists(st.one_of(numbers, opaque), max_size=4),
    st.tuples(st.one_of(numbers, opaque)),
    st.dictionaries(st.one_of(st.text(max_size=3), st.integers(-3, 3)), st.one_of(numbers, opaque), max_size=3),
    st.lists(st.lists(st.floats(), max_size=3), max_size=3),
)

# every public callable, with its number of positional arguments
CALLABLES = [
    (ws.pdc2pulse, 2),
    (ws.rng, 4),
    (ws.mpdc, 0),
    (ws.mpdc, 1),
    (ws.mpdc, 3),
    (ws.square, 2),
    (ws.square, 3),
    (ws.carrier, 2),
    (ws.carrier, 4),
    (ws.cosine, 2),
    (ws.sine, 2),
    (ws.sine2pi, 3),
    (ws.hcosine, 2),
    (ws.hcosine_asys, 2),
    (ws.sine_edge, 2),
    (ws.sine_edge, 5),
    (ws.sine_edge_2pi, 3),
    (ws.square_edge, 2),
    (ws.seige, 4),
    (ws.seige2pi, 2),
    (ws.mn, 2),
    (ws.grad, 1),
    (ws.fr, 3),
    (ws.nr, 1),
    (ws.tanh, 2),
    (ws.hyper, 3),
    (ws.cal_iir_coef, 1),
    (ws.fix, 4),
    (ws.IIR_filtering, 4),
    (ws.FIR_filtering, 4),
    (Scoreline, 1),
    (Scoreline, 3),
]


@pytest.mark.parametrize("f, n", CALLABLES, ids=lambda v: getattr(v, "__name__", str(v)))
@settings(SETTINGS, max_examples=60)
@given(data=st.data())
def test_any_arguments_end_in_an_exception_or_a_result(f, n, data):
    args = data.draw(st.lists(junk, min_size=n, max_size=n))
    expect_clean(lambda: f(*args), args)


# ---------------------------------------------------------------------------
# The sampler on damaged records


def pulse(**kw):
    pd = {
        "pos": 20e-9,
        "width": 40e-9,
        "plateau": 10e-9,
        "amp": 0.5,
        "shape": "cos",
        "freq": 150e6,
        "phase": 0.3,
        "phase1": 0.1,
        "drag_scale": 1e-10,
        "drag_list": [1e-10],
        "drag_detuning": 1e6,
        "scale_a": 0.2,
        "scale_b": 0.9,
        "left_scale": 1.5,
        "right_scale": 0.5,
        "epsilon": 2.0,
        "amp_scale": 1.0,
    }
    pd.update(kw)
    return pd


def step(**kw):
    return dict({"pos": 60e-9, "width": 4e-9, "plateau": 0, "amp": 0.2, "edge_shape": "sine_edge"}, **kw)


def env_callable(X, pd, cp):
    return np.full(len(X), 0.3 + 0.1j)


SHAPE_RESULTS = {
    "short": lambda X: np.zeros(len(X) - 1, complex),
    "long": lambda X: np.zeros(len(X) + 1, complex),
    "real": lambda X: np.zeros(len(X)),
    "ints": lambda X: np.zeros(len(X), int),
    "objects": lambda X: np.zeros(len(X), object),
    "2-D": lambda X: np.zeros((len(X), 1), complex),
    "scalar": lambda X: 1j,
    "none": lambda X: None,
    "text": lambda X: "x" * len(X),
    "list": lambda X: [1j] * len(X),
    "strided": lambda X: np.ones(2 * len(X), complex)[::2],
    "complex64": lambda X: np.ones(len(X), np.complex64),
    "raises": lambda X: _boom(),
    "bad __array__": lambda X: Hostile(),
}

windows = st.one_of(
    st.sampled_from([0, 1e-9, 20e-9, 150e-9, -1e-6, 1e-3, 2**62 / 1e9]),
    st.sampled_from(ODD_FLOATS),
    st.floats(-1e-6, 1e-6),
)
shapes = st.one_of(
    st.sampled_from(list(ws.shapeTable) + ["nope", "", "COS"]),
    st.sampled_from(list(SHAPE_RESULTS)).map(lambda k: lambda X, pd, cp, f=SHAPE_RESULTS[k]: f(X)),
    st.just(env_callable),
    junk,
)


@st.composite
def damaged_pd(draw):
    pd = draw(st.sampled_from([pulse, step]))(shape=draw(shapes))
    for k in draw(st.lists(st.sampled_from(sorted(pd)), max_size=3)):
        choice = draw(st.integers(0, 2))
        if choice == 0:
            pd.pop(k, None)
        else:
            pd[k] = draw(windows if choice == 1 and k in ("pos", "width", "plateau") else junk)
    return pd


LI_DAMAGE = {
    "N": st.one_of(st.integers(-3, 5), st.sampled_from(BIG_INTS + [4.0, True, None]), opaque),
    "srate": numbers,
    "offset_global": st.one_of(numbers, opaque),
    "st": st.one_of(windows, opaque),
    "extra": st.one_of(junk, st.dictionaries(st.text(max_size=2), junk, max_size=2)),
}


@st.composite
def damaged_li(draw):
    li = {
        "N": draw(st.integers(0, 300)),
        "srate": draw(st.sampled_from([1e9, 2e9, 2.5e9])),
        "offset_global": 0.05,
        "st": draw(st.sampled_from([0, 1e-8, -3e-8])),
        "extra": draw(
            st.dictionaries(st.text(max_size=2), st.lists(st.floats(-2, 2), min_size=4, max_size=4), max_size=2)
        ),
    }
    for k in draw(st.lists(st.sampled_from(sorted(li)), max_size=2)):
        if draw(st.booleans()):
            li.pop(k, None)
        else:
            li[k] = draw(LI_DAMAGE[k])
    return li


@SETTINGS
@given(pds=st.lists(damaged_pd(), max_size=4), li=damaged_li())
def test_sampler_on_damaged_records(pds, li):
    out = expect_clean(lambda: ws.pdc2pulse(pds, li), pds, li)
    if not isinstance(out, Exception):
        X, W, S = out
        N = li["N"]
        assert X.shape == W.shape == S.shape == (N,)
        assert X.dtype == np.float64 and W.dtype == S.dtype == np.complex128
        again = ws.pdc2pulse(pds, li)
        for a, b in zip(out, again):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", sorted(SHAPE_RESULTS))
def test_shape_callable_results(name):
    li = {"N": 200, "srate": 2e9, "offset_global": 0.0}
    pd = pulse(shape=lambda X, p, cp: SHAPE_RESULTS[name](X))
    out = expect_clean(lambda: ws.pdc2pulse([pd], li), pd, li)
    if name in ("list", "strided", "complex64"):
        want = ws.pdc2pulse(
            [pulse(shape=lambda X, p, cp: np.ones(len(X), complex) * (1j if name == "list" else 1))], li
        )
        for a, b in zip(out, want):
            np.testing.assert_array_equal(a, b)
    else:
        assert isinstance(out, (TypeError, ValueError, Boom))


def _mutators():
    """Shape callables that change the records being sampled while they are sampled."""

    def clear_list(pds, li):
        return lambda X, pd, cp: (pds.clear(), env_callable(X, pd, cp))[1]

    def grow_list(pds, li):
        return lambda X, pd, cp: (
            pds.extend([pulse(), step()] * 50) if len(pds) < 400 else None,
            env_callable(X, pd, cp),
        )[1]

    def replace_items(pds, li):
        return lambda X, pd, cp: (pds.__setitem__(slice(None), [None, 5]), env_callable(X, pd, cp))[1]

    def strip_pd(pds, li):
        return lambda X, pd, cp: (pd.clear(), env_callable(X, pd, cp))[1]

    def move_pd(pds, li):
        return lambda X, pd, cp: (pd.update(pos=1e300, width=float("nan"), shape="nope"), env_callable(X, pd, cp))[1]

    def change_li(pds, li):
        return lambda X, pd, cp: (li.update(N=10**12, srate=0, extra={"a": "bad"}), env_callable(X, pd, cp))[1]

    def reenter(pds, li):
        return lambda X, pd, cp: ws.pdc2pulse(list(pds), dict(li, N=len(X)))[2]

    def resize_X(pds, li):
        def f(X, pd, cp):
            X.resize(3 * len(X), refcheck=False)
            return np.ones(len(X) // 3, complex)

        return f

    return [clear_list, grow_list, replace_items, strip_pd, move_pd, change_li, reenter, resize_X]


@pytest.mark.parametrize("make", _mutators(), ids=lambda f: f.__name__)
def test_shapes_that_change_the_records_while_sampling(make):
    li = {"N": 300, "srate": 2e9, "offset_global": 0.1, "extra": {"a": [1.0, 0.1, 2e-8, 5e-10]}}
    pds = [pulse(), step(), pulse(pos=80e-9), pulse(pos=10e-9)]
    pds[2]["shape"] = make(pds, li)
    try:
        X, W, S = ws.pdc2pulse(pds, li)
    except Exception:  # noqa: BLE001
        return
    assert X.shape == W.shape == S.shape == (300,)


@pytest.mark.parametrize(
    "pos, width, inside",
    [
        (-1e280, 2e280, True),  # window far wider than any integer sample index
        (1e280, 1e-9, False),  # starts far after the grid
        (-1e280, 1e-9, False),  # ends far before it
        (2**62 / 1e9, 2**62 / 1e9, False),
    ],
)
def test_enormous_windows_are_clipped_to_the_grid(pos, width, inside):
    li = {"N": 64, "srate": 1e9, "offset_global": 0.25}
    pd = {"pos": pos, "width": width, "plateau": 0, "amp": 0.5, "shape": "square", "freq": 0, "phase": 0.5, "phase1": 0}
    X, W, S = ws.pdc2pulse([pd], li)
    want = 0.25 + (0.5 * np.exp(0.5j) if inside else 0)
    np.testing.assert_allclose(S, np.full(64, want), rtol=1e-15)
    np.testing.assert_allclose(W, np.full(64, want), rtol=1e-15)


def test_many_callable_shapes_equal_the_table_shapes():
    # far more envelope samples than the line holds: they are not all kept at once
    N, srate = 3000, 1e9
    li = {"N": N, "srate": srate, "offset_global": 0.05, "extra": {"a": [1.0, 0.1, 2e-8, 5e-10]}}
    pds = []
    for k in range(420):
        if k % 37 == 0:
            pds.append(step(pos=k * 5e-9, amp=0.01 * k))
        pds.append(
            pulse(pos=(k % 7) * 1e-9, width=0.9 * N / srate, plateau=(k % 3) * 1e-8, shape="hcos", amp=0.001 * (k % 5))
        )
    want = ws.pdc2pulse(pds, li)
    own = [dict(p, shape=lambda X, pd, cp: ws.hcosine(X, pd)) if "shape" in p else p for p in pds]
    for a, b in zip(ws.pdc2pulse(own, li), want):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# Containers: subclasses, mappings that are not dicts, hostile ones


class LoudDict(dict):
    def __getitem__(self, k):
        return super().__getitem__(k)

    def __missing__(self, k):
        raise KeyError(k)


class Lookup(collections.abc.Mapping):
    def __init__(self, d):
        self._d = d

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


class ReversedList(list):
    def __iter__(self):
        return iter(list(reversed(list(super().__iter__()))))


class HostileDict(dict):
    __getitem__ = __contains__ = __iter__ = keys = values = items = get = _boom


LI = {"N": 300, "srate": 2e9, "offset_global": 0.05, "extra": {"a": [1.0, 0.1, 2e-8, 5e-10]}}


@pytest.mark.parametrize(
    "wrap_pds, wrap_pd, wrap_li",
    [
        (tuple, LoudDict, LoudDict),
        (lambda p: iter(p), Lookup, Lookup),
        (lambda p: (x for x in p), dict, lambda li: Lookup(dict(li, extra=Lookup(li["extra"])))),
    ],
)
def test_container_kinds_give_the_plain_result(wrap_pds, wrap_pd, wrap_li):
    pds = [pulse(), step(), pulse(pos=100e-9, shape=env_callable)]
    want = ws.pdc2pulse(pds, LI)
    got = ws.pdc2pulse(wrap_pds([wrap_pd(p) for p in pds]), wrap_li(LI))
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)
    got = ws.pdc2pulse(ReversedList(pds[::-1]), LI)  # the list's own iteration order counts
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "pds, li",
    [
        ([HostileDict(pulse())], LI),
        ([pulse()], HostileDict(LI)),
        ([{BadEq(): 1}], LI),
        ([pulse(shape=Hostile())], LI),
        ([step(edge_shape=Hostile())], LI),
        ([step(amp=Hostile())], LI),
        ([pulse(drag_list=Hostile())], LI),
        ([pulse(drag_list=[1e-10, Hostile()])], LI),
        ([pulse()], dict(LI, N=Hostile())),
        ([pulse()], dict(LI, extra={"a": Hostile()})),
        ([pulse()], dict(LI, extra={"a": [1.0, Hostile(), 1e-8, 1e-9]})),
        (Hostile(), LI),
    ],
)
def test_hostile_objects_raise_their_own_error(pds, li):
    assert isinstance(expect_clean(lambda: ws.pdc2pulse(pds, li), pds, li), (Boom, TypeError))


def test_keys_that_are_not_text_are_ignored():
    pds = [pulse() | {1: "x", (2, 3): None, b"pos": 1}]
    li = dict(LI) | {0: 1, None: 2}
    want = ws.pdc2pulse([pulse()], LI)
    for a, b in zip(ws.pdc2pulse(pds, li), want):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# Sequences changed while their numbers are read


class Shrinker:
    """A number whose conversion empties the list holding it."""

    def __init__(self, value, holder=None):
        self.value, self.holder = value, holder

    def __float__(self):
        if self.holder is not None:
            self.holder.clear()
            self.holder.extend([Hostile()] * 3)
        return float(self.value)


def holding(values, i):
    """The list of values whose item i empties the list when it is read."""
    lst = list(values)
    lst[i].holder = lst
    return lst


def shrinking(values):
    return holding([Shrinker(values[0])] + list(values[1:]), 0)


FILTER = [1.0, 0.2, 2e-8, 5e-10]
X10 = np.arange(10) * 1e-6


@pytest.mark.parametrize(
    "call, want",
    [
        (lambda: ws.cal_iir_coef(shrinking(FILTER)), lambda: ws.cal_iir_coef(FILTER)),
        (
            lambda: ws.FIR_filtering(shrinking([1.0] + [0.5] * 2000), 0.0, 1, [X10, np.ones(10)]),
            lambda: ws.FIR_filtering([1.0] + [0.5] * 2000, 0.0, 1, [X10, np.ones(10)]),
        ),
        (
            lambda: ws.fix(X10, np.ones(10), [shrinking([0.1, 0.2, 0.3])], None),
            lambda: ws.fix(X10, np.ones(10), [[0.1, 0.2, 0.3]], None),
        ),
        (
            lambda: ws.fix(X10, np.ones(10), None, shrinking([0.0, 1.0, [0.5, 0.5]])),
            lambda: ws.fix(X10, np.ones(10), None, [0.0, 1.0, [0.5, 0.5]]),
        ),
        (
            lambda: ws.fix(X10, np.ones(10), None, holding([0.0, Shrinker(1.0), [0.5, 0.5]], 1)),
            lambda: ws.fix(X10, np.ones(10), None, [0.0, 1.0, [0.5, 0.5]]),
        ),
        (
            lambda: ws.pdc2pulse([], dict(LI, extra={"a": shrinking(FILTER)})),
            lambda: ws.pdc2pulse([], dict(LI, extra={"a": FILTER})),
        ),
    ],
)
def test_sequences_are_read_as_they_were_when_the_call_began(call, want):
    got, expected = call(), want()
    if isinstance(expected, tuple):  # the sampler's (X, W, S)
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)
    else:
        np.testing.assert_array_equal(got, expected)


class ShrinkStart:
    """A start time whose conversion shrinks the values array it is filtered with."""

    def __init__(self, arr):
        self.arr = arr

    def __complex__(self):
        self.arr.resize(2, refcheck=False)
        return 0j


@pytest.mark.parametrize(
    "n_values, n_times, err",
    [
        (3, 100, IndexError),  # the block would write past the values
        (0, 10, IndexError),
        (40, 10, None),  # longer values: only the block changes
    ],
)
def test_fir_values_and_times_of_different_lengths(n_values, n_times, err):
    x = np.arange(1.0, n_values + 1)
    keep = x.copy()
    times = np.arange(n_times) * 1e-6
    taps = [1.0] * 8
    for call in (lambda: ws.FIR_filtering(taps, 0.0, 1, [times, x]), lambda: ws.fix(times, x, None, (0.0, 1, taps))):
        if err:
            with pytest.raises(err):
                call()
        else:
            y = call()
            want = x.copy()
            want[:8] = np.cumsum(x[:8])
            np.testing.assert_array_equal(y, want)
        np.testing.assert_array_equal(x, keep)


def test_fir_values_resized_while_reading_start_time():
    x = np.ones(1000)
    try:
        y = ws.FIR_filtering([1.0] * 900, ShrinkStart(x), 1, [np.arange(1000) * 1e-6, x])
    except (IndexError, ValueError, BufferError):
        return
    assert len(y) in (2, 1000)


# ---------------------------------------------------------------------------
# Arrays of any layout and number type as sample times

X_FUNCS = [
    lambda X: ws.cosine(X, pulse(pos=0.2, width=0.5, plateau=0.1)),
    lambda X: ws.sine(X, pulse(pos=0.2, width=0.5, plateau=0.1)),
    lambda X: ws.hcosine_asys(X, pulse(pos=0.2, width=0.5, plateau=0.1)),
    lambda X: ws.sine2pi(X, pulse(pos=0.2, width=0.5)),
    lambda X: ws.square(X, pulse(pos=0.2, width=0.5)),
    lambda X: ws.tanh(X, pulse(pos=0.2, width=0.5)),
    lambda X: ws.hyper(X, pulse(pos=0.2, width=0.5)),
    lambda X: ws.carrier(X, 3.0, 0.1, 0.2),
    lambda X: ws.sine_edge(X, 0.3, 0.4, 0.1, 0.9),
    lambda X: ws.sine_edge_2pi(X, 0.3, 0.4),
    lambda X: ws.grad(X),
    lambda X: ws.IIR_filtering(0.7, -0.2, 0.4, [None, X]),
    lambda X: ws.fix(X, X, [[0.1, -0.1, 0.2]], None),
]
layouts = st.one_of(
    hnp.arrays(st.sampled_from([np.float64, np.float32, np.int32, np.uint8, np.bool_, np.int64]), st.integers(0, 9)),
    hnp.arrays(np.float64, st.integers(0, 18), elements=st.floats(-1, 2)).map(lambda a: a[1::2]),
    hnp.arrays(np.float64, st.integers(0, 9), elements=st.floats(-1, 2)).map(lambda a: a[::-1]),
    hnp.arrays(np.float64, st.integers(0, 9), elements=st.floats(allow_nan=True, allow_infinity=True)),
)


@pytest.mark.parametrize("i", range(len(X_FUNCS)))
@settings(SETTINGS, max_examples=40)
@given(X=layouts)
def test_any_layout_and_real_dtype_equals_contiguous_float64(i, X):
    f = X_FUNCS[i]
    keep = X.copy()
    got = f(X)
    np.testing.assert_array_equal(X, keep)
    dense = np.ascontiguousarray(X, np.float64)
    want = f(dense)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("i", range(len(X_FUNCS) - 3))
@pytest.mark.parametrize(
    "X",
    [
        np.zeros((3, 2)),
        np.zeros((2, 3))[:, ::2],
        np.zeros(4, complex),
        np.array(["a"]),
        np.array([object(), 1.0]),
        np.array(2.0),
    ],
)
def test_arrays_that_are_not_one_dimensional_real_are_refused(i, X):
    with pytest.raises((TypeError, ValueError)):
        X_FUNCS[i](X)


# ---------------------------------------------------------------------------
# Line lengths that cannot be allocated


def _memory_bytes():
    total = 0
    with open("/proc/meminfo") as f:
        for line in f:
            k, v = line.split(":")
            if k in ("MemTotal", "SwapTotal"):
                total += int(v.split()[0]) * 1024
    return total


# Each array of this line fits in memory on its own, the three together do not.
N_TOO_BIG_TOGETHER = _memory_bytes() // 32


@pytest.mark.parametrize("N", [2**40, 2**59, 2**62, 2**63 - 1, 2**63, 10**30, N_TOO_BIG_TOGETHER])
def test_lines_too_long_for_memory_raise_memory_error(N):
    li = {"N": N, "srate": 1e9, "offset_global": 0.0}
    with pytest.raises(MemoryError):
        ws.pdc2pulse([pulse()], li)
    line = Scoreline([pulse()], 0, N)
    with pytest.raises(MemoryError):
        line.sample(1)
    assert line.li["N"] == N


# ---------------------------------------------------------------------------
# Scoreline


@SETTINGS
@given(
    pds=st.one_of(st.lists(damaged_pd(), max_size=3), junk),
    start=st.one_of(st.just(0), windows, opaque),
    stop=st.one_of(st.just(1e-7), windows, opaque),
    rate=st.one_of(st.sampled_from([None, 1e9, 2e9]), numbers, opaque),
    n=st.one_of(windows, junk),
)
def test_scoreline_on_hostile_input(pds, start, stop, rate, n):
    line = Scoreline(pds, start, stop)
    out = expect_clean(lambda: line.sample(rate, Hostile(), Hostile(), Hostile()), pds)
    if not isinstance(out, Exception):
        assert out.dtype == np.complex128 and out.shape == (line.li["N"],)
    before = copy.copy(pds) if isinstance(pds, list) else None
    try:
        assert (line << n) is None
    except Exception:  # noqa: BLE001
        pass
    if before is not None:  # the same descriptions, in the same list
        assert line.pds is pds and len(pds) == len(before) and all(a is b for a, b in zip(pds, before))


@pytest.mark.parametrize(
    "call",
    [
        lambda: Scoreline.sample(Hostile(), 1e9),
        lambda: Scoreline.sample(None),
        lambda: Scoreline([{"pos": 0}]) << Hostile(),
        lambda: Scoreline.__new__(Scoreline).sample(1e9),
        lambda: Scoreline.__new__(Scoreline) << 1,
        lambda: Scoreline([]).__setstate__(Hostile()),
        lambda: Scoreline(pds=[], start=0, stop=1, extra=1),
        lambda: Scoreline([HostileDict(pulse())], 0, 1e-7).sample(1e9),
        lambda: Scoreline([pulse()], Hostile(), 1e-7).sample(1e9),
    ],
)
def test_scoreline_misuse_raises(call):
    with pytest.raises((TypeError, AttributeError, Boom)):
        call()


def test_scoreline_sample_does_not_touch_the_descriptions():
    pds = [pulse(), step(), pulse(pos=50e-9, shape=env_callable)]
    keep = snap(pds)
    line = Scoreline(pds, 0, 2e-7)
    W = line.sample(2e9)
    assert snap(pds) == keep
    np.testing.assert_array_equal(W, ws.pdc2pulse(pds, line.li)[1])


# ---------------------------------------------------------------------------
# mpdc


class ItemsLie(dict):
    def items(self):
        return [("a",), 5]


@pytest.mark.parametrize(
    "args, err",
    [
        (({BadEq(): [1]}, {BadEq(): [2]}), Boom),
        (({"a": Hostile()},), Boom),
        (({"a": [1]}, None), (TypeError, AttributeError)),
        ((ItemsLie(a=[1]),), (TypeError, IndexError)),
        (({"a": [1], ("t",): [2], 3: [4]}, {3: (5,)}), None),
    ],
)
def test_mpdc_hostile_collections(args, err):
    if err is None:
        out = expect_clean(lambda: ws.mpdc(*args), args)
        assert out == {"a": [1], ("t",): [2], 3: [4, 5]}
    else:
        with pytest.raises(err):
            ws.mpdc(*args)


# ---------------------------------------------------------------------------
# Failing calls keep no references and no memory

_H = Hostile()
_LEAK_PD = pulse()
_X = np.arange(100) * 1e-6


@pytest.mark.parametrize(
    "call",
    [
        lambda: ws.pdc2pulse([_LEAK_PD, pulse(shape=_boom)], LI),
        lambda: ws.pdc2pulse([_LEAK_PD, pulse(shape=lambda X, pd, cp: np.zeros(3, complex))], LI),
        lambda: ws.pdc2pulse([_LEAK_PD, pulse(drag_list=[1e-10, _H])], LI),
        lambda: ws.pdc2pulse([_LEAK_PD], dict(LI, extra={"a": [1.0, 0.1, _H, 1e-9]})),
        lambda: ws.pdc2pulse([_LEAK_PD], dict(LI, N=10**30)),
        lambda: ws.FIR_filtering([1.0] * 8, 0.0, 1, [_X, np.ones(3)]),
        lambda: ws.fix(_X, np.ones(100), [[0.1, _H, 0.3]], None),
        lambda: ws.cosine(_X, dict(_LEAK_PD, amp=_H)),
        lambda: ws.mpdc({"a": [_LEAK_PD]}, {BadEq(): [1], "b": _H}),
        lambda: Scoreline([{"pos": 0.0}, {"pos": _H}]) << 1e-9,
        lambda: Scoreline([_LEAK_PD, pulse(shape="nope")], 0, 1e-7).sample(1e9),
    ],
)
def test_failing_calls_do_not_leak(call):
    def run(times):
        for _ in range(times):
            try:
                call()
            except Exception:  # noqa: BLE001
                continue
            raise AssertionError("the call was meant to fail")

    # interned texts are shared with the whole interpreter: their counts say nothing
    inputs = [o for o in [_LEAK_PD, LI, _X, _H, *_LEAK_PD.values(), *LI["extra"]["a"]] if not isinstance(o, str)]
    run(300)  # caches warm up
    gc.collect()
    refs = [sys.getrefcount(o) for o in inputs]
    tracemalloc.start()
    try:
        run(2000)  # the first traced calls fill caches of their own
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        run(2000)
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - first
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in inputs] == refs
    assert growth < 16 * 1024, f"Python heap grew by {growth} bytes over 2000 failing calls"
