// tarvix.wavesmith: the module's table of contents. The parts are bound in
// sampler.cpp (pdc2pulse, rng, mpdc), shapes.cpp (envelopes, edge functions,
// carrier, shapeTable) and filters.cpp (filters and constants); the maths is
// in cpp/kernel/.
#include <nanobind/nanobind.h>

#include "docs/wavesmith.hpp"
#include "pyutil/signature.hpp"
#include "wavesmith/wavesmith.hpp"

namespace nb = nanobind;
using namespace tarvix::wavesmith;

namespace {

// numpy and collections.abc, kept for the process's life.
void import_siblings() {
    nb::object np = nb::module_::import_("numpy");
    nb::object abc = nb::module_::import_("collections.abc");
    auto keep = [](nb::object o) { return o.release().ptr(); };
    G.np_empty = keep(np.attr("empty"));
    G.np_asarray = keep(np.attr("asarray"));
    G.np_ascontiguousarray = keep(np.attr("ascontiguousarray"));
    G.f64 = keep(np.attr("float64"));
    G.c128 = keep(np.attr("complex128"));
    G.mapping_abc = keep(abc.attr("Mapping"));
}

}  // namespace

NB_MODULE(wavesmith, m) {
    m.doc() = tarvix::docs::wavesmith::module;
    tarvix::py::expose_signatures();

    import_siblings();
    init_names();

    bind_constants(m);
    bind_sampler(m);
    bind_shapes(m);
    bind_filters(m);
}
