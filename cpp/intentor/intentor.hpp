// The C++ type behind tarvix.intentor.Intentor and the calling convention of
// its wills (argument binding itself is in pyutil/cmethod.hpp). The intentor module binds the type; gatebook binds its
// will classes as C++ subclasses of it. Both modules share one nanobind domain, so gatebook finds the base type
// registered by intentor.
//
// `get_pd` and every C++ `will` are the hot path of rule application, so they
// are attached to their classes as plain CPython method descriptors
// (METH_FASTCALL | METH_KEYWORDS) instead of going through nanobind's generic
// dispatcher. A descriptor still takes part in normal attribute lookup, so a
// Python subclass that overrides `will` is found first, as Python would.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <new>

#include "pyutil/cmethod.hpp"
#include "pyutil/names.hpp"
#include "pyutil/pyutil.hpp"

namespace tarvix {

// A pulse will holds no C++ state: its construction keywords live in the
// instance dictionary as `kw` (seen by the cycle collector), and `will` is
// always looked up on the Python object so that the most derived override
// (Python or C++) runs.
struct Intentor {};

// `__init__(**kw)`: stores the construction keywords as `kw`. Every bound
// subclass needs its own constructor binding; this is the one they all use.
template <typename Cls>
void def_intentor_init(Cls &cls) {
    namespace nb = nanobind;
    using T = typename Cls::Type;
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<T> self, nb::kwargs kwds) {
            new (self.p) T();
            nb::setattr(self.h, "kw", kwds);
        },
        nb::sig("def __init__(self, **kw: typing.Any) -> None"),
        "Store the keyword arguments as ``kw``; positional arguments are rejected.");
}

namespace intent {

namespace nb = nanobind;

// Names shared by the wills' argument binding.
struct will_names {
    PyObject *names[2];  // "w", "cp"
    will_names() : names{py::intern("w"), py::intern("cp")} {}
};
inline const will_names &wnames() {
    static const will_names *n = new will_names();  // never freed, see pyutil/names.hpp
    return *n;
}

// A C++ function `void f(nb::handle w, nb::handle cp)` as the body of a
// METH_FASTCALL | METH_KEYWORDS callable `Name(w, cp)` returning None: a will
// (bound as a method, the first argument being self) or a module function.
inline constexpr char will_str[] = "will";

template <void (*F)(nb::handle, nb::handle), const char *Name = will_str>
PyObject *will_method(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    if (!py::bind_args(Name, args, nargs, kwnames, wnames().names, 2, 2, a, nullptr, Name == will_str ? 1 : 0))
        return nullptr;
    return py::guarded([&]() -> PyObject * {
        F(a[0], a[1]);
        Py_RETURN_NONE;
    });
}

// `w.update(src)` for a pulse description `w` and a mapping `src`: the dict
// fast path when both are dicts, else the object's own `update`.
inline void update(nb::handle w, nb::handle src) {
    if (PyDict_CheckExact(w.ptr()) && PyDict_Check(src.ptr())) {
        if (PyDict_Update(w.ptr(), src.ptr()) < 0) py::raise_current();
        return;
    }
    static PyObject *update_name = py::intern("update");
    py::steal_or_raise(PyObject_CallMethodOneArg(w.ptr(), update_name, src.ptr()));
}

}  // namespace intent
}  // namespace tarvix
