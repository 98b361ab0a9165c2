// tarvix.scoreline: one line's pulse descriptions and sampling interval as an object.
//
// The sampler is reached only as `pulse_compute.pdc2pulse`, where
// `pulse_compute` is this module's attribute bound to tarvix.wavesmith when the
// module loads. Every field lives in the instance __dict__, so `sample_rate`
// and `li` do not exist until `sample` sets them.
#include <nanobind/nanobind.h>

#include <string>

#include "docs/scoreline.hpp"
#include "pyutil/names.hpp"
#include "pyutil/pickle.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/repr.hpp"
#include "pyutil/signature.hpp"
#include "pyutil/unpack.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {

struct Scoreline {};

struct Names {
    PyObject *pos;
};
Names N;
void init_names() { N = {py::intern("pos")}; }

PyObject *g_module = nullptr;  // this module (borrowed; lives as long as the interpreter)

nb::object attr(nb::handle o, const char *name) { return py::steal_or_raise(PyObject_GetAttrString(o.ptr(), name)); }
void set_attr(nb::handle o, const char *name, nb::handle v) {
    if (PyObject_SetAttrString(o.ptr(), name, v.ptr()) < 0) py::raise_current();
}

void shift(nb::handle self, nb::handle n) {
    nb::handle pos(N.pos);
    nb::object pds = attr(self, "pds");
    nb::object it = py::steal_or_raise(PyObject_GetIter(pds.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object p = nb::steal(item);
        py::setitem(p, pos, py::add(py::getitem(p, pos), n));
    }
    if (PyErr_Occurred()) py::raise_current();
}

nb::object sample(nb::handle self, nb::handle sample_rate, nb::handle, nb::handle, nb::handle) {
    if (!sample_rate.is_none()) set_attr(self, "sample_rate", sample_rate);
    nb::object rate = attr(self, "sample_rate");
    nb::object start = attr(self, "start"), stop = attr(self, "stop");
    nb::dict li = py::new_dict();
    li["st"] = start;
    li["N"] = py::steal_or_raise(PyNumber_Long(py::mul(py::sub(stop, start), rate).ptr()));
    li["srate"] = rate;
    li["offset_global"] = nb::int_(0);
    set_attr(self, "li", li);

    nb::object pc = attr(nb::handle(g_module), "pulse_compute");
    nb::object res = py::steal_or_raise(
        PyObject_CallFunctionObjArgs(attr(pc, "pdc2pulse").ptr(), attr(self, "pds").ptr(), li.ptr(), nullptr));
    auto xws = py::unpack<3>(res, py::Read::as_sequence, "pdc2pulse must return a sequence (X, W, S)");
    return xws[1];
}

void scoreline_init(nb::pointer_and_handle<Scoreline> self, nb::handle pds, nb::handle start, nb::handle stop) {
    new (self.p) Scoreline();
    set_attr(self.h, "pds", pds);
    set_attr(self.h, "start", start);
    set_attr(self.h, "stop", stop);
}

// The sampler is reached through the module attribute `pulse_compute`.
void import_siblings(nb::module_ &m) {
    g_module = m.ptr();
    m.attr("pulse_compute") = nb::module_::import_("tarvix.wavesmith");
}

// A number as a float for the repr (0 prints as 0.0); anything else as it is.
nb::object as_seconds(nb::handle x) {
    if (PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr())) {
        if (PyObject *f = PyNumber_Float(x.ptr())) return nb::steal(f);
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::raise_current();
        PyErr_Clear();
    }
    return nb::borrow(x);
}

// `Scoreline(3 pulses, 0.0–2e-07 s)`: the number of pulses and the interval.
nb::object scoreline_repr(nb::handle self) {
    py::ReprGuard guard(self);
    if (guard.recursive()) return py::recursive_repr(self);
    nb::object pds = py::field(self, "pds"), start = py::field(self, "start"), stop = py::field(self, "stop");
    if (!pds.is_valid() || !start.is_valid() || !stop.is_valid()) return py::default_repr(self);
    py::ReprText t;
    t.add("Scoreline(");
    Py_ssize_t n = PyObject_Size(pds.ptr());
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise_current();
        PyErr_Clear();
        t.add_repr(pds);
    } else {
        t.add(std::to_string(n).c_str()).add(n == 1 ? " pulse" : " pulses");
    }
    t.add(", ").add_repr(as_seconds(start)).add("\u2013").add_repr(as_seconds(stop)).add(" s)");
    return t.str();
}

void bind_scoreline(nb::module_ &m) {
    namespace doc = docs::scoreline;
    auto cls = nb::class_<Scoreline>(m, "Scoreline", nb::dynamic_attr(), doc::Scoreline)
                   .def("__init__", &scoreline_init, nb::arg("pds").none(), nb::arg("start").none() = 0,
                        nb::arg("stop").none() = 50e-6, nb::sig(doc::init_sig), doc::init)
                   .def("__lshift__", &shift, nb::arg("n").none(), nb::sig(doc::lshift_sig), doc::lshift)
                   .def("sample", &sample, nb::arg("sample_rate").none() = nb::none(),
                        nb::arg("out").none() = nb::none(), nb::arg("chunk_size").none() = nb::none(),
                        nb::arg("function_lib").none() = nb::none(), nb::sig(doc::sample_sig), doc::sample)
                   .def("__repr__", &scoreline_repr, nb::sig(doc::repr_sig), doc::repr);
    py::expose_class_signatures(cls);
    py::pickle::enable(cls, m);
}

}  // namespace

NB_MODULE(scoreline, m) {
    m.doc() = docs::scoreline::module;
    py::expose_signatures();
    init_names();
    import_siblings(m);
    bind_scoreline(m);
}
