// tarvix.vizar
#include <nanobind/nanobind.h>

namespace nb = nanobind;

// The module's init body only sets the module docstring.
NB_MODULE(vizar, m) { m.doc() = "tarvix.vizar (under construction)"; }
