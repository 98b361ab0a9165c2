// tarvix.wavesmith: pulse descriptions, envelope shapes, the line sampler
// `pdc2pulse` and the distortion filters.
//
// The maths lives in cpp/kernel/ (no Python there). This unit reads the
// caller's records into plain structs, in the order in which the sampler reads
// them (so the first missing key is the one reported), runs the kernel on raw
// buffers without the GIL, and hands back numpy arrays.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

#include "kernel/filters.hpp"
#include "kernel/line.hpp"
#include "kernel/numeric.hpp"
#include "kernel/shapes.hpp"
#include "pyutil/names.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/unpack.hpp"

namespace nb = nanobind;
using namespace tarvix;
using kernel::cplx;
using kernel::Shape;
using kernel::ShapeParams;

namespace {

// ---------------------------------------------------------------------------
// Module-lifetime Python objects. They are kept as plain new references and
// never released: module globals outlive the interpreter's last decref.

struct Globals {
    PyObject *np_empty, *np_asarray, *np_ascontiguousarray, *f64, *c128, *mapping_abc;
    PyObject *k_pos, *k_width, *k_plateau, *k_amp, *k_shape, *k_edge_shape, *k_freq, *k_phase, *k_phase1, *k_amp_scale,
        *k_drag_scale, *k_drag_list, *k_drag_detuning, *k_scale_a, *k_scale_b, *k_left_scale, *k_right_scale,
        *k_epsilon, *k_N, *k_srate, *k_offset_global, *k_st, *k_extra;
    PyObject *a_ndim, *a_dtype, *a_kind, *a_shape;
};
Globals G;

void init_names() {
    using py::intern;
#define TARVIX_KEY(name) G.k_##name = intern(#name)
    TARVIX_KEY(pos);
    TARVIX_KEY(width);
    TARVIX_KEY(plateau);
    TARVIX_KEY(amp);
    TARVIX_KEY(shape);
    TARVIX_KEY(edge_shape);
    TARVIX_KEY(freq);
    TARVIX_KEY(phase);
    TARVIX_KEY(phase1);
    TARVIX_KEY(amp_scale);
    TARVIX_KEY(drag_scale);
    TARVIX_KEY(drag_list);
    TARVIX_KEY(drag_detuning);
    TARVIX_KEY(scale_a);
    TARVIX_KEY(scale_b);
    TARVIX_KEY(left_scale);
    TARVIX_KEY(right_scale);
    TARVIX_KEY(epsilon);
    TARVIX_KEY(N);
    TARVIX_KEY(srate);
    TARVIX_KEY(offset_global);
    TARVIX_KEY(st);
    TARVIX_KEY(extra);
#undef TARVIX_KEY
    G.a_ndim = intern("ndim");
    G.a_dtype = intern("dtype");
    G.a_kind = intern("kind");
    G.a_shape = intern("shape");
}

// ---------------------------------------------------------------------------
// Record access

// m[key]; KeyError(key) when missing.
nb::object req(nb::handle m, PyObject *key) { return py::getitem(m, nb::handle(key)); }

// m.get(key): an empty object when missing.
inline nb::object opt(nb::handle m, PyObject *key) { return py::get_or(m, key, nb::handle()); }

[[noreturn]] void raise_not_number(nb::handle v, const char *what, const char *kind) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", what, kind, Py_TYPE(v.ptr())->tp_name);
    throw nb::python_error();
}

// Numbers from the caller's records. `what` names the value in the error
// message; for a pulse-description key it is built only when needed.
struct What {
    const char *text = nullptr;
    PyObject *key = nullptr;
    What(const char *t) : text(t) {}
    explicit What(PyObject *k) : key(k) {}
    std::string str() const {
        if (text) return text;
        const char *k = PyUnicode_AsUTF8(key);
        return std::string("pulse description value '") + (k ? k : "?") + "'";
    }
};

double real_of(nb::handle v, const What &what) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_not_number(v, what.str().c_str(), "a real number");
        py::raise_current();
    }
    return d;
}

cplx cplx_of(nb::handle v, const What &what) {
    if (PyFloat_CheckExact(v.ptr())) return {PyFloat_AS_DOUBLE(v.ptr()), 0.0};
    Py_complex c = PyComplex_AsCComplex(v.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_not_number(v, what.str().c_str(), "a number");
        py::raise_current();
    }
    return {c.real, c.imag};
}

double req_real(nb::handle pd, PyObject *key) { return real_of(req(pd, key), What(key)); }
cplx req_cplx(nb::handle pd, PyObject *key) { return cplx_of(req(pd, key), What(key)); }
double opt_real(nb::handle pd, PyObject *key, double dflt) {
    nb::object v = opt(pd, key);
    return v.is_valid() ? real_of(v, What(key)) : dflt;
}
cplx opt_cplx(nb::handle pd, PyObject *key, cplx dflt) {
    nb::object v = opt(pd, key);
    return v.is_valid() ? cplx_of(v, What(key)) : dflt;
}

// The text form of an object, cut to a readable length.
std::string short_repr(nb::handle o) {
    PyObject *r = PyObject_Repr(o.ptr());
    if (!r) {
        PyErr_Clear();
        return "<unprintable>";
    }
    nb::object ro = nb::steal(r);
    const char *s = PyUnicode_AsUTF8(r);
    if (!s) {
        PyErr_Clear();
        return "<unprintable>";
    }
    std::string t(s);
    if (t.size() > 200) t = t.substr(0, 200) + "...";
    return t;
}

// The items of a sequence, held by a tuple. A caller's list is copied first: the
// conversions of its items run Python code, which could shrink the list under us.
nb::object items_of(nb::handle o, const char *msg) {
    if (PyList_CheckExact(o.ptr())) return py::steal_or_raise(PyList_AsTuple(o.ptr()));
    return py::steal_or_raise(PySequence_Fast(o.ptr(), msg));
}

// ---------------------------------------------------------------------------
// Shape parameters, read in each shape's documented key order.

void read_square(nb::handle pd, ShapeParams &p) {
    p.kind = Shape::square;
    p.pos = req_real(pd, G.k_pos);
    p.width = req_real(pd, G.k_width);
    p.plateau = req_real(pd, G.k_plateau);
    p.amp = req_cplx(pd, G.k_amp);
}

ShapeParams read_shape(Shape kind, nb::handle pd) {
    ShapeParams p;
    p.kind = kind;
    switch (kind) {
        case Shape::square:
            read_square(pd, p);
            break;
        case Shape::cosine:
        case Shape::sine:
        case Shape::hcosine:
        case Shape::hcosine_asys:
        case Shape::sine2pi: {
            double w = req_real(pd, G.k_width);
            if (std::fabs(w) < 1e-14) {
                read_square(pd, p);
                break;
            }
            p.width = w;
            if (kind == Shape::sine2pi) {
                p.pos = req_real(pd, G.k_pos);
                p.plateau = req_real(pd, G.k_plateau);
                p.amp = req_cplx(pd, G.k_amp);
                break;
            }
            if (kind == Shape::cosine) {
                p.a = 0;
                p.b = 1;
            } else if (kind == Shape::sine) {
                p.a = opt_real(pd, G.k_scale_a, 0.0);
                p.b = opt_real(pd, G.k_scale_b, 1.0);
            } else {
                p.a = 0.5;
                p.b = 1;
                if (kind == Shape::hcosine_asys) {
                    p.ls = opt_real(pd, G.k_left_scale, 1.0);
                    p.rs = opt_real(pd, G.k_right_scale, 1.0);
                }
            }
            p.pos = req_real(pd, G.k_pos);
            p.amp = req_cplx(pd, G.k_amp);
            p.plateau = req_real(pd, G.k_plateau);
            break;
        }
        case Shape::tanh:
        case Shape::hyper:
            p.pos = req_real(pd, G.k_pos);
            p.width = req_real(pd, G.k_width);
            p.amp = req_cplx(pd, G.k_amp);
            p.eps = req_real(pd, G.k_epsilon);
            break;
        case Shape::callable:
            break;
    }
    return p;
}

// Table keys in their fixed order. "sine_edge" is an edge function, not an envelope.
struct TableEntry {
    const char *key;
    const char *func;
    Shape kind;
    bool edge;
};
constexpr TableEntry kTable[] = {
    {"sinedpi", "sine2pi", Shape::sine2pi, false},
    {"sine", "sine", Shape::sine, false},
    {"square", "square", Shape::square, false},
    {"cos", "cosine", Shape::cosine, false},
    {"hcos_asys", "hcosine_asys", Shape::hcosine_asys, false},
    {"hcos", "hcosine", Shape::hcosine, false},
    {"tanh", "tanh", Shape::tanh, false},
    {"hyper", "hyper", Shape::hyper, false},
    {"sine_edge", "sine_edge", Shape::square, true},
};

// shapeTable[name] for a table key; KeyError(name) otherwise (TypeError if unhashable).
const TableEntry &table_lookup(nb::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        Py_ssize_t len;
        const char *s = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
        if (!s) py::raise_current();
        std::string_view sv(s, static_cast<size_t>(len));
        for (const TableEntry &e : kTable)
            if (sv == e.key) return e;
    } else if (PyObject_Hash(name.ptr()) == -1) {
        py::raise_current();
    }
    py::raise_key_error(name);
}

// ---------------------------------------------------------------------------
// numpy arrays

struct Buffer {
    Py_buffer view{};
    bool held = false;
    Buffer(nb::handle o, bool writable) {
        if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) < 0)
            py::raise_current();
        held = true;
    }
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    template <class T>
    T *data() const {
        return static_cast<T *>(view.buf);
    }
};

nb::object call1(PyObject *f, nb::handle a) { return py::steal_or_raise(PyObject_CallOneArg(f, a.ptr())); }
nb::object call2(PyObject *f, nb::handle a, PyObject *b) {
    return py::steal_or_raise(PyObject_CallFunctionObjArgs(f, a.ptr(), b, nullptr));
}

nb::object new_array(std::int64_t n, PyObject *dtype) {
    if (n > PY_SSIZE_T_MAX / 16)
        py::raise(PyExc_MemoryError, "cannot allocate arrays of " + std::to_string(n) + " samples");
    nb::object len = py::steal_or_raise(PyLong_FromLongLong(n));
    return call2(G.np_empty, len, dtype);
}

// MemoryError when n samples of `bytes` each exceed the machine's memory and swap
// together. The system may grant such arrays lazily; writing them in full would
// then end with the process killed instead of an error.
void require_memory(std::int64_t n, std::uint64_t bytes) {
#if defined(__linux__)
    struct sysinfo si;
    if (sysinfo(&si) != 0) return;
    std::uint64_t total = (static_cast<std::uint64_t>(si.totalram) + si.totalswap) * si.mem_unit;
    if (static_cast<std::uint64_t>(n) > total / bytes)
        py::raise(PyExc_MemoryError, "cannot allocate arrays of " + std::to_string(n) + " samples");
#else
    (void)n;
    (void)bytes;
#endif
}

Py_ssize_t ndim_of(nb::handle arr) {
    nb::object nd = py::steal_or_raise(PyObject_GetAttr(arr.ptr(), G.a_ndim));
    Py_ssize_t v = PyLong_AsSsize_t(nd.ptr());
    if (v == -1 && PyErr_Occurred()) py::raise_current();
    return v;
}

char kind_of(nb::handle arr) {
    nb::object dt = py::steal_or_raise(PyObject_GetAttr(arr.ptr(), G.a_dtype));
    nb::object k = py::steal_or_raise(PyObject_GetAttr(dt.ptr(), G.a_kind));
    const char *s = PyUnicode_AsUTF8(k.ptr());
    if (!s) py::raise_current();
    return s[0];
}

// Any one-dimensional array-like of real numbers, as a contiguous float64 array.
nb::object real_array(nb::handle obj, const char *what) {
    nb::object arr = call1(G.np_asarray, obj);
    if (ndim_of(arr) != 1) {
        PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional array, got %zd dimensions", what, ndim_of(arr));
        throw nb::python_error();
    }
    if (kind_of(arr) == 'c') {
        PyErr_Format(PyExc_TypeError, "%s must hold real numbers, not complex ones", what);
        throw nb::python_error();
    }
    return call2(G.np_ascontiguousarray, arr, G.f64);
}

// A one-dimensional array-like of numbers as float64 or complex128 (is_complex tells which).
nb::object value_array(nb::handle obj, const char *what, bool &is_complex) {
    nb::object arr = call1(G.np_asarray, obj);
    if (ndim_of(arr) != 1) {
        PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional array, got %zd dimensions", what, ndim_of(arr));
        throw nb::python_error();
    }
    is_complex = kind_of(arr) == 'c';
    return call2(G.np_ascontiguousarray, arr, is_complex ? G.c128 : G.f64);
}

std::size_t len_of(const Buffer &b, std::size_t item) { return static_cast<std::size_t>(b.view.len) / item; }

// ---------------------------------------------------------------------------
// Shape functions as seen from Python: shape(X, pd, cp={}) -> complex array

nb::object run_shape(Shape kind, nb::handle X, nb::handle pd) {
    nb::object xa = real_array(X, "X");
    ShapeParams p = read_shape(kind, pd);
    Buffer xb(xa, false);
    std::size_t n = len_of(xb, sizeof(double));
    nb::object out = new_array(static_cast<std::int64_t>(n), G.c128);
    Buffer ob(out, true);
    std::vector<double> tmp;
    kernel::envelope(p, xb.data<double>(), n, ob.data<cplx>(), tmp);
    return out;
}

// ---------------------------------------------------------------------------
// The sampler

// rng's window from double values, clipped for use as indices: the first sample
// lands in [0, N + 5], the end in [-1, N] (a reversed or empty window stays so).
void window_of(double pos, double width, double plateau, double tx_st, double srate, std::int64_t N, std::int64_t &st,
               std::int64_t &ed) {
    double dur = width + plateau;
    double av = (pos - tx_st) * srate, bv = dur * srate;
    for (double v : {av, bv}) {
        if (std::isnan(v)) py::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        if (std::isinf(v)) py::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    }
    double a = std::trunc(av), b = std::trunc(bv);
    constexpr double lim = 4611686018427387904.0;  // 2^62
    if (std::fabs(a) < lim && std::fabs(b) < lim) {
        auto ai = static_cast<std::int64_t>(a), bi = static_cast<std::int64_t>(b);
        st = std::max<std::int64_t>(ai - 5, 0);
        ed = std::min<std::int64_t>(ai + bi + 5, N);
    } else {
        // exact integer arithmetic, as for any other Python int
        nb::object A = py::steal_or_raise(PyLong_FromDouble(a)), B = py::steal_or_raise(PyLong_FromDouble(b));
        nb::object five = nb::int_(5), zero = nb::int_(0), n = nb::int_(N);
        nb::object s = py::sub(A, five);
        if (py::compare(zero, s, Py_GT)) s = zero;
        nb::object e = py::add(py::add(A, B), five);
        if (py::compare(n, e, Py_LT)) e = n;
        st = py::compare(s, n, Py_GT) ? N + 5 : nb::cast<std::int64_t>(s);
        ed = py::compare(e, zero, Py_LT) ? -1 : nb::cast<std::int64_t>(e);
    }
    st = std::min<std::int64_t>(st, N + 5);
    ed = std::max<std::int64_t>(ed, -1);
}

// A fresh float64 array holding X[st:ed] of the grid.
nb::object grid_slice(const kernel::Line &L, std::int64_t st, std::int64_t ed) {
    nb::object arr = new_array(ed - st, G.f64);
    Buffer b(arr, true);
    double *x = b.data<double>();
    for (std::int64_t k = st; k < ed; ++k) x[k - st] = L.tx_st + static_cast<double>(k) * L.step;
    return arr;
}

// Calls a shape function placed in the pulse description and keeps its envelope.
void call_shape(kernel::Line &L, kernel::PulseOp &op, nb::handle fn, nb::handle pd) {
    nb::object wX = grid_slice(L, op.st, op.ed);
    nb::object cp = py::steal_or_raise(PyDict_New());
    nb::object res = py::steal_or_raise(PyObject_CallFunctionObjArgs(fn.ptr(), wX.ptr(), pd.ptr(), cp.ptr(), nullptr));
    nb::object arr = call1(G.np_asarray, res);
    std::size_t n = static_cast<std::size_t>(op.ed - op.st);
    if (ndim_of(arr) != 1 || static_cast<std::size_t>(PyObject_Length(arr.ptr())) != n) {
        if (PyErr_Occurred()) py::raise_current();
        nb::object shp = py::steal_or_raise(PyObject_GetAttr(arr.ptr(), G.a_shape));
        std::string msg = "shape function returned an array of shape " + short_repr(shp) + " for a window of " +
                          std::to_string(n) + " samples";
        py::raise(PyExc_ValueError, msg);
    }
    if (kind_of(arr) != 'c') {
        nb::object dt = py::steal_or_raise(PyObject_GetAttr(arr.ptr(), G.a_dtype));
        py::raise(PyExc_TypeError, "shape function must return a complex array, got dtype " + short_repr(dt));
    }
    nb::object c = call2(G.np_ascontiguousarray, arr, G.c128);
    Buffer b(c, false);
    op.env_off = L.env.size();
    L.env.insert(L.env.end(), b.data<cplx>(), b.data<cplx>() + n);
}

// Reads one pulse description into an operation; false when the pulse is skipped.
bool read_pd(kernel::Line &L, nb::handle pd, cplx &bias, kernel::PulseOp &op) {
    // rng: width, plateau, then pos
    double width = req_real(pd, G.k_width);
    double plateau = req_real(pd, G.k_plateau);
    double pos = req_real(pd, G.k_pos);
    window_of(pos, width, plateau, L.tx_st, L.srate, L.N, op.st, op.ed);

    if (py::contains(pd, nb::handle(G.k_edge_shape))) {
        nb::object es = req(pd, G.k_edge_shape);
        const TableEntry &e = table_lookup(es);
        cplx target = req_cplx(pd, G.k_amp);
        if (!e.edge) {
            std::string msg = std::string("edge_shape '") + e.key + "' names an envelope, not an edge function";
            py::raise(PyExc_TypeError, msg);
        }
        op.step = true;
        op.st = std::min<std::int64_t>(op.st + 5, L.N);
        op.A = kernel::csub(target, bias);
        op.B = bias;
        op.x0 = pos + width / 2;
        op.w = width;
        bias = target;
        return true;
    }

    if (op.ed - op.st < 2) return false;
    nb::object shape = req(pd, G.k_shape);
    if (PyUnicode_Check(shape.ptr())) {
        const TableEntry &e = table_lookup(shape);
        if (e.edge) py::raise(PyExc_TypeError, "shape 'sine_edge' is an edge function, not an envelope");
        op.shape = read_shape(e.kind, pd);
    } else if (PyCallable_Check(shape.ptr())) {
        op.shape.kind = Shape::callable;
        call_shape(L, op, shape, pd);
    } else {
        py::raise(PyExc_TypeError,
                  "shape of pulse description " + short_repr(pd) + " is neither a key of shapeTable nor callable");
    }

    op.drag_off = L.drag.size();
    L.drag.push_back(opt_cplx(pd, G.k_drag_scale, {0.0, 0.0}));
    if (nb::object dl = opt(pd, G.k_drag_list); dl.is_valid()) {
        nb::object it = py::steal_or_raise(PyObject_GetIter(dl.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object d = nb::steal(item);
            L.drag.push_back(cplx_of(d, "a drag_list coefficient"));
        }
        if (PyErr_Occurred()) py::raise_current();
    }
    op.drag_n = L.drag.size() - op.drag_off;
    op.drag_t = opt_real(pd, G.k_drag_detuning, 0.0);
    if (op.shape.kind == Shape::callable) {
        // the centre is read after the shape ran, which may have changed the record
        width = req_real(pd, G.k_width);
        plateau = req_real(pd, G.k_plateau);
        pos = req_real(pd, G.k_pos);
    }
    op.center = (width + plateau) / 2 + pos;
    cplx amp_scale = opt_cplx(pd, G.k_amp_scale, {1.0, 0.0});
    double ph = req_real(pd, G.k_phase);
    ph = ph + req_real(pd, G.k_phase1);
    op.c0 = kernel::cmul(amp_scale, {std::cos(ph), std::sin(ph)});
    op.freq = req_real(pd, G.k_freq);
    return true;
}

bool is_mapping(nb::handle o) {
    if (PyDict_Check(o.ptr())) return true;
    int r = PyObject_IsInstance(o.ptr(), G.mapping_abc);
    if (r < 0) py::raise_current();
    return r == 1;
}

// cal_iir_coef on one filter description: (A, B, tau, Ts).
kernel::IirCoef iir_coef_of(nb::handle desc) {
    auto items =
        py::unpack<4>(desc, py::Read::as_sequence, "a filter description must be a sequence of (A, B, tau, Ts)");
    double A = real_of(items[0], "filter parameter A"), B = real_of(items[1], "filter parameter B"),
           tau = real_of(items[2], "filter parameter tau"), Ts = real_of(items[3], "filter parameter Ts");
    kernel::IirCoef c;
    if (!kernel::iir_coef(A, B, tau, Ts, c)) py::raise(PyExc_ZeroDivisionError, "float division by zero");
    return c;
}

nb::object pdc2pulse(nb::handle pds, nb::handle li) {
    kernel::Line L;
    nb::object Nobj = req(li, G.k_N);
    nb::object srate_obj = req(li, G.k_srate);
    nb::object gof_obj = req(li, G.k_offset_global);
    nb::object st_obj = opt(li, G.k_st);

    PyObject *Nidx = PyNumber_Index(Nobj.ptr());
    if (!Nidx) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "line information 'N' must be an integer, not %.200s",
                         Py_TYPE(Nobj.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object Nint = nb::steal(Nidx);
    int overflow = 0;
    long long N = PyLong_AsLongLongAndOverflow(Nint.ptr(), &overflow);
    if (N == -1 && PyErr_Occurred()) py::raise_current();
    L.srate = real_of(srate_obj, "line information 'srate'");
    L.gof = cplx_of(gof_obj, "line information 'offset_global'");
    L.tx_st = st_obj.is_valid() ? real_of(st_obj, "line information 'st'") : 0.0;
    if (L.srate == 0) py::raise(PyExc_ZeroDivisionError, "line information 'srate' is 0: division by zero");
    if (overflow > 0) py::raise(PyExc_MemoryError, "cannot allocate arrays of " + short_repr(Nint) + " samples");
    if (overflow < 0 || N < 0) {
        std::string msg = "Number of samples, " + short_repr(Nint) + ", must be non-negative.";
        py::raise(PyExc_ValueError, msg);
    }
    L.N = N;
    double tx_ed = L.tx_st + static_cast<double>(N) / L.srate;
    L.step = N > 0 ? (tx_ed - L.tx_st) / static_cast<double>(N) : 0.0;

    require_memory(N, sizeof(double) + 2 * sizeof(cplx));  // X, W and S live together
    nb::object X = new_array(N, G.f64), W = new_array(N, G.c128), S = new_array(N, G.c128);

    cplx bias = L.gof;
    // Envelopes of callable shapes are held until sampling; past this many
    // samples the pulses read so far are sampled at once.
    const std::size_t env_limit = std::max<std::size_t>(static_cast<std::size_t>(N), std::size_t{1} << 20);
    nb::object it = py::steal_or_raise(PyObject_GetIter(pds.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object pd = nb::steal(item);
        kernel::PulseOp op;
        if (read_pd(L, pd, bias, op)) L.ops.push_back(op);
        if (L.env.size() > env_limit) {
            Buffer xb(X, true), wb(W, true), sb(S, true);
            nb::gil_scoped_release nogil;
            kernel::flush_line(L, xb.data<double>(), wb.data<cplx>(), sb.data<cplx>());
        }
    }
    if (PyErr_Occurred()) py::raise_current();

    if (nb::object extra = opt(li, G.k_extra); extra.is_valid() && is_mapping(extra)) {
        L.filter = true;
        nb::object vals = py::steal_or_raise(PyMapping_Values(extra.ptr()));
        nb::object vit = py::steal_or_raise(PyObject_GetIter(vals.ptr()));
        while (PyObject *item = PyIter_Next(vit.ptr())) {
            nb::object v = nb::steal(item);
            L.iirs.push_back(kernel::Iir::from(iir_coef_of(v)));
        }
        if (PyErr_Occurred()) py::raise_current();
    }

    {
        Buffer xb(X, true), wb(W, true), sb(S, true);
        nb::gil_scoped_release nogil;
        kernel::sample_line(L, xb.data<double>(), wb.data<cplx>(), sb.data<cplx>());
    }
    return nb::make_tuple(X, W, S);
}

// ---------------------------------------------------------------------------
// rng and mpdc work on the caller's numbers with Python arithmetic.

nb::object py_int(nb::handle v) { return py::steal_or_raise(PyNumber_Long(v.ptr())); }

nb::object rng(nb::handle pd, nb::handle st, nb::handle srate, nb::handle N) {
    nb::object dur = py::add(req(pd, G.k_width), req(pd, G.k_plateau));
    nb::object a = py_int(py::mul(py::sub(req(pd, G.k_pos), st), srate));
    nb::object b = py_int(py::mul(dur, srate));
    nb::object five = nb::int_(5), zero = nb::int_(0);
    nb::object lo = py::sub(a, five);
    if (py::compare(zero, lo, Py_GT)) lo = zero;
    nb::object hi = py::add(py::add(a, b), five);
    if (py::compare(N, hi, Py_LT)) hi = nb::borrow(N);
    return nb::make_tuple(lo, hi);
}

nb::object mpdc(nb::args pdcs) {
    nb::dict r;
    for (nb::handle pdc : pdcs) {
        nb::object items = py::steal_or_raise(PyMapping_Items(pdc.ptr()));
        nb::object iit = py::steal_or_raise(PyObject_GetIter(items.ptr()));
        while (PyObject *kv = PyIter_Next(iit.ptr())) {
            nb::object pair = nb::steal(kv);
            nb::object k = py::steal_or_raise(PySequence_GetItem(pair.ptr(), 0));
            nb::object v = py::steal_or_raise(PySequence_GetItem(pair.ptr(), 1));
            PyObject *lst = PyDict_GetItemWithError(r.ptr(), k.ptr());
            if (!lst) {
                if (PyErr_Occurred()) py::raise_current();
                nb::object nl = py::steal_or_raise(PyList_New(0));
                if (PyDict_SetItem(r.ptr(), k.ptr(), nl.ptr()) < 0) py::raise_current();
                lst = nl.ptr();
            }
            nb::object vit = py::steal_or_raise(PyObject_GetIter(v.ptr()));
            while (PyObject *e = PyIter_Next(vit.ptr())) {
                nb::object eo = nb::steal(e);
                if (PyList_Append(lst, e) < 0) py::raise_current();
            }
            if (PyErr_Occurred()) py::raise_current();
        }
        if (PyErr_Occurred()) py::raise_current();
    }
    return r;
}

// ---------------------------------------------------------------------------
// Edge functions and their helpers

// A new complex array of fn(X[k]); `xa` is X already checked as a real array.
template <typename Fn>
nb::object map_times(nb::handle xa, const Fn &fn) {
    Buffer xb(xa, false);
    std::size_t n = len_of(xb, sizeof(double));
    nb::object out = new_array(static_cast<std::int64_t>(n), G.c128);
    Buffer ob(out, true);
    const double *x = xb.data<double>();
    cplx *y = ob.data<cplx>();
    for (std::size_t k = 0; k < n; ++k) y[k] = fn(x[k]);
    return out;
}

// edge(X[k]) + 0i for a real-valued edge function.
template <typename Edge>
nb::object edge_of(nb::handle xa, const Edge &e) {
    return map_times(xa, [&](double t) { return cplx{e(t), 0.0}; });
}

nb::object sine_edge(nb::handle X, nb::handle x0, nb::handle w_, nb::handle a_, nb::handle b_) {
    nb::object xa = real_array(X, "X");
    return edge_of(xa, kernel::SineEdge(real_of(x0, "x0"), real_of(w_, "w_"), real_of(a_, "a_"), real_of(b_, "b_")));
}

nb::object sine_edge_2pi(nb::handle X, nb::handle x0, nb::handle w_) {
    nb::object xa = real_array(X, "X");
    return edge_of(xa, kernel::SineEdge2Pi(real_of(x0, "x0"), real_of(w_, "w_")));
}

// Sequences other than arrays become arrays so that the arithmetic is element-wise.
nb::object as_operand(nb::handle x) {
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) return call1(G.np_asarray, x);
    return nb::borrow(x);
}

nb::object pi_obj() { return py::steal_or_raise(PyFloat_FromDouble(kernel::kPi)); }

nb::object seige(nb::handle x, nb::handle a, nb::handle b, nb::handle w) {
    nb::object xo = as_operand(x);
    nb::object d = py::sub(b, a);
    nb::object t = py::truediv(py::mul(xo, d), w);
    nb::object s = py::truediv(py::sub(py::add(b, a), nb::int_(1)), nb::int_(2));
    return py::mul(pi_obj(), py::add(t, s));
}

nb::object seige2pi(nb::handle x, nb::handle w) {
    nb::object two_pi = py::steal_or_raise(PyFloat_FromDouble(2.0 * kernel::kPi));
    return py::mul(two_pi, py::truediv(as_operand(x), w));
}

nb::object mn(nb::handle A, nb::handle B) {
    nb::object lo = py::compare(B, A, Py_LT) ? nb::borrow(B) : nb::borrow(A);
    nb::object hi = py::compare(B, A, Py_GT) ? nb::borrow(B) : nb::borrow(A);
    return nb::make_tuple(lo, hi);
}

nb::object fr(nb::handle w, nb::handle max_, nb::handle min_) {
    nb::object m = py::compare(max_, w, Py_LT) ? nb::borrow(max_) : nb::borrow(w);
    return py::compare(min_, m, Py_GT) ? nb::borrow(min_) : m;
}

nb::object nr(nb::handle w) {
    nb::object a = call1(G.np_asarray, w);
    nb::object lo = py::steal_or_raise(PyObject_CallMethod(a.ptr(), "min", nullptr));
    nb::object hi = py::steal_or_raise(PyObject_CallMethod(a.ptr(), "max", nullptr));
    return py::truediv(py::sub(a, lo), py::sub(hi, lo));
}

nb::object square_edge(nb::handle X, nb::handle x0) {
    nb::object a = call1(G.np_asarray, X);
    return py::steal_or_raise(PyObject_RichCompare(a.ptr(), x0.ptr(), Py_GE));
}

nb::object grad(nb::handle sh) {
    nb::object a = call1(G.np_asarray, sh);
    if (ndim_of(a) != 1) py::raise(PyExc_TypeError, "grad takes a one-dimensional array");
    Py_ssize_t n = PyObject_Length(a.ptr());
    if (n < 0) py::raise_current();
    if (n < 2) return py::mul(nb::int_(0), a);
    bool cx;
    nb::object v = value_array(a, "sh", cx);
    Buffer vb(v, false);
    nb::object out = new_array(n, cx ? G.c128 : G.f64);
    Buffer ob(out, true);
    if (cx)
        kernel::grad(vb.data<cplx>(), static_cast<std::size_t>(n), ob.data<cplx>());
    else
        kernel::grad(vb.data<double>(), static_cast<std::size_t>(n), ob.data<double>());
    return out;
}

// ---------------------------------------------------------------------------
// Carrier

nb::object carrier(nb::handle X, nb::handle freq, nb::handle ph, nb::handle imb) {
    nb::object xa = real_array(X, "X");
    double f = real_of(freq, "freq");
    kernel::Carrier c(kernel::kPi / 4, std::sqrt(2.0), real_of(ph, "ph"), real_of(imb, "imb"));
    const double wf = (2 * kernel::kPi) * f;
    return map_times(xa, [&](double t) { return c.at(wf * t); });
}

// ---------------------------------------------------------------------------
// Filters

nb::object cal_iir_coef(nb::handle input_list) {
    kernel::IirCoef c = iir_coef_of(input_list);
    nb::list r;
    r.append(nb::float_(c.c0));
    r.append(nb::float_(c.c1));
    r.append(nb::float_(c.c2));
    return r;
}

// Element 1 (the values) of a waveform pair, as a fresh array to filter in place.
nb::object values_copy(nb::handle values, bool &cx) {
    nb::object v = value_array(values, "waveform values", cx);
    return py::steal_or_raise(PyObject_CallMethod(v.ptr(), "copy", nullptr));
}

nb::object pair_item(nb::handle waveform, Py_ssize_t i) {
    return py::steal_or_raise(PySequence_GetItem(waveform.ptr(), i));
}

void run_iir(const kernel::Iir &f, nb::handle arr, bool cx) {
    Buffer b(arr, true);
    std::size_t n = len_of(b, cx ? sizeof(cplx) : sizeof(double));
    nb::gil_scoped_release nogil;
    if (cx)
        kernel::iir_run(f, b.data<cplx>(), b.data<cplx>(), n);
    else
        kernel::iir_run(f, b.data<double>(), b.data<double>(), n);
}

nb::object IIR_filtering(nb::handle b0, nb::handle b1, nb::handle a1, nb::handle waveform) {
    kernel::Iir f{real_of(b0, "b0"), real_of(b1, "b1"), real_of(a1, "a1")};
    bool cx;
    nb::object y = values_copy(pair_item(waveform, 1), cx);
    run_iir(f, y, cx);
    return y;
}

std::vector<double> taps_of(nb::handle b) {
    nb::object seq = items_of(b, "the FIR taps must be a sequence of numbers");
    std::vector<double> t;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) t.push_back(real_of(PySequence_Fast_GET_ITEM(seq.ptr(), i), "an FIR tap"));
    return t;
}

nb::object fir_apply(const std::vector<double> &taps, nb::handle start_time, double adjust, nb::handle times,
                     nb::handle values) {
    bool cx;
    nb::object x = value_array(values, "waveform values", cx);
    nb::object y = py::steal_or_raise(PyObject_CallMethod(x.ptr(), "copy", nullptr));
    bool tcx;
    nb::object t = value_array(times, "waveform times", tcx);
    Buffer tb(t, false);
    std::size_t len = len_of(tb, tcx ? sizeof(cplx) : sizeof(double));
    if (len == 0) py::raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    auto real_at = [&](std::size_t i) { return tcx ? tb.data<cplx>()[i].re : tb.data<double>()[i]; };
    double period = real_at(len - 1) - real_at(0);
    double sampling = period / static_cast<double>(len);
    cplx st = cplx_of(start_time, "start_time");
    if (st.re < 0) py::raise(PyExc_ValueError, "FIR start_time must not be negative");
    if (sampling == 0) py::raise(PyExc_ZeroDivisionError, "FIR sampling period is 0 (fewer than two distinct times)");
    double si = std::trunc((st.re * 1e-6) / sampling);
    if (std::isnan(si)) py::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(si)) py::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (si < 0) py::raise(PyExc_ValueError, "FIR start index is negative (times run backwards)");
    if (taps.empty()) return y;
    if (si >= static_cast<double>(len)) {
        if (si != static_cast<double>(len - 1)) {
            PyErr_Format(PyExc_IndexError, "index %.0f is out of bounds for axis 0 with size %zu", si, len);
            throw nb::python_error();
        }
    }
    auto start = static_cast<std::size_t>(si);
    if (start >= len) return y;
    Buffer xb(x, false), yb(y, true);
    // The values may be fewer than the times: the block then fails on the first
    // sample it would write past them, as indexing the values would.
    std::size_t item = cx ? sizeof(cplx) : sizeof(double);
    std::size_t vlen = std::min(len_of(xb, item), len_of(yb, item));
    std::size_t end = std::min(start + std::min(taps.size(), len), len - 1);
    if (end > start && end > vlen) {
        PyErr_Format(PyExc_IndexError, "index %zu is out of bounds for axis 0 with size %zu", std::max(start, vlen),
                     vlen);
        throw nb::python_error();
    }
    if (cx)
        kernel::fir_block(taps.data(), taps.size(), adjust, xb.data<cplx>(), yb.data<cplx>(), len, start);
    else
        kernel::fir_block(taps.data(), taps.size(), adjust, xb.data<double>(), yb.data<double>(), len, start);
    return y;
}

nb::object FIR_filtering(nb::handle b, nb::handle start_time, nb::handle adjust, nb::handle waveform) {
    std::vector<double> taps = taps_of(b);
    double adj = real_of(adjust, "adjust");
    return fir_apply(taps, start_time, adj, pair_item(waveform, 0), pair_item(waveform, 1));
}

nb::object fix(nb::handle X, nb::handle Y, nb::handle iir, nb::handle fir) {
    bool cx;
    nb::object yp = values_copy(Y, cx);
    if (!iir.is_none()) {
        nb::object it = py::steal_or_raise(PyObject_GetIter(iir.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object F = nb::steal(item);
            auto c3 = py::unpack<3>(F, py::Read::as_sequence, "an IIR coefficient triple must be a sequence");
            kernel::IirCoef c{real_of(c3[0], "b0 - 1"), real_of(c3[1], "b1 + 1"), real_of(c3[2], "a1 - 1")};
            run_iir(kernel::Iir::from(c), yp, cx);
        }
        if (PyErr_Occurred()) py::raise_current();
    }
    if (!fir.is_none()) {
        auto [start_time, adjust, b] =
            py::unpack<3>(fir, py::Read::as_sequence, "an FIR description must be a sequence");
        double adj = real_of(adjust, "adjust");
        std::vector<double> taps = taps_of(b);
        yp = fir_apply(taps, start_time, adj, X, yp);
    }
    return yp;
}

}  // namespace

// ---------------------------------------------------------------------------

NB_MODULE(wavesmith, m) {
    m.doc() = R"doc(Waveform synthesis: pulse descriptions to sampled waveforms.

``pdc2pulse(pds, li)`` samples the pulse descriptions of one line into
``(X, W, S)``: the time grid, the modulated and filtered waveform, and the
baseband envelope. ``shapeTable`` maps shape keys to the envelope functions,
which can also be called directly as ``shape(X, pd, cp={})``.)doc";

    nb::object np = nb::module_::import_("numpy");
    nb::object abc = nb::module_::import_("collections.abc");
    auto keep = [](nb::object o) { return o.release().ptr(); };
    G.np_empty = keep(np.attr("empty"));
    G.np_asarray = keep(np.attr("asarray"));
    G.np_ascontiguousarray = keep(np.attr("ascontiguousarray"));
    G.f64 = keep(np.attr("float64"));
    G.c128 = keep(np.attr("complex128"));
    G.mapping_abc = keep(abc.attr("Mapping"));
    init_names();

    m.attr("pi") = kernel::kPi;
    m.attr("pi4") = kernel::kPi / 4;
    m.attr("sq2") = std::sqrt(2.0);

    // One empty mapping shared as the default `cp` of every shape function; never read.
    nb::dict shared_cp;

    m.def("pdc2pulse", &pdc2pulse, nb::arg("pds").none(), nb::arg("li").none(),
          R"doc(Sample the pulse descriptions of one line.

``pds`` is a sequence of pulse descriptions, processed in order; ``li`` the line
information (``N``, ``srate``, ``offset_global``, optional ``st`` and ``extra``).
Returns ``(X, W, S)``: the ``N`` sample times (float64), the modulated waveform
with the line's constant level and the ``extra`` filters (complex128), and the
baseband envelope (complex128, never filtered). Pulses add; a description with
``edge_shape`` is a bias step that overwrites W and S from its start sample on.
Neither argument is modified. A text ``shape`` selects one of the module's own
envelopes (``shapeTable`` is for reading; changing it does not change what the
sampler computes); a callable ``shape`` is called as ``shape(X_window, pd, {})``
while the descriptions are read. The sampling itself runs without the GIL. An
``N`` whose three arrays could not fit in the machine's memory and swap raises
MemoryError before anything is allocated.)doc");
    m.def("rng", &rng, nb::arg("pd").none(), nb::arg("st").none(), nb::arg("srate").none(), nb::arg("N").none(),
          "Sample window ``(first, end)`` of one pulse description: a margin of 5 samples around "
          "``[pos, pos + width + plateau)``, clipped to ``[0, N]``; the end is exclusive.");
    m.def("mpdc", &mpdc,
          "Merge pulse-description collections (line name -> list), given as positional arguments. "
          "Keys keep their first-seen order; each line's list is a new list holding the same pulse "
          "descriptions, in argument order.");

    m.def("carrier", &carrier, nb::arg("X").none(), nb::arg("freq").none(), nb::arg("ph").none() = 0,
          nb::arg("imb").none() = 0,
          "Carrier ``A cos(2 pi freq X) - i B cos(2 pi freq X + pi/2 + ph)`` with ``A = sq2 cos(pi4 + imb)``, "
          "``B = sq2 sin(pi4 + imb)``: ``exp(2 pi i freq X)`` for ``ph = imb = 0``.");
    // The envelopes callable from Python: shape(X, pd, cp={}) -> complex array.
    // They run the same kernel code as the sampler.
    struct ShapeDef {
        const char *name;
        Shape kind;
        const char *doc;
    };
    static const ShapeDef shape_defs[] = {
        {"square", Shape::square, "Rectangle: ``amp`` on ``[pos, pos + width + plateau)``, 0 elsewhere (complex)."},
        {"cosine", Shape::cosine, "Raised-cosine flanks of ``width/2`` each around a ``plateau`` (table key \"cos\")."},
        {"sine", Shape::sine,
         "Two-edge envelope whose flanks follow the part of a sine set by ``scale_a`` (0) and "
         "``scale_b`` (1) (table key \"sine\")."},
        {"hcosine", Shape::hcosine, "Quarter-sine flanks around a ``plateau`` (table key \"hcos\")."},
        {"hcosine_asys", Shape::hcosine_asys,
         "As ``hcosine`` with the flank widths scaled by ``left_scale`` and ``right_scale`` (table key "
         "\"hcos_asys\")."},
        {"sine2pi", Shape::sine2pi,
         "One full sine period over ``[pos, pos + width + plateau)`` (table key \"sinedpi\")."},
        {"tanh", Shape::tanh,
         "``amp tanh(4 epsilon u / width)`` rising and falling over ``[pos, pos + width]``; plateau ignored."},
        {"hyper", Shape::hyper,
         "``cosh(epsilon/2) - cosh(epsilon (u/width - 1/2))`` over ``[pos, pos + width]``, scaled so that "
         "its largest sample is exactly ``amp``; plateau ignored."},
    };
    for (const ShapeDef &d : shape_defs) {
        Shape kind = d.kind;
        m.def(
            d.name, [kind](nb::handle X, nb::handle pd, nb::handle) { return run_shape(kind, X, pd); },
            nb::arg("X").none(), nb::arg("pd").none(), nb::arg("cp").none() = shared_cp, d.doc);
    }

    m.def("sine_edge", &sine_edge, nb::arg("X").none(), nb::arg("x0").none(), nb::arg("w_").none() = 1e-10,
          nb::arg("a_").none() = 0, nb::arg("b_").none() = 1,
          "Smooth step from 0 to 1 across ``[x0 - w/2, x0 + w/2)`` following the sine from phase "
          "``pi (a - 1/2)`` to ``pi (b - 1/2)``; widths at or below 1e-10 become 1e-10. Complex result.");
    m.def("sine_edge_2pi", &sine_edge_2pi, nb::arg("X").none(), nb::arg("x0").none(), nb::arg("w_").none() = 1e-10,
          "One sine period across ``[x0 - w/2, x0 + w/2)``, 0 elsewhere. Complex result.");
    m.def("square_edge", &square_edge, nb::arg("X").none(), nb::arg("x0").none(), "``X >= x0`` as a boolean array.");
    m.def("seige", &seige, nb::arg("x").none(), nb::arg("a").none(), nb::arg("b").none(), nb::arg("w").none(),
          "Edge phase ``pi (x (b - a) / w + (b + a - 1) / 2)``; element-wise for arrays.");
    m.def("seige2pi", &seige2pi, nb::arg("x").none(), nb::arg("w").none(),
          "Phase ``2 pi x / w``; element-wise for arrays.");
    m.def("mn", &mn, nb::arg("A").none(), nb::arg("B").none(),
          "The pair ``(smaller, larger)`` of two comparable values.");
    m.def("grad", &grad, nb::arg("sh").none(),
          "Derivative of an array with unit spacing: central differences inside, one-sided at both ends, "
          "zeros for fewer than two samples.");
    m.def("fr", &fr, nb::arg("w").none(), nb::arg("max_").none(), nb::arg("min_").none(),
          "``w`` limited to at most ``max_``, then to at least ``min_`` (scalars).");
    m.def("nr", &nr, nb::arg("w").none(), "``(w - min(w)) / (max(w) - min(w))``.");

    m.def("cal_iir_coef", &cal_iir_coef, nb::arg("input_list").none(),
          "Coefficient triple ``[b0 - 1, b1 + 1, a1 - 1]`` of the first-order filter inverting a line with "
          "step response ``A + B exp(-t/tau)``, bilinear at sample period ``Ts``; input ``(A, B, tau, Ts)``.");
    m.def("IIR_filtering", &IIR_filtering, nb::arg("b0").none(), nb::arg("b1").none(), nb::arg("a1").none(),
          nb::arg("waveform").none(),
          "``y[n] = b0 x[n] + b1 x[n-1] + a1 y[n-1]`` from rest over the values ``waveform[1]``; new array.");
    m.def("FIR_filtering", &FIR_filtering, nb::arg("b").none(), nb::arg("start_time").none(), nb::arg("adjust").none(),
          nb::arg("waveform").none(),
          "Recompute ``len(b)`` samples from the sample at ``start_time`` microseconds as the causal "
          "convolution of ``waveform[1]`` with ``adjust * b`` (the last sample is kept); new array. A "
          "negative ``start_time`` is rejected with ValueError; values fewer than the samples the block "
          "rewrites give IndexError.");
    m.def("fix", &fix, nb::arg("X").none(), nb::arg("Y").none(), nb::arg("iir").none(), nb::arg("fir").none(),
          "``Y`` through every coefficient triple of ``iir`` (or none) in order, then the FIR description "
          "``(start_time, adjust, b)`` ``fir`` (or none). ``Y`` is not modified; returns a new array.");

    nb::dict table;
    for (const TableEntry &e : kTable) table[e.key] = m.attr(e.func);
    m.attr("shapeTable") = table;
}
