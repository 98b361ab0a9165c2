// Attribute access and method calls on the library's objects, without the
// general machinery where Python's generic rules give the answer directly.
// Part of pyutil: included at the end of pyutil.hpp.
//
// This is the one header that relies on CPython beyond its stable public API:
//   - _PyType_Lookup (the type's MRO lookup with its method cache), to tell
//     that an attribute is plain before reading the instance dict directly;
//   - the layout of method descriptors (PyMethodDescrObject::d_method), to call
//     a C method without making a bound method;
//   - the dictionary of an immutable type (tp_dict), written once per process
//     to give nanobind's function types a `__signature__` (signature.hpp;
//     tests/test_typing.py fails when inspect.signature stops seeing it).
// Each fast path checks that it applies and otherwise leaves the work to
// Python's own machinery, so a change in CPython can only make it slower,
// never wrong. `fast_paths` below reports which of them are taken for an
// object; tests/test_fast_paths.py fails when one of them silently stops
// applying on a supported Python.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil.hpp"

namespace tarvix::py {

namespace nb = nanobind;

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
            PyObject *d = t->tp_dictoffset
                              ? *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + t->tp_dictoffset)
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
        // Hold the dict: dropping the old value may run a finaliser that replaces it.
        nb::object d = nb::borrow(*slot);
        if (PyDict_SetItem(d.ptr(), name, v.ptr()) < 0) raise_current();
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

// Which fast paths apply to `o`: reading and writing the field `field` through
// the instance dict, and calling the C method `method` without a bound method.
inline nb::dict fast_paths(nb::handle o, nb::handle field, nb::handle method) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    nb::dict r;
    r["get_field"] = (void *)t->tp_getattro == (void *)PyObject_GenericGetAttr && t->tp_dictoffset > 0 &&
                     !managed_dict(t) && !_PyType_Lookup(t, field.ptr());
    r["set_field"] = plain_attr_slot(o.ptr(), field.ptr(), true) != nullptr;
    r["c_method"] = c_method(o.ptr(), method.ptr()) != nullptr;
    return r;
}

// ---- an attribute added to an immutable type
//
// type.name = value for a type that refuses setattr (nanobind's function types
// and metaclass are immutable); an existing attribute of that name is kept.
// Returns whether the type has the attribute afterwards.
inline bool add_type_attr(PyTypeObject *t, const char *name, nb::handle value) {
    PyObject *d = t->tp_dict;  // a plain dict for every heap type
    if (!d) return false;
    int has = PyDict_Contains(d, nb::str(name).ptr());
    if (has < 0) raise_current();
    if (has) return true;
    if (PyDict_SetItemString(d, name, value.ptr()) < 0) raise_current();
    PyType_Modified(t);
    return true;
}

}  // namespace tarvix::py
