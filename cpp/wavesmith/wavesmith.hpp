// What the source files of tarvix.wavesmith share: the module-lifetime Python
// objects and names, reading the caller's records (pulse descriptions, line
// information, filter descriptions) into plain structs, and numpy arrays as
// raw buffers. Each source file binds its own part (bind_* below); module.cpp
// calls them.
//
// tarvix.wavesmith holds pulse descriptions, envelope shapes, the line sampler
// `pdc2pulse` and the distortion filters.
//
// The maths lives in cpp/kernel/ (no Python there). This unit reads the
// caller's records into plain structs, in the order in which the sampler reads
// them (so the first missing key is the one reported), runs the kernel on raw
// buffers without the GIL, and hands back numpy arrays.
#pragma once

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

namespace tarvix::wavesmith {

namespace nb = nanobind;
using kernel::cplx;
using kernel::Shape;
using kernel::ShapeParams;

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
inline Globals G;

inline void init_names() {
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
inline nb::object req(nb::handle m, PyObject *key) { return py::getitem(m, nb::handle(key)); }

// m.get(key): an empty object when missing.
inline nb::object opt(nb::handle m, PyObject *key) { return py::get_or(m, key, nb::handle()); }

[[noreturn]] inline void raise_not_number(nb::handle v, const char *what, const char *kind) {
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

inline double real_of(nb::handle v, const What &what) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_not_number(v, what.str().c_str(), "a real number");
        py::raise_current();
    }
    return d;
}

inline cplx cplx_of(nb::handle v, const What &what) {
    if (PyFloat_CheckExact(v.ptr())) return {PyFloat_AS_DOUBLE(v.ptr()), 0.0};
    Py_complex c = PyComplex_AsCComplex(v.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_not_number(v, what.str().c_str(), "a number");
        py::raise_current();
    }
    return {c.real, c.imag};
}

inline double req_real(nb::handle pd, PyObject *key) { return real_of(req(pd, key), What(key)); }
inline cplx req_cplx(nb::handle pd, PyObject *key) { return cplx_of(req(pd, key), What(key)); }
inline double opt_real(nb::handle pd, PyObject *key, double dflt) {
    nb::object v = opt(pd, key);
    return v.is_valid() ? real_of(v, What(key)) : dflt;
}
inline cplx opt_cplx(nb::handle pd, PyObject *key, cplx dflt) {
    nb::object v = opt(pd, key);
    return v.is_valid() ? cplx_of(v, What(key)) : dflt;
}

// The text form of an object, cut to a readable length.
inline std::string short_repr(nb::handle o) {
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
inline nb::object items_of(nb::handle o, const char *msg) {
    if (PyList_CheckExact(o.ptr())) return py::steal_or_raise(PyList_AsTuple(o.ptr()));
    return py::steal_or_raise(PySequence_Fast(o.ptr(), msg));
}

// ---------------------------------------------------------------------------
// Shape parameters, read in each shape's documented key order.

inline void read_square(nb::handle pd, ShapeParams &p) {
    p.kind = Shape::square;
    p.pos = req_real(pd, G.k_pos);
    p.width = req_real(pd, G.k_width);
    p.plateau = req_real(pd, G.k_plateau);
    p.amp = req_cplx(pd, G.k_amp);
}

inline ShapeParams read_shape(Shape kind, nb::handle pd) {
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
inline constexpr TableEntry kTable[] = {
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
inline const TableEntry &table_lookup(nb::handle name) {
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

inline nb::object call1(PyObject *f, nb::handle a) { return py::steal_or_raise(PyObject_CallOneArg(f, a.ptr())); }
inline nb::object call2(PyObject *f, nb::handle a, PyObject *b) {
    return py::steal_or_raise(PyObject_CallFunctionObjArgs(f, a.ptr(), b, nullptr));
}

inline nb::object new_array(std::int64_t n, PyObject *dtype) {
    if (n > PY_SSIZE_T_MAX / 16)
        py::raise(PyExc_MemoryError, "cannot allocate arrays of " + std::to_string(n) + " samples");
    nb::object len = py::steal_or_raise(PyLong_FromLongLong(n));
    return call2(G.np_empty, len, dtype);
}

// MemoryError when n samples of `bytes` each exceed the machine's memory and swap
// together. The system may grant such arrays lazily; writing them in full would
// then end with the process killed instead of an error.
inline void require_memory(std::int64_t n, std::uint64_t bytes) {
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

inline Py_ssize_t ndim_of(nb::handle arr) {
    nb::object nd = py::steal_or_raise(PyObject_GetAttr(arr.ptr(), G.a_ndim));
    Py_ssize_t v = PyLong_AsSsize_t(nd.ptr());
    if (v == -1 && PyErr_Occurred()) py::raise_current();
    return v;
}

inline char kind_of(nb::handle arr) {
    nb::object dt = py::steal_or_raise(PyObject_GetAttr(arr.ptr(), G.a_dtype));
    nb::object k = py::steal_or_raise(PyObject_GetAttr(dt.ptr(), G.a_kind));
    const char *s = PyUnicode_AsUTF8(k.ptr());
    if (!s) py::raise_current();
    return s[0];
}

// Any one-dimensional array-like of real numbers, as a contiguous float64 array.
inline nb::object real_array(nb::handle obj, const char *what) {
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
inline nb::object value_array(nb::handle obj, const char *what, bool &is_complex) {
    nb::object arr = call1(G.np_asarray, obj);
    if (ndim_of(arr) != 1) {
        PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional array, got %zd dimensions", what, ndim_of(arr));
        throw nb::python_error();
    }
    is_complex = kind_of(arr) == 'c';
    return call2(G.np_ascontiguousarray, arr, is_complex ? G.c128 : G.f64);
}

inline std::size_t len_of(const Buffer &b, std::size_t item) { return static_cast<std::size_t>(b.view.len) / item; }

inline bool is_mapping(nb::handle o) {
    if (PyDict_Check(o.ptr())) return true;
    int r = PyObject_IsInstance(o.ptr(), G.mapping_abc);
    if (r < 0) py::raise_current();
    return r == 1;
}

// cal_iir_coef on one filter description: (A, B, tau, Ts).
inline kernel::IirCoef iir_coef_of(nb::handle desc) {
    auto items =
        py::unpack<4>(desc, py::Read::as_sequence, "a filter description must be a sequence of (A, B, tau, Ts)");
    double A = real_of(items[0], "filter parameter A"), B = real_of(items[1], "filter parameter B"),
           tau = real_of(items[2], "filter parameter tau"), Ts = real_of(items[3], "filter parameter Ts");
    kernel::IirCoef c;
    if (!kernel::iir_coef(A, B, tau, Ts, c)) py::raise(PyExc_ZeroDivisionError, "float division by zero");
    return c;
}

void bind_constants(nb::module_ &m);
void bind_sampler(nb::module_ &m);
void bind_shapes(nb::module_ &m);
void bind_filters(nb::module_ &m);

}  // namespace tarvix::wavesmith
