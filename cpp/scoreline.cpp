// tarvix.scoreline
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(scoreline, m) { m.doc() = "tarvix.scoreline (under construction)"; }
