// Building the reprs of the library's objects. Field names are looked up by
// their interned texts: the type's attribute cache keeps the names it is asked
// for, and a fresh text per call would pile up there.
//
// A repr reads fields that the caller may have replaced, emptied or made to
// contain the object itself. So: every field is read through Python, an object
// already being printed higher up prints as `Name(...)` (ReprGuard), lists
// are copied before their elements' reprs run (which may change them), and an
// object whose fields are gone or of another kind prints as object.__repr__
// does. Errors raised by the reprs of the contents propagate.
#pragma once

#include <string>
#include <vector>

#include "pyutil.hpp"

namespace tarvix::py {

// Marks an object as being printed for the lifetime of the guard; `recursive()`
// when an outer repr of this thread is already printing it. Kept in a vector of
// this module rather than with Py_ReprEnter: CPython's list of objects being
// printed can keep an object for good when shrinking it fails for want of memory.
// The objects are not owned: each is alive while its own repr runs.
class ReprGuard {
  public:
    explicit ReprGuard(nb::handle o) : o_(o.ptr()) {
        auto &open = stack();
        for (PyObject *p : open)
            if (p == o_) return;
        open.push_back(o_);  // std::bad_alloc becomes MemoryError
        entered_ = true;
    }
    ~ReprGuard() {
        if (!entered_) return;
        auto &open = stack();
        for (auto it = open.end(); it != open.begin();) {
            if (*--it == o_) {
                open.erase(it);  // never allocates
                break;
            }
        }
    }
    ReprGuard(const ReprGuard &) = delete;
    ReprGuard &operator=(const ReprGuard &) = delete;
    bool recursive() const { return !entered_; }

  private:
    static std::vector<PyObject *> &stack() {
        static thread_local std::vector<PyObject *> open;
        return open;
    }
    PyObject *o_;
    bool entered_ = false;
};

// A new list with the items of a list or tuple (list(seq) leaks seq when it fails
// for want of memory, before 3.13).
inline nb::object list_copy(PyObject *seq, bool is_list) {
    if (is_list) return steal_or_raise(PyList_GetSlice(seq, 0, PY_SSIZE_T_MAX));
    Py_ssize_t n = PyTuple_GET_SIZE(seq);
    nb::object out = steal_or_raise(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(seq, i)));
    return out;
}

// Collects the pieces of a repr as Python texts and joins them once.
class ReprText {
  public:
    ReprText() : parts_(steal_or_raise(PyList_New(0))) {}
    ReprText &add(const char *s) { return add_obj(steal_or_raise(PyUnicode_FromString(s))); }
    ReprText &add_str(nb::handle s) { return add_obj(nb::borrow(s)); }
    // repr(o); lists, tuples and dicts are written here, element by element, under
    // this module's guard (their own reprs use Py_ReprEnter, see ReprGuard).
    ReprText &add_repr(nb::handle o) {
        PyObject *p = o.ptr();
        bool list = PyList_CheckExact(p), tuple = PyTuple_CheckExact(p), dict = PyDict_CheckExact(p);
        if (!list && !tuple && !dict) return add_obj(steal_or_raise(PyObject_Repr(p)));
        ReprGuard guard(o);
        if (guard.recursive()) return add(list ? "[...]" : tuple ? "(...)" : "{...}");
        // a copy: the elements' reprs may change the container
        nb::object items = dict ? steal_or_raise(PyDict_Items(p)) : list_copy(p, list);
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        add(list ? "[" : tuple ? "(" : "{");
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) add(", ");
            PyObject *item = PyList_GET_ITEM(items.ptr(), i);
            if (dict) {
                add_repr(PyTuple_GET_ITEM(item, 0)).add(": ").add_repr(PyTuple_GET_ITEM(item, 1));
            } else {
                add_repr(item);
            }
        }
        return add(tuple && n == 1 ? ",)" : list ? "]" : tuple ? ")" : "}");
    }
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

// The interned text of `name`, as a new reference (names.hpp's interned() keeps one
// more reference for the process's life on every call).
inline nb::object name_text(const char *name) { return steal_or_raise(PyUnicode_InternFromString(name)); }

// `<module.Name object at 0x...>`: for an object whose fields do not allow its own repr.
inline nb::object default_repr(nb::handle o) { return steal_or_raise(PyBaseObject_Type.tp_repr(o.ptr())); }

// The short name of the object's class (a Python subclass prints as itself).
inline nb::object class_name(nb::handle o) {
    return steal_or_raise(PyObject_GetAttr((PyObject *)Py_TYPE(o.ptr()), name_text("__name__").ptr()));
}

// `name + "(...)"`: an object met again inside its own repr.
inline nb::object recursive_repr(nb::handle o) {
    ReprText t;
    t.add_str(class_name(o)).add("(...)");
    return t.str();
}

// o.name from the instance (null when absent; other errors propagate).
inline nb::object field(nb::handle o, const char *name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name_text(name).ptr());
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
        steal_or_raise(PyObject_GetAttr(nb::module_::import_("keyword").ptr(), name_text("iskeyword").ptr()));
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
