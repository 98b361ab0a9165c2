// tarvix.intentor: the pulse-will base class.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "intentor_core.hpp"
#include "pyutil/pyutil.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {

// w.update(src) for any mapping w and mapping src.
void update_into(nb::handle w, nb::handle src) {
    // The dict fast path requires w to be an exact dict, so a dict subclass that overrides update
    // still gets its own method; src may be any dict, subclasses included.
    if (PyDict_CheckExact(w.ptr()) && PyDict_Check(src.ptr())) {
        if (PyDict_Update(w.ptr(), src.ptr()) < 0) py::raise_current();
        return;
    }
    // Any other mapping is updated through its own update method; the returned value is dropped,
    // and an exception from it propagates.
    py::steal_or_raise(PyObject_CallMethod(w.ptr(), "update", "O", src.ptr()));
}

// Each later step overwrites keys of the earlier ones, so precedence runs from the copied template
// pdt, through will and self.kw, up to the call keywords.
nb::object get_pd(nb::handle self, nb::handle pdt, nb::handle cp, nb::kwargs kwds) {
    // 1. shallow copy of the template
    nb::object w = PyDict_CheckExact(pdt.ptr()) ? py::steal_or_raise(PyDict_Copy(pdt.ptr()))
                                                : py::steal_or_raise(PyObject_CallMethod(pdt.ptr(), "copy", nullptr));
    // 2. the most derived `will` fills in w; its result is ignored
    static nb::str will_name("will");
    // The method is looked up on the object, so a Python subclass's will runs instead of the
    // base's no-op.
    py::steal_or_raise(PyObject_CallMethodObjArgs(self.ptr(), will_name.ptr(), w.ptr(), cp.ptr(), nullptr));
    // 3./4. construction keywords, then call keywords
    static nb::str kw_name("kw");
    nb::object kw = py::steal_or_raise(PyObject_GetAttr(self.ptr(), kw_name.ptr()));
    update_into(w, kw);
    // Empty call keywords skip the update call; an empty kw is still applied.
    if (PyDict_GET_SIZE(kwds.ptr())) update_into(w, kwds);
    return w;
}

}  // namespace

NB_MODULE(intentor, m) {
    m.doc() = "Pulse-will base class: turns a line's template and calibration into one pulse description.";

    auto cls = nb::class_<Intentor>(m, "Intentor", nb::dynamic_attr(), R"doc(
Base class of every pulse will.

``Intentor(**kw)`` stores its keyword arguments as ``kw``; they override, for
every pulse description this object makes, whatever the template and ``will``
produce. Subclasses override only ``will(w, cp)``.
)doc");
    cls.def(
           "__init__",
           [](nb::pointer_and_handle<Intentor> self, nb::kwargs kwds) {
               // Placement new constructs the empty C++ part in the instance's storage before kw
               // is attached.
               new (self.p) Intentor();
               nb::setattr(self.h, "kw", kwds);
           },
           "Store the keyword arguments as ``kw``.")
        .def("get_pd", &get_pd, nb::arg("pdt"), nb::arg("cp") = nb::dict(), nb::arg("kwds"),
             R"doc(Return a new pulse description.

A shallow copy of ``pdt`` is handed to ``self.will(w, cp)``, then updated with
the construction keywords ``kw`` and finally with the call keywords. Precedence,
lowest to highest: template, ``will``, ``kw``, call keywords.)doc")
        .def(
            "will", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("w"), nb::arg("cp"),
            "Hook for subclasses: fill in or change keys of the fresh copy ``w`` in place. The base does nothing.");
    // gatebook overwrites __mnr_type__ on each will class with that class's name.
    cls.attr("__maj_type__") = "Intentor";
    cls.attr("__mnr_type__") = "Intentor";
}
