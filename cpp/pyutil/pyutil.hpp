// Small helpers for talking to Python objects from the extension modules:
// raising the library's errors and keyed lookups that name what is missing.
// Header-only; every module compiles its own copy.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <string>

namespace tarvix::py {

namespace nb = nanobind;

// Raise the Python exception that is currently set (or `type(msg)`), as a C++
// exception that nanobind turns back into the Python one.
[[noreturn]] inline void raise_current() { throw nb::python_error(); }

[[noreturn]] inline void raise(PyObject *type, const char *msg) {
    PyErr_SetString(type, msg);
    throw nb::python_error();
}

[[noreturn]] inline void raise(PyObject *type, const std::string &msg) { raise(type, msg.c_str()); }

// New empty containers and texts made during a call. nanobind's default
// constructors of nb::list and nb::dict do not check the allocation, and
// nb::str(const char *) turns a failed one into RuntimeError.
inline nb::str new_str(const char *s) {
    PyObject *o = PyUnicode_FromString(s);
    if (!o) raise_current();
    return nb::steal<nb::str>(o);
}
inline nb::list new_list() {
    PyObject *o = PyList_New(0);
    if (!o) raise_current();
    return nb::steal<nb::list>(o);
}
inline nb::dict new_dict() {
    PyObject *o = PyDict_New();
    if (!o) raise_current();
    return nb::steal<nb::dict>(o);
}

// KeyError(key), the error of a failed lookup, carrying the key object itself.
[[noreturn]] inline void raise_key_error(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

[[noreturn]] inline void raise_key_error(const char *key) {
    nb::str k(key);
    raise_key_error(k);
}

// AssertionError(message): the fixed assertion messages of the library.
[[noreturn]] inline void raise_assertion(const std::string &msg) { raise(PyExc_AssertionError, msg); }

// Exception(message): the library's generic errors.
[[noreturn]] inline void raise_generic(const std::string &msg) { raise(PyExc_Exception, msg); }

// TypeError for an argument that is not of exactly the expected type.
[[noreturn]] inline void raise_arg_type(const char *argname, const char *expected, nb::handle given) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 expected, Py_TYPE(given.ptr())->tp_name);
    throw nb::python_error();
}

inline void require_exact_str(nb::handle o, const char *argname) {
    if (!PyUnicode_CheckExact(o.ptr())) raise_arg_type(argname, "str", o);
}
inline void require_exact_dict(nb::handle o, const char *argname) {
    if (!PyDict_CheckExact(o.ptr())) raise_arg_type(argname, "dict", o);
}
inline void require_exact_list(nb::handle o, const char *argname) {
    if (!PyList_CheckExact(o.ptr())) raise_arg_type(argname, "list", o);
}

// Whether two texts (str objects, subclasses included) are equal as text.
// Equal texts have the same length and the same (canonical) storage kind.
inline bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), size_t(n) * PyUnicode_KIND(a)) == 0;
}

// Steal a new reference returned by the C API; raise the pending error on NULL.
inline nb::object steal_or_raise(PyObject *o) {
    if (!o) raise_current();
    return nb::steal(o);
}

// m[key] for any mapping. A dict gets the fast path; a missing key raises
// KeyError(key) (the mapping's own error for other mappings).
inline nb::object getitem(nb::handle m, nb::handle key) {
    if (PyDict_CheckExact(m.ptr())) {
        PyObject *v = PyDict_GetItemWithError(m.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_current();
        raise_key_error(key);
    }
    return steal_or_raise(PyObject_GetItem(m.ptr(), key.ptr()));
}

inline nb::object getitem(nb::handle m, const char *key) {
    if (PyDict_CheckExact(m.ptr())) {
        PyObject *v = PyDict_GetItemString(m.ptr(), key);  // borrowed, swallows only hash errors of str keys
        if (v) return nb::borrow(v);
        raise_key_error(key);
    }
    nb::str k(key);
    return steal_or_raise(PyObject_GetItem(m.ptr(), k.ptr()));
}

// m.get(key, fallback) semantics for any mapping: only KeyError counts as absent.
inline nb::object get_or(nb::handle m, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(m.ptr())) {
        PyObject *v = PyDict_GetItemWithError(m.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_current();
        return nb::borrow(fallback);
    }
    PyObject *v = PyObject_GetItem(m.ptr(), key.ptr());
    if (v) return nb::steal(v);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return nb::borrow(fallback);
    }
    raise_current();
}

inline nb::object get_or(nb::handle m, const char *key, nb::handle fallback) {
    nb::str k(key);
    return get_or(m, k, fallback);
}

// `key in m` for any container.
inline bool contains(nb::handle m, nb::handle key) {
    int r = PyDict_CheckExact(m.ptr()) ? PyDict_Contains(m.ptr(), key.ptr()) : PySequence_Contains(m.ptr(), key.ptr());
    if (r < 0) raise_current();
    return r == 1;
}

inline void setitem(nb::handle m, nb::handle key, nb::handle value) {
    int r = PyDict_CheckExact(m.ptr()) ? PyDict_SetItem(m.ptr(), key.ptr(), value.ptr())
                                       : PyObject_SetItem(m.ptr(), key.ptr(), value.ptr());
    if (r < 0) raise_current();
}

// Python's number protocol, so that integers stay integers and `/` is a true division.
// Exact floats (the usual durations and positions) are added here, as float's own + does.
inline nb::object add(nb::handle a, nb::handle b) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return steal_or_raise(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) + PyFloat_AS_DOUBLE(b.ptr())));
    return steal_or_raise(PyNumber_Add(a.ptr(), b.ptr()));
}
inline nb::object sub(nb::handle a, nb::handle b) { return steal_or_raise(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object mul(nb::handle a, nb::handle b) { return steal_or_raise(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object truediv(nb::handle a, nb::handle b) { return steal_or_raise(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// The value of an exact float, or of an exact int that a double holds
// exactly, as a double.
inline bool exact_double(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        constexpr long long exact = 1LL << 53;
        if (!overflow && v >= -exact && v <= exact) {
            out = double(v);
            return true;
        }
    }
    return false;
}

// a OP b as a truth value (Py_LT, Py_GT, Py_EQ, ...), as
// PyObject_RichCompareBool gives it. Exact floats and ints are compared here
// by value (an exact comparison, as Python's own; NaN compares false).
inline bool compare(nb::handle a, nb::handle b, int op) {
    double x, y;
    if (a.ptr() != b.ptr() && exact_double(a.ptr(), x) && exact_double(b.ptr(), y)) {
        switch (op) {
            case Py_LT:
                return x < y;
            case Py_LE:
                return x <= y;
            case Py_EQ:
                return x == y;
            case Py_NE:
                return x != y;
            case Py_GT:
                return x > y;
            case Py_GE:
                return x >= y;
            default:
                break;
        }
    }
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) raise_current();
    return r == 1;
}

}  // namespace tarvix::py

// Attribute access and method calls on the library's objects.
#include "attr.hpp"
// Context for errors on their way out: exception notes.
#include "notes.hpp"
