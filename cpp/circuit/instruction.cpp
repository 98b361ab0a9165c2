#include <nanobind/nanobind.h>

#include <algorithm>
#include <string>

#include "circuit/circuit.hpp"
#include "docs/circuit.hpp"
#include "pyutil/repr.hpp"
#include "pyutil/signature.hpp"

namespace nb = nanobind;

namespace tarvix::circuit {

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

// The instance dict a new instruction starts from, as a copy: its five fields
// (nm, dur, qubits, kwds, lts) in their order, in a table with room for the
// fields set later (pos, the link sets), so that setting them does not grow
// it. Made as a dict of text keys (which CPython looks up on its fast path for
// text), with a sixth key set and removed again to make the table grow once; a
// copy keeps the table as it is.
PyObject *g_fields_template = nullptr;

void make_fields_template() {
    nb::object t = new_dict();
    for (PyObject *name : {N.nm, N.dur, N.qubits, N.kwds, N.lts, N.pos})
        if (PyDict_SetItem(t.ptr(), name, Py_None) < 0) py::raise_current();
    if (PyDict_DelItem(t.ptr(), N.pos) < 0) py::raise_current();
    g_fields_template = t.release().ptr();  // kept for the process's life
}

void presize_fields(nb::handle self) {
    PyObject **slot = py::plain_attr_slot(self.ptr(), N.nm, true);
    if (!slot || *slot) return;
    nb::object d = py::steal_or_raise(PyDict_Copy(g_fields_template));
    if (PyObject_GenericSetDict(self.ptr(), d.ptr(), nullptr) < 0) py::raise_current();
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

// instructification: glob[name] = partial(INSTRUCTION, name) for every name.
// partial(INSTRUCTION, name)(*qubits, **kw) builds INSTRUCTION(name, *qubits,
// **kw), with a fresh keyword dict on every call.
void instructification(nb::handle instructions, nb::handle glob) {
    nb::object names = snapshot(instructions);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
        py::setitem(glob, name, call2(g_partial, g_instruction_type, name));
    }
}

// Copies of the instructions of `seq` (a list or tuple of INSTRUCTION and GATE
// objects, not subclasses), in order: each a new object of the same type holding
// the same attribute values; an instruction that appears more than once has one
// copy. For a sweep's private copy of a caller's circuit.
nb::object copy_instructions(nb::handle seq) {
    if (!PyList_CheckExact(seq.ptr()) && !PyTuple_CheckExact(seq.ptr()))
        py::raise(PyExc_TypeError, "expected a list or tuple of instructions");
    nb::object items = py::steal_or_raise(PySequence_Fast(seq.ptr(), ""));  // a snapshot for a list
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    nb::object out = py::steal_or_raise(PyList_New(n));
    nb::object memo = new_dict();  // id -> copy, for instructions met twice
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *ins = PySequence_Fast_GET_ITEM(items.ptr(), i);
        if (!Py_IS_TYPE(ins, (PyTypeObject *)g_instruction_type) && !Py_IS_TYPE(ins, (PyTypeObject *)g_gate_type))
            py::raise(PyExc_TypeError, "expected INSTRUCTION or GATE objects");
        nb::object key = py::steal_or_raise(PyLong_FromVoidPtr(ins));
        PyObject *seen = PyDict_GetItemWithError(memo.ptr(), key.ptr());
        if (!seen && PyErr_Occurred()) py::raise_current();
        nb::object copy = seen ? nb::borrow(seen) : py::steal_or_raise(py::pickle::shallow_copy(ins, nullptr));
        if (!seen) py::setitem(memo, key, copy);
        PyList_SET_ITEM(out.ptr(), i, copy.release().ptr());
    }
    return out;
}

// INSTRUCTION, GATE and instructification.
void bind_instructions(nb::module_ &m) {
    namespace doc = docs::circuit;
    auto ins_cls =
        nb::class_<Instruction>(m, "INSTRUCTION", nb::dynamic_attr(), nb::is_weak_referenceable(), doc::INSTRUCTION);
    ins_cls
        .def(
            "__init__",
            [](nb::pointer_and_handle<Instruction> self, nb::args args, nb::kwargs kwds) {
                instruction_init(self, args, kwds, "INSTRUCTION");
            },
            nb::sig(doc::INSTRUCTION_init_sig), doc::INSTRUCTION_init)
        .def("__str__", &instruction_text, nb::sig("def __str__(self) -> str"), doc::INSTRUCTION_str)
        .def("__repr__", &instruction_text, nb::sig("def __repr__(self) -> str"), doc::INSTRUCTION_repr)
        .def("strid", &instruction_strid, nb::sig("def strid(self) -> str"), doc::INSTRUCTION_strid);
    py::pickle::enable(ins_cls, m);
    py::expose_class_signatures(ins_cls);
    ins_cls.attr("__maj_type__") = "INSTRUCTION";
    ins_cls.attr("__mnr_type__") = "INSTRUCTION";

    auto gate_cls = nb::class_<Gate, Instruction>(m, "GATE", doc::GATE);
    gate_cls.def(
        "__init__",
        [](nb::pointer_and_handle<Gate> self, nb::args args, nb::kwargs kwds) {
            instruction_init(self, args, kwds, "GATE");
        },
        nb::sig(doc::INSTRUCTION_init_sig), doc::GATE_init);
    gate_cls.attr("__mnr_type__") = "GATE";
    g_instruction_type = nb::object(ins_cls).release().ptr();
    make_fields_template();
    g_gate_type = nb::object(gate_cls).release().ptr();

    m.def("instructification", &instructification, nb::arg("instructions"), nb::arg("glob"),
          nb::sig(doc::instructification_sig), doc::instructification);
    m.def("_copy_instructions", &copy_instructions, nb::arg("seq"),
          nb::sig("def _copy_instructions(seq: list[INSTRUCTION] | tuple[INSTRUCTION, ...]) -> list[INSTRUCTION]"),
          "Copies of the instructions of a list or tuple of INSTRUCTION and GATE objects (not subclasses), "
          "in order; an instruction met twice has one copy. TypeError for anything else.");
}

// The links between instructions and the dependency graph.
void bind_links(nb::module_ &m) {
    namespace doc = docs::circuit;
    m.def(
        "get_nxt_ins", [](nb::handle ins) { return get_link(ins, N.nxt_ins); }, nb::arg("ins"),
        nb::sig(doc::get_nxt_ins_sig), doc::get_nxt_ins);
    m.def(
        "set_nxt_ins", [](nb::handle ins, nb::handle nxt) { set_link(ins, N.nxt_ins, nxt); }, nb::arg("ins"),
        nb::arg("ins_comes_next"), nb::sig(doc::set_nxt_ins_sig), doc::set_nxt_ins);
    m.def(
        "get_pre_ins", [](nb::handle ins) { return get_link(ins, N.pre_ins); }, nb::arg("ins"),
        nb::sig(doc::get_pre_ins_sig), doc::get_pre_ins);
    m.def(
        "set_pre_ins", [](nb::handle ins, nb::handle pre) { set_link(ins, N.pre_ins, pre); }, nb::arg("ins"),
        nb::arg("ins_pre_comes"), nb::sig(doc::set_pre_ins_sig), doc::set_pre_ins);

    m.def(
        "forwared_dag_circuit",
        [](nb::handle circ) {
            walk_dag(circ, [](nb::handle last, nb::handle ins) { set_link(last, N.nxt_ins, ins); });
        },
        nb::arg("circ"), nb::sig(doc::forwared_dag_circuit_sig), doc::forwared_dag_circuit);
    m.def(
        "backward_dag_circuit",
        [](nb::handle circ) {
            walk_dag(circ, [](nb::handle last, nb::handle ins) { set_link(ins, N.pre_ins, last); });
        },
        nb::arg("circ"), nb::sig(doc::backward_dag_circuit_sig), doc::backward_dag_circuit);
}

// A circuit reads as the list of its instructions: len, iteration, indexing and
// the repr all go to `ins` as it is at the time of the call (the caller's list).
nb::object circuit_ins(nb::handle self) { return getattr(self, N.ins); }

// Instructions a circuit's repr shows before it ends with their count.
constexpr Py_ssize_t kReprInstructions = 24;

// `Circuit([X(0), CZ(0,1), ... (120 instructions)])`.
nb::object circuit_repr(nb::handle self) {
    py::ReprGuard guard(self);
    if (guard.recursive()) return py::recursive_repr(self);
    nb::object ins = py::field(self, "ins");
    if (!ins.is_valid()) return py::default_repr(self);
    py::ReprText t;
    t.add_str(py::class_name(self)).add("(");
    if (!PyList_Check(ins.ptr())) {
        t.add_repr(ins).add(")");
        return t.str();
    }
    Py_ssize_t n = PyList_GET_SIZE(ins.ptr());
    // a copy of the part shown: the instructions' reprs may change the list
    nb::object shown = py::steal_or_raise(PyList_GetSlice(ins.ptr(), 0, std::min(n, kReprInstructions)));
    t.add("[");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(shown.ptr()); ++i) {
        if (i) t.add(", ");
        t.add_repr(PyList_GET_ITEM(shown.ptr(), i));
    }
    if (n > kReprInstructions) t.add(", ... (").add(std::to_string(n).c_str()).add(" instructions)");
    t.add("])");
    return t.str();
}

nb::object circuit_item(nb::handle self, nb::handle index) {
    return py::steal_or_raise(PyObject_GetItem(circuit_ins(self).ptr(), index.ptr()));
}

// The Circuit class.
void bind_circuit(nb::module_ &m) {
    namespace doc = docs::circuit;
    auto circ_cls = nb::class_<CircuitObj>(m, "Circuit", nb::dynamic_attr(), nb::is_weak_referenceable(), doc::Circuit);
    circ_cls
        .def(
            "__init__",
            [](nb::pointer_and_handle<CircuitObj> self, nb::handle ins) {
                new (self.p) CircuitObj();
                setattr(self.h, N.ins, ins);
            },
            nb::arg("ins").none(), nb::sig(doc::Circuit_init_sig), doc::Circuit_init)
        .def("get_measurement_info", &get_measurement_info, nb::sig(doc::get_measurement_info_sig),
             doc::get_measurement_info)
        .def("__repr__", &circuit_repr, nb::sig(doc::Circuit_repr_sig), doc::Circuit_repr)
        .def(
            "__len__", [](nb::handle self) { return nb::len(circuit_ins(self)); }, nb::sig(doc::Circuit_len_sig),
            doc::Circuit_len)
        .def(
            "__iter__", [](nb::handle self) { return py::steal_or_raise(PyObject_GetIter(circuit_ins(self).ptr())); },
            nb::sig(doc::Circuit_iter_sig), doc::Circuit_iter)
        .def(
            "__getitem__", [](nb::handle self, nb::slice index) { return circuit_item(self, index); }, nb::arg("index"),
            nb::sig(doc::Circuit_getitem_slice_sig), doc::Circuit_getitem)
        .def("__getitem__", &circuit_item, nb::arg("index").none(), nb::sig(doc::Circuit_getitem_sig),
             doc::Circuit_getitem);
    py::pickle::enable(circ_cls, m);
}

}  // namespace tarvix::circuit
