// What tarvix.rule offers the circuit module for applying rules without any
// Python code running (see pyutil/plain.hpp). The rule module publishes one
// `PlainApi` in the capsule "tarvix.rule._plain_api"; the circuit module reads
// it when it loads.
#pragma once

#include <Python.h>

namespace tarvix::rules {

struct PlainApi {
    // Finds the library's pulse wills (imports tarvix.gatebook the first time).
    // Returns false when they cannot be known; then nothing is plain. May run
    // Python code (the import): call it before a plain run starts.
    bool (*prepare)();
    // The rule that get_rule(A, key) gives (borrowed) when A is a RULE, or a
    // RULE_COMP whose table is an exact dict with text keys, and the answer is
    // a RULE; else null. `key` must be an exact str. Never raises.
    PyObject *(*pick)(PyObject *A, PyObject *key);
    // Whether rule.semi_apply(info) with no keywords, or with keywords whose
    // names are texts and whose values are atoms, runs no Python code: the
    // rule's own semi_apply on exact containers, the library's own wills with
    // atom construction keywords, and line records whose templates and
    // calibrations hold atoms (a calibration also exact dicts of atoms).
    // `info` must be an exact dict. Never raises.
    bool (*plain_application)(PyObject *rule, PyObject *info);
};

inline constexpr const char *plain_api_capsule = "tarvix.rule._plain_api";

}  // namespace tarvix::rules
