// `a, b, ... = obj`: exactly N items out of one object, with the ValueError
// Python words for a wrong count. How the items are read decides the other
// errors and how much of an iterator is consumed, and callers differ there
// (their messages are part of their behaviour), hence the three ways.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>

#include "pyutil.hpp"

namespace tarvix::py {

namespace nb = nanobind;

[[noreturn]] inline void raise_unpack_count(Py_ssize_t expected, Py_ssize_t got) {
    if (got < expected)
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, got);
    else
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    raise_current();
}

enum class Read {
    // Python's own unpacking: iterate, read N items and check that one more
    // is not there ("cannot unpack non-iterable T object" for a non-iterable).
    iterate,
    // tuple(obj) first (a tuple is used as it is), with tuple()'s errors.
    as_tuple,
    // A sequence held by a tuple (a list is copied: converting its items may
    // run Python code that shrinks it); anything else is a
    // TypeError(not_a_sequence).
    as_sequence,
};

template <size_t N>
std::array<nb::object, N> unpack(nb::handle obj_in, Read how, const char *not_a_sequence = nullptr) {
    constexpr auto n = Py_ssize_t(N);
    nb::object obj = nb::borrow(obj_in);  // often an element of a list that callbacks could empty
    std::array<nb::object, N> out;
    if (how == Read::iterate) {
        PyObject *it = PyObject_GetIter(obj.ptr());
        if (!it) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
            }
            raise_current();
        }
        nb::object iter = nb::steal(it);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *e = PyIter_Next(it);
            if (!e) {
                if (PyErr_Occurred()) raise_current();
                raise_unpack_count(n, i);
            }
            out[size_t(i)] = nb::steal(e);
        }
        if (PyObject *extra = PyIter_Next(it)) {
            Py_DECREF(extra);
            raise_unpack_count(n, n + 1);
        }
        if (PyErr_Occurred()) raise_current();
        return out;
    }
    nb::object t;
    if (PyTuple_CheckExact(obj.ptr()))
        t = obj;
    else if (how == Read::as_tuple || PyList_CheckExact(obj.ptr()))
        t = steal_or_raise(PySequence_Tuple(obj.ptr()));
    else
        t = steal_or_raise(PySequence_Fast(obj.ptr(), not_a_sequence));
    Py_ssize_t got = PySequence_Fast_GET_SIZE(t.ptr());
    if (got != n) raise_unpack_count(n, got);
    for (Py_ssize_t i = 0; i < n; ++i) out[size_t(i)] = nb::borrow(PySequence_Fast_GET_ITEM(t.ptr(), i));
    return out;
}

}  // namespace tarvix::py
