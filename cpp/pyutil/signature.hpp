// inspect.signature() for the functions and methods that nanobind binds.
//
// nanobind's function types carry `__nb_signature__` (the text of each
// overload's `def` line) but neither `__text_signature__` nor `__signature__`,
// so inspect.signature, help() and documentation tools fail on them. Every
// module calls expose_signatures() when it loads: it gives the function,
// method and bound-method types a `__signature__` property computed from
// `__nb_signature__` by tarvix._signature. The types are those of tarvix's own
// nanobind domain (NB_DOMAIN tarvix), so other nanobind extensions in the
// process keep theirs untouched; the first module to load installs them.
#pragma once

#include "pyutil.hpp"

namespace tarvix::py {

// A module copied without the package's Python files still loads, without signatures.
inline void expose_signatures() {
    PyObject *found = PyImport_ImportModule("tarvix._signature");
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) raise_current();
        PyErr_Clear();
        return;
    }
    nb::object helper = nb::steal(found);
    nb::object property = nb::module_::import_("builtins").attr("property");
    auto install = [&](PyTypeObject *t, const char *getter) {
        // nanobind's types are immutable to setattr; their dict is a plain dict.
        PyObject *d = t->tp_dict;
        int has = PyDict_Contains(d, nb::str("__signature__").ptr());
        if (has < 0) raise_current();
        if (has) return;
        nb::object prop = property(helper.attr(getter));
        if (PyDict_SetItemString(d, "__signature__", prop.ptr()) < 0) raise_current();
        PyType_Modified(t);
    };
    nb::object func = nb::cpp_function([] {});
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    nb::object bound = method.attr("__get__")(nb::int_(0));
    install(Py_TYPE(func.ptr()), "function_signature");
    install(Py_TYPE(method.ptr()), "function_signature");
    install(Py_TYPE(bound.ptr()), "bound_signature");
}

}  // namespace tarvix::py
