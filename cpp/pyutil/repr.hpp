// Building the reprs of the library's objects. Field names are looked up by
// their interned texts: the type's attribute cache keeps the names it is asked
// for, and a fresh text per call would pile up there.
//
// A repr reads fields that the caller may have replaced, emptied or made to
// contain the object itself. So: every field is read through Python, an object
// already being printed higher up prints as `Name(...)` (Py_ReprEnter), lists
// are copied before their elements' reprs run (which may change them), and an
// object whose fields are gone or of another kind prints as object.__repr__
// does. Errors raised by the reprs of the contents propagate.
#pragma once

#include <string>

#include "names.hpp"
#include "pyutil.hpp"

namespace tarvix::py {

// Py_ReprEnter/Py_ReprLeave for the lifetime of the guard.
class ReprGuard {
  public:
    explicit ReprGuard(nb::handle o) : o_(o.ptr()) {
        int r = Py_ReprEnter(o_);
        if (r < 0) raise_current();
        entered_ = r == 0;
    }
    ~ReprGuard() {
        if (entered_) Py_ReprLeave(o_);
    }
    ReprGuard(const ReprGuard &) = delete;
    ReprGuard &operator=(const ReprGuard &) = delete;
    // The object is already being printed by an outer call.
    bool recursive() const { return !entered_; }

  private:
    PyObject *o_;
    bool entered_ = false;
};

// Collects the pieces of a repr as Python texts and joins them once.
class ReprText {
  public:
    ReprText() : parts_(steal_or_raise(PyList_New(0))) {}
    ReprText &add(const char *s) { return add_obj(steal_or_raise(PyUnicode_FromString(s))); }
    ReprText &add_str(nb::handle s) { return add_obj(nb::borrow(s)); }
    ReprText &add_repr(nb::handle o) { return add_obj(steal_or_raise(PyObject_Repr(o.ptr()))); }
    nb::object str() const {
        nb::object empty = steal_or_raise(PyUnicode_FromString(""));
        return steal_or_raise(PyUnicode_Join(empty.ptr(), parts_.ptr()));
    }

  private:
    ReprText &add_obj(const nb::object &s) {
        if (PyList_Append(parts_.ptr(), s.ptr()) < 0) raise_current();
        return *this;
    }
    nb::object parts_;
};

// `<module.Name object at 0x...>`: for an object whose fields do not allow its own repr.
inline nb::object default_repr(nb::handle o) { return steal_or_raise(PyBaseObject_Type.tp_repr(o.ptr())); }

// The short name of the object's class (a Python subclass prints as itself).
inline nb::object class_name(nb::handle o) {
    return steal_or_raise(PyObject_GetAttr((PyObject *)Py_TYPE(o.ptr()), interned("__name__").ptr()));
}

// `name + "(...)"`: an object met again inside its own repr.
inline nb::object recursive_repr(nb::handle o) {
    ReprText t;
    t.add_str(class_name(o)).add("(...)");
    return t.str();
}

// o.name from the instance (null when absent; other errors propagate).
inline nb::object field(nb::handle o, const char *name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), interned(name).ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

// Whether every key of the dict can be written as `key=value` in a call.
inline bool keyword_keys(nb::handle items) {
    nb::object iskeyword =
        steal_or_raise(PyObject_GetAttr(nb::module_::import_("keyword").ptr(), interned("iskeyword").ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
        if (!PyUnicode_Check(key) || !PyUnicode_IsIdentifier(key)) return false;
        nb::object kw = iskeyword(nb::handle(key));
        int r = PyObject_IsTrue(kw.ptr());
        if (r < 0) raise_current();
        if (r) return false;
    }
    return true;
}

// Appends the keyword arguments of a call that rebuilds `d` (a dict): `k=v, ...`,
// or `**{...}` when a key is not a plain name. `first` says whether nothing precedes.
inline void add_keywords(ReprText &t, nb::handle d, bool first) {
    nb::object items = steal_or_raise(PyDict_Items(d.ptr()));  // a copy: reprs may change the dict
    if (PyList_GET_SIZE(items.ptr()) == 0) return;
    if (!first) t.add(", ");
    if (!keyword_keys(items)) {
        t.add("**").add_repr(d);
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
        if (i) t.add(", ");
        t.add_str(PyTuple_GET_ITEM(kv, 0)).add("=").add_repr(PyTuple_GET_ITEM(kv, 1));
    }
}

}  // namespace tarvix::py
