// tarvix.wavesmith
#include <nanobind/nanobind.h>

namespace nb = nanobind;

// Registers the tarvix.wavesmith module with only a docstring and no functions.
NB_MODULE(wavesmith, m) { m.doc() = "tarvix.wavesmith (under construction)"; }
