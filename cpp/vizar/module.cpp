// tarvix.vizar: qubit keys, keyword paths and their capture per target, type
// tags and pulse duration. The implementations live in vizar/keys.hpp so that
// the rule module runs the very same code on its hot path.
#include <nanobind/nanobind.h>

#include "docs/vizar.hpp"
#include "pyutil/signature.hpp"
#include "vizar/keys.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {

namespace doc = tarvix::docs::vizar;

// The overloads and the *args/**kwargs signature as nanobind binds them.
nb::object join_kw_of(nb::handle s) { return vizar::join_kw(s); }
nb::str join_kw_empty() { return nb::str(""); }
nb::dict merge_dict_of(nb::args dcts, nb::kwargs kwargs) { return vizar::merge_dict(dcts, kwargs); }

// Qubit keys and keyword paths.
void bind_keys(nb::module_ &m) {
    m.def("to_xqubits", &vizar::to_xqubits, nb::arg("qubits").none(), nb::sig(doc::to_xqubits_sig), doc::to_xqubits);
    m.def("from_xqubits", &vizar::from_xqubits, nb::arg("text").none(), nb::sig(doc::from_xqubits_sig),
          doc::from_xqubits);
    m.def("u2split", &vizar::u2split, nb::arg("k").none(), nb::sig(doc::u2split_sig), doc::u2split);
    m.def("join_kw", &join_kw_of, nb::arg("s").none(), nb::sig(doc::join_kw_sig), doc::join_kw);
    m.def("join_kw", &join_kw_empty, nb::sig(doc::join_kw_empty_sig), doc::join_kw_empty);
    m.def("catch", &vizar::catch_, nb::arg("kwds").none(), nb::arg("w").none(), nb::sig(doc::catch_sig), doc::catch_);
}

// Type tags and pulse duration.
void bind_tags(nb::module_ &m) {
    m.def("pulse_duration", &vizar::pulse_duration, nb::arg("pd").none(), nb::sig(doc::pulse_duration_sig),
          doc::pulse_duration);
    m.def("isit", &vizar::isit, nb::arg("w").none(), nb::arg("t").none(), nb::sig(doc::isit_sig), doc::isit);
    m.def("isit_in", &vizar::isit_in, nb::arg("w").none(), nb::arg("L").none(), nb::sig(doc::isit_in_sig),
          doc::isit_in);
    m.def("m_isit", &vizar::m_isit, nb::arg("w").none(), nb::arg("t").none(), nb::sig(doc::m_isit_sig), doc::m_isit);
    m.def("m_isit_in", &vizar::m_isit_in, nb::arg("w").none(), nb::arg("L").none(), nb::sig(doc::m_isit_in_sig),
          doc::m_isit_in);
}

// Generic helpers on iterables and mappings.
void bind_generic(nb::module_ &m) {
    m.def("check_iterable", &vizar::check_iterable, nb::arg("w").none(), nb::sig(doc::check_iterable_sig),
          doc::check_iterable);
    m.def("merge_dict", &merge_dict_of, nb::sig(doc::merge_dict_sig), doc::merge_dict);
}

}  // namespace

NB_MODULE(vizar, m) {
    m.doc() = doc::module;
    py::expose_signatures();
    vizar::detail::names();  // init_names: the table lives in vizar/keys.hpp, shared with rule and circuit

    bind_keys(m);
    bind_generic(m);
    bind_tags(m);
    m.def("_fast_paths", &py::fast_paths, nb::arg("obj"), nb::arg("field"), nb::arg("method"),
          nb::sig("def _fast_paths(obj: object, field: str, method: str) -> dict[str, typing.Any]"),
          "Which of the library's fast paths apply to ``obj`` (a self-check for the test suite).");
}
