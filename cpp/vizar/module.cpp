// tarvix.vizar: qubit keys, keyword paths and their capture per target, type
// tags and pulse duration. The implementations live in vizar/keys.hpp so that
// the rule module runs the very same code on its hot path.
#include <nanobind/nanobind.h>

#include "vizar/keys.hpp"

namespace nb = nanobind;
using namespace tarvix;

namespace {

// The overloads and the *args/**kwargs signature as nanobind binds them.
nb::object join_kw_of(nb::handle s) { return vizar::join_kw(s); }
nb::str join_kw_empty() { return nb::str(""); }
nb::dict merge_dict_of(nb::args dcts, nb::kwargs kwargs) { return vizar::merge_dict(dcts, kwargs); }

// Qubit keys and keyword paths.
void bind_keys(nb::module_ &m) {
    m.def("to_xqubits", &vizar::to_xqubits, nb::arg("qubits").none(),
          R"doc(Qubit key of a sequence of qubits: ``(1, 2, 3)`` gives ``"1x2x3"``.

Text elements are used unchanged, any other element as ``str(element)``; the
pieces are joined with ``"x"`` in iteration order. A non-iterable argument
raises TypeError.)doc");

    m.def("from_xqubits", &vizar::from_xqubits, nb::arg("text").none(),
          R"doc(Qubits of a qubit key: ``"0x1x3"`` gives ``[0, 1, 3]``.

The text is split at every ``"x"`` and each piece parsed as ``int()`` parses
text (surrounding blanks and a sign are accepted). An empty piece or one that
is not an integer raises ValueError; a value without ``split`` raises
AttributeError.)doc");

    m.def("u2split", &vizar::u2split, nb::arg("k").none(),
          R"doc(Pieces of the keyword path ``k`` (exactly a ``str``), split at ``"__"``.

Separators are matched from the left without overlap and empty pieces are
dropped: ``"a___b"`` gives ``["a", "_b"]``, ``"amp__"`` gives ``["amp"]``.)doc");

    m.def("join_kw", &join_kw_of, nb::arg("s").none(),
          R"doc(Join the text pieces of the list ``s`` (exactly a ``list``) with ``"__"``.)doc");
    m.def("join_kw", &join_kw_empty, "With no argument, the empty text.");

    m.def("catch", &vizar::catch_, nb::arg("kwds").none(), nb::arg("w").none(),
          R"doc(The entries of ``kwds`` meant for the target ``w``.

``kwds`` must be exactly a ``dict`` with ``str`` keys and ``w`` a ``str``.
A one-piece key passes unchanged; a key whose first piece is ``w`` or the
wildcard ``"X"`` passes with that piece removed (``"d0__1__amp"`` becomes
``"1__amp"`` for ``w="d0"``); any other key is dropped. A later entry that
reduces to the same key replaces an earlier one.)doc");
}

// Type tags and pulse duration.
void bind_tags(nb::module_ &m) {
    m.def("pulse_duration", &vizar::pulse_duration, nb::arg("pd").none(),
          R"doc(``pd["width"] + pd["plateau"]``: the length of a pulse description.)doc");

    m.def("isit", &vizar::isit, nb::arg("w").none(), nb::arg("t").none(),
          "``w.__maj_type__ == t`` when ``w`` has the major type tag, else False.");
    m.def("isit_in", &vizar::isit_in, nb::arg("w").none(), nb::arg("L").none(),
          "``w.__maj_type__ in L`` when ``w`` has the major type tag, else False.");
    m.def("m_isit", &vizar::m_isit, nb::arg("w").none(), nb::arg("t").none(),
          "``w.__mnr_type__ == t`` when ``w`` has the minor type tag, else False.");
    m.def("m_isit_in", &vizar::m_isit_in, nb::arg("w").none(), nb::arg("L").none(),
          "``w.__mnr_type__ in L`` when ``w`` has the minor type tag, else False.");
}

// Generic helpers on iterables and mappings.
void bind_generic(nb::module_ &m) {
    m.def("check_iterable", &vizar::check_iterable, nb::arg("w").none(),
          R"doc(Whether ``iter(w)`` succeeds. Only a TypeError counts as "not iterable";
any other error propagates. No element is read.)doc");

    m.def("merge_dict", &merge_dict_of,
          R"doc(A new dict updated with each positional mapping in turn (the last value
of a key wins, keys keep their first position). Takes no keyword arguments.)doc");
}

}  // namespace

NB_MODULE(vizar, m) {
    m.doc() = "Shared helpers: qubit keys, keyword paths, keyword capture per target, type tags, pulse duration.";
    vizar::detail::names();  // init_names: the table lives in vizar/keys.hpp, shared with rule and circuit

    bind_keys(m);
    bind_generic(m);
    bind_tags(m);
    m.def("_fast_paths", &py::fast_paths, nb::arg("obj"), nb::arg("field"), nb::arg("method"),
          "Which of the library's fast paths apply to ``obj`` (a self-check for the test suite).");
}
