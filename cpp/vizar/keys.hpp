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
#include <cstdint>
#include <vector>

#include "pyutil/names.hpp"
#include "pyutil/pyutil.hpp"

namespace tarvix::vizar {

namespace nb = nanobind;

namespace detail {

// The texts the helpers compare against or build with, built on first use in
// every module that includes this header (see pyutil/names.hpp).
struct Names {
    nb::str sep = py::interned("__");
    nb::str x = py::interned("x");
    nb::str wildcard = py::interned("X");
    nb::str width = py::interned("width");
    nb::str plateau = py::interned("plateau");
    nb::str maj = py::interned("__maj_type__");
    nb::str mnr = py::interned("__mnr_type__");
    nb::str update = py::interned("update");
    nb::str split = py::interned("split");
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
            if (r.count == 1)
                r.rest_start = piece_start;
            else if (piece_start - prev_end != 2)
                r.rest_contiguous = false;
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
        case PyUnicode_1BYTE_KIND:
            return scan_path(static_cast<const Py_UCS1 *>(d), n);
        case PyUnicode_2BYTE_KIND:
            return scan_path(static_cast<const Py_UCS2 *>(d), n);
        default:
            return scan_path(static_cast<const Py_UCS4 *>(d), n);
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
    nb::list out = py::new_list();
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
    nb::list out = py::new_list();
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

namespace detail {

// What catch needs to know about one keyword path, worked out once per key
// object: its piece count, the span of its first piece and, for paths of two
// or more pieces, the rest of the path as a text. Callers pass the same key
// objects over and over (keyword names in their code, and the rests made here
// at the level above), so repeated catches neither rescan nor build texts.
//
// The table is touched only with the GIL held and runs no Python code (it
// holds texts only), so concurrent callers see it consistent. It holds a
// reference to every key it describes (so a pointer is never reused while
// cached) and is emptied when it grows past a bound.
struct ParsedKey {
    Py_ssize_t count;
    Py_ssize_t first_start, first_end;
    PyObject *rest;  // strong reference; null when count < 2
};

class KeyTable {
  public:
    // `k` must be kept alive by the caller while this runs.
    const ParsedKey &get(PyObject *k) {
        if (const ParsedKey *hit = find(k)) return *hit;
        // parse may run Python code (an allocation can start the cycle
        // collector, whose finalisers may call catch again): the table is
        // probed afresh afterwards rather than trusting a slot found before.
        ParsedKey pk = parse(k);  // may raise; nothing inserted then
        if (const ParsedKey *hit = find(k)) {
            Py_XDECREF(pk.rest);
            return *hit;
        }
        if (used_ >= max_used) clear();
        size_t i = slot_of(k);
        while (slots_[i].key) i = (i + 1) & mask;
        Py_INCREF(k);
        slots_[i] = {k, pk};
        ++used_;
        return slots_[i].pk;
    }

  private:
    // Open addressing on the key's address, linear probing, at most half full.
    static constexpr size_t n_slots = 4096, mask = n_slots - 1, max_used = n_slots / 2;
    struct Slot {
        PyObject *key;  // strong reference; null when free
        ParsedKey pk;
    };

    static size_t slot_of(PyObject *k) {
        auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k) >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 52) & mask;  // top 12 bits
    }

    static ParsedKey parse(PyObject *k);

    const ParsedKey *find(PyObject *k) const {
        for (size_t i = slot_of(k); slots_[i].key; i = (i + 1) & mask)
            if (slots_[i].key == k) return &slots_[i].pk;
        return nullptr;
    }

    void clear() {
        // Empty the table first: the decrefs below then see a consistent table.
        std::vector<Slot> old(slots_, slots_ + n_slots);
        for (Slot &s : slots_) s.key = nullptr;
        used_ = 0;
        for (Slot &s : old)
            if (s.key) {
                Py_XDECREF(s.pk.rest);
                Py_DECREF(s.key);
            }
    }

    Slot slots_[n_slots] = {};
    size_t used_ = 0;
};

inline KeyTable &key_table() {
    static KeyTable *t = new KeyTable();  // leaked on purpose, like names()
    return *t;
}

}  // namespace detail

// The key under which catch stores an entry with the text key k for the
// target w: k itself for a one-piece key, the rest of the path when the first
// piece is w or "X", or an invalid object when the entry is dropped. A key
// without any piece raises IndexError (its first piece is read).
inline nb::object catch_key(PyObject *k, PyObject *w) {
    const detail::ParsedKey &pk = detail::key_table().get(k);
    if (pk.count == 1) return nb::borrow(k);
    if (pk.count == 0) py::raise(PyExc_IndexError, "list index out of range");
    if (!detail::span_equals(k, pk.first_start, pk.first_end, w) &&
        !detail::span_equals(k, pk.first_start, pk.first_end, detail::names().wildcard.ptr()))
        return nb::object();
    return nb::borrow(pk.rest);
}

inline detail::ParsedKey detail::KeyTable::parse(PyObject *k) {
    PathScan ps = scan_path(k);
    ParsedKey pk{ps.count, ps.first_start, ps.first_end, nullptr};
    if (ps.count < 2) return pk;
    nb::object rest;
    if (ps.rest_contiguous) {
        rest = py::steal_or_raise(PyUnicode_Substring(k, ps.rest_start, ps.rest_end));
    } else {
        // Rare: a run of four or more underscores inside the rest; rejoin its pieces.
        nb::list pieces = u2split(k);
        nb::object tail = py::steal_or_raise(PyList_GetSlice(pieces.ptr(), 1, PyList_GET_SIZE(pieces.ptr())));
        rest = join_kw(tail);
    }
    PyObject *r = rest.release().ptr();
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
    // Interned rests reach get_pd's keyword handling ready for pointer
    // comparison. (Python 3.12 makes every interned text immortal, so there a
    // rest is left as it is rather than kept for the interpreter's life.)
    PyUnicode_InternInPlace(&r);
#endif
    pk.rest = r;
    return pk;
}

// The entries of kwds meant for the target w, with the target piece removed.
// One-piece keys pass unchanged (the very key object); keys whose first piece
// is w or "X" pass with that piece stripped; the others are dropped. Later
// entries win over earlier ones that reduce to the same key.
inline nb::dict catch_(nb::handle kwds, nb::handle w) {
    py::require_exact_dict(kwds, "kwds");
    py::require_exact_str(w, "w");
    nb::dict out = py::new_dict();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    const Py_ssize_t size = PyDict_GET_SIZE(kwds.ptr());
    while (PyDict_Next(kwds.ptr(), &pos, &k, &v)) {
        // Keys are exact str and the output a new dict, but parsing an unusual
        // key allocates, and the cycle collector's finalisers may then run any
        // code, even change kwds: the entry is held while it is worked on, and
        // a change of size is Python's own iteration error.
        nb::object key_in = nb::borrow(k), value = nb::borrow(v);
        py::require_exact_str(k, "k");
        nb::object key = catch_key(k, w.ptr());
        if (key.is_valid() && PyDict_SetItem(out.ptr(), key.ptr(), v) < 0) py::raise_current();
        if (PyDict_GET_SIZE(kwds.ptr()) != size)
            py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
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
    nb::object tag = py::getattr_or_null(w, detail::names().maj);
    if (!tag.is_valid()) return false;
    if (PyUnicode_CheckExact(tag.ptr()) && PyUnicode_CheckExact(t.ptr()))  // the usual case: == on two texts
        return py::same_text(tag.ptr(), t.ptr());
    nb::object r = py::steal_or_raise(PyObject_RichCompare(tag.ptr(), t.ptr(), Py_EQ));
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
    nb::dict out = py::new_dict();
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
