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

namespace detail {

// t.__signature__ = property(tarvix._signature.<getter>), once; false when the
// package's Python files are missing (a module copied without them still loads).
inline bool install_signature(PyTypeObject *t, const char *getter) {
    PyObject *found = PyImport_ImportModule("tarvix._signature");
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) raise_current();
        PyErr_Clear();
        return false;
    }
    nb::object helper = nb::steal(found);
    nb::object prop = nb::module_::import_("builtins").attr("property")(helper.attr(getter));
    return add_type_attr(t, "__signature__", prop);
}

}  // namespace detail

// Functions, methods and bound methods.
inline void expose_signatures() {
    nb::object func = nb::cpp_function([] {});
    if (!detail::install_signature(Py_TYPE(func.ptr()), "function_signature")) return;
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    nb::object bound = method.attr("__get__")(nb::int_(0));
    detail::install_signature(Py_TYPE(method.ptr()), "function_signature");
    detail::install_signature(Py_TYPE(bound.ptr()), "bound_signature");
}

// Classes: the signature of `cls(...)` is that of its __init__ without `self`. Python
// finds it by itself from 3.11 on; 3.10 gives up on a class with a C-level __new__,
// so the classes' metaclass (shared by all bound classes of the domain) says it.
inline void expose_class_signatures(nb::handle cls) {
    detail::install_signature(Py_TYPE(cls.ptr()), "class_signature");
}

}  // namespace tarvix::py
