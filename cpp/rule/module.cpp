// tarvix.rule: RULE (tracks of pulse wills per line marker, alignment, half
// application to one qubit), move_track, RULE_COMP (rules chosen by qubit key)
// and get_rule.
//
// The helpers of tarvix.vizar are compiled in from vizar/keys.hpp (the same
// code the vizar module binds); the module still imports tarvix.vizar when it
// loads, so it fails to load without it.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "docs/rule.hpp"
#include "pyutil/cmethod.hpp"
#include "pyutil/names.hpp"
#include "pyutil/pickle.hpp"
#include "pyutil/plain.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/repr.hpp"
#include "pyutil/signature.hpp"
#include "pyutil/unpack.hpp"
#include "rule/get_rule.hpp"
#include "rule/plain_api.hpp"
#include "vizar/keys.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {

// Instances keep all their fields in the instance __dict__ (visible to the
// cycle collector, open to users' extra attributes); the C++ parts are empty.
struct Rule {};
struct RuleComp {};

struct Names {
    nb::str line_tracks, kwds, align, nm, pdt, cp, pos, get_pd, left, right, center, complex_list, complex_dict,
        default_rule, nqs, star, rule_tag, rule_comp_tag, its_qubit_info, intentor_tag, semi_apply, will, kw, maj_type;
    nb::object zero, two;
    // "0", "1", ...: the targets of the track and pulse levels.
    static constexpr Py_ssize_t n_index = 64;
    std::array<nb::str, n_index> index;

    nb::object index_text(Py_ssize_t i) const {
        if (i < n_index) return index[i];
        return py::steal_or_raise(PyUnicode_FromFormat("%zd", i));
    }
};

// Leaked on purpose: a global's destructor would release the names after the
// interpreter has gone.
Names &N = *new Names;

void init_names() {
    using py::interned;
    N.zero = nb::int_(0);
    N.two = nb::int_(2);
    N.line_tracks = interned("line_tracks");
    N.kwds = interned("kwds");
    N.align = interned("_align");
    N.nm = interned("nm");
    N.pdt = interned("pdt");
    N.cp = interned("cp");
    N.pos = interned("pos");
    N.get_pd = interned("get_pd");
    N.left = interned("left");
    N.right = interned("right");
    N.center = interned("center");
    N.complex_list = interned("complex_list");
    N.complex_dict = interned("complex_dict");
    N.default_rule = interned("default_rule");
    N.nqs = interned("number_of_qubits_sanity");
    N.star = interned("*");
    N.rule_tag = interned("RULE");
    N.rule_comp_tag = interned("RULE_COMP");
    N.its_qubit_info = interned("its_qubit_info");
    N.intentor_tag = interned("Intentor");
    N.semi_apply = interned("semi_apply");
    N.will = interned("will");
    N.kw = interned("kw");
    N.maj_type = interned("__maj_type__");
    for (Py_ssize_t i = 0; i < Names::n_index; ++i) {
        std::string text = std::to_string(i);
        N.index[size_t(i)] = interned(text.c_str());
    }
}

nb::object get_attr(nb::handle o, nb::handle name) { return py::getattr(o, name.ptr()); }

void set_attr(nb::handle o, nb::handle name, nb::handle v) { py::setattr(o, name.ptr(), v); }

void append(nb::handle list, nb::handle v) {
    if (PyList_Append(list.ptr(), v.ptr()) < 0) py::raise_current();
}

// type(text), the text made by PyUnicode_FromFormat (%S is str() of an object).
template <typename... A>
[[noreturn]] void raise_format(PyObject *type, const char *fmt, A... args) {
    nb::object msg = py::steal_or_raise(PyUnicode_FromFormat(fmt, args...));
    PyErr_SetObject(type, msg.ptr());
    py::raise_current();
}

// Calls f(key, value) for each item of a mapping. A dict is walked in place
// (holding references while f runs); changing its size meanwhile is the same
// RuntimeError Python's own iteration gives. Other mappings go through items().
template <typename F>
void for_items(nb::handle m, F &&f) {
    if (PyDict_CheckExact(m.ptr())) {
        Py_ssize_t size = PyDict_GET_SIZE(m.ptr()), pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(m.ptr(), &pos, &k, &v)) {
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            f(key, value);
            if (PyDict_GET_SIZE(m.ptr()) != size)
                py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return;
    }
    nb::object items = py::steal_or_raise(PyMapping_Items(m.ptr()));
    for (nb::handle item : nb::borrow<nb::list>(items)) {
        nb::object pair = nb::borrow(item);
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            py::raise(PyExc_TypeError, "items() must return (key, value) pairs");
        f(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
}

// Calls f(element) for each element of any iterable. A list is walked by
// index, re-reading its length every step as its own iterator does.
template <typename F>
void for_each(nb::handle iterable, F &&f) {
    PyObject *o = iterable.ptr();
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            nb::object el = nb::borrow(PyList_GET_ITEM(o, i));
            f(el);
        }
        return;
    }
    nb::object it = py::steal_or_raise(PyObject_GetIter(iterable.ptr()));
    while (PyObject *e = PyIter_Next(it.ptr())) {
        nb::object el = nb::steal(e);
        f(el);
    }
    if (PyErr_Occurred()) py::raise_current();
}

// ---------------------------------------------------------------- move_track

void move_track(nb::handle track, nb::handle w) {
    nb::handle pos = N.pos;
    for_each(track, [&](nb::handle pd) { py::setitem(pd, pos, py::add(py::getitem(pd, pos), w)); });
}

// ---------------------------------------------------------------------- RULE

void rule_init(nb::pointer_and_handle<Rule> self, nb::kwargs kw) {
    nb::dict line_tracks = py::new_dict(), options = py::new_dict();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kw.ptr(), &pos, &k, &v)) {
        bool option = PyUnicode_Check(k) && PyUnicode_GET_LENGTH(k) > 0 && PyUnicode_READ_CHAR(k, 0) == '_';
        if (PyDict_SetItem(option ? options.ptr() : line_tracks.ptr(), k, v) < 0) py::raise_current();
    }
    nb::object align = N.left;
    nb::object given = py::get_or(options, N.align, nb::handle());
    if (given.is_valid()) {
        if (!py::compare(given, N.left, Py_EQ) && !py::compare(given, N.right, Py_EQ) &&
            !py::compare(given, N.center, Py_EQ)) {
            raise_format(PyExc_AssertionError, " Invalid alignment option %S", given.ptr());
        }
        align = given;
    }
    new (self.p) Rule();
    set_attr(self.h, N.line_tracks, line_tracks);
    set_attr(self.h, N.kwds, options);
    set_attr(self.h, N.align, align);
}

// The targeted keywords at one level of semi_apply (line, track, pulse): what
// vizar's catch would leave in its dict, kept as an ordered list of
// (key, value) pairs with the dict's rules (first insertion fixes the place,
// a later equal key replaces the value). No dict is built between levels; the
// pulse level goes straight into the keyword names of the get_pd call.
// Values are borrowed from the call's own kwargs dict, which outlives them.
class Level {
  public:
    Level() = default;
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
    ~Level() {
        for (size_t i = 0; i < size_; ++i) Py_DECREF(at(i).key);
    }

    // One of the call's keywords (a keyword name and its value, as vectorcall
    // passes them; the value outlives the call). Keys are checked for being
    // text when the level is narrowed, as catch does it.
    void push_top(PyObject *name, PyObject *value) {
        push(name, value);
        validate_ = true;
    }

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    PyObject *key(size_t i) const { return at(i).key; }
    PyObject *value(size_t i) const { return at(i).value; }

    // The level below for `target`. Returns this level itself when narrowing
    // would give the same entries (every key is one plain name), else fills
    // `into` and returns it.
    const Level &narrow(PyObject *target, Level &into) const {
        if (size_ == 0 || all_plain_) return *this;
        bool plain = true;
        for (size_t i = 0; i < size_; ++i) {
            const Item &it = at(i);
            if (validate_) py::require_exact_str(it.key, "k");
            nb::object key = vizar::catch_key(it.key, target);
            if (!key.is_valid()) continue;
            if (key.ptr() != it.key) plain = false;
            into.insert(key.ptr(), it.value);
        }
        // Every key passed unchanged: deeper levels pass them unchanged too.
        into.all_plain_ = plain;
        return into;
    }

  private:
    struct Item {
        PyObject *key;    // exact str, strong reference
        PyObject *value;  // borrowed
    };
    static constexpr size_t n_inline = 8;

    Item &at(size_t i) { return i < n_inline ? inline_[i] : more_[i - n_inline]; }
    const Item &at(size_t i) const { return i < n_inline ? inline_[i] : more_[i - n_inline]; }

    void push(PyObject *key, PyObject *value) {
        if (size_ >= n_inline) more_.push_back({nullptr, nullptr});
        Py_INCREF(key);
        at(size_) = {key, value};
        ++size_;
    }

    // A dict's setitem: an equal key keeps its place and takes the new value.
    void insert(PyObject *key, PyObject *value) {
        for (size_t i = 0; i < size_; ++i)
            if (py::same_text(at(i).key, key)) {
                at(i).value = value;
                return;
            }
        push(key, value);
    }

    Item inline_[n_inline];
    std::vector<Item> more_;
    size_t size_ = 0;
    bool all_plain_ = false;
    bool validate_ = false;
};

// will.get_pd(pdt, cp, **kwds) through vectorcall.
nb::object call_get_pd(nb::handle will, nb::handle pdt, nb::handle cp, const Level &kw) {
    PyObject *name = N.get_pd.ptr();
    if (kw.empty()) {
        PyObject *args[4] = {nullptr, will.ptr(), pdt.ptr(), cp.ptr()};
        return py::call_method(name, args + 1, 3, nullptr);
    }
    size_t n = kw.size();
    nb::object kwnames = py::steal_or_raise(PyTuple_New(Py_ssize_t(n)));
    std::array<PyObject *, 20> small;
    std::vector<PyObject *> large;
    PyObject **args = small.data();
    if (n + 4 > small.size()) {
        large.resize(n + 4);
        args = large.data();
    }
    args[0] = nullptr;
    args[1] = will.ptr();
    args[2] = pdt.ptr();
    args[3] = cp.ptr();
    for (size_t i = 0; i < n; ++i) {
        PyObject *k = kw.key(i);
        Py_INCREF(k);
        PyTuple_SET_ITEM(kwnames.ptr(), Py_ssize_t(i), k);
        args[4 + i] = kw.value(i);
    }
    return py::call_method(name, args + 1, 3, kwnames.ptr());
}

// Where rule application is, for the note that an error passing through it
// gets (one line: the marker, its line, the track and the pulse with its will).
// A will given as its class fails in get_pd with a TypeError about descriptors;
// it is replaced by one that says what to write.
struct Where {
    enum Stage { in_info, in_record, in_marker, in_track, in_pulse } stage = in_info;
    nb::object line_name;
    Py_ssize_t track = 0, pulse = 0;
    nb::object will;

    [[noreturn]] void explain(nb::python_error &e, nb::handle marker, nb::handle its_qubit_info) const {
        nb::object m = py::note_str(marker, 60);
        switch (stage) {
            case in_info:
                if (e.matches(PyExc_KeyError))
                    py::add_note_fmt(e, "on marker '%U': the qubit information has markers: %U", m.ptr(),
                                     py::note_keys(its_qubit_info).ptr());
                else
                    py::add_note_fmt(e, "on marker '%U'", m.ptr());
                break;
            case in_record: {
                nb::object rec = py::get_or_none(its_qubit_info, marker);
                if (e.matches(PyExc_KeyError) && rec.is_valid())
                    py::add_note_fmt(e, "on marker '%U': its line record has: %U", m.ptr(), py::note_keys(rec).ptr());
                else
                    py::add_note_fmt(e, "on marker '%U'", m.ptr());
                break;
            }
            case in_marker:
                py::add_note_fmt(e, "on marker '%U' (line '%U')", m.ptr(), py::note_str(line_name, 60).ptr());
                break;
            case in_track:
                py::add_note_fmt(e, "in track %zd on marker '%U' (line '%U')", track, m.ptr(),
                                 py::note_str(line_name, 60).ptr());
                break;
            case in_pulse: {
                // a will class (its get_pd cannot be called without an instance)
                bool is_class = PyType_Check(will.ptr()) && vizar::isit_true(will, N.intentor_tag);
                nb::object name = is_class ? py::note_class_name(will.ptr()) : py::note_type_name(will.ptr());
                if (is_class && e.matches(PyExc_TypeError)) {
                    nb::object msg = py::steal_or_raise(
                        PyUnicode_FromFormat("pulse %zd of track %zd on marker '%U' is the class %U, not a pulse will: "
                                             "write %U() in the rule",
                                             pulse, track, m.ptr(), name.ptr(), name.ptr()));
                    PyObject *exc = PyObject_CallOneArg(PyExc_TypeError, msg.ptr());
                    if (!exc) py::raise_current();
                    PyException_SetCause(exc, nb::borrow(e.value()).release().ptr());
                    PyException_SetContext(exc, nb::borrow(e.value()).release().ptr());
                    PyErr_SetObject(PyExc_TypeError, exc);
                    Py_DECREF(exc);
                    nb::python_error replaced;
                    py::add_note_fmt(replaced,
                                     "in pulse %zd of track %zd on marker '%U' (line '%U'), will %U (a class)", pulse,
                                     track, m.ptr(), py::note_str(line_name, 60).ptr(), name.ptr());
                    throw replaced;
                }
                py::add_note_fmt(e, "in pulse %zd of track %zd on marker '%U' (line '%U'), will %U", pulse, track,
                                 m.ptr(), py::note_str(line_name, 60).ptr(), name.ptr());
                break;
            }
        }
        throw;
    }
};

nb::tuple rule_semi_apply(nb::handle self, nb::handle info, const Level &top) {
    nb::object line_tracks_def = get_attr(self, N.line_tracks);
    nb::object align = get_attr(self, N.align);

    // The result mapping, and per marker its list of tracks with the tracks'
    // durations (kept on the C++ side: only the alignment reads them).
    struct LineDurations {
        nb::object tracks;
        std::vector<nb::object> durations;
    };
    std::vector<LineDurations> lines;
    // The alignment of an exact text is known at once (comparing it runs no
    // code); anything else is compared with "right" and "center" only when
    // there is something to align, and keeps the durations meanwhile.
    const bool exact_align = PyUnicode_CheckExact(align.ptr());
    const int exact_mode = !exact_align                                 ? -1
                           : py::same_text(align.ptr(), N.right.ptr())  ? 1
                           : py::same_text(align.ptr(), N.center.ptr()) ? 2
                                                                        : 0;
    const bool keep_durations = exact_mode != 0;
    nb::dict line_tracks = py::new_dict();
    nb::object max_duration = N.zero;

    for_items(line_tracks_def, [&](nb::handle line, nb::handle tracks) {
        // Where the work is, for the note an error gets on its way out.
        Where at;
        try {
            at.stage = Where::in_info;
            nb::object rec = py::getitem(info, line);
            at.stage = Where::in_record;
            nb::object line_name = py::getitem(rec, N.nm);
            nb::object pdt = py::getitem(rec, N.pdt);
            nb::object cp = py::getitem(rec, N.cp);
            at.stage = Where::in_marker;
            at.line_name = line_name;
            // A marker is a target like any other: it must be text even when no
            // keyword is given.
            py::require_exact_str(line, "w");
            Level line_store;
            const Level &line_kw = top.narrow(line.ptr(), line_store);

            nb::list tracks_out = py::new_list();
            std::vector<nb::object> durations;
            Py_ssize_t i = 0;
            for_each(tracks, [&](nb::handle track) {
                at.stage = Where::in_track;
                at.track = i;
                nb::object track_target = N.index_text(i);
                Level track_store;
                const Level &track_kw = line_kw.narrow(track_target.ptr(), track_store);
                nb::object track_duration = N.zero;
                nb::list pds = py::new_list();
                Py_ssize_t j = 0;
                for_each(track, [&](nb::handle will) {
                    at.stage = Where::in_pulse;
                    at.pulse = j;
                    at.will = nb::borrow(will);
                    nb::object pulse_target = N.index_text(j);
                    Level pulse_store;
                    const Level &pulse_kw = track_kw.narrow(pulse_target.ptr(), pulse_store);
                    nb::object pd = call_get_pd(will, pdt, cp, pulse_kw);
                    nb::object d = vizar::pulse_duration(pd);
                    py::setitem(pd, N.pos, track_duration);
                    append(pds, pd);
                    track_duration = py::add(track_duration, d);
                    ++j;
                    at.stage = Where::in_track;
                });
                append(tracks_out, pds);
                if (py::compare(track_duration, max_duration, Py_GT)) max_duration = track_duration;
                if (keep_durations) durations.push_back(std::move(track_duration));
                ++i;
                at.stage = Where::in_marker;
            });
            // A later marker with the same line name replaces the earlier one's
            // entry (its tracks still counted in max_duration).
            py::setitem(line_tracks, line_name, tracks_out);
            if (keep_durations) lines.push_back({std::move(tracks_out), std::move(durations)});
        } catch (nb::python_error &e) {
            at.explain(e, line, info);
        }
    });

    if (PyDict_GET_SIZE(line_tracks.ptr()) != 0) {
        int mode = exact_mode >= 0                       ? exact_mode
                   : py::compare(align, N.right, Py_EQ)  ? 1
                   : py::compare(align, N.center, Py_EQ) ? 2
                                                         : 0;
        if (mode != 0) try {
                // Every line of the result, in its order, with the durations of
                // the marker whose tracks it holds.
                for_items(line_tracks, [&](nb::handle, nb::handle tracks) {
                    const LineDurations *ld = nullptr;
                    for (const LineDurations &l : lines)
                        if (l.tracks.ptr() == tracks.ptr()) ld = &l;
                    if (!ld) return;  // cannot happen: every value is one of ours
                    size_t ti = 0;
                    for_each(tracks, [&](nb::handle track) {
                        // The list is walked as it is now: a callback of an earlier
                        // move may have lengthened it, and a track without a
                        // duration is the durations list's IndexError.
                        if (ti >= ld->durations.size()) py::raise(PyExc_IndexError, "list index out of range");
                        nb::object shift = py::sub(max_duration, ld->durations[ti]);
                        if (mode == 2) shift = py::truediv(shift, N.two);
                        move_track(track, shift);
                        ++ti;
                    });
                });
            } catch (nb::python_error &e) {
                py::add_note_fmt(e, "while aligning the tracks (_align %U)", py::note_repr(align).ptr());
                throw;
            }
    }
    return nb::make_tuple(max_duration, line_tracks);
}

// semi_apply as called from Python: a plain vectorcall method, so the
// keyword names and values go straight into the top level without a dict.
PyObject *semi_apply_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return py::guarded([&]() -> PyObject * {
        if (nargs > 1) {
            PyErr_Format(PyExc_TypeError, "semi_apply() takes 2 positional arguments but %zd were given", nargs + 1);
            return nullptr;
        }
        PyObject *info = nargs == 1 ? args[0] : nullptr;
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        Level top;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *name = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_Check(name) && py::same_text(name, N.its_qubit_info.ptr())) {
                if (info) {
                    PyErr_SetString(PyExc_TypeError, "semi_apply() got multiple values for argument 'its_qubit_info'");
                    return nullptr;
                }
                info = args[nargs + i];
            } else {
                top.push_top(name, args[nargs + i]);
            }
        }
        if (!info) {
            PyErr_SetString(PyExc_TypeError, "semi_apply() missing 1 required positional argument: 'its_qubit_info'");
            return nullptr;
        }
        return rule_semi_apply(self, info, top).release().ptr();
    });
}

PyMethodDef semi_apply_def = {"semi_apply",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&semi_apply_entry)),
                              METH_FASTCALL | METH_KEYWORDS, docs::rule::RULE_semi_apply};

// ------------------------------------------------------------------ RULE_COMP

void n_sanity_check(nb::handle self, nb::handle n) {
    nb::object current = get_attr(self, N.nqs);
    if (current.is_none()) {
        set_attr(self, N.nqs, n);
        return;
    }
    if (!py::compare(current, n, Py_EQ)) {
        raise_format(PyExc_AssertionError,
                     "sanity check the qubits number are not same!, it should be %S, but given %S", current.ptr(),
                     n.ptr());
    }
}

void add_element(nb::handle self, nb::handle desc, nb::handle rule) {
    nb::object qubits;
    if (PyLong_Check(desc.ptr())) {
        qubits = nb::make_tuple(desc);
    } else if (PyUnicode_Check(desc.ptr())) {
        if (py::compare(desc, N.star, Py_EQ)) {
            set_attr(self, N.default_rule, rule);
            return;
        }
        qubits = vizar::from_xqubits(desc);
    } else if (PyList_Check(desc.ptr()) || PyTuple_Check(desc.ptr())) {
        qubits = nb::borrow(desc);
    } else {
        py::raise_generic("add_element- Given type unknown");
    }
    Py_ssize_t nq = PyObject_Length(qubits.ptr());
    if (nq < 0) py::raise_current();
    try {
        n_sanity_check(self, nb::int_(nq));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_AssertionError)) PySys_WriteStdout("ERROR at RULE_COMP-add_element- int,str or tuple:\n");
        throw;
    }
    py::setitem(get_attr(self, N.complex_dict), vizar::to_xqubits(qubits), rule);
}

void rule_comp_fill(nb::handle self, nb::handle complex_list) {
    set_attr(self, N.complex_list, complex_list);
    set_attr(self, N.complex_dict, py::new_dict());
    set_attr(self, N.default_rule, nb::none());
    set_attr(self, N.nqs, nb::none());
    for_each(complex_list, [&](nb::handle pair) {
        auto [q_desc, rule] = py::unpack<2>(pair, py::Read::iterate);
        if (!PyUnicode_Check(q_desc.ptr()) && !PyTuple_Check(q_desc.ptr()) && vizar::check_iterable(q_desc))
            for_each(q_desc, [&](nb::handle sub) { add_element(self, sub, rule); });
        else
            add_element(self, q_desc, rule);
    });
}

void rule_comp_init_empty(nb::pointer_and_handle<RuleComp> self) {
    new (self.p) RuleComp();
    rule_comp_fill(self.h, py::new_list());  // a fresh list for every composite
}

void rule_comp_init(nb::pointer_and_handle<RuleComp> self, nb::handle complex_list) {
    new (self.p) RuleComp();
    rule_comp_fill(self.h, complex_list);
}

// Bound at load: the rule module does not load without tarvix.vizar.
void import_siblings(nb::module_ &m) {
    m.attr("_vizar") = nb::module_::import_("tarvix.vizar");
    vizar::detail::names();
    rules::detail::names();
}

// `RULE(d=[[X_p()]], _align='center')`: the markers with their tracks, then the options.
nb::object rule_repr(nb::handle self) {
    py::ReprGuard guard(self);
    if (guard.recursive()) return py::recursive_repr(self);
    nb::object tracks = py::field(self, "line_tracks"), options = py::field(self, "kwds");
    if (!tracks.is_valid() || !options.is_valid() || !PyDict_Check(tracks.ptr()) || !PyDict_Check(options.ptr()))
        return py::default_repr(self);
    nb::object keywords = py::steal_or_raise(PyDict_Copy(tracks.ptr()));
    if (PyDict_Update(keywords.ptr(), options.ptr()) < 0) py::raise_current();
    py::ReprText t;
    t.add_str(py::class_name(self)).add("(");
    py::add_keywords(t, keywords, true);
    t.add(")");
    return t.str();
}

// `RULE_COMP([[(0, 1), RULE(...)], ...])`: the pairs the composite was built from.
nb::object rule_comp_repr(nb::handle self) {
    py::ReprGuard guard(self);
    if (guard.recursive()) return py::recursive_repr(self);
    nb::object pairs = py::field(self, "complex_list");
    if (!pairs.is_valid()) return py::default_repr(self);
    py::ReprText t;
    t.add_str(py::class_name(self)).add("(").add_repr(pairs).add(")");
    return t.str();
}

// ------------------------------------------------------------- plain rules

PyTypeObject *rule_type = nullptr;
PyTypeObject *rule_comp_type = nullptr;

// The C functions behind the library's pulse wills: Intentor.get_pd and the
// `will` of every class of tarvix.gatebook (and of Intentor itself).
struct LibraryWills {
    bool tried = false, known = false;
    py::fastcall_kw_fn get_pd = nullptr;
    std::vector<py::fastcall_kw_fn> wills;
};
LibraryWills &W = *new LibraryWills;  // never freed, like N

// The C function of the method descriptor type.name, or null.
py::fastcall_kw_fn method_of(PyObject *type, PyObject *name) {
    if (!PyType_Check(type)) return nullptr;
    PyObject *d = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(type), name);
    if (!d || !Py_IS_TYPE(d, &PyMethodDescr_Type)) return nullptr;
    auto *md = reinterpret_cast<PyMethodDescrObject *>(d);
    if (md->d_method->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) return nullptr;
    return reinterpret_cast<py::fastcall_kw_fn>(reinterpret_cast<void (*)()>(md->d_method->ml_meth));
}

bool plain_prepare() {
    if (W.tried) return W.known;
    W.tried = true;
    try {
        nb::object intentor = py::steal_or_raise(PyImport_ImportModule("tarvix.intentor"));
        nb::object gatebook = py::steal_or_raise(PyImport_ImportModule("tarvix.gatebook"));
        nb::object base = py::getattr(intentor, N.intentor_tag.ptr());
        W.get_pd = method_of(base.ptr(), N.get_pd.ptr());
        if (py::fastcall_kw_fn f = method_of(base.ptr(), N.will.ptr())) W.wills.push_back(f);
        PyObject *d = PyModule_GetDict(gatebook.ptr());  // borrowed
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            if (!PyType_Check(v) ||
                !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(v), reinterpret_cast<PyTypeObject *>(base.ptr())))
                continue;
            if (py::fastcall_kw_fn f = method_of(v, N.will.ptr())) W.wills.push_back(f);
        }
        W.known = W.get_pd != nullptr;
    } catch (nb::python_error &) {
        W.known = false;
    }
    return W.known;
}

// The type tag get_rule reads (o.__maj_type__) when reading it is plain; else null.
PyObject *plain_tag(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if ((void *)t->tp_getattro != (void *)PyObject_GenericGetAttr || t->tp_dictoffset <= 0) return nullptr;
    PyObject *cls_attr = _PyType_Lookup(t, N.maj_type.ptr());
    if (cls_attr && Py_TYPE(cls_attr)->tp_descr_get) return nullptr;
    PyObject *d = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + t->tp_dictoffset);
    PyObject *v = d && PyDict_CheckExact(d) ? py::dict_get_str(d, N.maj_type.ptr()) : nullptr;
    if (!v && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    if (!v) v = cls_attr;
    return v && PyUnicode_CheckExact(v) ? v : nullptr;
}

PyObject *plain_pick(PyObject *A, PyObject *key) {
    if (!Py_IS_TYPE(A, rule_type) && !Py_IS_TYPE(A, rule_comp_type)) return nullptr;
    PyObject *tag = plain_tag(A);
    if (!tag) return nullptr;
    PyObject *r = nullptr;
    if (py::same_text(tag, N.rule_comp_tag.ptr())) {
        PyObject *fallback = py::plain_field(A, N.default_rule.ptr());
        PyObject *table = py::plain_field(A, N.complex_dict.ptr());
        if (!fallback || !py::text_keyed(table)) return nullptr;
        r = PyDict_GetItemWithError(table, key);
        if (!r && PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
        if (!r) r = fallback;
    } else if (py::same_text(tag, N.rule_tag.ptr())) {
        r = A;
    }
    if (!r || !Py_IS_TYPE(r, rule_type)) return nullptr;
    PyObject *rtag = plain_tag(r);
    return rtag && py::same_text(rtag, N.rule_tag.ptr()) ? r : nullptr;
}

bool plain_will(PyObject *w) {
    if (py::c_method(w, N.get_pd.ptr()) != W.get_pd) return false;
    py::fastcall_kw_fn f = py::c_method(w, N.will.ptr());
    if (!f || std::find(W.wills.begin(), W.wills.end(), f) == W.wills.end()) return false;
    return py::atom_dict(py::plain_field(w, N.kw.ptr()));
}

bool plain_application_(PyObject *rule, PyObject *info) {
    if (!W.known || !Py_IS_TYPE(rule, rule_type) || py::c_method(rule, N.semi_apply.ptr()) != &semi_apply_entry)
        return false;
    PyObject *tracks_def = py::plain_field(rule, N.line_tracks.ptr());
    PyObject *align = py::plain_field(rule, N.align.ptr());
    if (!align || !PyUnicode_CheckExact(align) || !py::text_keyed(tracks_def) || !py::text_keyed(info)) return false;
    auto calibration_value = [](PyObject *v) { return py::is_atom(v) || py::atom_dict(v); };
    Py_ssize_t pos = 0;
    PyObject *marker, *tracks;
    while (PyDict_Next(tracks_def, &pos, &marker, &tracks)) {
        PyObject *rec = PyDict_GetItemWithError(info, marker);
        if (!rec || !py::text_keyed(rec)) return false;
        PyObject *nm = py::dict_get_str(rec, N.nm.ptr());
        PyObject *pdt = py::dict_get_str(rec, N.pdt.ptr());
        PyObject *cp = py::dict_get_str(rec, N.cp.ptr());
        if (!nm || !PyUnicode_CheckExact(nm) || !py::atom_dict(pdt) || !py::plain_dict(cp, calibration_value) ||
            !PyList_CheckExact(tracks))
            return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tracks); ++i) {
            PyObject *track = PyList_GET_ITEM(tracks, i);
            if (!PyList_CheckExact(track)) return false;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(track); ++j)
                if (!plain_will(PyList_GET_ITEM(track, j))) return false;
        }
    }
    return true;
}

bool plain_application(PyObject *rule, PyObject *info) {
    try {
        if (plain_application_(rule, info)) return true;
    } catch (nb::python_error &) {
    }
    PyErr_Clear();
    return false;
}

const rules::PlainApi plain_api = {&plain_prepare, &plain_pick, &plain_application};

// RULE and move_track.
void bind_rule(nb::module_ &m) {
    namespace doc = docs::rule;
    auto rule = nb::class_<Rule>(m, "RULE", nb::dynamic_attr(), doc::RULE);
    rule_type = reinterpret_cast<PyTypeObject *>(rule.ptr());
    rule.def("__init__", &rule_init, nb::arg("line_tracks"), nb::sig(doc::RULE_init_sig), doc::RULE_init)
        .def("__repr__", &rule_repr, nb::sig(doc::RULE_repr_sig), doc::RULE_repr);
    py::pickle::enable(rule, m);
    py::add_method(rule, &semi_apply_def);
    py::expose_class_signatures(rule);
    rule.attr("__maj_type__") = N.rule_tag;
    rule.attr("__mnr_type__") = N.rule_tag;

    m.def("move_track", &move_track, nb::arg("track").none(), nb::arg("w").none(), nb::sig(doc::move_track_sig),
          doc::move_track);
}

// RULE_COMP and get_rule.
void bind_rule_comp(nb::module_ &m) {
    namespace doc = docs::rule;
    auto comp = nb::class_<RuleComp>(m, "RULE_COMP", nb::dynamic_attr(), doc::RULE_COMP);
    rule_comp_type = reinterpret_cast<PyTypeObject *>(comp.ptr());
    comp.def("__init__", &rule_comp_init_empty, nb::sig(doc::RULE_COMP_init_sig), doc::RULE_COMP_init)
        .def("__init__", &rule_comp_init, nb::arg("complex_list").none(), nb::sig(doc::RULE_COMP_init_list_sig),
             doc::RULE_COMP_init_list)
        .def(
            "add_element",
            [](nb::handle_t<RuleComp> self, nb::handle desc, nb::handle rule) { add_element(self, desc, rule); },
            nb::arg("desc").none(), nb::arg("rule").none(), nb::sig(doc::add_element_sig), doc::add_element)
        .def(
            "n_sanity_check", [](nb::handle_t<RuleComp> self, nb::handle n) { n_sanity_check(self, n); },
            nb::arg("n").none(), nb::sig(doc::n_sanity_check_sig), doc::n_sanity_check)
        .def("__repr__", &rule_comp_repr, nb::sig(doc::RULE_COMP_repr_sig), doc::RULE_COMP_repr);
    py::pickle::enable(comp, m);
    comp.attr("__maj_type__") = N.rule_comp_tag;
    comp.attr("__mnr_type__") = N.rule_comp_tag;

    m.def("get_rule", &rules::get_rule, nb::arg("A").none(), nb::arg("qubits").none(), nb::sig(doc::get_rule_sig),
          doc::get_rule);
}

}  // namespace

NB_MODULE(rule, m) {
    m.doc() = docs::rule::module;
    py::expose_signatures();
    import_siblings(m);
    init_names();

    bind_rule(m);
    bind_rule_comp(m);
    m.attr("_plain_api") =
        py::steal_or_raise(PyCapsule_New(const_cast<rules::PlainApi *>(&plain_api), rules::plain_api_capsule, nullptr));
}
