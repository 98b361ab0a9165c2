#include <nanobind/nanobind.h>

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "circuit/circuit.hpp"
#include "docs/circuit.hpp"
#include "pyutil/plain.hpp"

namespace nb = nanobind;

namespace tarvix::circuit {

// --- rule application ------------------------------------------------------------------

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
    std::pair<nb::object, nb::object> pick(nb::handle r_, nb::handle qubits, nb::object &key_out) {
        nb::object xqb = key(qubits);
        key_out = xqb;
        nb::object r = own_rule ? rules::get_rule(r_, xqb) : call2(get_rule, r_, xqb);
        if (r.is_none()) py::raise_assertion("The rule is None");
        return {std::move(xqb), std::move(r)};
    }
};

// --- context for errors ------------------------------------------------------------

// "in instruction #i of the circuit, TEXT": the start of every note this
// module adds for an instruction. `of` names what holds it ("the circuit",
// "the list").
nb::object ins_where(Py_ssize_t i, nb::handle ins, const char *of) {
    nb::object text = py::note_str(ins);
    PyObject *s = PyUnicode_FromFormat("in instruction #%zd of %s, %U", i, of, text.ptr());
    if (!s) {
        PyErr_Clear();
        return nb::str("in an instruction");
    }
    return nb::steal(s);
}

// The same without the "in ", for sentences that make the instruction their subject.
nb::object ins_subject(Py_ssize_t i, nb::handle ins, const char *of) {
    nb::object text = py::note_str(ins);
    PyObject *s = PyUnicode_FromFormat("instruction #%zd of %s, %U,", i, of, text.ptr());
    if (!s) {
        PyErr_Clear();
        return nb::str("an instruction");
    }
    return nb::steal(s);
}

// The reversed qubit key ("1x0" for "0x1"), or an empty object when it is the same.
nb::object reversed_key(nb::handle xqb) {
    if (!PyUnicode_Check(xqb.ptr())) return nb::object();
    nb::str x("x");
    PyObject *parts = PyUnicode_Split(xqb.ptr(), x.ptr(), -1);
    if (!parts) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object p = nb::steal(parts);
    if (PyList_Reverse(parts) < 0) {
        PyErr_Clear();
        return nb::object();
    }
    PyObject *j = PyUnicode_Join(x.ptr(), parts);
    if (!j) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object r = nb::steal(j);
    if (PyUnicode_Compare(r.ptr(), xqb.ptr()) == 0) return nb::object();
    return r;
}

// "; the reversed pair 'K' has one" when the mapping has the reversed key.
std::string reversed_hint(nb::handle m, nb::handle xqb) {
    nb::object rev = reversed_key(xqb);
    if (!rev.is_valid() || py::lacks(m, rev) || !py::get_or_none(m, rev).is_valid()) return "";
    const char *c = PyUnicode_AsUTF8(rev.ptr());
    if (!c) {
        PyErr_Clear();
        return "";
    }
    return std::string("; the reversed pair '") + c + "' has one";
}

// Where the circuit's rule application is with one instruction, for the note
// an error passing through it gets: the instruction, its qubit key, the rule
// (and which entry of a composite rule), and what was missing.
struct InsWhere {
    enum Stage { rules, pick, pin, info, apply } stage = rules;
    Py_ssize_t i = 0;
    nb::handle ins;
    nb::object nm, r_, xqb;

    void explain(nb::python_error &e, nb::handle rules_map, nb::handle qubits_info, const char *of) const {
        try {
            explain_(e, rules_map, qubits_info, of);
        } catch (nb::python_error &) {
            // a note that cannot be made is left out; the error is the caller's
        }
    }

    void explain_(nb::python_error &e, nb::handle rules_map, nb::handle qubits_info, const char *of) const {
        std::string where = utf8(ins_where(i, ins, of));
        if (stage != rules && xqb.is_valid()) where += ", qubit key '" + utf8(py::note_str(xqb, 60)) + "'";
        if (stage != rules) where += ", rule of '" + utf8(py::note_str(nm, 60)) + "'";
        if (stage == info || stage == apply || stage == pin) where += entry_text();
        switch (stage) {
            case rules:
                if (e.matches(PyExc_KeyError)) where += "; rules has gates: " + utf8(py::note_keys(rules_map));
                break;
            case pick:
                if (e.matches(PyExc_AssertionError) && xqb.is_valid()) where += composite_text();
                break;
            case pin:
                if (e.matches(PyExc_KeyError)) {
                    nb::object kw = py::getattr_or_none(ins, N.kwds);
                    where += "; its keywords: " + (kw.is_valid() ? utf8(py::note_keys(kw)) : std::string("?"));
                }
                break;
            case info:
                if (e.matches(PyExc_KeyError))
                    where += "; qubits_info has: " + utf8(py::note_keys(qubits_info)) + reversed_hint(qubits_info, xqb);
                break;
            case apply:
                break;
        }
        py::add_note_text(e, where);
    }

    static std::string utf8(nb::handle s) {
        const char *c = PyUnicode_Check(s.ptr()) ? PyUnicode_AsUTF8(s.ptr()) : nullptr;
        if (!c) {
            PyErr_Clear();
            return "?";
        }
        return c;
    }

    // " (composite entry 'K')" or " (composite default '*')" for a RULE_COMP.
    std::string entry_text() const {
        if (!r_.is_valid() || !xqb.is_valid() || !vizar::isit_true(r_, rules::detail::names().rule_comp)) return "";
        nb::object table = py::getattr_or_none(r_, rules::detail::names().complex_dict);
        if (table.is_valid() && !py::lacks(table, xqb) && py::get_or_none(table, xqb).is_valid())
            return " (composite entry '" + utf8(py::note_str(xqb, 60)) + "')";
        return " (composite default '*')";
    }

    // Why a composite rule gave none: its entries, and the reversed pair.
    std::string composite_text() const {
        if (!r_.is_valid() || !vizar::isit_true(r_, rules::detail::names().rule_comp)) return "";
        nb::object table = py::getattr_or_none(r_, rules::detail::names().complex_dict);
        if (!table.is_valid()) return "";
        return "; the composite rule has entries for: " + utf8(py::note_keys(table)) + ", and no default ('*')" +
               reversed_hint(table, xqb);
    }
};

// r.semi_apply(info, **ins.kwds) with a copy of the keywords; stores dur and lts.
// r.semi_apply(info, **kwds) with a copy of the keywords: (max_dur, line_tracks).
std::pair<nb::object, nb::object> rule_result(nb::handle r, nb::handle info, nb::handle kwds) {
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
    return unpack2(res);
}

// The rule's result for the instruction's keywords, stored as its dur and lts.
void apply_rule(nb::handle r, nb::handle ins, nb::handle info) {
    auto [max_dur, line_tracks] = rule_result(r, info, getattr(ins, N.kwds));
    setattr(ins, N.dur, max_dur);
    setattr(ins, N.lts, line_tracks);
}

// --- plain runs -----------------------------------------------------------------------
//
// Rule application over a circuit applies the same few rules to the same few
// qubit groups over and over. While every object on the way is plain (see
// pyutil/plain.hpp: the library's own instructions, rules and wills, exact
// containers, atom values), no Python code can run, so nothing can change what
// a rule reads: the first application of a rule to a qubit group with given
// keywords (none, most often) serves every later one with the same keywords as
// a copy (new dicts and lists, the same keys in the same order and the same
// values). Before Python 3.12 the cycle
// collector could still run Python code (a finaliser, a weakref callback) at
// any allocation, so it is paused meanwhile and its young collections are run
// by the run itself between instructions (see due_collection). Holding the
// GIL throughout, the run is invisible to other threads; the collector's state
// is given back as it was. From 3.12 on, collections run only between
// bytecodes, never inside this call, and the collector is left alone.
// Values that the run replaces in the instructions (an earlier application's
// line tracks) are released only after it, as their finalisers could run code.
//
// The first instruction that is not plain ends the run for the rest of the
// call, before anything of it is read: from there on the general path does the
// work, with every override and every error as Python's rules give them.
class PlainRun {
  public:
    PlainRun(nb::handle rules, nb::handle qubits_info, const RuleFns &f) : rules_(rules), qubits_info_(qubits_info) {
#ifndef Py_GIL_DISABLED
        if (!g_plain_api || !f.own_keys || !f.own_rule || !py::text_keyed(rules.ptr()) ||
            !py::text_keyed(qubits_info.ptr()) || !g_plain_api->prepare())
            return;
        empty_ = PyDict_New();
        if (!empty_) {
            PyErr_Clear();
            return;
        }
#if PY_VERSION_HEX < 0x030C0000
        read_collector();
        collector_was_on_ = PyGC_Disable();
#endif
        active_ = true;
#endif
    }
    PlainRun(const PlainRun &) = delete;
    PlainRun &operator=(const PlainRun &) = delete;
    ~PlainRun() { end(); }

    bool active() const { return active_; }

    // Ends the run: the collector back as it was, then the cache and the
    // replaced values released.
    void end() noexcept {
        if (!active_) return;
        active_ = false;
        if (collector_was_on_) PyGC_Enable();
        recent_.fill(Recent{});
        gates_.clear();
        replaced_.clear();
        Py_CLEAR(empty_);
    }

    // Applies the rule of `ins` as the general path would, when all of it is
    // plain; returns false otherwise, or on any error (cleared: the general
    // path meets it again and reports it with its notes), having changed
    // nothing that the general path does not set again. In a whole circuit
    // (`circuit` set) the instruction's qubits go into `all_qubits`, and
    // measurements and blocking gates into their lists; a PIN is left to the
    // general path there.
    bool apply(nb::handle ins, RuleFns &f, bool circuit, nb::handle all_qubits, nb::handle measurements,
               nb::handle block_all) noexcept {
        try {
            if (apply_(ins.ptr(), f, circuit, all_qubits, measurements, block_all)) return true;
        } catch (nb::python_error &) {
        } catch (std::bad_alloc &) {
        }
        PyErr_Clear();
        return false;
    }

  private:
    // The same keywords, item by item in order, as atoms of the same type and
    // value (floats compared bit for bit: 0.0 and -0.0 give different records).
    struct Keyed {
        std::vector<std::pair<nb::object, nb::object>> items;
        nb::object dur, lts;

        bool matches(PyObject *kwds) const {
            if (PyDict_GET_SIZE(kwds) != Py_ssize_t(items.size())) return false;
            Py_ssize_t pos = 0, i = 0;
            PyObject *k, *v;
            while (PyDict_Next(kwds, &pos, &k, &v)) {
                const auto &[key, value] = items[size_t(i++)];
                if (!py::same_text(k, key.ptr()) || !same_atom(v, value.ptr())) return false;
            }
            return true;
        }
    };
    static constexpr size_t max_keyed = 9;  // keyword sets remembered per gate, the empty one included

    // What one gate name on one qubit key comes to in this run.
    struct Gate {
        PyObject *r = nullptr, *info = nullptr;  // held by rules and qubits_info, unchanged during the run
        bool resolved = false, plain = false;
        std::vector<Keyed> keyed;  // the results met so far, by keywords
    };
    struct GateKey {
        PyObject *nm;   // compared as text
        PyObject *xqb;  // the run's keys are shared objects: compared by identity
        bool operator==(const GateKey &o) const { return xqb == o.xqb && py::same_text(nm, o.nm); }
    };
    struct GateKeyHash {
        size_t operator()(const GateKey &k) const noexcept {
            return size_t(PyObject_Hash(k.nm)) * 31 + std::hash<void *>()(k.xqb);  // a str's hash is cached
        }
    };

    static bool same_atom(PyObject *a, PyObject *b) {
        if (a == b) return true;
        if (Py_TYPE(a) != Py_TYPE(b)) return false;
        if (PyFloat_CheckExact(a)) {
            double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        if (PyComplex_CheckExact(a)) {
            Py_complex x = PyComplex_AsCComplex(a), y = PyComplex_AsCComplex(b);
            return std::memcmp(&x.real, &y.real, sizeof x.real) == 0 &&
                   std::memcmp(&x.imag, &y.imag, sizeof x.imag) == 0;
        }
        if (PyUnicode_CheckExact(a)) return py::same_text(a, b);
        if (PyLong_CheckExact(a)) return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
        return false;  // None, True and False are single objects
    }

    // The collector's thresholds of its first two generations and the count of
    // the second, while it runs automatically (threshold 0: it does not, and the
    // run leaves it alone too). Read before the run starts.
    void read_collector() {
        if (!PyGC_IsEnabled() || !g_gc_get_threshold || !g_gc_get_count) return;
        auto item = [](PyObject *t, Py_ssize_t i) {
            return t && PyTuple_Check(t) && PyTuple_GET_SIZE(t) > i ? PyLong_AsLong(PyTuple_GET_ITEM(t, i)) : 0;
        };
        PyObject *t = PyObject_CallNoArgs(g_gc_get_threshold), *c = PyObject_CallNoArgs(g_gc_get_count);
        long t0 = item(t, 0), t1 = item(t, 1), c1 = item(c, 1);
        Py_XDECREF(t);
        Py_XDECREF(c);
        PyErr_Clear();
        if (t0 > 0 && t1 >= 0 && c1 >= 0) {
            threshold_ = t0;
            threshold1_ = t1;
            count1_ = c1;
        }
    }

    // The collection that the paused collector would have run by now: of the
    // first generation, or of the second when its count has passed its
    // threshold (the third is left for after the run), so that it works on
    // objects still in the cache instead of on the whole run's at its end.
    // Only a collection that finds nothing unreachable runs no Python code (no
    // finaliser, no weakref callback) and lets the run go on; with callbacks in
    // gc.callbacks, which every collection calls, the run ends instead.
    bool due_collection() {
        if (!g_gc_collect || !g_gc_callbacks || !PyList_Check(g_gc_callbacks) || PyList_GET_SIZE(g_gc_callbacks) != 0)
            return false;
        const int gen = count1_ > threshold1_ ? 1 : 0;
        count1_ = gen == 1 ? 0 : count1_ + 1;
        nb::object g = py::steal_or_raise(PyLong_FromLong(gen));
        nb::object found = py::steal_or_raise(PyObject_CallOneArg(g_gc_collect, g.ptr()));
        return PyLong_Check(found.ptr()) && PyLong_AsLong(found.ptr()) == 0;
    }

    bool apply_(PyObject *ins, RuleFns &f, bool circuit, nb::handle all_qubits, nb::handle measurements,
                nb::handle block_all) {
        if (threshold_ && made_ >= threshold_) {
            made_ = 0;
            if (!due_collection()) return false;
        }
        PyObject *d = ins_types_.dict(ins);
        if (!d) return false;
        PyObject *nm = py::dict_get_str(d, N.nm), *qubits = py::dict_get_str(d, N.qubits),
                 *kwds = py::dict_get_str(d, N.kwds);
        if (!nm || !PyUnicode_CheckExact(nm) || !qubits || !value_keyed(qubits) || !kwds || !PyDict_CheckExact(kwds))
            return false;
        const bool is_B = py::same_text(nm, N.B), is_M = py::same_text(nm, N.M);
        if (circuit && py::same_text(nm, N.PIN)) return false;
        if (!py::atom_dict(kwds)) return false;
        if (circuit)
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(qubits); ++k)
                if (PySet_Add(all_qubits.ptr(), PyTuple_GET_ITEM(qubits, k)) < 0) return false;
        nb::object xqb = f.key(qubits);
        if (!PyUnicode_CheckExact(xqb.ptr())) return false;

        Gate &g = gate(nm, xqb.ptr());
        if (!g.resolved) {
            g.resolved = true;
            PyObject *r_ = PyDict_GetItemWithError(rules_.ptr(), nm);
            g.r = r_ ? g_plain_api->pick(r_, xqb.ptr()) : nullptr;
            g.info = is_B ? empty_ : PyDict_GetItemWithError(qubits_info_.ptr(), xqb.ptr());
            g.plain = g.r && g.info && g_plain_api->plain_application(g.r, g.info);
        }
        if (!g.plain) return false;

        nb::object dur, lts;
        const Keyed *hit = nullptr;
        for (const Keyed &k : g.keyed)
            if (k.matches(kwds)) {
                hit = &k;
                break;
            }
        if (hit) {
            dur = hit->dur;
            lts = copy_line_tracks(hit->lts.ptr());
        } else {
            std::tie(dur, lts) = rule_result(g.r, g.info, kwds);
            if (g.keyed.size() < max_keyed) {
                Keyed k;
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                while (PyDict_Next(kwds, &pos, &key, &value)) k.items.emplace_back(nb::borrow(key), nb::borrow(value));
                k.dur = dur;
                k.lts = lts;
                g.keyed.push_back(std::move(k));
            }
            made_ += 4;  // the call's own containers
        }
        store(d, N.dur, dur);
        store(d, N.lts, lts);
        made_ += 1 + 2 * PyDict_GET_SIZE(lts.ptr());  // about the containers the collector tracks
        if (circuit && is_M) list_append(measurements, ins);
        if (circuit && is_B && PyUnicode_GET_LENGTH(xqb.ptr()) == 0) list_append(block_all, ins);
        return true;
    }

    // The entry of a gate name (a text) on a qubit key, made on first use. The
    // same few name and key objects come back all the time: a small table
    // indexed by their addresses answers most lookups before the map does.
    Gate &gate(PyObject *nm, PyObject *xqb) {
        uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(nm)) * 0x9E3779B97F4A7C15ull) ^
                     (uint64_t(reinterpret_cast<uintptr_t>(xqb)) * 0xC2B2AE3D27D4EB4Full);
        size_t slot = size_t(h >> 54);  // the top 10 bits: recent_ has 1024 slots
        Recent &r = recent_[slot];
        if (r.nm == nm && r.xqb == xqb) return *r.gate;
        Gate &g = gates_[GateKey{nm, xqb}];  // the map's entries stay where they are
        r = {nm, xqb, &g};
        return g;
    }

    // A copy of line tracks this run made: a new dict of new lists of new
    // lists of copies of the pulse descriptions.
    static nb::object copy_line_tracks(PyObject *lts) {
        nb::object out = py::steal_or_raise(PyDict_New());
        Py_ssize_t pos = 0;
        PyObject *line, *tracks;
        while (PyDict_Next(lts, &pos, &line, &tracks)) {
            Py_ssize_t n = PyList_GET_SIZE(tracks);
            nb::object tracks_out = py::steal_or_raise(PyList_New(n));
            for (Py_ssize_t t = 0; t < n; ++t) {
                PyObject *track = PyList_GET_ITEM(tracks, t);
                Py_ssize_t m = PyList_GET_SIZE(track);
                PyObject *track_out = PyList_New(m);
                if (!track_out) py::raise_current();
                PyList_SET_ITEM(tracks_out.ptr(), t, track_out);
                for (Py_ssize_t k = 0; k < m; ++k) {
                    PyObject *pd = PyDict_Copy(PyList_GET_ITEM(track, k));
                    if (!pd) py::raise_current();
                    PyList_SET_ITEM(track_out, k, pd);
                }
            }
            if (PyDict_SetItem(out.ptr(), line, tracks_out.ptr()) < 0) py::raise_current();
        }
        return out;
    }

    // ins.name = v in the instruction's instance dict `d`; a value it replaces
    // that could have a finaliser is kept until the run ends.
    void store(PyObject *d, PyObject *name, nb::handle v) {
        PyObject *old = py::dict_get_str(d, name);
        if (old && !py::is_atom(old)) replaced_.push_back(nb::borrow(old));
        if (PyDict_SetItem(d, name, v.ptr()) < 0) py::raise_current();
    }

    nb::handle rules_, qubits_info_;
    py::PlainTypes<5> ins_types_{{N.nm, N.qubits, N.kwds, N.dur, N.lts}};
    bool active_ = false;
    int collector_was_on_ = 0;
    long threshold_ = 0, threshold1_ = 0, count1_ = 0, made_ = 0;
    PyObject *empty_ = nullptr;  // the qubit information of B gates
    std::unordered_map<GateKey, Gate, GateKeyHash> gates_;
    struct Recent {
        PyObject *nm = nullptr, *xqb = nullptr;  // compared by address: both held during the run
        Gate *gate = nullptr;
    };
    std::array<Recent, 1024> recent_{};
    std::vector<nb::object> replaced_;
};

inline bool is_empty_key(nb::handle xqb) { return py::compare(xqb, N.empty, Py_EQ); }

// Walks the instructions of `inss` (a list the caller holds) in order: for
// each, reads its gate name and that gate's entry of `rules`, and calls
// body(at, ins, nm, r_). An error on the way gets the notes that say where
// (`what` names the holder of the instructions in them).
// While `run` is active, an instruction goes to plain(ins) first; the first
// one it does not take ends the run.
template <typename Plain, typename Body>
void each_instruction(nb::handle inss, nb::handle rules, nb::handle qubits_info, const char *what, PlainRun &run,
                      Plain &&plain, Body &&body) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        if (run.active()) {
            if (plain(ins)) continue;
            run.end();
        }
        InsWhere at;
        at.i = i;
        at.ins = ins;
        try {
            nb::object nm = getattr(ins, N.nm);
            at.nm = nm;
            nb::object r_ = py::getitem(rules, nm);
            at.r_ = r_;
            body(at, ins, nm, r_);
        } catch (nb::python_error &e) {
            at.explain(e, rules, qubits_info, what);
            throw;
        }
    }
}

nb::object semi_apply(nb::handle circ, nb::handle rules, nb::handle qubits_info) {
    RuleFns f;
    nb::object block_all = new_list();
    nb::object measurements = new_list();
    nb::object all_qubits = new_set();
    nb::object inss = circ_ins(circ);
    PlainRun run(rules, qubits_info, f);
    each_instruction(
        inss, rules, qubits_info, "the circuit", run,
        [&](nb::handle ins) { return run.apply(ins, f, true, all_qubits, measurements, block_all); },
        [&](InsWhere &at, nb::handle ins, nb::handle nm, nb::handle r_) {
            nb::object qubits = getattr(ins, N.qubits);
            {
                Frozen qs(qubits);
                for (Py_ssize_t k = 0; k < qs.size(); ++k)
                    if (PySet_Add(all_qubits.ptr(), qs[k].ptr()) < 0) py::raise_current();
            }
            at.stage = InsWhere::pick;
            auto [xqb, r] = f.pick(r_, qubits, at.xqb);
            nb::object info;
            if (str_is(nm, N.B)) {
                if (is_empty_key(xqb)) list_append(block_all, ins);
                info = new_dict();
            } else if (str_is(nm, N.PIN)) {
                at.stage = InsWhere::pin;
                nb::object tm = py::getitem(getattr(ins, N.kwds), N.tm);
                setattr(circ, N.pin_pos, tm);
                setattr(circ, N.pin_gate, ins);
                if (is_empty_key(xqb)) list_append(block_all, ins);
                info = new_dict();
            } else {
                at.stage = InsWhere::info;
                info = py::getitem(qubits_info, xqb);
            }
            if (str_is(nm, N.M)) list_append(measurements, ins);
            at.stage = InsWhere::apply;
            apply_rule(r, ins, info);
        });
    run.end();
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
    PlainRun run(rules, qubits_info, f);
    nb::handle none;
    each_instruction(
        inss, rules, qubits_info, "the list", run,
        [&](nb::handle ins) { return run.apply(ins, f, false, none, none, none); },
        [&](InsWhere &at, nb::handle ins, nb::handle nm, nb::handle r_) {
            at.stage = InsWhere::pick;
            auto [xqb, r] = f.pick(r_, getattr(ins, N.qubits), at.xqb);
            at.stage = InsWhere::info;
            nb::object info = str_is(nm, N.B) ? new_dict() : py::getitem(qubits_info, xqb);
            at.stage = InsWhere::apply;
            apply_rule(r, ins, info);
        });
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

// The note of an error met while scheduling one instruction.
void note_scheduling(nb::python_error &e, Py_ssize_t i, nb::handle ins, const char *step) {
    nb::object where = ins_where(i, ins, "the circuit");
    nb::object nm = py::getattr_or_none(ins, N.nm);
    bool blocking = nm.is_valid() && (str_is(nm, N.B) || str_is(nm, N.PIN));
    nb::object qubits = py::getattr_or_none(ins, N.qubits);
    bool no_qubits = qubits.is_valid() && PyObject_Length(qubits.ptr()) == 0;
    if (PyErr_Occurred()) PyErr_Clear();
    if (blocking && no_qubits && e.matches(PyExc_ValueError))
        py::add_note_fmt(e,
                         "%U, while scheduling it (%s); B and PIN written without qubits get every qubit of the "
                         "circuit from semi_apply: apply the rules before scheduling",
                         where.ptr(), step);
    else
        py::add_note_fmt(e, "%U, while scheduling it (%s)", where.ptr(), step);
}

[[noreturn]] void raise_no_qubits(nb::handle ins, const char *core) {
    nb::object text = to_str(ins);
    PyErr_Format(PyExc_ValueError, "%s: cannot schedule %U, it acts on no qubits", core, text.ptr());
    py::raise_current();
}

// Reads and writes of an instruction's fields: straight in its instance dict
// when its type keeps them there plainly (see pyutil/plain.hpp), else through
// Python's attribute access (which also gives the errors of missing fields).
template <size_t K>
class Fields {
  public:
    explicit Fields(const std::array<PyObject *, K> &names) : types_(names) {}

    nb::object get(nb::handle o, PyObject *name) {
        if (PyObject *d = types_.dict(o.ptr())) {
            PyObject *v = py::dict_get_str(d, name);
            if (v) return nb::borrow(v);
            if (PyErr_Occurred()) py::raise_current();
        }
        return getattr(o, name);
    }

    void set(nb::handle o, PyObject *name, nb::handle v) {
        if (PyObject *d = types_.dict(o.ptr())) {
            // held: dropping the old value may run a finaliser that replaces the dict
            nb::object hold = nb::borrow(d);
            if (PyDict_SetItem(d, name, v.ptr()) < 0) py::raise_current();
            return;
        }
        setattr(o, name, v);
    }

  private:
    py::PlainTypes<K> types_;
};

// The time at which each qubit is free (ASAP) or taken (ALAP), as the dict
// {qubit: time} the schedulers keep, 0 for a qubit not seen yet. Qubits that
// are exact ints 0 <= q < 64 (the usual ones) live in an array instead; the
// first other qubit moves them into the dict (where 1, 1.0 and True are one
// key, as Python has it) and the dict serves from then on.
class Register {
  public:
    explicit Register(nb::handle zero) : zero_(zero) {}

    nb::object get(nb::handle q) {
        if (!dict_.is_valid()) {
            if (long i = slot(q); i >= 0) return times_[size_t(i)].is_valid() ? times_[size_t(i)] : nb::borrow(zero_);
            to_dict();
        }
        PyObject *v = PyDict_GetItemWithError(dict_.ptr(), q.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) py::raise_current();
        return nb::borrow(zero_);
    }

    void set(nb::handle q, nb::handle t) {
        if (!dict_.is_valid()) {
            if (long i = slot(q); i >= 0) {
                times_[size_t(i)] = nb::borrow(t);
                return;
            }
            to_dict();
        }
        py::setitem(dict_, q, t);
    }

  private:
    static long slot(nb::handle q) {
        if (!PyLong_CheckExact(q.ptr())) return -1;
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(q.ptr(), &overflow);
        return !overflow && v >= 0 && v < long(n_slots) ? v : -1;
    }

    void to_dict() {
        dict_ = new_dict();
        for (size_t i = 0; i < n_slots; ++i)
            if (times_[i].is_valid()) {
                nb::object key = py::steal_or_raise(PyLong_FromSize_t(i));
                py::setitem(dict_, key, times_[i]);
            }
    }

    static constexpr size_t n_slots = 64;
    nb::handle zero_;
    std::array<nb::object, n_slots> times_;
    nb::object dict_;  // once a qubit is not a small exact int
};

nb::object asap_positions(nb::handle circ) {
    nb::object inss = circ_ins(circ);
    nb::object zero = nb::int_(0);
    Register reg(zero);
    nb::object mx_pos = zero;
    Fields<3> f({N.qubits, N.pos, N.dur});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        try {
            Frozen qs(f.get(ins, N.qubits));
            Py_ssize_t nq = qs.size();
            if (nq == 0) raise_no_qubits(ins, "_ASAP");
            // max(): the first of equal maxima
            nb::object mx_time = reg.get(qs[0]);
            for (Py_ssize_t k = 1; k < nq; ++k) {
                nb::object t = reg.get(qs[k]);
                if (py::compare(t, mx_time, Py_GT)) mx_time = t;
            }
            f.set(ins, N.pos, mx_time);
            nb::object nxt_pos = py::add(f.get(ins, N.dur), mx_time);
            if (py::compare(nxt_pos, mx_pos, Py_GT)) mx_pos = nxt_pos;
            for (Py_ssize_t k = 0; k < nq; ++k) reg.set(qs[k], nxt_pos);
        } catch (nb::python_error &e) {
            note_scheduling(e, i, ins, "_ASAP");
            throw;
        }
    }
    return mx_pos;
}

nb::object alap_positions(nb::handle circ) {
    nb::object inss = circ_ins(circ);
    nb::object zero = nb::int_(0);
    Register reg(zero);
    nb::object mn_pos = zero;
    Fields<3> f({N.qubits, N.pos, N.dur});
    for (Py_ssize_t i = PyList_GET_SIZE(inss.ptr()) - 1; i >= 0; --i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        try {
            Frozen qs(f.get(ins, N.qubits));
            Py_ssize_t nq = qs.size();
            if (nq == 0) raise_no_qubits(ins, "_ALAP");
            // min(): the first of equal minima
            nb::object mn_time = reg.get(qs[0]);
            for (Py_ssize_t k = 1; k < nq; ++k) {
                nb::object t = reg.get(qs[k]);
                if (py::compare(t, mn_time, Py_LT)) mn_time = t;
            }
            nb::object pos = py::sub(mn_time, f.get(ins, N.dur));
            f.set(ins, N.pos, pos);
            if (py::compare(pos, mn_pos, Py_LT)) mn_pos = pos;
            for (Py_ssize_t k = 0; k < nq; ++k) reg.set(qs[k], pos);
        } catch (nb::python_error &e) {
            note_scheduling(e, i, ins, "_ALAP");
            throw;
        }
    }
    return mn_pos;
}

void shift_circ(nb::handle circ, nb::handle t) {
    nb::object inss = circ_ins(circ);
    Fields<1> f({N.pos});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        try {
            f.set(ins, N.pos, py::add(f.get(ins, N.pos), t));
        } catch (nb::python_error &e) {
            note_scheduling(e, i, ins, "shift_circ");
            throw;
        }
    }
}

// The note of an error met in an instruction's pulse descriptions (the flush,
// the collection): an instruction without line tracks was never given them by
// semi_apply, which is what the error about None then means.
void note_pulses(nb::python_error &e, Py_ssize_t i, nb::handle ins, const char *before, const char *doing) {
    nb::object lts = py::getattr_or_none(ins, N.lts);
    if (lts.is_valid() && lts.is_none() && e.matches(PyExc_AttributeError)) {
        nb::object who = ins_subject(i, ins, "the circuit");
        py::add_note_fmt(e, "%U has no line tracks (lts is None): apply the rules with semi_apply before %s", who.ptr(),
                         before);
    } else {
        nb::object where = ins_where(i, ins, "the circuit");
        py::add_note_fmt(e, "%U, while %s", where.ptr(), doing);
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
void flush_tracks(nb::handle ins, nb::handle tracks, nb::object &pos, nb::handle move_track, bool own, Fields<2> &f) {
    auto one = [&](nb::handle track) {
        if (!pos.is_valid()) pos = f.get(ins, N.pos);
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
    Fields<2> f({N.lts, N.pos});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        try {
            nb::object pos;  // read at the first track
            nb::object lts = f.get(ins, N.lts);
            if (PyDict_CheckExact(lts.ptr())) {
                // walk the dict in place; the entry is held while it is worked on
                Py_ssize_t it = 0;
                PyObject *k, *v;
                while (PyDict_Next(lts.ptr(), &it, &k, &v)) {
                    nb::object tracks = nb::borrow(v);
                    flush_tracks(ins, tracks, pos, move_track, own, f);
                }
                continue;
            }
            nb::object lines = lts_view(ins, false);
            for (Py_ssize_t l = 0; l < PyList_GET_SIZE(lines.ptr()); ++l)
                flush_tracks(ins, nb::borrow(PyList_GET_ITEM(lines.ptr(), l)), pos, move_track, own, f);
        } catch (nb::python_error &e) {
            note_pulses(e, i, ins, "scheduling", "adding its position to its pulse descriptions");
            throw;
        }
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
    Fields<1> f({N.lts});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inss.ptr()); ++i) {
        nb::object ins = nb::borrow(PyList_GET_ITEM(inss.ptr(), i));
        try {
            nb::object lts = f.get(ins, N.lts);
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
        } catch (nb::python_error &e) {
            note_pulses(e, i, ins, "collecting", "collecting its pulse descriptions");
            throw;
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
            nb::object gate_pos;
            try {
                gate_pos = getattr(getattr(circ, N.pin_gate), N.pos);
            } catch (nb::python_error &e) {
                py::add_note_fmt(e,
                                 "while moving the schedule to the pin: the circuit has pin_pos but its pin_gate "
                                 "has no position");
                throw;
            }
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

// Rule application over a circuit or a list of instructions.
void bind_rule_application(nb::module_ &m) {
    namespace doc = docs::circuit;
    m.def("semi_apply", &semi_apply, nb::arg("circ"), nb::arg("rules"), nb::arg("qubits_info"),
          nb::sig(doc::semi_apply_sig), doc::semi_apply);
    m.def("semi_apply_simple", &semi_apply_simple, nb::arg("inss"), nb::arg("rules"), nb::arg("qubits_info"),
          nb::sig(doc::semi_apply_simple_sig), doc::semi_apply_simple);
}

// Scheduling and the collection of pulse descriptions.
void bind_scheduling(nb::module_ &m) {
    namespace doc = docs::circuit;
    m.def("_ASAP", &asap_positions, nb::arg("circ"), nb::sig(doc::ASAP_core_sig), doc::ASAP_core);
    m.def("_ALAP", &alap_positions, nb::arg("circ"), nb::sig(doc::ALAP_core_sig), doc::ALAP_core);
    m.def("shift_circ", &shift_circ, nb::arg("circ"), nb::arg("t"), nb::sig(doc::shift_circ_sig), doc::shift_circ);
    m.def("ASAP", &asap, nb::arg("circ"), nb::arg("st_pos").none() = nb::none(), nb::arg("ed_pos").none() = nb::none(),
          nb::sig(doc::ASAP_sig), doc::ASAP);
    m.def("ALAP", &alap, nb::arg("circ"), nb::arg("st_pos").none() = nb::none(), nb::arg("ed_pos").none() = nb::none(),
          nb::sig(doc::ALAP_sig), doc::ALAP);

    m.def("flush_gate_pos_to_pds", &flush_gate_pos_to_pds, nb::arg("circ"), nb::sig(doc::flush_gate_pos_to_pds_sig),
          doc::flush_gate_pos_to_pds);
    m.def("collect_pdc", &collect_pdc, nb::arg("circ"), nb::sig(doc::collect_pdc_sig), doc::collect_pdc);
}

}  // namespace tarvix::circuit
