// The shared helpers of tarvix.vizar as plain C++ on Python objects.
//
// tarvix.vizar binds these functions; tarvix.rule (and anything else that
// needs them on a hot path) compiles this header too and calls them directly,
// so one piece of code serves both. Every function raises through
// nb::python_error, never returns a half-built result, and does not change its
// arguments.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>

#include "pyutil/pyutil.hpp"

namespace tarvix::vizar {

namespace nb = nanobind;

namespace detail {

// Interned texts the helpers compare against or build with, created once per
// module that includes this header (under the GIL, on first use).
struct Names {
    nb::str sep{"__"};
    nb::str x{"x"};
    nb::str wildcard{"X"};
    nb::str width{"width"};
    nb::str plateau{"plateau"};
    nb::str maj{"__maj_type__"};
    nb::str mnr{"__mnr_type__"};
    nb::str update{"update"};
    nb::str split{"split"};
    Names() {
        for (nb::str *s : {&sep, &x, &wildcard, &width, &plateau, &maj, &mnr, &update, &split}) {
            PyObject *p = s->release().ptr();
            PyUnicode_InternInPlace(&p);
            *s = nb::steal<nb::str>(p);
        }
    }
};

inline Names &names() {
    // Deliberately leaked: the objects must outlive every caller, including
    // calls made while the interpreter shuts down.
    static Names *n = new Names();
    return *n;
}

// Where the pieces of a keyword path lie, found in one scan without building
// any text: the number of non-empty pieces, the span of the first one, the
// span from the start of the second to the end of the last, and whether the
// pieces after the first are separated by exactly one "__" each (then the
// rejoined rest is that span of the original text).
struct PathScan {
    Py_ssize_t count = 0;
    Py_ssize_t first_start = 0, first_end = 0;
    Py_ssize_t rest_start = 0, rest_end = 0;
    bool rest_contiguous = true;
};

template <typename C>
inline PathScan scan_path(const C *d, Py_ssize_t n) {
    PathScan r;
    Py_ssize_t piece_start = 0, prev_end = 0;
    auto close_piece = [&](Py_ssize_t end) {
        if (end == piece_start) return;  // empty pieces carry no meaning
        if (r.count == 0) {
            r.first_start = piece_start;
            r.first_end = end;
        } else {
            if (r.count == 1) r.rest_start = piece_start;
            else if (piece_start - prev_end != 2) r.rest_contiguous = false;
            r.rest_end = end;
        }
        prev_end = end;
        ++r.count;
    };
    Py_ssize_t i = 0;
    while (i < n) {
        // Separators are matched from the left without overlap, as str.split does.
        if (d[i] == C('_') && i + 1 < n && d[i + 1] == C('_')) {
            close_piece(i);
            i += 2;
            piece_start = i;
        } else {
            ++i;
        }
    }
    close_piece(n);
    return r;
}

inline PathScan scan_path(PyObject *k) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(k) < 0) py::raise_current();
#endif
    Py_ssize_t n = PyUnicode_GET_LENGTH(k);
    void *d = PyUnicode_DATA(k);
    switch (PyUnicode_KIND(k)) {
        case PyUnicode_1BYTE_KIND: return scan_path(static_cast<const Py_UCS1 *>(d), n);
        case PyUnicode_2BYTE_KIND: return scan_path(static_cast<const Py_UCS2 *>(d), n);
        default: return scan_path(static_cast<const Py_UCS4 *>(d), n);
    }
}

// Whether k[start:end] equals the text t, without building the slice.
inline bool span_equals(PyObject *k, Py_ssize_t start, Py_ssize_t end, PyObject *t) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(t) < 0) py::raise_current();
#endif
    Py_ssize_t n = end - start;
    if (PyUnicode_GET_LENGTH(t) != n) return false;
    int kk = PyUnicode_KIND(k), tk = PyUnicode_KIND(t);
    const void *kd = PyUnicode_DATA(k), *td = PyUnicode_DATA(t);
    if (kk == tk) {
        return std::memcmp(static_cast<const char *>(kd) + start * kk, td, static_cast<size_t>(n * kk)) == 0;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kk, kd, start + i) != PyUnicode_READ(tk, td, i)) return false;
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------- qubit keys

// "1x2x3" from the qubits (1, 2, 3): text elements as they are, others str().
inline nb::str to_xqubits(nb::handle qubits) {
    nb::object it = py::steal_or_raise(PyObject_GetIter(qubits.ptr()));
    nb::object parts = py::steal_or_raise(PyList_New(0));
    while (PyObject *e = PyIter_Next(it.ptr())) {
        nb::object el = nb::steal(e);
        nb::object s = PyUnicode_Check(e) ? el : py::steal_or_raise(PyObject_Str(e));
        if (PyList_Append(parts.ptr(), s.ptr()) < 0) py::raise_current();
    }
    if (PyErr_Occurred()) py::raise_current();
    return nb::steal<nb::str>(py::steal_or_raise(PyUnicode_Join(detail::names().x.ptr(), parts.ptr())).release());
}

// [1, 2, 3] from "1x2x3": every piece parsed as int() parses text.
inline nb::list from_xqubits(nb::handle text) {
    auto &nm = detail::names();
    nb::object pieces;
    if (PyUnicode_CheckExact(text.ptr()))
        pieces = py::steal_or_raise(PyUnicode_Split(text.ptr(), nm.x.ptr(), -1));
    else  // anything else must bring its own split (a tuple has none: AttributeError)
        pieces = py::steal_or_raise(PyObject_CallMethodOneArg(text.ptr(), nm.split.ptr(), nm.x.ptr()));
    nb::object it = py::steal_or_raise(PyObject_GetIter(pieces.ptr()));
    nb::list out;
    while (PyObject *p = PyIter_Next(it.ptr())) {
        nb::object piece = nb::steal(p);
        nb::object v = py::steal_or_raise(PyNumber_Long(p));
        if (PyList_Append(out.ptr(), v.ptr()) < 0) py::raise_current();
    }
    if (PyErr_Occurred()) py::raise_current();
    return out;
}

// ------------------------------------------------------------ keyword paths

// The non-empty pieces of k between the "__" separators.
inline nb::list u2split(nb::handle k) {
    py::require_exact_str(k, "k");
    nb::object parts = py::steal_or_raise(PyUnicode_Split(k.ptr(), detail::names().sep.ptr(), -1));
    nb::list out;
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *p = PyList_GET_ITEM(parts.ptr(), i);
        if (PyUnicode_GET_LENGTH(p) != 0 && PyList_Append(out.ptr(), p) < 0) py::raise_current();
    }
    return out;
}

// The pieces of s joined by "__"; every element must be text.
inline nb::object join_kw(nb::handle s) {
    py::require_exact_list(s, "s");
    auto &nm = detail::names();
    const Py_ssize_t n = PyList_GET_SIZE(s.ptr());  // taken once, before the loop
    nb::object r = py::steal_or_raise(PyUnicode_FromStringAndSize("", 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Bounds-checked: an element's own concatenation code could shrink the list.
        PyObject *e = PySequence_GetItem(s.ptr(), i);
        if (!e) py::raise_current();
        nb::object el = nb::steal(e);
        r = py::add(r, el);  // the concatenation's own TypeError for a non-text element
        if (i != n - 1) r = py::add(r, nm.sep);
    }
    return r;
}

// The entries of kwds meant for the target w, with the target piece removed.
// One-piece keys pass unchanged (the very key object); keys whose first piece
// is w or "X" pass with that piece stripped; the others are dropped. Later
// entries win over earlier ones that reduce to the same key.
inline nb::dict catch_(nb::handle kwds, nb::handle w) {
    py::require_exact_dict(kwds, "kwds");
    py::require_exact_str(w, "w");
    nb::dict out;
    if (PyDict_GET_SIZE(kwds.ptr()) == 0) return out;
    PyObject *wild = detail::names().wildcard.ptr();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // No Python code runs in this loop (keys are exact str, the output a new
    // dict), so kwds cannot change under the iteration.
    while (PyDict_Next(kwds.ptr(), &pos, &k, &v)) {
        py::require_exact_str(k, "k");
        detail::PathScan ps = detail::scan_path(k);
        if (ps.count == 1) {
            if (PyDict_SetItem(out.ptr(), k, v) < 0) py::raise_current();
            continue;
        }
        if (ps.count == 0) py::raise(PyExc_IndexError, "list index out of range");
        if (!detail::span_equals(k, ps.first_start, ps.first_end, w.ptr()) &&
            !detail::span_equals(k, ps.first_start, ps.first_end, wild))
            continue;
        nb::object rest;
        if (ps.rest_contiguous) {
            rest = py::steal_or_raise(PyUnicode_Substring(k, ps.rest_start, ps.rest_end));
        } else {
            // Rare: runs of four or more underscores inside the rest; rejoin the pieces.
            nb::list pieces = u2split(k);
            nb::object tail = py::steal_or_raise(PyList_GetSlice(pieces.ptr(), 1, PyList_GET_SIZE(pieces.ptr())));
            rest = join_kw(tail);
        }
        if (PyDict_SetItem(out.ptr(), rest.ptr(), v) < 0) py::raise_current();
    }
    return out;
}

// --------------------------------------------------------- pulse descriptions

// pd["width"] + pd["plateau"], read in this order.
inline nb::object pulse_duration(nb::handle pd) {
    auto &nm = detail::names();
    nb::object width = py::getitem(pd, nm.width);
    nb::object plateau = py::getitem(pd, nm.plateau);
    return py::add(width, plateau);
}

// ------------------------------------------------------------------ type tags

inline nb::object tag_equals(nb::handle w, nb::handle attr, nb::handle t) {
    nb::object tag = py::getattr_or_null(w, attr);
    if (!tag.is_valid()) return nb::bool_(false);
    return py::steal_or_raise(PyObject_RichCompare(tag.ptr(), t.ptr(), Py_EQ));
}

inline bool tag_in(nb::handle w, nb::handle attr, nb::handle L) {
    nb::object tag = py::getattr_or_null(w, attr);
    if (!tag.is_valid()) return false;
    int r = PySequence_Contains(L.ptr(), tag.ptr());
    if (r < 0) py::raise_current();
    return r == 1;
}

inline nb::object isit(nb::handle w, nb::handle t) { return tag_equals(w, detail::names().maj, t); }
inline bool isit_in(nb::handle w, nb::handle L) { return tag_in(w, detail::names().maj, L); }
inline nb::object m_isit(nb::handle w, nb::handle t) { return tag_equals(w, detail::names().mnr, t); }
inline bool m_isit_in(nb::handle w, nb::handle L) { return tag_in(w, detail::names().mnr, L); }

// isit(w, t) as a truth value.
inline bool isit_true(nb::handle w, nb::handle t) {
    nb::object r = isit(w, t);
    int b = PyObject_IsTrue(r.ptr());
    if (b < 0) py::raise_current();
    return b == 1;
}

// ------------------------------------------------------------------- generic

// Whether an iterator can be obtained from w; only a TypeError means "no".
inline bool check_iterable(nb::handle w) {
    PyObject *it = PyObject_GetIter(w.ptr());
    if (it) {
        Py_DECREF(it);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return false;
    }
    py::raise_current();
}

// A new dict updated with each argument in order (the last value wins).
inline nb::dict merge_dict(nb::handle dcts, nb::handle kwargs) {
    if (kwargs.is_valid() && PyDict_GET_SIZE(kwargs.ptr()) != 0) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        PyDict_Next(kwargs.ptr(), &pos, &k, &v);
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "merge_dict", k);
        py::raise_current();
    }
    auto &nm = detail::names();
    nb::dict out;
    Py_ssize_t n = PyTuple_GET_SIZE(dcts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *d = PyTuple_GET_ITEM(dcts.ptr(), i);
        if (PyDict_CheckExact(d)) {
            if (PyDict_Update(out.ptr(), d) < 0) py::raise_current();
        } else {  // the dict's own update, with its own errors for non-mappings
            py::steal_or_raise(PyObject_CallMethodOneArg(out.ptr(), nm.update.ptr(), d));
        }
    }
    return out;
}

}  // namespace tarvix::vizar
