// The C++ type behind tarvix.intentor.Intentor. The intentor module binds it;
// gatebook binds its will classes as C++ subclasses of it. Both modules share
// one nanobind domain, so gatebook finds the base type registered by intentor.
#pragma once

#include <nanobind/nanobind.h>

namespace tarvix {

// A pulse will holds no C++ state: its construction keywords live in the
// instance dictionary as `kw`, and `will` is always looked up on the Python
// object so that the most derived override (Python or C++) runs.
struct Intentor {};

// `__init__(**kw)`: stores the construction keywords as `kw`. Every bound
// subclass needs its own constructor binding; this is the one they all use.
template <typename T>
void def_intentor_init(nanobind::class_<T, Intentor> &cls) {
    namespace nb = nanobind;
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<T> self, nb::kwargs kwds) {
            new (self.p) T();
            nb::setattr(self.h, "kw", kwds);
        },
        "Store the keyword arguments as ``kw``.");
}

}  // namespace tarvix
