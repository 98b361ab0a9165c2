// tarvix.circuit
#include <nanobind/nanobind.h>

namespace nb = nanobind;

// Initialises the circuit module, setting its docstring and binding nothing else.
NB_MODULE(circuit, m) { m.doc() = "tarvix.circuit (under construction)"; }
