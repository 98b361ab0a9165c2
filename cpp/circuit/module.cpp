// tarvix.circuit: the module's table of contents. The parts are bound in
// instruction.cpp (INSTRUCTION, GATE, Circuit, links), schedule.cpp (rule
// application, scheduling, collection) and printers.cpp.
#include <nanobind/nanobind.h>

#include "circuit/circuit.hpp"
#include "docs/circuit.hpp"
#include "pyutil/signature.hpp"

namespace nb = nanobind;
using namespace tarvix::circuit;

namespace {

// The circuit is made of the rules and the shared helpers: both must load.
void import_siblings(nb::module_ &m) {
    nb::module_ vizar = nb::module_::import_("tarvix.vizar");
    nb::module_ rule = nb::module_::import_("tarvix.rule");
    g_vizar = vizar.inc_ref().ptr();
    g_rule = rule.inc_ref().ptr();
    m.attr("vizar") = vizar;
    m.attr("rule") = rule;
    g_move_track_builtin = getattr_opt(rule, N.move_track).release().ptr();
    g_to_xqubits_builtin = getattr_opt(vizar, N.to_xqubits).release().ptr();
    g_get_rule_builtin = getattr_opt(rule, N.get_rule).release().ptr();
    tarvix::rules::detail::names();
    g_plain_api = static_cast<const tarvix::rules::PlainApi *>(PyCapsule_Import(tarvix::rules::plain_api_capsule, 0));
    if (!g_plain_api) PyErr_Clear();  // rule application then takes the general path only
    nb::module_ gc = nb::module_::import_("gc");
    g_gc_collect = getattr_opt(gc, tarvix::py::intern("collect")).release().ptr();
    g_gc_get_threshold = getattr_opt(gc, tarvix::py::intern("get_threshold")).release().ptr();
    g_gc_get_count = getattr_opt(gc, tarvix::py::intern("get_count")).release().ptr();
    g_gc_callbacks = getattr_opt(gc, tarvix::py::intern("callbacks")).release().ptr();
    nb::object partial = nb::module_::import_("functools").attr("partial");
    g_partial = partial.release().ptr();
}

}  // namespace

NB_MODULE(circuit, m) {
    m.doc() = tarvix::docs::circuit::module;
    tarvix::py::expose_signatures();

    init_names();
    import_siblings(m);

    bind_instructions(m);
    bind_links(m);
    bind_circuit(m);
    bind_rule_application(m);
    bind_scheduling(m);
    bind_printers(m);
}
