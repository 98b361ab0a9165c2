// tarvix.circuit: instructions, circuits, rule application over a circuit,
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
#include "vizar/keys.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {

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
Names N;

void init_names() {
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
PyObject *g_vizar = nullptr;
PyObject *g_rule = nullptr;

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
inline nb::object snapshot(nb::handle seq) { return py::steal_or_raise(PySequence_List(seq.ptr())); }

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
nb::object dict_copy(nb::handle m) {
    if (PyDict_Check(m.ptr())) return py::steal_or_raise(PyDict_Copy(m.ptr()));
    nb::object d = new_dict();
    if (PyDict_Merge(d.ptr(), m.ptr(), 1) < 0) py::raise_current();
    return d;
}

// --- text output --------------------------------------------------------------

// print(text) to the current sys.stdout (so redirections and pytest's capsys
// see it); like print(), nothing is written when sys.stdout is None.
void print_line(nb::handle text) {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return;
    nb::object keep = nb::borrow(out);
    PyObject *args[2] = {keep.ptr(), text.ptr()};
    py::steal_or_raise(PyObject_VectorcallMethod(N.write, args, 2, nullptr));
    args[1] = N.newline;
    py::steal_or_raise(PyObject_VectorcallMethod(N.write, args, 2, nullptr));
}

inline nb::object to_str(nb::handle o) { return py::steal_or_raise(PyObject_Str(o.ptr())); }

inline nb::object join(const char *sep, nb::handle list) {
    nb::str s(sep);
    return py::steal_or_raise(PyUnicode_Join(s.ptr(), list.ptr()));
}

// a, b = pair, as a tuple of the pair's items is unpacked
std::pair<nb::object, nb::object> unpack2(nb::handle pair) {
    auto [a, b] = py::unpack<2>(pair, py::Read::as_tuple);
    return {std::move(a), std::move(b)};
}

// --- INSTRUCTION -------------------------------------------------------------------

// nm(q0,q1,...,key=value,...): the qubits and the keyword values in their str() forms.
nb::object instruction_text(nb::handle self) {
    nb::object nm = getattr(self, N.nm);
    nb::object qubits = getattr(self, N.qubits);
    nb::object kwds = getattr(self, N.kwds);
    nb::object items = new_list();
    Frozen qs(qubits);
    for (Py_ssize_t i = 0; i < qs.size(); ++i) list_append(items, to_str(qs[i]));
    nb::object kv = py::steal_or_raise(PyMapping_Items(kwds.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kv.ptr()); ++i) {
        auto [k, v] = unpack2(PyList_GET_ITEM(kv.ptr(), i));
        list_append(items, py::steal_or_raise(PyUnicode_FromFormat("%S=%S", k.ptr(), v.ptr())));
    }
    nb::object body = join(",", items);
    return py::steal_or_raise(PyUnicode_FromFormat("%S(%U)", nm.ptr(), body.ptr()));
}

// Text form, "<", the identity number in hex without its "0x" and the next
// four digits, ">".
nb::object instruction_strid(nb::handle self) {
    nb::object text = to_str(self);
    char buf[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(self.ptr()));
    size_t len = std::char_traits<char>::length(buf);
    const char *tag = len > 6 ? buf + 6 : "";
    return py::steal_or_raise(PyUnicode_FromFormat("%U<%s>", text.ptr(), tag));
}

// An instruction's fields: nm, dur, qubits, kwds, lts, later pos and the
// link sets. A new instruction gets an instance dictionary with room for all
// of them, so that setting the later ones does not grow it.
void presize_fields(nb::handle self) {
#if PY_VERSION_HEX < 0x030D0000
    PyObject **slot = py::plain_attr_slot(self.ptr(), N.nm, true);
    if (!slot || *slot) return;
    nb::object d = py::steal_or_raise(_PyDict_NewPresized(8));
    if (PyObject_GenericSetDict(self.ptr(), d.ptr(), nullptr) < 0) py::raise_current();
#else
    (void)self;
#endif
}

template <typename T>
void instruction_init(nb::pointer_and_handle<T> self, nb::args args, nb::kwargs kwds, const char *cls) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n < 1) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'name'", cls);
        py::raise_current();
    }
    nb::object name = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    nb::object qubits = py::steal_or_raise(PyTuple_GetSlice(args.ptr(), 1, n));
    new (self.p) T();
    presize_fields(self.h);
    setattr(self.h, N.nm, name);
    setattr(self.h, N.dur, nb::int_(0));
    setattr(self.h, N.qubits, qubits);
    // nanobind collects the keyword arguments into a fresh dict on every call
    setattr(self.h, N.kwds, kwds);
    setattr(self.h, N.lts, nb::none());
}

// --- links ----------------------------------------------------------------------

nb::object get_link(nb::handle ins, PyObject *field) {
    nb::object s = getattr_opt(ins, field);
    return s.is_valid() ? s : new_set();
}

void set_link(nb::handle ins, PyObject *field, nb::handle other) {
    nb::object s = getattr_opt(ins, field);
    if (!s.is_valid()) {
        s = new_set();
        setattr(ins, field, s);
    }
    if (PySet_Check(s.ptr())) {
        if (PySet_Add(s.ptr(), other.ptr()) < 0) py::raise_current();
    } else {
        static PyObject *add = py::intern("add");
        PyObject *args[2] = {s.ptr(), other.ptr()};
        py::steal_or_raise(PyObject_VectorcallMethod(add, args, 2, nullptr));
    }
}

// Walks the instructions in program order with a register qubit -> last
// instruction on it; `link(last, ins)` for every direct neighbour.
template <typename F>
void walk_dag(nb::handle circ, F &&link) {
    nb::object inss = circ_ins(circ);
    nb::object reg = new_dict();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        Frozen qs(getattr(ins, N.qubits));
        for (Py_ssize_t k = 0; k < qs.size(); ++k) {
            nb::handle q = qs[k];
            PyObject *last = PyDict_GetItemWithError(reg.ptr(), q.ptr());
            if (last) {
                nb::object keep = nb::borrow(last);
                link(keep, ins);
            } else if (PyErr_Occurred()) {
                py::raise_current();
            }
            py::setitem(reg, q, ins);
        }
    }
}

// --- rule application ------------------------------------------------------------------

// vizar.to_xqubits and rule.get_rule as the modules loaded them; while they
// are still the ones in use, their code runs here (the same code) instead of
// through a call.
PyObject *g_to_xqubits_builtin = nullptr;
PyObject *g_get_rule_builtin = nullptr;

// Whether the key of `qubits` depends only on the tuple's value: an exact
// tuple of exact ints and texts (equal such tuples give equal keys).
bool value_keyed(nb::handle qubits) {
    if (!PyTuple_CheckExact(qubits.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(qubits.ptr()); ++i) {
        PyObject *q = PyTuple_GET_ITEM(qubits.ptr(), i);
        if (!PyLong_CheckExact(q) && !PyUnicode_CheckExact(q)) return false;
    }
    return true;
}

// The rule of one instruction, as one call of the circuit's rule
// application picks it: vizar.to_xqubits and rule.get_rule are looked up once
// per call. The built-in ones are run directly, and to_xqubits' keys are
// remembered per qubit tuple for the rest of the call (a circuit names the
// same few qubit groups over and over; the same key object then also finds
// its qubit information faster).
struct RuleFns {
    nb::object to_xqubits, get_rule, keys;
    std::array<nb::object, 64> single;  // keys of (q,) for the exact ints 0 <= q < 64
    bool own_keys, own_rule;
    RuleFns() {
        to_xqubits = getattr(g_vizar, N.to_xqubits);
        get_rule = getattr(g_rule, N.get_rule);
        own_keys = to_xqubits.ptr() == g_to_xqubits_builtin;
        own_rule = get_rule.ptr() == g_get_rule_builtin;
        if (own_keys) keys = new_dict();
    }

    // to_xqubits(qubits)
    nb::object key(nb::handle qubits) {
        if (!own_keys) return call1(to_xqubits, qubits);
        if (!value_keyed(qubits)) return vizar::to_xqubits(qubits);
        if (PyTuple_GET_SIZE(qubits.ptr()) == 1 && PyLong_CheckExact(PyTuple_GET_ITEM(qubits.ptr(), 0))) {
            // one small qubit number: an array slot instead of the dict
            int overflow = 0;
            long q = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(qubits.ptr(), 0), &overflow);
            if (!overflow && q >= 0 && q < long(single.size())) {
                nb::object &slot = single[size_t(q)];
                if (!slot.is_valid()) slot = vizar::to_xqubits(qubits);
                return slot;
            }
        }
        PyObject *k = PyDict_GetItemWithError(keys.ptr(), qubits.ptr());
        if (k) return nb::borrow(k);
        if (PyErr_Occurred()) py::raise_current();
        nb::object made = vizar::to_xqubits(qubits);
        py::setitem(keys, qubits, made);
        return made;
    }

    // (key, rule) for an instruction of gate `r_` on `qubits`; the rule must not be None.
    std::pair<nb::object, nb::object> pick(nb::handle r_, nb::handle qubits) {
        nb::object xqb = key(qubits);
        nb::object r = own_rule ? rules::get_rule(r_, xqb) : call2(get_rule, r_, xqb);
        if (r.is_none()) py::raise_assertion("The rule is None");
        return {std::move(xqb), std::move(r)};
    }
};

// r.semi_apply(info, **ins.kwds) with a copy of the keywords; stores dur and lts.
void apply_rule(nb::handle r, nb::handle ins, nb::handle info) {
    nb::object kwds = getattr(ins, N.kwds);
    nb::object res;
    if (PyDict_CheckExact(kwds.ptr()) && PyDict_GET_SIZE(kwds.ptr()) == 0) {
        // no keywords: a plain method call
        PyObject *args[3] = {nullptr, r.ptr(), info.ptr()};
        res = py::call_method(N.semi_apply, args + 1, 2, nullptr);
    } else {
        nb::object kw = dict_copy(kwds);
        nb::object meth = getattr(r, N.semi_apply);
        PyObject *args[1] = {info.ptr()};
        res = py::steal_or_raise(PyObject_VectorcallDict(meth.ptr(), args, 1, kw.ptr()));
    }
    auto [max_dur, line_tracks] = unpack2(res);
    setattr(ins, N.dur, max_dur);
    setattr(ins, N.lts, line_tracks);
}

inline bool is_empty_key(nb::handle xqb) { return py::compare(xqb, N.empty, Py_EQ); }

nb::object semi_apply(nb::handle circ, nb::handle rules, nb::handle qubits_info) {
    RuleFns f;
    nb::object block_all = new_list();
    nb::object measurements = new_list();
    nb::object all_qubits = new_set();
    nb::object inss = circ_ins(circ);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        nb::object nm = getattr(ins, N.nm);
        nb::object r_ = py::getitem(rules, nm);
        nb::object qubits = getattr(ins, N.qubits);
        {
            Frozen qs(qubits);
            for (Py_ssize_t k = 0; k < qs.size(); ++k)
                if (PySet_Add(all_qubits.ptr(), qs[k].ptr()) < 0) py::raise_current();
        }
        auto [xqb, r] = f.pick(r_, qubits);
        nb::object info;
        if (str_is(nm, N.B)) {
            if (is_empty_key(xqb)) list_append(block_all, ins);
            info = new_dict();
        } else if (str_is(nm, N.PIN)) {
            nb::object tm = py::getitem(getattr(ins, N.kwds), N.tm);
            setattr(circ, N.pin_pos, tm);
            setattr(circ, N.pin_gate, ins);
            if (is_empty_key(xqb)) list_append(block_all, ins);
            info = new_dict();
        } else {
            info = py::getitem(qubits_info, xqb);
        }
        if (str_is(nm, N.M)) list_append(measurements, ins);
        apply_rule(r, ins, info);
    }
    // widened blocking gates take the circuit's qubits in ascending order
    // (set order when the qubit labels cannot be ordered)
    nb::object widened;
    if (PyList_GET_SIZE(block_all.ptr())) {
        nb::object ql = snapshot(all_qubits);
        if (PyList_Sort(ql.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise_current();
            PyErr_Clear();
            ql = snapshot(all_qubits);
        }
        widened = py::steal_or_raise(PyList_AsTuple(ql.ptr()));
    }
    setattr(circ, N.MGates, measurements);
    setattr(circ, N.all_qubits, all_qubits);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(block_all.ptr()); ++i)
        setattr(nb::borrow(PyList_GET_ITEM(block_all.ptr(), i)), N.qubits, widened);
    return nb::borrow(circ);
}

nb::object semi_apply_simple(nb::handle inss_in, nb::handle rules, nb::handle qubits_info) {
    RuleFns f;
    nb::object inss = snapshot(inss_in);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        nb::object nm = getattr(ins, N.nm);
        nb::object r_ = py::getitem(rules, nm);
        auto [xqb, r] = f.pick(r_, getattr(ins, N.qubits));
        nb::object info = str_is(nm, N.B) ? new_dict() : py::getitem(qubits_info, xqb);
        apply_rule(r, ins, info);
    }
    return nb::borrow(inss_in);
}

nb::object get_measurement_info(nb::handle self) {
    nb::object info = new_list();
    setattr(self, N.measure_info, info);
    nb::object mgates = snapshot(getattr(self, N.MGates));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mgates.ptr()); ++i) {
        nb::object mg = nb::borrow(PyList_GET_ITEM(mgates.ptr(), i));
        nb::object pos = getattr(mg, N.pos);
        nb::object q0 = py::steal_or_raise(PySequence_GetItem(getattr(mg, N.qubits).ptr(), 0));
        nb::object q = py::steal_or_raise(PyNumber_Long(q0.ptr()));
        nb::object pair = py::steal_or_raise(PyList_New(2));
        PyList_SET_ITEM(pair.ptr(), 0, pos.release().ptr());
        PyList_SET_ITEM(pair.ptr(), 1, q.release().ptr());
        list_append(info, pair);
    }
    return nb::borrow(self);
}

// --- scheduling -----------------------------------------------------------------

[[noreturn]] void raise_no_qubits(nb::handle ins, const char *core) {
    nb::object text = to_str(ins);
    PyErr_Format(PyExc_ValueError, "%s: cannot schedule %U, it acts on no qubits", core, text.ptr());
    py::raise_current();
}

inline nb::object reg_get(nb::handle reg, nb::handle q, nb::handle zero) {
    PyObject *v = PyDict_GetItemWithError(reg.ptr(), q.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) py::raise_current();
    return nb::borrow(zero);
}

nb::object asap_positions(nb::handle circ) {
    nb::object inss = circ_ins(circ);
    nb::object reg = new_dict();
    nb::object zero = nb::int_(0);
    nb::object mx_pos = zero;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        Frozen qs(getattr(ins, N.qubits));
        Py_ssize_t nq = qs.size();
        if (nq == 0) raise_no_qubits(ins, "_ASAP");
        // max(): the first of equal maxima
        nb::object mx_time = reg_get(reg, qs[0], zero);
        for (Py_ssize_t k = 1; k < nq; ++k) {
            nb::object t = reg_get(reg, qs[k], zero);
            if (py::compare(t, mx_time, Py_GT)) mx_time = t;
        }
        setattr(ins, N.pos, mx_time);
        nb::object nxt_pos = py::add(getattr(ins, N.dur), mx_time);
        if (py::compare(nxt_pos, mx_pos, Py_GT)) mx_pos = nxt_pos;
        for (Py_ssize_t k = 0; k < nq; ++k) py::setitem(reg, qs[k], nxt_pos);
    }
    return mx_pos;
}

nb::object alap_positions(nb::handle circ) {
    nb::object inss = circ_ins(circ);
    nb::object reg = new_dict();
    nb::object zero = nb::int_(0);
    nb::object mn_pos = zero;
    for (Py_ssize_t i = PyList_GET_SIZE(inss.ptr()) - 1; i >= 0; --i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        Frozen qs(getattr(ins, N.qubits));
        Py_ssize_t nq = qs.size();
        if (nq == 0) raise_no_qubits(ins, "_ALAP");
        // min(): the first of equal minima
        nb::object mn_time = reg_get(reg, qs[0], zero);
        for (Py_ssize_t k = 1; k < nq; ++k) {
            nb::object t = reg_get(reg, qs[k], zero);
            if (py::compare(t, mn_time, Py_LT)) mn_time = t;
        }
        nb::object pos = py::sub(mn_time, getattr(ins, N.dur));
        setattr(ins, N.pos, pos);
        if (py::compare(pos, mn_pos, Py_LT)) mn_pos = pos;
        for (Py_ssize_t k = 0; k < nq; ++k) py::setitem(reg, qs[k], pos);
    }
    return mn_pos;
}

void shift_circ(nb::handle circ, nb::handle t) {
    nb::object inss = circ_ins(circ);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        setattr(ins, N.pos, py::add(getattr(ins, N.pos), t));
    }
}

// --- flush and collection ------------------------------------------------------------------

// The values (flush) or items (collection) of an instruction's line tracks, as a
// list; a missing mapping fails like the method call on it would.
nb::object lts_view(nb::handle ins, bool items) {
    nb::object lts = getattr(ins, N.lts);
    if (PyDict_CheckExact(lts.ptr()))
        return py::steal_or_raise(items ? PyDict_Items(lts.ptr()) : PyDict_Values(lts.ptr()));
    nb::object view = py::steal_or_raise(PyObject_CallMethod(lts.ptr(), items ? "items" : "values", nullptr));
    return snapshot(view);
}

// rule.move_track as the module loaded it; while it is still the one in use,
// the flush does its work here instead of one Python call per track.
PyObject *g_move_track_builtin = nullptr;

// move_track(track, w) for a list track: pd["pos"] = pd["pos"] + w for each
// pulse description, in order (the list is walked by index, so changes made
// meanwhile by number or mapping callbacks cannot invalidate the walk).
void move_list_track(nb::handle track, nb::handle w) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(track.ptr()); ++k) {
        nb::object pd = nb::borrow(PyList_GET_ITEM(track.ptr(), k));
        py::setitem(pd, N.pos, py::add(py::getitem(pd, N.pos), w));
    }
}

// move_track(track, pos) for every track of one line's list of tracks; `pos`
// is read from the instruction at the first track.
void flush_tracks(nb::handle ins, nb::handle tracks, nb::object &pos, nb::handle move_track, bool own) {
    auto one = [&](nb::handle track) {
        if (!pos.is_valid()) pos = getattr(ins, N.pos);
        if (own && PyList_CheckExact(track.ptr()))
            move_list_track(track, pos);
        else
            call2(move_track, track, pos);
    };
    if (PyList_CheckExact(tracks.ptr())) {
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks.ptr()); ++t)
            one(nb::borrow(PyList_GET_ITEM(tracks.ptr(), t)));
    } else {
        Frozen fr(tracks);
        for (Py_ssize_t t = 0; t < fr.size(); ++t) one(fr[t]);
    }
}

void flush_gate_pos_to_pds(nb::handle circ) {
    nb::object move_track = getattr(g_rule, N.move_track);
    bool own = move_track.ptr() == g_move_track_builtin;
    nb::object inss = circ_ins(circ);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        nb::object pos;  // read at the first track
        nb::object lts = getattr(ins, N.lts);
        if (PyDict_CheckExact(lts.ptr())) {
            // walk the dict in place; the entry is held while it is worked on
            Py_ssize_t it = 0;
            PyObject *k, *v;
            while (PyDict_Next(lts.ptr(), &it, &k, &v)) {
                nb::object tracks = nb::borrow(v);
                flush_tracks(ins, tracks, pos, move_track, own);
            }
            continue;
        }
        nb::object lines = lts_view(ins, false);
        for (Py_ssize_t l = 0; l < PyList_GET_SIZE(lines.ptr()); ++l)
            flush_tracks(ins, nb::borrow(PyList_GET_ITEM(lines.ptr(), l)), pos, move_track, own);
    }
}

// Whether `o` is an exact list of exact lists.
bool all_lists(nb::handle o) {
    if (!PyList_CheckExact(o.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o.ptr()); ++i)
        if (!PyList_CheckExact(PyList_GET_ITEM(o.ptr(), i))) return false;
    return true;
}

// R[line] += every track of `tracks`, in order.
void collect_tracks(nb::handle R, nb::handle line, nb::handle tracks_in) {
    nb::object dest;
    PyObject *have = PyDict_GetItemWithError(R.ptr(), line.ptr());
    if (have) {
        dest = nb::borrow(have);
    } else {
        if (PyErr_Occurred()) py::raise_current();
        dest = new_list();
        py::setitem(R, line, dest);
    }
    // dest += track for each track (a list is appended as it is; anything else through a copy)
    auto extend = [&](nb::handle pds) {
        if (PyList_GET_SIZE(pds.ptr()) == 1) {
            list_append(dest, PyList_GET_ITEM(pds.ptr(), 0));
        } else if (PyList_SetSlice(dest.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, pds.ptr()) < 0) {
            py::raise_current();
        }
    };
    if (all_lists(tracks_in)) {
        // lists of lists: appending runs no Python code, so nothing can change them meanwhile
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks_in.ptr()); ++t) extend(PyList_GET_ITEM(tracks_in.ptr(), t));
        return;
    }
    Frozen tracks(tracks_in);
    for (Py_ssize_t t = 0; t < tracks.size(); ++t) {
        nb::handle track = tracks[t];
        extend(PyList_CheckExact(track.ptr()) ? nb::borrow(track) : snapshot(track));
    }
}

nb::object collect_pdc(nb::handle circ) {
    nb::object R = new_dict();
    nb::object inss = circ_ins(circ);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        nb::object lts = getattr(ins, N.lts);
        if (PyDict_CheckExact(lts.ptr())) {
            // walk the dict in place; the entry is held while it is worked on
            Py_ssize_t it = 0;
            PyObject *k, *v;
            while (PyDict_Next(lts.ptr(), &it, &k, &v)) {
                nb::object line = nb::borrow(k), tracks = nb::borrow(v);
                collect_tracks(R, line, tracks);
            }
            continue;
        }
        nb::object items = lts_view(ins, true);
        for (Py_ssize_t l = 0; l < PyList_GET_SIZE(items.ptr()); ++l) {
            auto [line, tracks] = unpack2(PyList_GET_ITEM(items.ptr(), l));
            collect_tracks(R, line, tracks);
        }
    }
    return R;
}

// --- scheduling front ends -----------------------------------------------------------------

nb::object asap(nb::handle circ, nb::handle st_pos, nb::handle ed_pos) {
    nb::object mx_pos = asap_positions(circ);
    if (!st_pos.is_none()) {
        shift_circ(circ, st_pos);
    } else if (!ed_pos.is_none()) {
        shift_circ(circ, py::sub(ed_pos, mx_pos));
    } else {
        nb::object pin_pos = getattr_opt(circ, N.pin_pos);
        if (pin_pos.is_valid()) {
            nb::object gate_pos = getattr(getattr(circ, N.pin_gate), N.pos);
            shift_circ(circ, py::sub(pin_pos, gate_pos));
        }
    }
    flush_gate_pos_to_pds(circ);
    return nb::borrow(circ);
}

nb::object alap(nb::handle circ, nb::handle st_pos, nb::handle ed_pos) {
    nb::object mn_pos = alap_positions(circ);
    if (!st_pos.is_none())
        shift_circ(circ, py::sub(st_pos, mn_pos));
    else if (!ed_pos.is_none())
        shift_circ(circ, ed_pos);
    flush_gate_pos_to_pds(circ);
    return nb::borrow(circ);
}

// --- printers -------------------------------------------------------------------

void print_circuit(nb::handle circ) {
    nb::object inss = circ_ins(circ);
    nb::object texts = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i)
        list_append(texts, to_str(nb::borrow(PyList_GET_ITEM(inss.ptr(), i))));
    nb::object body = join(",", texts);
    print_line(py::steal_or_raise(PyUnicode_FromFormat("[%U]", body.ptr())));
}

// "a,b,c" from the strid() of each element, in the set's iteration order.
nb::object strid_join(nb::handle s) {
    nb::object texts = new_list();
    nb::object elems = snapshot(s);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elems.ptr()); ++i) {
        nb::object el = nb::borrow(PyList_GET_ITEM(elems.ptr(), i));
        PyObject *args[1] = {el.ptr()};
        list_append(texts, py::steal_or_raise(PyObject_VectorcallMethod(N.strid, args, 1, nullptr)));
    }
    return join(",", texts);
}

void print_dag(nb::handle circ, bool with_id) {
    nb::object inss = circ_ins(circ);
    print_line(nb::str("["));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        nb::object line;
        if (with_id) {
            PyObject *args[1] = {ins.ptr()};
            nb::object me = py::steal_or_raise(PyObject_VectorcallMethod(N.strid, args, 1, nullptr));
            if (!PyUnicode_Check(me.ptr())) {  // it becomes part of the text, as the neighbours' strid() do
                PyErr_Format(PyExc_TypeError, "strid() returned %.200s, expected str", Py_TYPE(me.ptr())->tp_name);
                py::raise_current();
            }
            nb::object nxt = strid_join(get_link(ins, N.nxt_ins));
            nb::object pre = strid_join(get_link(ins, N.pre_ins));
            line =
                py::steal_or_raise(PyUnicode_FromFormat("%U after:  %U before:  %U", me.ptr(), nxt.ptr(), pre.ptr()));
        } else {
            nb::object me = to_str(ins);
            nb::object nxt = get_link(ins, N.nxt_ins);
            nb::object pre = get_link(ins, N.pre_ins);
            line =
                py::steal_or_raise(PyUnicode_FromFormat("%U after:  %S before:  %S", me.ptr(), nxt.ptr(), pre.ptr()));
        }
        print_line(line);
    }
    print_line(nb::str("]"));
}

}  // namespace

NB_MODULE(circuit, m) {
    m.doc() =
        "Circuits of gate instructions: rule application, dependency graph, ASAP/ALAP scheduling, "
        "collection of pulse descriptions per line and diagnostic printing.";

    init_names();

    // The circuit is made of the rules and the shared helpers: both must load.
    nb::module_ vizar = nb::module_::import_("tarvix.vizar");
    nb::module_ rule = nb::module_::import_("tarvix.rule");
    g_vizar = vizar.inc_ref().ptr();
    g_rule = rule.inc_ref().ptr();
    m.attr("vizar") = vizar;
    m.attr("rule") = rule;
    g_move_track_builtin = getattr_opt(rule, N.move_track).release().ptr();
    g_to_xqubits_builtin = getattr_opt(vizar, N.to_xqubits).release().ptr();
    g_get_rule_builtin = getattr_opt(rule, N.get_rule).release().ptr();
    rules::detail::names();

    auto ins_cls = nb::class_<Instruction>(m, "INSTRUCTION", nb::dynamic_attr(), nb::is_weak_referenceable(), R"doc(
One application of a gate in a circuit.

``INSTRUCTION(name, *qubits, **targeted_kwds)`` stores ``nm`` (the gate name),
``dur`` (the integer 0 until rules are applied), ``qubits`` (a tuple, in the
order given), ``kwds`` (a new dict of the keyword arguments) and ``lts`` (None
until rules are applied). ``pos``, ``nxt_ins`` and ``pre_ins`` do not exist
until scheduling or the dependency graph sets them.
)doc");
    ins_cls
        .def(
            "__init__",
            [](nb::pointer_and_handle<Instruction> self, nb::args args, nb::kwargs kwds) {
                instruction_init(self, args, kwds, "INSTRUCTION");
            },
            nb::sig("def __init__(self, name, /, *qubits, **targeted_kwds) -> None"),
            "Build an instruction of gate ``name`` on ``qubits`` with the targeted keywords.")
        .def("__str__", &instruction_text, nb::sig("def __str__(self) -> str"),
             "``nm(q0,q1,key=value)``: qubits, then keywords, in their str() forms, no spaces.")
        .def("__repr__", &instruction_text, nb::sig("def __repr__(self) -> str"), "Same as ``str()``.")
        .def("strid", &instruction_strid, nb::sig("def strid(self) -> str"),
             "The text form followed by ``<tag>``, the identity number in hex without its first six "
             "characters, to tell apart instructions with equal text forms.");
    py::pickle::enable(ins_cls, m);
    ins_cls.attr("__maj_type__") = "INSTRUCTION";
    ins_cls.attr("__mnr_type__") = "INSTRUCTION";

    auto gate_cls = nb::class_<Gate, Instruction>(m, "GATE", R"doc(
An ``INSTRUCTION`` with the minor type tag "GATE"; otherwise identical.
)doc");
    gate_cls.def(
        "__init__",
        [](nb::pointer_and_handle<Gate> self, nb::args args, nb::kwargs kwds) {
            instruction_init(self, args, kwds, "GATE");
        },
        nb::sig("def __init__(self, name, /, *qubits, **targeted_kwds) -> None"),
        "Build a gate instruction, as ``INSTRUCTION``.");
    gate_cls.attr("__mnr_type__") = "GATE";

    nb::object partial = nb::module_::import_("functools").attr("partial");
    nb::object ins_type = ins_cls;
    m.def(
        "instructification",
        [partial, ins_type](nb::handle instructions, nb::handle glob) {
            nb::object names = snapshot(instructions);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
                nb::object name = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
                // partial(INSTRUCTION, name)(*qubits, **kw) builds INSTRUCTION(name, *qubits, **kw),
                // with a fresh keyword dict on every call
                py::setitem(glob, name, call2(partial, ins_type, name));
            }
        },
        nb::arg("instructions"), nb::arg("glob"),
        "Install in the mapping ``glob``, for each gate name of ``instructions``, a factory: "
        "``glob[name](*qubits, **kwds)`` returns ``INSTRUCTION(name, *qubits, **kwds)``.");

    m.def(
        "get_nxt_ins", [](nb::handle ins) { return get_link(ins, N.nxt_ins); }, nb::arg("ins"),
        "The successor set of ``ins`` itself, or a new empty set (not stored) when it has none.");
    m.def(
        "set_nxt_ins", [](nb::handle ins, nb::handle nxt) { set_link(ins, N.nxt_ins, nxt); }, nb::arg("ins"),
        nb::arg("ins_comes_next"), "Add ``ins_comes_next`` to the successor set of ``ins`` (created if absent).");
    m.def(
        "get_pre_ins", [](nb::handle ins) { return get_link(ins, N.pre_ins); }, nb::arg("ins"),
        "The predecessor set of ``ins`` itself, or a new empty set (not stored) when it has none.");
    m.def(
        "set_pre_ins", [](nb::handle ins, nb::handle pre) { set_link(ins, N.pre_ins, pre); }, nb::arg("ins"),
        nb::arg("ins_pre_comes"), "Add ``ins_pre_comes`` to the predecessor set of ``ins`` (created if absent).");

    m.def(
        "forwared_dag_circuit",
        [](nb::handle circ) {
            walk_dag(circ, [](nb::handle last, nb::handle ins) { set_link(last, N.nxt_ins, ins); });
        },
        nb::arg("circ"), "Link every instruction of ``circ.ins`` to its direct successors per qubit (``nxt_ins``).");
    m.def(
        "backward_dag_circuit",
        [](nb::handle circ) {
            walk_dag(circ, [](nb::handle last, nb::handle ins) { set_link(ins, N.pre_ins, last); });
        },
        nb::arg("circ"), "Link every instruction of ``circ.ins`` to its direct predecessors per qubit (``pre_ins``).");

    auto circ_cls = nb::class_<CircuitObj>(m, "Circuit", nb::dynamic_attr(), nb::is_weak_referenceable(), R"doc(
A circuit: ``ins`` is the caller's list of instructions, in program order (not copied).

``semi_apply`` adds ``MGates``, ``all_qubits`` and, with a "PIN" instruction,
``pin_pos`` and ``pin_gate``; ``get_measurement_info`` adds ``measure_info``.
)doc");
    circ_cls
        .def(
            "__init__",
            [](nb::pointer_and_handle<CircuitObj> self, nb::handle ins) {
                new (self.p) CircuitObj();
                setattr(self.h, N.ins, ins);
            },
            nb::arg("ins").none(), "Keep the instruction list ``ins`` (the same object).")
        .def("get_measurement_info", &get_measurement_info,
             "Set ``measure_info`` to ``[[pos, int(qubits[0])], ...]`` for the measurements ``MGates``, "
             "in circuit order; return the circuit.");
    py::pickle::enable(circ_cls, m);

    m.def("semi_apply", &semi_apply, nb::arg("circ"), nb::arg("rules"), nb::arg("qubits_info"),
          R"doc(Apply the rules to every instruction of ``circ``; return ``circ``.

For each instruction: ``rules[ins.nm]`` and the qubit key ``to_xqubits(ins.qubits)``
select the rule (``get_rule``; AssertionError "The rule is None" when there is
none); the rule's ``semi_apply(qubits_info[key], **ins.kwds)`` gives ``dur`` and
``lts``. "B" and "PIN" get an empty qubit information and, written without
qubits, block every qubit of the circuit (ascending order); "PIN" also sets
``circ.pin_pos`` (its keyword "tm") and ``circ.pin_gate``; "M" instructions are
listed in ``circ.MGates``. Stops at the first failure: earlier instructions keep
their new ``dur``/``lts``, ``MGates``/``all_qubits`` are not set, nothing is widened.)doc");
    m.def("semi_apply_simple", &semi_apply_simple, nb::arg("inss"), nb::arg("rules"), nb::arg("qubits_info"),
          "Apply the rules to a plain list of instructions (only \"B\" is special: empty qubit information); "
          "return the list.");

    m.def("_ASAP", &asap_positions, nb::arg("circ"),
          "As-soon-as-possible core: set every ``pos`` from per-qubit free times; return the schedule's end.");
    m.def("_ALAP", &alap_positions, nb::arg("circ"),
          "As-late-as-possible core: the schedule ends at 0; set every ``pos``; return the schedule's start.");
    m.def("shift_circ", &shift_circ, nb::arg("circ"), nb::arg("t"), "Add ``t`` to the ``pos`` of every instruction.");
    m.def("ASAP", &asap, nb::arg("circ"), nb::arg("st_pos").none() = nb::none(), nb::arg("ed_pos").none() = nb::none(),
          "Schedule as soon as possible; start at ``st_pos``, else end at ``ed_pos``, else honour the pin; "
          "then add the positions to the pulse descriptions. Returns ``circ``.");
    m.def("ALAP", &alap, nb::arg("circ"), nb::arg("st_pos").none() = nb::none(), nb::arg("ed_pos").none() = nb::none(),
          "Schedule as late as possible; start at ``st_pos``, else end at ``ed_pos`` (else end at 0); "
          "then add the positions to the pulse descriptions. Returns ``circ``.");

    m.def("flush_gate_pos_to_pds", &flush_gate_pos_to_pds, nb::arg("circ"),
          "Add each instruction's ``pos`` to the \"pos\" of all its pulse descriptions (once per call).");
    m.def("collect_pdc", &collect_pdc, nb::arg("circ"),
          "Map each line name to the flat list of its pulse descriptions (the same objects), in circuit, "
          "track and position-in-track order.");

    m.def("print_circuit", &print_circuit, nb::arg("circ"), "Print ``[ins,ins,...]`` on one line.");
    m.def(
        "print_circuit_dag", [](nb::handle circ) { print_dag(circ, false); }, nb::arg("circ"),
        "Print each instruction with its successor and predecessor sets.");
    m.def(
        "print_circuit_dag_strid", [](nb::handle circ) { print_dag(circ, true); }, nb::arg("circ"),
        "Print each instruction with its successors and predecessors, all with identity tags.");
}
