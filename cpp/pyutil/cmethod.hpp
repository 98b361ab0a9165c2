// Plain CPython methods and functions (PyMethodDef, METH_FASTCALL |
// METH_KEYWORDS) for the hot paths and for what must not go through
// nanobind's dispatcher: converting C++ failures back into Python errors,
// binding fastcall arguments as a Python `def` would, and attaching a method
// descriptor to a class.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <new>

#include "pyutil.hpp"

namespace tarvix::py {

namespace nb = nanobind;

// Runs `f` and converts every C++ failure into the matching Python exception;
// returns nullptr with the error set on failure.
template <typename F>
inline PyObject *guarded(F &&f) noexcept {
    try {
        return f();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        // nanobind's own exception types (type_error, key_error, ...)
        switch (e.type()) {
            case nb::exception_type::type_error:
                PyErr_SetString(PyExc_TypeError, e.what());
                break;
            case nb::exception_type::key_error:
                PyErr_SetString(PyExc_KeyError, e.what());
                break;
            case nb::exception_type::value_error:
                PyErr_SetString(PyExc_ValueError, e.what());
                break;
            case nb::exception_type::index_error:
                PyErr_SetString(PyExc_IndexError, e.what());
                break;
            case nb::exception_type::attribute_error:
                PyErr_SetString(PyExc_AttributeError, e.what());
                break;
            default:
                PyErr_SetString(PyExc_RuntimeError, e.what());
                break;
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

inline bool same_name(PyObject *a, PyObject *b) {
    // keyword names are nearly always interned, so identity usually decides at once
    return same_text(a, b);
}

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS call to the
// positional-or-keyword parameters `names[0..n)` (with `required` of them
// mandatory), like a Python `def f(self, a, b=..., **rest)`. Keywords that
// name no parameter go into `*rest` (a new dict, created only when needed), or
// are an error when `rest` is null. Unset optional parameters stay null.
// `self_arg` (0 or 1) is added to the counts in messages, as Python counts
// `self` of a method. Returns false with a TypeError set on a binding error.
inline bool bind_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      PyObject *const *names, int n, int required, PyObject **out, PyObject **rest, int self_arg = 1) {
    if (nargs > n) {
        if (required == n)
            PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd were given", fname, n + self_arg,
                         nargs + self_arg);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd were given", fname,
                         required + self_arg, n + self_arg, nargs + self_arg);
        return false;
    }
    for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *val = args[nargs + k];
            int i = 0;
            while (i < n && !same_name(key, names[i])) ++i;
            if (i < n) {
                if (out[i]) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
                    return false;
                }
                out[i] = val;
                continue;
            }
            if (!rest) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
                return false;
            }
            if (!*rest && !(*rest = PyDict_New())) return false;
            if (PyDict_SetItem(*rest, key, val) < 0) return false;
        }
    }
    int missing = 0, first = -1, last = -1;
    for (int i = 0; i < required; ++i) {
        if (!out[i]) {
            ++missing;
            if (first < 0) first = i;
            last = i;
        }
    }
    if (missing == 1) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%U'", fname, names[first]);
        return false;
    }
    if (missing > 1) {  // the wills and get_pd have at most two required parameters
        PyErr_Format(PyExc_TypeError, "%s() missing %d required positional arguments: '%U' and '%U'", fname, missing,
                     names[first], names[last]);
        return false;
    }
    return true;
}

// Attaches `def` (static storage) to the class `cls` as a method descriptor.
inline void add_method(nb::handle cls, PyMethodDef *def) {
    nb::object d = steal_or_raise(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, d.ptr()) < 0) raise_current();
}

}  // namespace tarvix::py
