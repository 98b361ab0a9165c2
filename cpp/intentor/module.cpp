// tarvix.intentor: the pulse-will base class.
#include <nanobind/nanobind.h>

#include "docs/intentor.hpp"
#include "intentor/intentor.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/repr.hpp"
#include "pyutil/signature.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {

struct names_t {
    PyObject *params[2];  // "pdt", "cp"
    PyObject *will;
    PyObject *kw;
    PyObject *copy;
    PyObject *rebuild;  // the module's _rebuild function
};
names_t *names = nullptr;

// The base class's will: binds its arguments and does nothing.
PyObject *base_will(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    if (!py::bind_args("will", args, nargs, kwnames, intent::wnames().names, 2, 2, a, nullptr)) return nullptr;
    Py_RETURN_NONE;
}

// get_pd(self, pdt, cp={}, **kwds)
PyObject *get_pd(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Bind pdt and cp; the remaining keywords are the call keywords. They are
    // not gathered into a dict first: step 4 applies them straight from the
    // argument vector (in call order, as w.update(kwds) would).
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get_pd() takes from 2 to 3 positional arguments but %zd were given", nargs + 1);
        return nullptr;
    }
    PyObject *pdt = nargs > 0 ? args[0] : nullptr;
    PyObject *cp_arg = nargs > 1 ? args[1] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t skip[2] = {-1, -1};  // positions of pdt and cp among the keywords
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int which = py::same_name(key, names->params[0]) ? 0 : py::same_name(key, names->params[1]) ? 1 : -1;
        if (which < 0) continue;
        PyObject *&slot = which == 0 ? pdt : cp_arg;
        if (slot) {
            PyErr_Format(PyExc_TypeError, "get_pd() got multiple values for argument '%U'", key);
            return nullptr;
        }
        slot = args[nargs + k];
        skip[which] = k;
    }
    if (!pdt) {
        PyErr_SetString(PyExc_TypeError, "get_pd() missing 1 required positional argument: 'pdt'");
        return nullptr;
    }
    return py::guarded([&]() -> PyObject * {
        // The default calibration is a new empty dict per call: a will that
        // (wrongly) writes into it cannot leak into later calls.
        nb::object cp = cp_arg ? nb::borrow(cp_arg) : py::steal_or_raise(PyDict_New());
        const char *step = "copying the template";
        bool python_will = false;
        try {
            // 1. shallow copy of the template
            nb::object w = PyDict_CheckExact(pdt) ? py::steal_or_raise(PyDict_Copy(pdt))
                                                  : py::steal_or_raise(PyObject_CallMethodNoArgs(pdt, names->copy));

            // 2. the most derived `will` (looked up on the object, as self.will)
            //    fills in w; its result is ignored. The base class's own will
            //    does nothing, so it is not called at all.
            step = "in its will";
            PyObject *stack[4] = {nullptr, self, w.ptr(), cp.ptr()};
            py::fastcall_kw_fn will = py::c_method(self, names->will);
            python_will = !will;
            if (will && will != &base_will)
                py::steal_or_raise(will(self, stack + 2, 2, nullptr));
            else if (!will)
                py::steal_or_raise(
                    PyObject_VectorcallMethod(names->will, stack + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));

            // 3. construction keywords
            step = "applying its construction keywords (kw)";
            nb::object kw = py::getattr(self, names->kw);
            bool wdict = PyDict_CheckExact(w.ptr());
            if (!(wdict && PyDict_CheckExact(kw.ptr()) && PyDict_GET_SIZE(kw.ptr()) == 0)) intent::update(w, kw);

            // 4. call keywords
            //    (a dict is written directly; any other mapping gets its own
            //    update() with a fresh dict of the call keywords)
            step = "applying the call keywords";
            nb::object kwds = wdict ? nb::object() : py::steal_or_raise(PyDict_New());
            PyObject *target = wdict ? w.ptr() : kwds.ptr();
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                if (k == skip[0] || k == skip[1]) continue;
                if (PyDict_SetItem(target, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) py::raise_current();
            }
            if (!wdict) intent::update(w, kwds);
            return w.release().ptr();
        } catch (nb::python_error &e) {
            // A will of this library names the mapping that lacked a key
            // itself; for a will written in Python, name the calibration's keys.
            if (python_will) {
                nb::object key = py::key_error_key(e);
                if (key.is_valid() && py::lacks(cp, key))
                    py::add_note_fmt(e, "calibration has: %U", py::note_keys(cp).ptr());
            }
            py::add_note_fmt(e, "in get_pd of %U, %s", py::note_type_name(self).ptr(), step);
            throw;
        }
    });
}

// Pickling: an instance is rebuilt by `_rebuild(type)` (which calls no
// __init__, so Python subclasses with their own constructor arguments pickle
// too) and then given back its instance dictionary, which holds `kw`.
PyTypeObject *intentor_type = nullptr;

PyObject *rebuild(PyObject *, PyObject *cls) {
    if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject *)cls, intentor_type)) {
        PyErr_SetString(PyExc_TypeError, "_rebuild() expects a subclass of Intentor");
        return nullptr;
    }
    // the C++ part holds no state: zeroed is constructed
    return py::guarded([&]() -> PyObject * { return nb::inst_alloc_zero(cls).release().ptr(); });
}

PyObject *reduce(PyObject *self, PyObject *) {
    return py::guarded([&]() -> PyObject * {
        nb::object d = py::steal_or_raise(PyObject_GenericGetDict(self, nullptr));
        return py::steal_or_raise(Py_BuildValue("(O(O)O)", names->rebuild, (PyObject *)Py_TYPE(self), d.ptr()))
            .release()
            .ptr();
    });
}

PyMethodDef get_pd_def = {"get_pd", (PyCFunction)(void (*)(void))get_pd, METH_FASTCALL | METH_KEYWORDS,
                          docs::intentor::get_pd};

PyMethodDef will_def = {"will", (PyCFunction)(void (*)(void))base_will, METH_FASTCALL | METH_KEYWORDS,
                        docs::intentor::will};

PyMethodDef rebuild_def = {"_rebuild", (PyCFunction)rebuild, METH_O,
                           "_rebuild($module, cls, /)\n--\n\n"
                           "Unpickling helper: a new instance of ``cls`` without calling __init__."};

PyMethodDef reduce_def = {"__reduce__", (PyCFunction)reduce, METH_NOARGS, "Pickle support."};

void init_names() {
    names = new names_t{
        {py::intern("pdt"), py::intern("cp")}, py::intern("will"), py::intern("kw"), py::intern("copy"), nullptr};
}

// `X_p(amp=0.3)`: the class and its construction keywords.
nb::object intentor_repr(nb::handle self) {
    py::ReprGuard guard(self);
    if (guard.recursive()) return py::recursive_repr(self);
    nb::object kw = py::field(self, "kw");
    if (!kw.is_valid() || !PyDict_Check(kw.ptr())) return py::default_repr(self);
    py::ReprText t;
    t.add_str(py::class_name(self)).add("(");
    py::add_keywords(t, kw, true);
    t.add(")");
    return t.str();
}

// Intentor and its unpickling helper _rebuild.
void bind_intentor(nb::module_ &m) {
    namespace doc = docs::intentor;
    auto cls = nb::class_<Intentor>(m, "Intentor", nb::dynamic_attr(), doc::Intentor);
    def_intentor_init(cls);
    cls.def("__repr__", &intentor_repr, nb::sig(doc::repr_sig), doc::repr);
    py::expose_class_signatures(cls);
    py::add_method(cls, &get_pd_def);
    py::add_method(cls, &will_def);
    py::add_method(cls, &reduce_def);
    cls.attr("__maj_type__") = "Intentor";
    cls.attr("__mnr_type__") = "Intentor";
    intentor_type = (PyTypeObject *)cls.ptr();

    nb::object rb = py::steal_or_raise(PyCFunction_NewEx(&rebuild_def, m.ptr(), nb::getattr(m, "__name__").ptr()));
    m.attr("_rebuild") = rb;
    names->rebuild = rb.release().ptr();  // kept for the process's life
}

}  // namespace

NB_MODULE(intentor, m) {
    m.doc() = docs::intentor::module;
    py::expose_signatures();
    init_names();
    bind_intentor(m);
}
