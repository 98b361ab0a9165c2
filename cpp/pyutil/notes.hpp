// Context for errors on their way out: lines of text added to the exception's
// notes (`add_note`, Python 3.11+). The exception itself (its type, arguments
// and message) is never changed; on Python 3.10, which has no notes, nothing
// is added. Notes are plain text made when the error passes, so they keep no
// reference to the caller's objects. A line already among the notes is not
// added again, so an error passing the same layer twice carries it once.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdarg>
#include <string>

namespace tarvix::py {

namespace nb = nanobind;

namespace detail {

// exc.add_note(text) unless `text` is already a note of exc. Never raises:
// a failure to annotate leaves the original error as it was.
inline void add_note_to(PyObject *exc, PyObject *text) {
#if PY_VERSION_HEX >= 0x030B0000
    if (!exc || !text) return;
    static PyObject *notes_name = PyUnicode_InternFromString("__notes__");
    static PyObject *add_note_name = PyUnicode_InternFromString("add_note");
    if (!notes_name || !add_note_name) {
        PyErr_Clear();
        return;
    }
    PyObject *notes = PyObject_GetAttr(exc, notes_name);
    if (notes) {
        int seen = PyList_Check(notes) ? PySequence_Contains(notes, text) : 0;
        Py_DECREF(notes);
        if (seen != 0) {  // already there (or the list cannot be searched)
            PyErr_Clear();
            return;
        }
    } else {
        PyErr_Clear();
    }
    PyObject *args[2] = {exc, text};
    PyObject *r = PyObject_VectorcallMethod(add_note_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
#else
    (void)exc;
    (void)text;
#endif
}

}  // namespace detail

// Adds `text` to the notes of the error `e` in flight in C++.
inline void add_note(nb::python_error &e, PyObject *text) { detail::add_note_to(e.value().ptr(), text); }

// The same with a C++ string (UTF-8).
inline void add_note_text(nb::python_error &e, const std::string &text) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *t = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
    if (!t) {
        PyErr_Clear();
        return;
    }
    detail::add_note_to(e.value().ptr(), t);
    Py_DECREF(t);
#else
    (void)e;
    (void)text;
#endif
}

// The same with a PyUnicode_FromFormat format (%U/%S/%R/%s/%zd ...).
inline void add_note_fmt(nb::python_error &e, const char *fmt, ...) {
#if PY_VERSION_HEX >= 0x030B0000
    va_list ap;
    va_start(ap, fmt);
    PyObject *text = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (!text) {
        PyErr_Clear();
        return;
    }
    detail::add_note_to(e.value().ptr(), text);
    Py_DECREF(text);
#else
    (void)e;
    (void)fmt;
#endif
}

// Adds `text` to the notes of the error currently set in the interpreter
// (the error stays set), for code that reports failures by returning NULL.
inline void add_note_current(PyObject *text) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) return;
    detail::add_note_to(exc, text);
    PyErr_SetRaisedException(exc);
#elif PY_VERSION_HEX >= 0x030B0000
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    detail::add_note_to(value, text);
    PyErr_Restore(type, value, tb);
#else
    (void)text;
#endif
}

// Text helpers for notes. They never raise: whatever cannot be turned into
// text becomes "<TypeName>".

// str(o), cut to `limit` characters.
inline nb::object note_str(nb::handle o, Py_ssize_t limit = 200) {
    PyObject *s = o.ptr() ? PyObject_Str(o.ptr()) : nullptr;
    if (!s) {
        PyErr_Clear();
        s = PyUnicode_FromFormat("<%s>", o.ptr() ? Py_TYPE(o.ptr())->tp_name : "NULL");
        if (!s) {
            PyErr_Clear();
            return nb::str("?");
        }
    }
    nb::object r = nb::steal(s);
    if (PyUnicode_Check(s) && PyUnicode_GET_LENGTH(s) > limit) {
        PyObject *cut = PyUnicode_Substring(s, 0, limit - 3);
        if (!cut) {
            PyErr_Clear();
            return r;
        }
        PyObject *t = PyUnicode_FromFormat("%U...", cut);
        Py_DECREF(cut);
        if (!t) {
            PyErr_Clear();
            return r;
        }
        r = nb::steal(t);
    }
    return r;
}

// "a, b, c" from the keys of a mapping (the first `limit` of them, then how
// many in all); "nothing" when it has none, "?" when it cannot be listed.
inline nb::object note_keys(nb::handle m, Py_ssize_t limit = 16) {
    PyObject *keys = PyDict_Check(m.ptr()) ? PyDict_Keys(m.ptr()) : PyMapping_Keys(m.ptr());
    if (!keys) {
        PyErr_Clear();
        return nb::str("?");
    }
    nb::object kl = nb::steal(keys);
    if (!PyList_Check(keys)) {
        PyObject *l = PySequence_List(keys);
        if (!l) {
            PyErr_Clear();
            return nb::str("?");
        }
        kl = nb::steal(l);
    }
    Py_ssize_t n = PyList_GET_SIZE(kl.ptr());
    if (n == 0) return nb::str("nothing");
    std::string out;
    for (Py_ssize_t i = 0; i < n && i < limit; ++i) {
        nb::object s = note_str(PyList_GET_ITEM(kl.ptr(), i), 60);
        const char *c = PyUnicode_AsUTF8(s.ptr());
        if (!c) {
            PyErr_Clear();
            c = "?";
        }
        if (i) out += ", ";
        out += c;
    }
    if (n > limit) out += ", ... (" + std::to_string(n) + " in all)";
    PyObject *r = PyUnicode_FromStringAndSize(out.data(), Py_ssize_t(out.size()));
    if (!r) {
        PyErr_Clear();
        return nb::str("?");
    }
    return nb::steal(r);
}

// The name of an object's class (its __name__, without the module).
inline nb::object note_class_name(PyObject *cls);
inline nb::object note_type_name(PyObject *o) { return note_class_name(reinterpret_cast<PyObject *>(Py_TYPE(o))); }

// The __name__ of a class.
inline nb::object note_class_name(PyObject *cls) {
    PyObject *n = PyObject_GetAttrString(cls, "__name__");
    if (!n || !PyUnicode_Check(n)) {
        Py_XDECREF(n);
        PyErr_Clear();
        return nb::str("?");
    }
    return nb::steal(n);
}

// repr(o), cut to `limit` characters.
inline nb::object note_repr(nb::handle o, Py_ssize_t limit = 80) {
    PyObject *r = PyObject_Repr(o.ptr());
    if (!r) {
        PyErr_Clear();
        return note_str(o, limit);
    }
    nb::object ro = nb::steal(r);
    return note_str(ro, limit);
}

// getattr(o, name) for a note: an empty object when it fails.
inline nb::object getattr_or_none(nb::handle o, PyObject *name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

// m.get(key) for a note: an empty object when missing or when it cannot be asked.
inline nb::object get_or_none(nb::handle m, nb::handle key) {
    PyObject *v = PyObject_GetItem(m.ptr(), key.ptr());
    if (!v) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(v);
}

// The key a KeyError carries (its first argument), or an empty object.
inline nb::object key_error_key(nb::python_error &e) {
    if (!e.matches(PyExc_KeyError)) return nb::object();
    PyObject *args = PyObject_GetAttrString(e.value().ptr(), "args");
    if (!args) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object a = nb::steal(args);
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return nb::object();
    return nb::borrow(PyTuple_GET_ITEM(args, 0));
}

// Whether `key` is missing from the mapping `m` (false when it cannot be asked).
inline bool lacks(nb::handle m, nb::handle key) {
    if (!key.is_valid() || !m.is_valid()) return false;
    int r = PyDict_Check(m.ptr())      ? PyDict_Contains(m.ptr(), key.ptr())
            : PyMapping_Check(m.ptr()) ? PySequence_Contains(m.ptr(), key.ptr())
                                       : 1;
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 0;
}

}  // namespace tarvix::py
