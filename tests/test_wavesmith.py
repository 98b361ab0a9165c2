import copy

import numpy as np
import pytest

from tarvix import wavesmith as ws

# ---------------------------------------------------------------------------
# A direct numpy transcription of the formulas, used as the reference.

PI = np.pi


def ref_seige(x, a, b, w):
    d = b - a
    t = (x * d) / w
    s = (b + a - 1) / 2
    return PI * (t + s)


def ref_mn(A, B):
    return (B if B < A else A, B if B > A else A)


def ref_sine_edge(X, x0, w_=1e-10, a_=0, b_=1):
    w = w_ if w_ > 1e-10 else 1e-10
    a, b = ref_mn(a_, b_)
    l, r = ref_mn(np.sin(ref_seige(-w / 2, a, b, w)), np.sin(ref_seige(w / 2, a, b, w)))
    Y = np.zeros(len(X), dtype=complex)
    inside = (X >= x0 - w / 2) & (X < x0 + w / 2)
    Y += (inside * (np.sin(ref_seige(X - x0, a, b, w)) - l)) / (r - l)
    Y += X >= x0 + w / 2
    return Y


def ref_sine_edge_2pi(X, x0, w_=1e-10):
    w = w_ if w_ > 1e-10 else 1e-10
    Y = np.zeros(len(X), dtype=complex)
    inside = (X >= x0 - w / 2) & (X < x0 + w / 2)
    Y += inside * np.sin((2.0 * PI) * ((X - x0) / w))
    return Y


def ref_square(X, pd, cp={}):
    p = pd["pos"]
    w = pd["width"] + pd["plateau"]
    return pd["amp"] * (((X >= p) & (X < p + w)) + 0j)


def ref_two_edge(X, pd, a, b, ls=1, rs=1):
    p = pd["pos"] + pd["width"] / 4
    rise = ref_sine_edge(X, p, (pd["width"] / 2) * ls, a, b)
    fall = ref_sine_edge(-X, -(p + pd["width"] / 2 + pd["plateau"]), (pd["width"] / 2) * rs, a, b)
    return (pd["amp"] * rise) * fall


def _width_test(f):
    def shape(X, pd, cp={}):
        if abs(pd["width"]) < 1e-14:
            return ref_square(X, pd)
        return f(X, pd)

    return shape


ref_cosine = _width_test(lambda X, pd: ref_two_edge(X, pd, 0, 1))
ref_sine = _width_test(lambda X, pd: ref_two_edge(X, pd, pd.get("scale_a", 0), pd.get("scale_b", 1)))
ref_hcosine = _width_test(lambda X, pd: ref_two_edge(X, pd, 0.5, 1))
ref_hcosine_asys = _width_test(
    lambda X, pd: ref_two_edge(X, pd, 0.5, 1, pd.get("left_scale", 1), pd.get("right_scale", 1))
)
ref_sine2pi = _width_test(
    lambda X, pd: (
        pd["amp"] * ref_sine_edge_2pi(X, pd["pos"] + (pd["width"] + pd["plateau"]) / 2, pd["width"] + pd["plateau"])
    )
)


def ref_tanh(X, pd, cp={}):
    p, w, amp, eps = pd["pos"], pd["width"], pd["amp"], pd["epsilon"]
    tau = w / 2
    m1 = ((X - p) >= 1e-10) & ((X - p) - w / 2 < 1e-10)
    m2 = ((X - p) - w / 2 >= 1e-10) & ((X - p) - w <= 1e-10)
    rise = (amp * np.tanh((2 * eps * (X - p)) / tau)) * (m1 + 0j)
    fall = (amp * np.tanh((2 * eps * (2 * tau - (X - p))) / tau)) * (m2 + 0j)
    return rise + fall


def ref_hyper(X, pd, cp={}):
    p, w, amp, eps = pd["pos"], pd["width"], pd["amp"], pd["epsilon"]
    tau = w
    g = np.cosh(eps / 2) - np.cosh(eps * ((X - p) / tau - 0.5))
    m1 = ((X - p) >= 1e-20) & ((X - p) - w / 2 <= 1e-20)
    m2 = ((X - p) - w / 2 >= 1e-20) & ((X - p) - w <= 1e-20)
    y = g * (m1 + 0j) + g * (m2 + 0j)
    y = y / np.max(y.real)
    return amp * y


REF_TABLE = {
    "sinedpi": ref_sine2pi,
    "sine": ref_sine,
    "square": ref_square,
    "cos": ref_cosine,
    "hcos_asys": ref_hcosine_asys,
    "hcos": ref_hcosine,
    "tanh": ref_tanh,
    "hyper": ref_hyper,
    "sine_edge": ref_sine_edge,
}


def ref_carrier(X, freq, ph=0, imb=0):
    A = ws.sq2 * np.cos(ws.pi4 + imb)
    B = ws.sq2 * np.sin(ws.pi4 + imb)
    p2 = PI / 2 + ph
    theta = (2 * PI * freq) * X
    return A * np.cos(theta) - (1j * B) * np.cos(theta + p2)


def ref_rng(pd, st, srate, N):
    dur = pd["width"] + pd["plateau"]
    a = int((pd["pos"] - st) * srate)
    b = int(dur * srate)
    return max(a - 5, 0), min(a + b + 5, N)


def ref_cal_iir_coef(v):
    A, B, tau, Ts = v
    lam = (2 * A) * tau + (2 * B) * tau + A * Ts
    return [((2 * tau) + Ts) / lam - 1, ((-2 * tau) + Ts) / lam + 1, ((2 * A) * tau + (2 * B) * tau - A * Ts) / lam - 1]


def ref_iir(b0, b1, a1, x):
    y = np.zeros_like(x)
    s = 0
    for n in range(len(x)):
        y[n] = b0 * x[n] + s
        s = b1 * x[n] - (-a1) * y[n]
    return y


def ref_pdc2pulse(pds, li):
    N, srate, gof = li["N"], li["srate"], li["offset_global"]
    tx_st = li.get("st", 0)
    tx_ed = tx_st + N / srate
    X = np.linspace(tx_st, tx_ed, N, endpoint=False)
    W = np.zeros(N, dtype=complex) + gof
    S = np.zeros(N, dtype=complex) + gof
    bias = gof
    for pd in pds:
        st, ed = ref_rng(pd, tx_st, srate, N)
        if "edge_shape" in pd:
            st = st + 5
            wX = X[st:]
            edge = (pd["amp"] - bias) * REF_TABLE[pd["edge_shape"]](wX, pd["pos"] + pd["width"] / 2, pd["width"]) + bias
            W[st:] = edge
            S[st:] = edge
            bias = pd["amp"]
            continue
        if ed - st < 2:
            continue
        wX = X[st:ed]
        f = REF_TABLE[pd["shape"]] if isinstance(pd["shape"], str) else pd["shape"]
        sh = f(wX, pd, {})
        sh += ((1j * np.gradient(sh)) * srate) * pd.get("drag_scale", 0)
        for d in pd.get("drag_list", []):
            sh += ((1j * np.gradient(sh)) * srate) * d
        drag_t = pd.get("drag_detuning", 0)
        center = (pd["width"] + pd["plateau"]) / 2 + pd["pos"]
        sh = ((pd.get("amp_scale", 1) * np.exp(1j * (pd["phase"] + pd["phase1"]))) * sh) * np.exp(
            ((2j * PI) * drag_t) * (wX - center)
        )
        W[st:ed] += sh * ref_carrier(wX, pd["freq"])
        S[st:ed] += sh
    if isinstance(li.get("extra"), dict):
        Y = W.copy() - gof
        for c in (ref_cal_iir_coef(v) for v in li["extra"].values()):
            b0, b1, a1 = np.array(c) + (1, -1, 1)
            Y = ref_iir(b0, b1, a1, Y)
        W[:] = Y + gof
    return X, W, S


def assert_close(got, want, tol=1e-12):
    assert got.dtype == want.dtype and got.shape == want.shape
    scale = max(np.max(np.abs(want)), 1e-300) if want.size else 1.0
    np.testing.assert_array_less(np.abs(got - want), tol * scale + 1e-300)


def pulse(**kw):
    pd = {
        "pos": 20e-9,
        "width": 40e-9,
        "plateau": 0,
        "amp": 0.5,
        "shape": "cos",
        "freq": 150e6,
        "phase": 0.3,
        "phase1": 0.1,
    }
    pd.update(kw)
    return pd


LI = {"N": 400, "srate": 2e9, "offset_global": 0.0}

# ---------------------------------------------------------------------------
# Shapes and edges


def test_shape_table_is_the_module_functions_in_order():
    assert list(ws.shapeTable) == [
        "sinedpi",
        "sine",
        "square",
        "cos",
        "hcos_asys",
        "hcos",
        "tanh",
        "hyper",
        "sine_edge",
    ]
    funcs = [ws.sine2pi, ws.sine, ws.square, ws.cosine, ws.hcosine_asys, ws.hcosine, ws.tanh, ws.hyper, ws.sine_edge]
    assert all(ws.shapeTable[k] is f for k, f in zip(ws.shapeTable, funcs))
    assert ws.pi == np.pi and ws.pi4 == np.pi / 4 and ws.sq2 == np.sqrt(2)


s4 = np.sqrt(2) / 4
T1, T2 = np.tanh(1), np.tanh(2)
HY = 3 * (np.cosh(1) - np.cosh(0.5)) / (np.cosh(1) - 1)


@pytest.mark.parametrize(
    "f, X, args, want",
    [
        (ws.cosine, range(6), ({"pos": 0, "width": 4, "plateau": 0, "amp": 1},), [0, 0.5, 1, 0.5, 0, 0]),
        (ws.cosine, range(7), ({"pos": 0, "width": 4, "plateau": 1, "amp": 1},), [0, 0.5, 1, 1, 0.5, 0, 0]),
        (ws.sine2pi, range(6), ({"pos": 0, "width": 4, "plateau": 0, "amp": 2},), [0, -2, 0, 2, 0, 0]),
        (
            ws.tanh,
            range(-1, 6),
            ({"pos": 0, "width": 4, "epsilon": 1, "amp": 1, "plateau": 10},),
            [0, 0, T1, T2, T1, 0, 0],
        ),
        (ws.hyper, range(6), ({"pos": 0, "width": 4, "epsilon": 2, "amp": 3},), [0, HY, 3, HY, 0, 0]),
        (
            ws.square,
            [0.5e-6, 1e-6, 2e-6, 3e-6 - 1e-15, 3e-6],
            ({"pos": 1e-6, "width": 0, "plateau": 2e-6, "amp": 0.7},),
            [0, 0.7, 0.7, 0.7, 0],
        ),
        (ws.sine_edge, [-2, -1, -0.5, 0, 0.5, 1, 2], (0, 2), [0, 0, 0.5 - s4, 0.5, 0.5 + s4, 1, 1]),
        (ws.sine_edge, [5 - 6e-11, 5 + 5e-11], (5, 0), [0, 1]),
        (ws.sine_edge_2pi, [-2, -1, 0, 1, 2], (0, 4), [0, -1, 0, 1, 0]),
    ],
)
def test_worked_values(f, X, args, want):
    got = f(np.array(X, dtype=float), *args)
    assert got.dtype == np.complex128 and got.shape == (len(X),)
    np.testing.assert_allclose(got.real, want, atol=1e-15)
    assert not got.imag.any()


def test_hyper_peak_is_exactly_amp_off_centre_and_masked_samples_stay_zero():
    X = np.linspace(0, 4, 40, endpoint=False) + 0.013
    y = ws.hyper(X, {"pos": 0, "width": 4, "epsilon": 3.3, "amp": 0.37})
    assert np.max(y.real) == 0.37
    # far outside the arch cosh overflows; those samples are masked off and stay 0
    far = ws.hyper(np.array([1.0, 2.0, 50.0]), {"pos": 0, "width": 4, "epsilon": 100, "amp": 1})
    assert np.isfinite(far).all() and far[2] == 0 and far[1] == 1


SHAPE_KEYS = {
    "cos": ["width", "pos", "amp", "plateau"],
    "sine": ["width", "pos", "amp", "plateau"],
    "hcos": ["width", "pos", "amp", "plateau"],
    "hcos_asys": ["width", "pos", "amp", "plateau"],
    "sinedpi": ["width", "pos", "plateau", "amp"],
    "tanh": ["pos", "width", "amp", "epsilon"],
    "hyper": ["pos", "width", "amp", "epsilon"],
    "square": ["pos", "width", "plateau", "amp"],
}
BASE = {"pos": 1.0, "width": 4.0, "plateau": 1.5, "amp": 0.8 - 0.3j, "epsilon": 2.5}


@pytest.mark.parametrize("key", list(SHAPE_KEYS))
def test_shapes_match_reference_and_read_keys_in_order(key):
    f = ws.shapeTable[key]
    X = np.linspace(-1, 9, 1001)
    variants = [dict(BASE), dict(BASE, width=0.0)]
    if key == "sine":
        variants += [dict(BASE, scale_a=0.2, scale_b=0.9), dict(BASE, scale_a=1, scale_b=0.25)]
    if key == "hcos_asys":
        variants += [dict(BASE, left_scale=2, right_scale=0.5)]
    for pd in variants:
        if key in ("tanh", "hyper") and pd["width"] == 0:
            continue
        assert_close(f(X, pd), REF_TABLE[key](X, pd))
        assert_close(f(X=X, pd=pd, cp={}), REF_TABLE[key](X, pd))
    order = SHAPE_KEYS[key]
    for i, missing in enumerate(order):
        with pytest.raises(KeyError) as e:
            f(X, {k: BASE[k] for k in order[:i]})
        assert e.value.args == (missing,)


@pytest.mark.parametrize(
    "a, b, pd",
    [
        ("sine", "cos", {}),
        ("sine", "hcos", {"scale_a": 0.5, "scale_b": 1}),
        ("hcos_asys", "hcos", {"left_scale": 1, "right_scale": 1}),
    ],
)
def test_shape_identities(a, b, pd):
    X = np.linspace(-1, 9, 301)
    p = dict(BASE, **pd)
    np.testing.assert_array_equal(ws.shapeTable[a](X, p), ws.shapeTable[b](X, p))
    if a == "sine":
        q = dict(p, scale_a=p.get("scale_b", 1), scale_b=p.get("scale_a", 0))
        np.testing.assert_array_equal(ws.sine(X, q), ws.sine(X, p))


def test_degenerate_edges_give_nan_not_errors():
    assert np.isnan(ws.sine_edge(np.array([-2.0, 0, 2]), 0, 2, 0.5, 0.5).real).all()
    with np.errstate(invalid="ignore"):
        assert np.isnan(ws.nr(np.array([3.0, 3.0]))).all()
    np.testing.assert_array_equal(ws.sine_edge([-3.0, 1, 3], 0, 2, 1, 0), ws.sine_edge([-3.0, 1, 3], 0, 2))


def test_edge_helpers():
    assert ws.mn(3, 2) == (2, 3) and ws.mn(b := 2.0, b) == (2.0, 2.0)
    assert (ws.fr(5, 3, 1), ws.fr(0, 3, 1), ws.fr(2, 1, 3)) == (3, 1, 3)
    np.testing.assert_array_equal(ws.nr([2, 4, 6]), [0, 0.5, 1])
    np.testing.assert_array_equal(ws.square_edge([0, 1, 2], 1), [False, True, True])
    np.testing.assert_array_equal(ws.grad(np.array([1, 4, 9, 16])), [3, 4, 6, 7])
    np.testing.assert_array_equal(ws.grad(np.array([5])), [0])
    assert ws.grad(np.array([])).shape == (0,)
    c = np.array([1 + 1j, 2 - 1j, 4j])
    np.testing.assert_array_equal(ws.grad(c), np.gradient(c))
    x = np.linspace(-1, 1, 5)
    np.testing.assert_array_equal(ws.seige(x, 0.2, 0.9, 2), ref_seige(x, 0.2, 0.9, 2))
    assert ws.seige(x=1.0, a=0, b=1, w=2) == ref_seige(1.0, 0, 1, 2)
    assert ws.seige2pi(1.0, 4) == (2.0 * np.pi) * 0.25
    with pytest.raises(ZeroDivisionError):
        ws.seige2pi(1.0, 0)
    with pytest.raises(TypeError):
        ws.seige(1, 2, 3)


def test_carrier():
    X = np.linspace(0, 1e-7, 257)
    c = ws.carrier(X, 150e6)
    assert abs(c[0] - 1) < 1e-15
    assert_close(c, ref_carrier(X, 150e6))
    d = ws.carrier(X, freq=150e6, ph=0.4)
    np.testing.assert_array_equal(d.real, c.real)
    assert_close(d, ref_carrier(X, 150e6, 0.4))
    assert_close(ws.carrier(X, 150e6, 0.4, 0.1), ref_carrier(X, 150e6, 0.4, 0.1))


# ---------------------------------------------------------------------------
# Sampler


@pytest.mark.parametrize("tx_st", [0, 3e-7, 1e-3])
def test_sampler_matches_reference_on_a_line_with_every_feature(tx_st):
    g = np.random.default_rng(7)
    N, srate = 3000, 2e9
    t0, t1 = tx_st - 20e-9, tx_st + N / srate + 20e-9
    shapes = ["cos", "sine", "hcos", "hcos_asys", "sinedpi", "square", "tanh", "hyper"]
    pds = []
    for k in range(60):
        sh = shapes[k % len(shapes)]
        pd = {
            "pos": g.uniform(t0, t1),
            "width": g.uniform(4e-9, 60e-9),
            "plateau": g.choice([0, g.uniform(0, 30e-9)]),
            "amp": g.uniform(-1, 1),
            "shape": sh,
            "freq": g.uniform(-6e9, 6e9),
            "phase": g.uniform(-3, 3),
            "phase1": g.uniform(-1, 1),
            "epsilon": g.uniform(0.5, 5),
            "scale_a": 0.1,
            "scale_b": 0.8,
            "left_scale": 1.3,
            "right_scale": 0.7,
        }
        if k % 3 == 0:
            pd["drag_scale"] = g.uniform(-1e-9, 1e-9)
        if k % 4 == 0:
            pd["drag_list"] = [g.uniform(-1e-9, 1e-9), g.uniform(-1e-9, 1e-9)]
        if k % 5 == 0:
            pd["drag_detuning"] = g.uniform(-50e6, 50e6)
        if k % 7 == 0:
            pd["amp_scale"] = g.uniform(0.5, 2)
        if k % 6 == 0:
            pd["amp"] = complex(g.uniform(-1, 1), g.uniform(-1, 1))
        pds.append(pd)
        if k % 15 == 14:
            pds.append(
                {
                    "pos": g.uniform(t0, t1),
                    "width": g.uniform(0, 20e-9),
                    "plateau": 0,
                    "amp": g.uniform(-1, 1),
                    "edge_shape": "sine_edge",
                }
            )
    pds.append(dict(pds[0], shape=ws.cosine, pos=tx_st + 100e-9))
    li = {
        "N": N,
        "srate": srate,
        "offset_global": 0.25,
        "st": tx_st,
        "extra": {"a": (1.0, 0.1, 30e-9, 0.5e-9), "b": (0.9, -0.05, 300e-9, 0.5e-9)},
    }
    X, W, S = ws.pdc2pulse(pds, li)
    Xr, Wr, Sr = ref_pdc2pulse(pds, li)
    np.testing.assert_array_equal(X, Xr)
    assert_close(W, Wr)
    assert_close(S, Sr)


def test_sampling_lines_together_equals_one_by_one():
    """_sample_lines (every line read, then all sampled in one stretch) gives each line's
    pdc2pulse bit for bit, and fails as pdc2pulse fails on the first bad line."""
    pd = {
        "pos": 1e-8,
        "width": 4e-8,
        "plateau": 2e-8,
        "amp": 0.5,
        "shape": "cos",
        "freq": 1e8,
        "phase": 0.3,
        "phase1": 0,
    }
    lines = [
        ([pd, dict(pd, pos=6e-8, drag_scale=1e-9)], {"N": 400, "srate": 2e9, "offset_global": 0.0}),
        ([], {"N": 0, "srate": 1e9, "offset_global": 0.1}),
        ([dict(pd, shape=ws.cosine)], {"N": 5000, "srate": 1e9, "offset_global": 0.25, "st": 1e-8}),
    ]
    together = ws._sample_lines(lines)
    assert len(together) == len(lines)
    for got, (pds, li) in zip(together, lines):
        assert all(a.tobytes() == b.tobytes() for a, b in zip(got, ws.pdc2pulse(pds, li)))
    bad = lines + [([{"pos": 0}], lines[0][1])]
    with pytest.raises(KeyError) as e1:
        ws.pdc2pulse(*bad[-1])
    with pytest.raises(KeyError) as e2:
        ws._sample_lines(bad)
    assert e1.value.args == e2.value.args and getattr(e1.value, "__notes__", None) == getattr(
        e2.value, "__notes__", None
    )


@pytest.mark.parametrize("srate, tx_st", [(2e9, 0), (3e9, 1.7e-6), (2.4e9, -3.1e-7), (1e9, 1e-3)])
def test_pulses_on_grid_points_have_exact_edges(srate, tx_st):
    li = {"N": 600, "srate": srate, "offset_global": 0, "st": tx_st}
    X, _, _ = ws.pdc2pulse([], li)
    pds = [
        pulse(shape=sh, pos=X[k], width=w * (X[1] - X[0]), plateau=X[k + m] - X[k], epsilon=2.0)
        for k, (sh, w, m) in enumerate(
            [
                ("square", 0, 17),
                ("square", 3, 40),
                ("tanh", 20, 0),
                ("hyper", 30, 0),
                ("sinedpi", 0, 25),
                ("cos", 16, 9),
            ],
            start=1,
        )
        for k in [k * 90]
    ]
    for pd in pds:
        _, _, S = ws.pdc2pulse([pd], li)
        _, _, Sr = ref_pdc2pulse([pd], li)
        np.testing.assert_array_equal(S != 0, Sr != 0)
        assert_close(S, Sr)


def test_plain_pulse_is_phase_times_shape_times_carrier():
    pd = pulse(amp_scale=1.5)
    X, W, S = ws.pdc2pulse([pd], LI)
    st, ed = ws.rng(pd, 0, 2e9, 400)
    env = 1.5 * np.exp(0.4j) * ws.cosine(X[st:ed], pd)
    assert_close(S[st:ed], env)
    assert_close(W[st:ed], env * ws.carrier(X[st:ed], 150e6))
    assert not S[:st].any() and not S[ed:].any()


def test_drag_coefficients_apply_one_after_the_other():
    base = pulse(phase=0, phase1=0, freq=0)
    _, _, S0 = ws.pdc2pulse([base], LI)
    _, _, S2 = ws.pdc2pulse([dict(base, drag_scale=0.3e-9, drag_list=[0.2e-9])], LI)
    _, _, S3 = ws.pdc2pulse([dict(base, drag_list=[0.3e-9, 0.2e-9])], LI)
    st, ed = ws.rng(base, 0, 2e9, 400)
    sh = S0[st:ed].copy()
    for d in (0.3e-9, 0.2e-9):
        sh = sh + 1j * np.gradient(sh) * 2e9 * d
    assert_close(S2[st:ed], sh)
    np.testing.assert_array_equal(S2, S3)
    one_shot = S0[st:ed] + 1j * np.gradient(S0[st:ed]) * 2e9 * 0.5e-9
    assert np.max(np.abs(S2[st:ed] - one_shot)) > 1e-6  # the second term differentiates the first


def test_detuning_rotates_about_the_pulse_centre():
    base = pulse(freq=0, phase=0, phase1=0)
    _, _, S0 = ws.pdc2pulse([base], LI)
    X, _, S1 = ws.pdc2pulse([dict(base, drag_detuning=25e6)], LI)
    assert_close(S1, S0 * np.exp(2j * np.pi * 25e6 * (X - 40e-9)))


def test_windows_are_clipped_and_short_windows_skipped():
    N = 100
    li = {"N": N, "srate": 1e9, "offset_global": 0}
    straddle = pulse(pos=-10e-9, freq=0)
    X, _, S = ws.pdc2pulse([straddle], li)
    want = ws.cosine(X[:35], straddle) * np.exp(0.4j)
    assert_close(S[:35], want)
    # wholly outside, or fewer than two samples: nothing, and keys after the window are not even read
    for pd in (
        {"pos": -1e-6, "width": 1e-9, "plateau": 0},
        {"pos": 200e-9, "width": 1e-9, "plateau": 0},
        {"pos": 104e-9, "width": 0, "plateau": 0},
    ):
        _, W, S = ws.pdc2pulse([pd], li)
        assert not W.any() and not S.any()


def test_overlapping_pulses_add():
    a, b = pulse(), pulse(pos=35e-9, shape="hcos", phase=1.0)
    _, Wa, Sa = ws.pdc2pulse([a], LI)
    _, Wb, Sb = ws.pdc2pulse([b], LI)
    _, W, S = ws.pdc2pulse([a, b], LI)
    assert_close(W, Wa + Wb)
    assert_close(S, Sa + Sb)


def step(pos, amp, width=4e-9):
    return {"pos": pos, "width": width, "plateau": 0, "amp": amp, "edge_shape": "sine_edge"}


def test_bias_steps_overwrite_and_order_matters():
    li = {"N": 200, "srate": 1e9, "offset_global": 0.1}
    p = pulse(pos=50e-9, width=60e-9)
    s = step(80e-9, 0.5)
    X, W, S = ws.pdc2pulse([p, s], li)
    assert_close(S[80:], 0.4 * ws.sine_edge(X[80:], 82e-9, 4e-9) + 0.1)
    np.testing.assert_array_equal(W[80:], S[80:])
    _, Wp, Sp = ws.pdc2pulse([p], li)
    np.testing.assert_array_equal(S[:80], Sp[:80])
    # listed after the step, the pulse rides on the new level
    _, W2, S2 = ws.pdc2pulse([s, p], li)
    assert_close(S2, S + np.where(np.arange(200) >= 80, Sp - 0.1, 0))
    # a step at a < 5 leaves samples 0..4; one past the end changes nothing but sets the level
    _, _, S3 = ws.pdc2pulse([step(1e-9, 0.5), step(500e-9, -1.0), step(150e-9, 0.0)], li)
    assert (S3[:5] == 0.1).all() and S3[6] != 0.1
    assert_close(S3[150:], 1.0 * ws.sine_edge(X[150:], 152e-9, 4e-9) - 1.0)


def test_filters_act_on_w_without_its_level_and_never_on_s():
    pds = [pulse(), step(120e-9, 0.3)]
    f1, f2 = (1.0, 0.3, 20e-9, 0.5e-9), (1.1, -0.1, 100e-9, 0.5e-9)
    li = dict(LI, offset_global=0.2)
    _, W0, S0 = ws.pdc2pulse(pds, li)
    X, W, S = ws.pdc2pulse(pds, dict(li, extra={"x": f1, "y": f2}))
    np.testing.assert_array_equal(S, S0)
    want = ws.fix(X, W0 - 0.2, [ws.cal_iir_coef(f1), ws.cal_iir_coef(f2)], None) + 0.2
    assert_close(W, want)
    _, Wn, _ = ws.pdc2pulse(pds, dict(li, extra=[f1]))
    np.testing.assert_array_equal(Wn, W0)
    _, We, _ = ws.pdc2pulse([], dict(li, extra={}))
    assert (We == 0.2).all()


def test_callable_shape_equals_table_shape_and_gets_a_window():
    seen = []

    def mine(X, pd, cp):
        seen.append((X.copy(), cp))
        return ws.hcosine(X, pd)

    pd = pulse(shape="hcos", drag_scale=0.2e-9, drag_detuning=3e6)
    _, W, S = ws.pdc2pulse([pd], LI)
    X, W2, S2 = ws.pdc2pulse([dict(pd, shape=mine)], LI)
    np.testing.assert_array_equal(W, W2)
    np.testing.assert_array_equal(S, S2)
    st, ed = ws.rng(pd, 0, 2e9, 400)
    np.testing.assert_array_equal(seen[0][0], X[st:ed])
    assert seen[0][1] == {}


@pytest.mark.parametrize(
    "result, err",
    [
        (lambda X: np.zeros(len(X) - 1, complex), ValueError),
        (lambda X: np.zeros(len(X)), TypeError),
        (lambda X: 1 / 0, ZeroDivisionError),
    ],
)
def test_callable_shape_failures(result, err):
    with pytest.raises(err):
        ws.pdc2pulse([pulse(shape=lambda X, pd, cp: result(X))], LI)


@pytest.mark.parametrize("conv", [np.float64, np.float32, lambda v: v, complex])
def test_numbers_of_any_python_or_numpy_kind(conv):
    pd = pulse(width=40e-9, amp=0.5, drag_scale=1e-10, phase=0.25, phase1=0.5)
    want = ws.pdc2pulse([pd], LI)
    num = {k: (conv(v) if k in ("amp", "drag_scale") else np.float64(v)) for k, v in pd.items() if k != "shape"}
    got = ws.pdc2pulse([dict(num, shape="cos", plateau=np.int64(0), amp_scale=True)], dict(LI, N=np.int32(400)))
    for g, w in zip(got, want):
        assert_close(g, w, 1e-6 if conv is np.float32 else 1e-15)


def test_inputs_are_not_modified_and_results_are_new():
    pds = [pulse(drag_list=[1e-10]), step(100e-9, 0.2)]
    li = dict(LI, extra={"a": [1.0, 0.1, 1e-8, 5e-10]})
    keep = copy.deepcopy((pds, li))
    X, W, S = ws.pdc2pulse(pds, li)
    assert (pds, li) == keep
    assert X.dtype == np.float64 and W.dtype == S.dtype == np.complex128
    assert not np.shares_memory(W, S)


def test_time_grid_is_exact():
    li = {"N": 1000, "srate": 3e9, "offset_global": 0, "st": 1.25e-6}
    X, _, _ = ws.pdc2pulse([], li)
    step_ = ((1.25e-6 + 1000 / 3e9) - 1.25e-6) / 1000
    np.testing.assert_array_equal(X, 1.25e-6 + np.arange(1000) * step_)
    X0, W0, S0 = ws.pdc2pulse([], {"N": 0, "srate": 1e9, "offset_global": 1})
    assert X0.shape == W0.shape == S0.shape == (0,)


@pytest.mark.parametrize(
    "drop, extra, missing",
    [
        ({"width", "plateau", "pos"}, {}, "width"),
        ({"plateau", "amp"}, {}, "plateau"),
        ({"pos", "shape"}, {}, "pos"),
        ({"shape", "amp", "phase"}, {}, "shape"),
        ({"amp", "phase"}, {}, "amp"),
        ({"epsilon", "phase"}, {"shape": "tanh"}, "epsilon"),
        ({"phase", "phase1", "freq"}, {"drag_list": [0]}, "phase"),
        ({"phase1", "freq"}, {}, "phase1"),
        ({"freq"}, {}, "freq"),
        ({"amp", "shape", "freq"}, {"edge_shape": "sine_edge"}, "amp"),
        ({"amp"}, {"edge_shape": "nope"}, "nope"),
        ({"phase"}, {"shape": "nope"}, "nope"),
    ],
)
def test_first_missing_key_is_reported(drop, extra, missing):
    pd = {k: v for k, v in pulse(**extra).items() if k not in drop}
    with pytest.raises(KeyError) as e:
        ws.pdc2pulse([pulse(), pd], LI)
    assert e.value.args == (missing,)


@pytest.mark.parametrize(
    "pds, li, err, text",
    [
        ([pulse(shape=5)], LI, TypeError, "'shape': 5"),
        ([pulse(shape="sine_edge")], LI, TypeError, "edge function"),
        ([step(1e-9, 1) | {"edge_shape": "cos"}], LI, TypeError, "edge function"),
        ([pulse(amp="big")], LI, TypeError, "'amp'"),
        ([pulse(pos=float("nan"))], LI, ValueError, "NaN"),
        ([], {"srate": 1e9, "offset_global": 0}, KeyError, "N"),
        ([], {"N": 4, "srate": 1e9}, KeyError, "offset_global"),
        ([], {"N": -1, "srate": 1e9, "offset_global": 0}, ValueError, "non-negative"),
        ([], {"N": 4.0, "srate": 1e9, "offset_global": 0}, TypeError, "integer"),
        ([], {"N": 4, "srate": 0, "offset_global": 0}, ZeroDivisionError, "srate"),
        ([], {"N": 2**62, "srate": 1e9, "offset_global": 0}, MemoryError, None),
        ([], {"N": 10**30, "srate": 1e9, "offset_global": 0}, MemoryError, None),
        ([], {"N": 2**40, "srate": 1e9, "offset_global": 0}, MemoryError, None),
        ([], {"N": 4, "srate": 1e9, "offset_global": 0, "extra": {"a": (0, 0, 1, 1)}}, ZeroDivisionError, None),
        ([], {"N": 4, "srate": 1e9, "offset_global": 0, "extra": {"a": (1, 0, 1)}}, ValueError, "unpack"),
    ],
)
def test_sampler_errors(pds, li, err, text):
    with pytest.raises(err, match=text):
        ws.pdc2pulse(pds, li)


def test_argument_counts():
    with pytest.raises(TypeError):
        ws.pdc2pulse([])
    with pytest.raises(TypeError):
        ws.rng({}, 0, 1)
    with pytest.raises(TypeError):
        ws.mpdc(a={})
    with pytest.raises(TypeError):
        ws.carrier([0.0])


def test_rng_and_mpdc():
    pd = {"pos": 3, "width": 2, "plateau": 1}
    assert ws.rng(pd, 0, 2, 100) == (1, 17)
    assert ws.rng(pd=pd, st=0, srate=2, N=10) == (1, 10)
    assert ws.rng({"pos": 1e-6, "width": 4e-8, "plateau": 0}, 0, 2e9, 10**4) == (1995, 2085)
    assert ws.rng({"pos": -1.0, "width": 0.5, "plateau": 0}, 0, 10, 100) == (0, 0)
    p1, p2, p3 = {"n": 1}, {"n": 2}, {"n": 3}
    a = {"a": [p1]}
    r = ws.mpdc(a, {"a": [p2], "b": [p3]})
    assert r == {"a": [p1, p2], "b": [p3]} and r["a"][0] is p1 and r["a"] is not a["a"]
    assert a == {"a": [p1]} and ws.mpdc() == {}


# ---------------------------------------------------------------------------
# Filters


def test_cal_iir_coef_and_identity_filter():
    v = (0.9, 0.2, 40e-9, 0.5e-9)
    np.testing.assert_allclose(ws.cal_iir_coef(v), ref_cal_iir_coef(v), rtol=0, atol=1e-16)
    c = ws.cal_iir_coef([1, 0, 1e-8, 1e-9])
    b0, b1, a1 = np.array(c) + (1, -1, 1)
    assert abs(b0 - 1) < 1e-15 and abs(b1 + a1) < 1e-15
    x = np.random.default_rng(1).normal(size=50)
    np.testing.assert_allclose(ws.IIR_filtering(b0, b1, a1, [None, x]), x, atol=1e-13)


def test_iir_step_response_and_complex_values():
    tau, Ts = 1e-6, 1e-10
    b0, b1, a1 = np.array(ws.cal_iir_coef((1, 1, tau, Ts))) + (1, -1, 1)
    y = ws.IIR_filtering(b0, b1, a1, waveform=[None, np.ones(200000)])
    assert abs(y[0] - (2 * tau + Ts) / (4 * tau + Ts)) < 1e-15 and abs(y[-1] - 1) < 1e-3
    z = np.exp(1j * np.linspace(0, 3, 64))
    assert_close(ws.IIR_filtering(0.7, -0.2, 0.4, [None, z]), ref_iir(0.7, -0.2, 0.4, z))


def test_fix_copies_and_chains():
    X = np.linspace(0, 1e-7, 64)
    Y = np.random.default_rng(3).normal(size=64) + 0j
    keep = Y.copy()
    out = ws.fix(X, Y, [], None)
    np.testing.assert_array_equal(out, Y)
    assert out is not Y and not np.shares_memory(out, Y)
    c1, c2 = ws.cal_iir_coef((1, 0.2, 5e-9, 1e-9)), ws.cal_iir_coef((1, -0.1, 2e-8, 1e-9))
    want = ref_iir(*(np.array(c2) + (1, -1, 1)), ref_iir(*(np.array(c1) + (1, -1, 1)), Y))
    assert_close(ws.fix(X, Y, [c1, c2], None), want)
    np.testing.assert_array_equal(Y, keep)
    period = (X[-1] - X[0]) / len(X)
    fir = ws.fix(X=X, Y=Y, iir=None, fir=(10.5 * period * 1e6, 1, [0.5, 0.5]))
    assert fir[10] == 0.5 * Y[10] and fir[11] == 0.5 * Y[11] + 0.5 * Y[10]


def fir_case(n, start_index, taps, adjust=1):
    X = np.arange(n) * 1e-6 * n / (n - 1) if n > 1 else np.zeros(n)
    x = np.arange(1.0, n + 1)
    return ws.FIR_filtering(taps, start_index + 0.5, adjust, [X, x]), x


def test_fir_block():
    y, x = fir_case(10, 3, [1])
    np.testing.assert_array_equal(y, x)
    y, x = fir_case(10, 3, [0.5, 0.5], adjust=2)
    want = x.copy()
    want[3], want[4] = x[3], x[4] + x[3]
    np.testing.assert_array_equal(y, want)
    y, x = fir_case(10, 7, [1, 1, 1, 1, 1])  # stops before the last sample
    assert list(y[7:]) == [8, 9 + 8, 10]
    y, x = fir_case(10, 9, [1, 1])
    np.testing.assert_array_equal(y, x)


@pytest.mark.parametrize(
    "X, start, err, match",
    [
        (np.arange(10.0), -1.0, ValueError, "negative"),
        (np.arange(10.0) * 1e-6, 20.0, IndexError, "^index 22 is out of bounds for axis 0 with size 10$"),
        (np.zeros(1), 0.0, ZeroDivisionError, None),
        (np.zeros(0), 0.0, IndexError, None),
    ],
)
def test_fir_errors(X, start, err, match):
    x = np.ones(len(X))
    with pytest.raises(err, match=match):
        ws.FIR_filtering([1.0], start, 1, [X, x])
    assert (x == 1).all()
