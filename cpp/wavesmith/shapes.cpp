/*
 * Exposes the envelope shapes, edge functions, their helpers and the carrier to Python. Envelopes
 * go through run_shape, which reads the parameters with read_shape and runs kernel::envelope on a
 * float64 copy of X. Edge functions and the carrier map each time through a kernel object in
 * map_times. seige, mn, fr and nr work on the caller's objects with Python arithmetic. bind_shapes
 * registers them all and then builds shapeTable from kTable.
 */
#include <nanobind/nanobind.h>

#include "docs/wavesmith.hpp"
#include "wavesmith/wavesmith.hpp"

namespace tarvix::wavesmith {

// ---------------------------------------------------------------------------
// Shape functions as seen from Python: shape(X, pd, cp={}) -> complex array

nb::object run_shape(Shape kind, nb::handle X, nb::handle pd) {
    // X is converted before pd is read, so a bad X is reported ahead of a missing key.
    nb::object xa = real_array(X, "X");
    ShapeParams p = read_shape(kind, pd);
    Buffer xb(xa, false);
    // The sample count is the buffer's byte length divided by 8.
    std::size_t n = len_of(xb, sizeof(double));
    nb::object out = new_array(static_cast<std::int64_t>(n), G.c128);
    Buffer ob(out, true);
    // tmp is scratch space handed to the kernel.
    std::vector<double> tmp;
    kernel::envelope(p, xb.data<double>(), n, ob.data<cplx>(), tmp);
    return out;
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
    // Each output y[k] depends only on x[k].
    for (std::size_t k = 0; k < n; ++k) y[k] = fn(x[k]);
    return out;
}

// edge(X[k]) + 0i for a real-valued edge function.
template <typename Edge>
nb::object edge_of(nb::handle xa, const Edge &e) {
    // The imaginary part is always 0.
    return map_times(xa, [&](double t) { return cplx{e(t), 0.0}; });
}

nb::object sine_edge(nb::handle X, nb::handle x0, nb::handle w_, nb::handle a_, nb::handle b_) {
    nb::object xa = real_array(X, "X");
    // The parameters are converted in order x0, w_, a_, b_, so the first bad one is named.
    return edge_of(xa, kernel::SineEdge(real_of(x0, "x0"), real_of(w_, "w_"), real_of(a_, "a_"), real_of(b_, "b_")));
}

nb::object sine_edge_2pi(nb::handle X, nb::handle x0, nb::handle w_) {
    nb::object xa = real_array(X, "X");
    return edge_of(xa, kernel::SineEdge2Pi(real_of(x0, "x0"), real_of(w_, "w_")));
}

// Sequences other than arrays become arrays so that the arithmetic is element-wise.
nb::object as_operand(nb::handle x) {
    // Only lists and tuples become arrays. Arrays and scalars pass through, so seige([0, 0.5],
    // ...) works element-wise.
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) return call1(G.np_asarray, x);
    return nb::borrow(x);
}

nb::object pi_obj() { return py::steal_or_raise(PyFloat_FromDouble(kernel::kPi)); }

nb::object seige(nb::handle x, nb::handle a, nb::handle b, nb::handle w) {
    nb::object xo = as_operand(x);
    nb::object d = py::sub(b, a);
    nb::object t = py::truediv(py::mul(xo, d), w);
    nb::object s = py::truediv(py::sub(py::add(b, a), nb::int_(1)), nb::int_(2));
    // pi * (x * (b - a) / w + (b + a - 1) / 2). For a=0, b=1 and w=1, x=0 gives 0 and x=0.5 gives
    // pi/2.
    return py::mul(pi_obj(), py::add(t, s));
}

nb::object seige2pi(nb::handle x, nb::handle w) {
    nb::object two_pi = py::steal_or_raise(PyFloat_FromDouble(2.0 * kernel::kPi));
    return py::mul(two_pi, py::truediv(as_operand(x), w));
}

nb::object mn(nb::handle A, nb::handle B) {
    // Returns (smaller, larger). With equal or unordered values, such as NaN, both are A.
    nb::object lo = py::compare(B, A, Py_LT) ? nb::borrow(B) : nb::borrow(A);
    nb::object hi = py::compare(B, A, Py_GT) ? nb::borrow(B) : nb::borrow(A);
    return nb::make_tuple(lo, hi);
}

nb::object fr(nb::handle w, nb::handle max_, nb::handle min_) {
    // w is first capped at max_, then raised to min_. fr(5, 3, 0) is 3 and fr(-1, 3, 0) is 0. If
    // min_ > max_, min_ wins.
    nb::object m = py::compare(max_, w, Py_LT) ? nb::borrow(max_) : nb::borrow(w);
    return py::compare(min_, m, Py_GT) ? nb::borrow(min_) : m;
}

nb::object nr(nb::handle w) {
    nb::object a = call1(G.np_asarray, w);
    nb::object lo = py::steal_or_raise(PyObject_CallMethod(a.ptr(), "min", nullptr));
    nb::object hi = py::steal_or_raise(PyObject_CallMethod(a.ptr(), "max", nullptr));
    // Rescales to [0, 1]. For example, [2, 4, 6] becomes [0, 0.5, 1].
    return py::truediv(py::sub(a, lo), py::sub(hi, lo));
}

nb::object square_edge(nb::handle X, nb::handle x0) {
    nb::object a = call1(G.np_asarray, X);
    // The result is numpy's element-wise X >= x0, a boolean array, not a complex one.
    return py::steal_or_raise(PyObject_RichCompare(a.ptr(), x0.ptr(), Py_GE));
}

nb::object grad(nb::handle sh) {
    nb::object a = call1(G.np_asarray, sh);
    if (ndim_of(a) != 1) py::raise(PyExc_TypeError, "grad takes a one-dimensional array");
    Py_ssize_t n = PyObject_Length(a.ptr());
    if (n < 0) py::raise_current();
    // With fewer than 2 samples the result is 0 * a, zeros with a's dtype.
    if (n < 2) return py::mul(nb::int_(0), a);
    bool cx;
    // The input's kind picks complex128 or float64, and the output uses the same type.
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
    // wf turns freq into angular frequency 2πf, and c.at gets wf * t for each time.
    const double wf = (2 * kernel::kPi) * f;
    return map_times(xa, [&](double t) { return c.at(wf * t); });
}

// The envelopes, the edge functions and their helpers, the carrier and shapeTable.
void bind_shapes(nb::module_ &m) {
    namespace doc = docs::wavesmith;
    // One empty mapping shared as the default `cp` of every shape function; never read.
    nb::dict shared_cp = py::new_dict();

    m.def("carrier", &carrier, nb::arg("X").none(), nb::arg("freq").none(), nb::arg("ph").none() = 0,
          nb::arg("imb").none() = 0, nb::sig(doc::carrier_sig), doc::carrier);
    // The envelopes callable from Python: shape(X, pd, cp={}) -> complex array.
    // They run the same kernel code as the sampler.
    struct ShapeDef {
        const char *name;
        Shape kind;
        const char *sig, *doc;
    };
    static const ShapeDef shape_defs[] = {
        {"square", Shape::square, doc::square_sig, doc::square},
        {"cosine", Shape::cosine, doc::cosine_sig, doc::cosine},
        {"sine", Shape::sine, doc::sine_sig, doc::sine},
        {"hcosine", Shape::hcosine, doc::hcosine_sig, doc::hcosine},
        {"hcosine_asys", Shape::hcosine_asys, doc::hcosine_asys_sig, doc::hcosine_asys},
        {"sine2pi", Shape::sine2pi, doc::sine2pi_sig, doc::sine2pi},
        {"tanh", Shape::tanh, doc::tanh_sig, doc::tanh},
        {"hyper", Shape::hyper, doc::hyper_sig, doc::hyper},
    };
    for (const ShapeDef &d : shape_defs) {
        Shape kind = d.kind;
        // kind is captured by value so each binding keeps its own shape. cp is accepted but never
        // read.
        m.def(
            d.name, [kind](nb::handle X, nb::handle pd, nb::handle) { return run_shape(kind, X, pd); },
            nb::arg("X").none(), nb::arg("pd").none(), nb::arg("cp").none() = shared_cp, nb::sig(d.sig), d.doc);
    }

    m.def("sine_edge", &sine_edge, nb::arg("X").none(), nb::arg("x0").none(), nb::arg("w_").none() = 1e-10,
          nb::arg("a_").none() = 0, nb::arg("b_").none() = 1, nb::sig(doc::sine_edge_sig), doc::sine_edge);
    m.def("sine_edge_2pi", &sine_edge_2pi, nb::arg("X").none(), nb::arg("x0").none(), nb::arg("w_").none() = 1e-10,
          nb::sig(doc::sine_edge_2pi_sig), doc::sine_edge_2pi);
    m.def("square_edge", &square_edge, nb::arg("X").none(), nb::arg("x0").none(), nb::sig(doc::square_edge_sig),
          doc::square_edge);
    m.def("seige", &seige, nb::arg("x").none(), nb::arg("a").none(), nb::arg("b").none(), nb::arg("w").none(),
          nb::sig(doc::seige_sig), doc::seige);
    m.def("seige2pi", &seige2pi, nb::arg("x").none(), nb::arg("w").none(), nb::sig(doc::seige2pi_sig), doc::seige2pi);
    m.def("mn", &mn, nb::arg("A").none(), nb::arg("B").none(), nb::sig(doc::mn_sig), doc::mn);
    m.def("grad", &grad, nb::arg("sh").none(), nb::sig(doc::grad_sig), doc::grad);
    m.def("fr", &fr, nb::arg("w").none(), nb::arg("max_").none(), nb::arg("min_").none(), nb::sig(doc::fr_sig),
          doc::fr);
    m.def("nr", &nr, nb::arg("w").none(), nb::sig(doc::nr_sig), doc::nr);

    nb::dict table;
    // Each key maps to the module attribute named by func, so all those functions must be bound
    // above this point. 'sine_edge' maps to the edge function.
    for (const TableEntry &e : kTable) table[e.key] = m.attr(e.func);
    m.attr("shapeTable") = table;
}

}  // namespace tarvix::wavesmith
