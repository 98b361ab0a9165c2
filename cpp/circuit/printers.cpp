#include <nanobind/nanobind.h>

#include "circuit/circuit.hpp"
#include "docs/circuit.hpp"

namespace nb = nanobind;

namespace tarvix::circuit {

// --- printers -------------------------------------------------------------------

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

// str(s) of a link set. An exact set is written here as set.__repr__ writes
// it: that repr leaves the set in the thread's list of objects being printed
// (a reference kept for good) when it cannot shrink that list.
nb::object set_text(nb::handle s) {
    if (!PySet_CheckExact(s.ptr())) return to_str(s);
    if (PySet_GET_SIZE(s.ptr()) == 0) return py::new_str("set()");
    nb::object texts = new_list();
    nb::object elems = snapshot(s);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elems.ptr()); ++i)
        list_append(texts, py::steal_or_raise(PyObject_Repr(PyList_GET_ITEM(elems.ptr(), i))));
    nb::object body = join(", ", texts);
    return py::steal_or_raise(PyUnicode_FromFormat("{%U}", body.ptr()));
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
            nb::object nxt = set_text(get_link(ins, N.nxt_ins));
            nb::object pre = set_text(get_link(ins, N.pre_ins));
            line =
                py::steal_or_raise(PyUnicode_FromFormat("%U after:  %U before:  %U", me.ptr(), nxt.ptr(), pre.ptr()));
        }
        print_line(line);
    }
    print_line(nb::str("]"));
}

// The diagnostic printers.
void bind_printers(nb::module_ &m) {
    namespace doc = docs::circuit;
    m.def("print_circuit", &print_circuit, nb::arg("circ"), nb::sig(doc::print_circuit_sig), doc::print_circuit);
    m.def(
        "print_circuit_dag", [](nb::handle circ) { print_dag(circ, false); }, nb::arg("circ"),
        nb::sig(doc::print_circuit_dag_sig), doc::print_circuit_dag);
    m.def(
        "print_circuit_dag_strid", [](nb::handle circ) { print_dag(circ, true); }, nb::arg("circ"),
        nb::sig(doc::print_circuit_dag_strid_sig), doc::print_circuit_dag_strid);
}

}  // namespace tarvix::circuit
