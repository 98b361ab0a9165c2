// Telling, before doing some work, that the work can run no Python code.
//
// Rule application over a circuit repeats the same few computations many
// times. When every object it will touch is of a built-in type or one of the
// library's own types, used in the plain way (no Python override, no custom
// mapping or number, no descriptor on the way), nothing but this library's C++
// code can run while it works, so nothing can change what it reads: one result
// may then serve every repetition. The tests below decide that from the
// objects alone; they never call anything and never raise.
#pragma once

#include <nanobind/nanobind.h>

#include <array>

#include "pyutil/pyutil.hpp"

namespace tarvix::py {

// A value that code may read, compare, hash or do arithmetic with without any
// Python code running: None, or an exact bool, int, float, complex or str.
inline bool is_atom(PyObject *v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyComplex_CheckExact(v);
}

// An exact dict whose keys are all exact str and whose values all pass `ok`.
template <typename Ok>
bool plain_dict(PyObject *d, Ok &&ok) {
    if (!d || !PyDict_CheckExact(d)) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k) || !ok(v)) return false;
    return true;
}

inline bool atom_dict(PyObject *d) { return plain_dict(d, is_atom); }

// An exact dict whose keys are all exact str (whatever its values).
inline bool text_keyed(PyObject *d) {
    return plain_dict(d, [](PyObject *) { return true; });
}

// o.name (borrowed) when reading it is a plain instance-dict lookup: generic
// attribute access, no attribute of that name on the type, and the entry
// present in an exact dict. Else null, without an error.
inline PyObject *plain_field(PyObject *o, PyObject *name) {
    PyObject **slot = plain_attr_slot(o, name, false);
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) return nullptr;
    PyObject *v = dict_get_str(*slot, name);
    if (!v) PyErr_Clear();
    return v;
}

// Whether `o.name = v` is a plain instance-dict store (see plain_field).
inline bool plain_settable(PyObject *o, PyObject *name) {
    PyObject **slot = plain_attr_slot(o, name, true);
    return slot && *slot && PyDict_CheckExact(*slot);
}

// Whether the type's version tag is valid (CPython gives it a new one after
// any change; 0, or before 3.12 a cleared flag, marks it as unassigned).
inline bool valid_version_tag(PyTypeObject *t) {
#if PY_VERSION_HEX >= 0x030C0000
    return t->tp_version_tag != 0;
#else
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

// The instance dicts of objects whose type keeps a fixed set of fields as plain
// instance-dict entries (generic attribute access, a __dict__ slot, no
// attribute of any of those names in the type's MRO). A type is checked the
// first time one of its instances is met and is trusted while its version tag
// is unchanged: CPython gives a type a new tag whenever it or a base class is
// changed, which is what its own attribute cache relies on.
template <size_t NNames>
class PlainTypes {
  public:
    explicit PlainTypes(const std::array<PyObject *, NNames> &names) : names_(names) {}

    // o's instance dict (borrowed, an exact dict), or null when o's type is
    // not plain for the fields or o has no dict yet.
    PyObject *dict(PyObject *o) {
        PyTypeObject *t = Py_TYPE(o);
        Seen *s = find(t);
        if (!s || !s->plain || !valid_version_tag(t) || t->tp_version_tag != s->tag) return nullptr;
        PyObject *d = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + t->tp_dictoffset);
        return d && PyDict_CheckExact(d) ? d : nullptr;
    }

  private:
    struct Seen {
        PyTypeObject *type;
        unsigned int tag;
        bool plain;
    };

    Seen *find(PyTypeObject *t) {
        for (size_t i = 0; i < n_; ++i)
            if (seen_[i].type == t) {
                if (seen_[i].plain && (!valid_version_tag(t) || t->tp_version_tag != seen_[i].tag))
                    seen_[i] = check(t);  // changed since: checked again
                return &seen_[i];
            }
        if (n_ == seen_.size()) return nullptr;
        seen_[n_] = check(t);
        return &seen_[n_++];
    }

    Seen check(PyTypeObject *t) const {
        bool plain = (void *)t->tp_getattro == (void *)PyObject_GenericGetAttr &&
                     (void *)t->tp_setattro == (void *)PyObject_GenericSetAttr && t->tp_dictoffset > 0 &&
                     !managed_dict(t);
        for (PyObject *name : names_)
            if (plain && _PyType_Lookup(t, name)) plain = false;
        // _PyType_Lookup gives the type a valid tag if it can have one
        plain = plain && valid_version_tag(t);
        return {t, plain ? t->tp_version_tag : 0u, plain};
    }

    std::array<PyObject *, NNames> names_;
    std::array<Seen, 4> seen_{};
    size_t n_ = 0;
};

}  // namespace tarvix::py
