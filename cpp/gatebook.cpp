// tarvix.gatebook: the catalogue of gate pulse wills.
#include <nanobind/nanobind.h>

#include "intentor_core.hpp"
#include "pyutil/pyutil.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {
struct X_p : Intentor {};
}

NB_MODULE(gatebook, m) {
    nb::module_ base = nb::module_::import_("tarvix.intentor");
    m.attr("_intentor") = base;
    auto cls = nb::class_<X_p, Intentor>(m, "X_p");
    def_intentor_init(cls);
    cls.def("will", [](nb::handle, nb::handle w, nb::handle) { py::setitem(w, nb::str("phase"), nb::int_(0)); });
    cls.attr("__mnr_type__") = "X_p";
}
