// What the source files of tarvix.circuit share: the C++ types behind the
// classes, the interned names, the sibling modules and the small helpers on
// Python objects. Each source file binds its own part (bind_* below);
// module.cpp calls them.
//
// tarvix.circuit holds instructions, circuits, rule application over a circuit,
// the per-qubit dependency graph, ASAP/ALAP scheduling, collection of pulse
// descriptions per line and the diagnostic printers.
//
// Every field of an instruction or a circuit lives in the instance __dict__
// (the C++ structs are empty). The optional fields (pos, nxt_ins, pre_ins,
// MGates, all_qubits, pin_pos, pin_gate, measure_info) therefore simply do not
// exist until set, and the links between instructions (which form cycles:
// a -> b through nxt_ins, b -> a through pre_ins) are visible to Python's
// cycle collector through the dictionary.
//
// `vizar` and `rule` are imported when this module loads; their functions are
// looked up on the module at the start of each call, so the current
// attribute is the one used.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "pyutil/names.hpp"
#include "pyutil/pickle.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/unpack.hpp"
#include "rule/get_rule.hpp"
#include "rule/plain_api.hpp"
#include "vizar/keys.hpp"

namespace tarvix::circuit {

namespace nb = nanobind;

struct Instruction {};
struct Gate : Instruction {};
struct CircuitObj {};

// Interned attribute names, created once at load and kept for the process's
// life (never released: they must outlive interpreter finalisation).
struct Names {
    PyObject *nm, *dur, *qubits, *kwds, *lts, *pos, *nxt_ins, *pre_ins, *ins, *MGates, *all_qubits, *pin_pos, *pin_gate,
        *measure_info, *semi_apply, *strid, *tm, *to_xqubits, *get_rule, *move_track, *B, *PIN, *M, *empty, *write,
        *newline;
};
inline Names N;

inline void init_names() {
    using py::intern;
    N = {intern("nm"),         intern("dur"),
         intern("qubits"),     intern("kwds"),
         intern("lts"),        intern("pos"),
         intern("nxt_ins"),    intern("pre_ins"),
         intern("ins"),        intern("MGates"),
         intern("all_qubits"), intern("pin_pos"),
         intern("pin_gate"),   intern("measure_info"),
         intern("semi_apply"), intern("strid"),
         intern("tm"),         intern("to_xqubits"),
         intern("get_rule"),   intern("move_track"),
         intern("B"),          intern("PIN"),
         intern("M"),          intern(""),
         intern("write"),      intern("\n")};
}

// The imported modules, kept alive for the process's life.
inline PyObject *g_vizar = nullptr;
inline PyObject *g_rule = nullptr;

// vizar.to_xqubits, rule.get_rule and rule.move_track as the modules loaded
// them; while they are still the ones in use, their code runs here (the same
// code) instead of through a call.
inline PyObject *g_to_xqubits_builtin = nullptr;
inline PyObject *g_get_rule_builtin = nullptr;
inline PyObject *g_move_track_builtin = nullptr;

inline nb::object getattr(nb::handle o, PyObject *name) { return py::getattr(o, name); }

inline void setattr(nb::handle o, PyObject *name, nb::handle v) { py::setattr(o, name, v); }

// hasattr(o, name): only an AttributeError counts as absence.
inline nb::object getattr_opt(nb::handle o, PyObject *name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name);
    if (v) return nb::steal(v);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return nb::object();
    }
    py::raise_current();
}

inline bool str_is(nb::handle o, PyObject *s) { return PyUnicode_Check(o.ptr()) && py::same_text(o.ptr(), s); }

// A snapshot of a sequence (a new list holding the same elements), so that
// walking it stays safe whatever callbacks do to the original meanwhile.
// Callbacks can still reach the snapshot itself (gc.get_referrers), so the
// walks below hold a reference to the element they work on.
// (A list is copied by slicing: list(seq) keeps a reference to seq when the
// copy's storage cannot be allocated, in CPython before 3.13.)
inline nb::object snapshot(nb::handle seq) {
    if (PyList_CheckExact(seq.ptr())) return py::steal_or_raise(PyList_GetSlice(seq.ptr(), 0, PY_SSIZE_T_MAX));
    return py::steal_or_raise(PySequence_List(seq.ptr()));
}

// The elements of a sequence as a tuple: the tuple itself when it is one
// (immutable, so safe to walk whatever callbacks do), else a copy.
struct Frozen {
    nb::object t;
    explicit Frozen(nb::handle seq)
        : t(PyTuple_CheckExact(seq.ptr()) ? nb::borrow(seq) : py::steal_or_raise(PySequence_Tuple(seq.ptr()))) {}
    Py_ssize_t size() const { return PyTuple_GET_SIZE(t.ptr()); }
    nb::handle operator[](Py_ssize_t i) const { return PyTuple_GET_ITEM(t.ptr(), i); }
};

// The instruction list of a circuit, as a snapshot.
inline nb::object circ_ins(nb::handle circ) { return snapshot(getattr(circ, N.ins)); }

inline nb::object call1(nb::handle f, nb::handle a) {
    PyObject *args[1] = {a.ptr()};
    return py::steal_or_raise(PyObject_Vectorcall(f.ptr(), args, 1, nullptr));
}

inline nb::object call2(nb::handle f, nb::handle a, nb::handle b) {
    PyObject *args[2] = {a.ptr(), b.ptr()};
    return py::steal_or_raise(PyObject_Vectorcall(f.ptr(), args, 2, nullptr));
}

inline nb::object new_dict() { return py::steal_or_raise(PyDict_New()); }
inline nb::object new_list() { return py::steal_or_raise(PyList_New(0)); }
inline nb::object new_set() { return py::steal_or_raise(PySet_New(nullptr)); }

inline void list_append(nb::handle l, nb::handle v) {
    if (PyList_Append(l.ptr(), v.ptr()) < 0) py::raise_current();
}

// dict(m): a new dict with the entries of any mapping.
inline nb::object dict_copy(nb::handle m) {
    if (PyDict_Check(m.ptr())) return py::steal_or_raise(PyDict_Copy(m.ptr()));
    nb::object d = new_dict();
    if (PyDict_Merge(d.ptr(), m.ptr(), 1) < 0) py::raise_current();
    return d;
}

// --- text output --------------------------------------------------------------

inline nb::object to_str(nb::handle o) { return py::steal_or_raise(PyObject_Str(o.ptr())); }

inline nb::object join(const char *sep, nb::handle list) {
    nb::str s = py::new_str(sep);
    return py::steal_or_raise(PyUnicode_Join(s.ptr(), list.ptr()));
}

// a, b = pair, as a tuple of the pair's items is unpacked
inline std::pair<nb::object, nb::object> unpack2(nb::handle pair) {
    auto [a, b] = py::unpack<2>(pair, py::Read::as_tuple);
    return {std::move(a), std::move(b)};
}

// functools.partial and the INSTRUCTION class, for instructification.
inline PyObject *g_partial = nullptr;
inline PyObject *g_instruction_type = nullptr;
inline PyObject *g_gate_type = nullptr;

// What tarvix.rule offers for applying rules without Python code running
// (null when its capsule could not be read).
inline const rules::PlainApi *g_plain_api = nullptr;

// gc.collect, gc.get_threshold, gc.get_count and the gc.callbacks list (null
// when not found).
inline PyObject *g_gc_collect = nullptr;
inline PyObject *g_gc_get_threshold = nullptr;
inline PyObject *g_gc_get_count = nullptr;
inline PyObject *g_gc_callbacks = nullptr;

// Shared between the source files.
nb::object get_link(nb::handle ins, PyObject *field);
nb::object get_measurement_info(nb::handle self);

void bind_instructions(nb::module_ &m);
void bind_links(nb::module_ &m);
void bind_circuit(nb::module_ &m);
void bind_rule_application(nb::module_ &m);
void bind_scheduling(nb::module_ &m);
void bind_printers(nb::module_ &m);

}  // namespace tarvix::circuit
