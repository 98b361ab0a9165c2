// tarvix.rule
#include <nanobind/nanobind.h>

namespace nb = nanobind;

// Builds the extension module with only a docstring and no bound functions or types.
NB_MODULE(rule, m) { m.doc() = "tarvix.rule (under construction)"; }
