# nanobind 3.1.0 (the version pyproject.toml pins) does not check three
# allocations of its function dispatch in src/nb_func.cpp; when one fails the
# interpreter crashes instead of raising MemoryError:
#   - nb_method_descr_get: the bound method made when a method is looked up as
#     an attribute (getattr(obj, "name"), pickle's lookup of __getstate__);
#   - nb_func_vectorcall_complex: the tuple of extra positional arguments
#     (nb::args) and the dict of extra keyword arguments (nb::kwargs), and the
#     insertions into that dict.
# nanobind compiles its library from source into every project that uses it,
# so the modules are built from a copy of the package with the checks added.
# Each replacement must match exactly; a different nanobind stops the
# configuration here rather than building without the checks.
#
# In:  nanobind_ROOT (the cmake directory of the installed nanobind package).
# Out: nanobind_DIR (cached: a build directory configured before keeps no
#      unpatched one) pointing at the patched copy's cmake directory.

set(TARVIX_NANOBIND_VERSION 3.1.0)
get_filename_component(_nb_pkg "${nanobind_ROOT}" DIRECTORY)
set(_nb_copy "${CMAKE_BINARY_DIR}/nanobind-patched")

file(STRINGS "${_nb_pkg}/__init__.py" _nb_version REGEX "^__version__ = ")
if(NOT _nb_version STREQUAL "__version__ = \"${TARVIX_NANOBIND_VERSION}\"")
  message(FATAL_ERROR "tarvix builds with nanobind ${TARVIX_NANOBIND_VERSION} and a patch of it "
                      "(cmake/patch-nanobind.cmake); found ${_nb_pkg}: ${_nb_version}. "
                      "pip install nanobind==${TARVIX_NANOBIND_VERSION}")
endif()

file(COPY "${_nb_pkg}/" DESTINATION "${_nb_copy}" PATTERN "__pycache__" EXCLUDE PATTERN "nb_func.cpp" EXCLUDE)
file(READ "${_nb_pkg}/src/nb_func.cpp" _nb_src)

function(_nb_patch old new)
  string(FIND "${_nb_src}" "${old}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "cmake/patch-nanobind.cmake: no match in nanobind's src/nb_func.cpp for:\n${old}")
  endif()
  string(REPLACE "${old}" "${new}" _nb_src "${_nb_src}")
  set(_nb_src "${_nb_src}" PARENT_SCOPE)
endfunction()

set(_fail "{ result = nullptr; error_handler = nullptr; goto done; }")
_nb_patch(
  "nb_func_internals(self)->nb_bound_method);\n"
  "nb_func_internals(self)->nb_bound_method);\n        if (!mb) return nullptr;  // tarvix patch\n")
_nb_patch(
  "nargs_in > nargs_pos ? (Py_ssize_t) (nargs_in - nargs_pos) : 0);\n"
  "nargs_in > nargs_pos ? (Py_ssize_t) (nargs_in - nargs_pos) : 0);\n                if (!tuple) ${_fail}  // tarvix patch\n")
_nb_patch(
  "PyObject *dict = PyDict_New();\n"
  "PyObject *dict = PyDict_New();\n                if (!dict) ${_fail}  // tarvix patch\n")
_nb_patch(
  "PyDict_SetItem(dict, key, args_in[nargs_in + j]);"
  "if (PyDict_SetItem(dict, key, args_in[nargs_in + j])) { Py_DECREF(dict); ${_fail} }  // tarvix patch")

# Rewritten only when the text changes, so that a new configuration does not
# rebuild nanobind's library.
file(WRITE "${_nb_copy}/nb_func.cpp.patched" "${_nb_src}")
configure_file("${_nb_copy}/nb_func.cpp.patched" "${_nb_copy}/src/nb_func.cpp" COPYONLY)
set(nanobind_DIR "${_nb_copy}/cmake" CACHE PATH "nanobind, with tarvix's patch" FORCE)
