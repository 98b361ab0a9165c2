// Pickling (and copy.copy / copy.deepcopy) for the bound classes whose C++
// part is empty and whose whole state is the instance dictionary.
//
// An instance reduces to `(module._reconstruct, (type(self),), state)` where
// `state` is a copy of its instance dictionary. `_reconstruct(cls)` makes an
// instance that is not initialised yet (as `cls.__new__(cls)` does), and
// `__setstate__(state)` initialises it and installs the state. The state
// comes after the instance is made, so objects that refer to each other
// (the linked instructions of a circuit) pickle too.
//
// `__reduce__`, `__getstate__` and `__setstate__` are plain CPython method
// descriptors and `_reconstruct` a plain CPython function: neither pickling nor
// unpickling looks up a method bound through nanobind.
//
// Usage, in the module's bind function of each class:
//     py::pickle::enable(cls, m);
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>
#include <vector>

#include "cmethod.hpp"
#include "pyutil.hpp"

namespace tarvix::py::pickle {

namespace nb = nanobind;

// The picklable classes of this module (every module compiles its own list).
inline std::vector<PyTypeObject *> &types() {
    static auto *v = new std::vector<PyTypeObject *>();  // never freed, like the types
    return *v;
}

inline bool is_picklable(PyObject *cls) {
    if (!PyType_Check(cls)) return false;
    for (PyTypeObject *t : types())
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls), t)) return true;
    return false;
}

// A copy of the instance dictionary: the caller may change it freely.
inline PyObject *get_state(PyObject *self, PyObject *) {
    return guarded([&] {
        nb::object d = steal_or_raise(PyObject_GenericGetDict(self, nullptr));
        return steal_or_raise(PyDict_Copy(d.ptr())).release().ptr();
    });
}

// Initialises an instance made by _reconstruct (or cls.__new__) with the
// entries of `state`, which must be a dict; they are copied into the
// instance's own dictionary.
inline PyObject *set_state(PyObject *self, PyObject *state) {
    return guarded([&] {
        if (nb::inst_ready(self)) raise(PyExc_TypeError, "__setstate__(): the instance is already initialised");
        if (!PyDict_Check(state)) raise_arg_type("state", "dict", state);
        nb::inst_zero(self);  // the C++ part is empty: zeroed is constructed
        nb::object d = steal_or_raise(PyObject_GenericGetDict(self, nullptr));
        if (PyDict_Update(d.ptr(), state) < 0) raise_current();
        Py_RETURN_NONE;
    });
}

// The module's _reconstruct function, set by enable().
inline PyObject *&reconstructor() {
    static PyObject *f = nullptr;  // kept for the process's life
    return f;
}

inline PyObject *reduce(PyObject *self, PyObject *) {
    return guarded([&] {
        nb::object state = steal_or_raise(get_state(self, nullptr));
        return steal_or_raise(Py_BuildValue("(O(O)O)", reconstructor(), (PyObject *)Py_TYPE(self), state.ptr()))
            .release()
            .ptr();
    });
}

// _reconstruct(cls): a new, not yet initialised instance of cls.
inline PyObject *reconstruct(PyObject *, PyObject *cls) {
    return guarded([&] {
        if (!is_picklable(cls)) {
            PyErr_Format(PyExc_TypeError, "_reconstruct() expects a picklable class of this module, not %R", cls);
            raise_current();
        }
        nb::object o = nb::inst_alloc(cls);
        if (!o.is_valid()) raise_current();
        return o.release().ptr();
    });
}

// copy.copy(self): a new instance of the same type whose dictionary is a
// shallow copy of this one's (what the pickle protocol gives, without it).
inline PyObject *shallow_copy(PyObject *self, PyObject *) {
    return guarded([&] {
        nb::object d = steal_or_raise(PyObject_GenericGetDict(self, nullptr));
        nb::object state = steal_or_raise(PyDict_Copy(d.ptr()));
        nb::object o = nb::inst_alloc(nb::handle((PyObject *)Py_TYPE(self)));
        if (!o.is_valid()) raise_current();
        nb::inst_zero(o);  // the C++ part is empty: zeroed is constructed
        if (PyObject_GenericSetDict(o.ptr(), state.ptr(), nullptr) < 0) raise_current();
        return o.release().ptr();
    });
}

inline PyMethodDef reduce_def = {"__reduce__", (PyCFunction)reduce, METH_NOARGS, "Pickle support."};
inline PyMethodDef copy_def = {"__copy__", (PyCFunction)shallow_copy, METH_NOARGS,
                               "A new instance of the same type holding the same attribute values (copy.copy)."};
inline PyMethodDef getstate_def = {"__getstate__", (PyCFunction)get_state, METH_NOARGS,
                                   "A copy of the instance dictionary."};
inline PyMethodDef setstate_def = {"__setstate__", (PyCFunction)set_state, METH_O,
                                   "Initialise a new instance from a state dict (unpickling)."};
inline PyMethodDef reconstruct_def = {"_reconstruct", (PyCFunction)reconstruct, METH_O,
                                      "_reconstruct($module, cls, /)\n--\n\n"
                                      "Unpickling helper: a new instance of ``cls``, initialised by __setstate__."};

// Makes the bound class `cls` of module `m` picklable as described above.
template <typename Cls>
void enable(Cls &cls, nb::module_ &m) {
    static_assert(std::is_empty_v<typename Cls::Type>, "the whole state must live in the instance dictionary");
    if (!reconstructor()) {
        nb::object f = steal_or_raise(PyCFunction_NewEx(&reconstruct_def, m.ptr(), nb::getattr(m, "__name__").ptr()));
        m.attr("_reconstruct") = f;
        reconstructor() = f.release().ptr();
    }
    types().push_back(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    add_method(cls, &reduce_def);
    add_method(cls, &getstate_def);
    add_method(cls, &setstate_def);
    add_method(cls, &copy_def);
}

}  // namespace tarvix::py::pickle
