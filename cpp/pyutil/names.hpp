// Interned names: the attribute names, mapping keys and keyword names a
// module compares against or hands to the C API.
//
// The pattern every module follows: one `Names` struct of `PyObject *`
// members, one global instance, filled by `init_names()`, which the module's
// NB_MODULE calls first:
//
//     struct Names { PyObject *nm, *pos; };
//     Names N;
//     void init_names() { N = {py::intern("nm"), py::intern("pos")}; }
//
// A header shared by several modules (vizar/keys.hpp, rule/get_rule.hpp)
// cannot own a module's global; it keeps its table behind a function
// (`names()`) that builds it on first use, with the GIL held.
//
// Interned texts hash once and compare by identity first, which is what the
// attribute and dict lookups on the hot paths need. They are never released:
// module globals outlive the interpreter's last decref, and calls made while
// the interpreter shuts down still use them.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil.hpp"

namespace tarvix::py {

namespace nb = nanobind;

// The interned text `s` (a reference kept for the process's life).
inline PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) raise_current();
    return o;
}

// intern(s) as a str object, for tables that pass their names as handles.
inline nb::str interned(const char *s) { return nb::borrow<nb::str>(intern(s)); }

}  // namespace tarvix::py
