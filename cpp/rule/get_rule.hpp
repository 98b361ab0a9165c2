// get_rule as plain C++ on Python objects.
//
// tarvix.rule binds it; tarvix.circuit compiles this header too and runs it
// directly while rule.get_rule is still the function the rule module bound,
// so one piece of code serves both.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/names.hpp"
#include "pyutil/pyutil.hpp"
#include "vizar/keys.hpp"

namespace tarvix::rules {

namespace nb = nanobind;

namespace detail {

// The names get_rule reads, built on first use in every module that includes
// this header (see pyutil/names.hpp).
struct Names {
    PyObject *rule, *rule_comp, *default_rule, *complex_dict;
    Names()
        : rule(py::intern("RULE")),
          rule_comp(py::intern("RULE_COMP")),
          default_rule(py::intern("default_rule")),
          complex_dict(py::intern("complex_dict")) {}
};

inline const Names &names() {
    static const Names *n = new Names();
    return *n;
}

}  // namespace detail

// The RULE to apply for the qubit key `qubits`: a RULE_COMP's rule for the key
// (its default rule when it has none), a RULE itself; anything else raises.
inline nb::object get_rule(nb::handle A, nb::handle qubits) {
    const detail::Names &N = detail::names();
    if (vizar::isit_true(A, N.rule_comp)) {
        nb::object fallback = py::getattr(A, N.default_rule);
        return py::get_or(py::getattr(A, N.complex_dict), qubits, fallback);
    }
    if (vizar::isit_true(A, N.rule)) return nb::borrow(A);
    nb::object msg = py::steal_or_raise(PyUnicode_FromFormat("get-rule The instance %S is not known!", A.ptr()));
    PyErr_SetObject(PyExc_Exception, msg.ptr());
    py::raise_current();
}

}  // namespace tarvix::rules
