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
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, expected, Py_TYPE(given.ptr())->tp_name);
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
            case Py_LT: return x < y;
            case Py_LE: return x <= y;
            case Py_EQ: return x == y;
            case Py_NE: return x != y;
            case Py_GT: return x > y;
            case Py_GE: return x >= y;
            default: break;
        }
    }
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) raise_current();
    return r == 1;
}


// ---- plain attribute access on the library's objects
//
// The objects of the library keep their fields in the instance __dict__ and
// use Python's generic attribute access. For those, the helpers below do the
// generic lookup themselves (the same steps, without the general machinery):
// an attribute of the type that is a descriptor, a custom
// __getattribute__/__getattr__/__setattr__, or anything unusual is left to
// Python, so results and errors are always Python's own. `name` must be an
// exact str (interned, so that its hash is cached).

// Whether instances keep their __dict__ where tp_dictoffset does not say.
inline bool managed_dict(PyTypeObject *t) {
#ifdef Py_TPFLAGS_MANAGED_DICT
    return PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT);
#else
    (void)t;
    return false;
#endif
}

// The instance-dict slot behind o.name when setting it is plain: generic
// __setattr__, a __dict__ slot, and no attribute of that name anywhere in the
// type's MRO. Else null. *slot may be null: no dictionary yet.
inline PyObject **plain_attr_slot(PyObject *o, PyObject *name, bool set) {
    PyTypeObject *t = Py_TYPE(o);
    if ((set ? (void *)t->tp_setattro != (void *)PyObject_GenericSetAttr
             : (void *)t->tp_getattro != (void *)PyObject_GenericGetAttr) ||
        t->tp_dictoffset <= 0 || managed_dict(t) || _PyType_Lookup(t, name))
        return nullptr;
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + t->tp_dictoffset);
}


// PyDict_GetItemWithError(d, name) for an exact-str `name` (borrowed). A
// dict of one entry with an exact-text key (a pulse will's, holding "kw") is
// answered by comparing that key's text, which is what the lookup decides.
inline PyObject *dict_get_str(PyObject *d, PyObject *name) {
    Py_ssize_t n = PyDict_GET_SIZE(d);
    if (n == 0) return nullptr;
    if (n == 1) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        if (PyDict_Next(d, &pos, &k, &v) && PyUnicode_CheckExact(k)) return same_text(k, name) ? v : nullptr;
    }
    return PyDict_GetItemWithError(d, name);
}

// o.name as a new reference, or null with the error set (PyObject_GetAttr's
// contract). Under generic attribute access, when the type's attribute of
// that name (if any) is no descriptor: the instance-dict entry if there is
// one, else the type's attribute.
inline PyObject *lookup_attr(PyObject *o, PyObject *name) {
    PyTypeObject *t = Py_TYPE(o);
    if ((void *)t->tp_getattro == (void *)PyObject_GenericGetAttr && t->tp_dictoffset >= 0 && !managed_dict(t)) {
        PyObject *cls_attr = _PyType_Lookup(t, name);  // borrowed
        if (!cls_attr || !Py_TYPE(cls_attr)->tp_descr_get) {
            PyObject *d = t->tp_dictoffset ? *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + t->tp_dictoffset)
                                           : nullptr;
            if (!d) {
                if (cls_attr) return Py_NewRef(cls_attr);
            } else {
                Py_XINCREF(cls_attr);  // held while the dict is searched
                Py_INCREF(d);
                PyObject *v = dict_get_str(d, name);
                Py_XINCREF(v);
                Py_DECREF(d);
                if (v || PyErr_Occurred()) {
                    Py_XDECREF(cls_attr);
                    return v;
                }
                if (cls_attr) return cls_attr;
            }
        }
    }
    return PyObject_GetAttr(o, name);  // absent, or not plain: Python's own lookup and error
}

// o.name
inline nb::object getattr(nb::handle o, PyObject *name) { return steal_or_raise(lookup_attr(o.ptr(), name)); }

// Attribute lookup that treats any failure as absence (clears the error).
// `name` must be an exact str.
inline nb::object getattr_or_null(nb::handle o, nb::handle name) {
    PyObject *v = lookup_attr(o.ptr(), name.ptr());
    if (!v) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

// o.name = v
inline void setattr(nb::handle o, PyObject *name, nb::handle v) {
    PyObject **slot = plain_attr_slot(o.ptr(), name, true);
    if (slot && *slot && PyDict_CheckExact(*slot)) {
        if (PyDict_SetItem(*slot, name, v.ptr()) < 0) raise_current();
        return;
    }
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) raise_current();
}

// A C method with the vectorcall signature (METH_FASTCALL | METH_KEYWORDS).
using fastcall_kw_fn = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// The C function that o.name(...) would run, when o.name is a method
// descriptor of a C method with the vectorcall signature, found on o's type
// as Python finds it (the most derived class first, not shadowed by an
// instance-dict entry) and applicable to o; else null. Calling it with o
// and the arguments is the method call without the bound-call machinery.
inline fastcall_kw_fn c_method(PyObject *o, PyObject *name) {
    PyTypeObject *t = Py_TYPE(o);
    if ((void *)t->tp_getattro != (void *)PyObject_GenericGetAttr) return nullptr;
    PyObject *d = _PyType_Lookup(t, name);
    if (!d || !Py_IS_TYPE(d, &PyMethodDescr_Type)) return nullptr;
    auto *md = reinterpret_cast<PyMethodDescrObject *>(d);
    if (md->d_method->ml_flags != (METH_FASTCALL | METH_KEYWORDS) || !PyObject_TypeCheck(o, PyDescr_TYPE(md)))
        return nullptr;
    auto f = reinterpret_cast<fastcall_kw_fn>(reinterpret_cast<void (*)()>(md->d_method->ml_meth));
    if (t->tp_dictoffset < 0 || managed_dict(t)) return nullptr;  // left to Python
    if (t->tp_dictoffset > 0) {
        PyObject **dp = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + t->tp_dictoffset);
        if (*dp) {
            nb::object keep = nb::borrow(*dp);
            PyObject *shadow = dict_get_str(keep.ptr(), name);
            if (shadow) return nullptr;
            if (PyErr_Occurred()) raise_current();
        }
    }
    return f;
}

// self.name(*args, **kw) in vectorcall form: args[0] is self, followed by
// the positional arguments, then the values of the keywords named in
// kwnames; the slot before args[0] may be used (PY_VECTORCALL_ARGUMENTS_OFFSET).
inline nb::object call_method(PyObject *name, PyObject **args, size_t nargs, PyObject *kwnames) {
    if (fastcall_kw_fn f = c_method(args[0], name))
        return steal_or_raise(f(args[0], args + 1, Py_ssize_t(nargs) - 1, kwnames));
    return steal_or_raise(PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace tarvix::py
