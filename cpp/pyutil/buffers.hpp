// numpy arrays over blocks of the kernel's block cache.
//
// A large array made here takes its memory from kernel::BlockCache; a small
// owner object (the array's base) hands the block back to the cache when the
// last view of the array goes, so the next call of the same size finds its pages already mapped
// instead of faulting them in again (see kernel/blocks.hpp for the bound on
// what the cache keeps). To the caller it is an ordinary numpy array: writeable,
// C-contiguous, owning its data through its base, pickled by value.
#pragma once

#include <nanobind/nanobind.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "kernel/blocks.hpp"
#include "pyutil/pyutil.hpp"

namespace tarvix::py {

namespace nb = nanobind;

namespace detail {

// The owner of one block: a small object exporting it through the buffer
// protocol, so that numpy.frombuffer makes the array and the block goes back
// to the cache with the last view. (nanobind's own array export aborts the
// process when a small allocation of its own fails; this path only raises.)
struct BlockOwner {
    PyObject_HEAD void *data;
    Py_ssize_t bytes;
};

inline int block_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    auto *b = reinterpret_cast<BlockOwner *>(self);
    return PyBuffer_FillInfo(view, self, b->data, b->bytes, 0, flags);
}

inline void block_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    kernel::BlockCache::instance().give(reinterpret_cast<BlockOwner *>(self)->data);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The owner type and numpy.frombuffer with the two dtypes, made on first use
// and kept for the process's life (arrays may outlive the module).
struct BlockTypes {
    PyTypeObject *owner = nullptr;
    PyObject *frombuffer = nullptr, *float64 = nullptr, *complex128 = nullptr;
};

inline BlockTypes &block_types() {
    static BlockTypes t;
    if (t.owner) return t;
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&block_dealloc)},
                                  {Py_bf_getbuffer, reinterpret_cast<void *>(&block_getbuffer)},
                                  {0, nullptr}};
    static PyType_Spec owner_type = {"tarvix.wavesmith._Block", sizeof(BlockOwner), 0, Py_TPFLAGS_DEFAULT, slots};
    nb::object numpy = steal_or_raise(PyImport_ImportModule("numpy"));
    nb::object frombuffer = steal_or_raise(PyObject_GetAttrString(numpy.ptr(), "frombuffer"));
    nb::object dtype = steal_or_raise(PyObject_GetAttrString(numpy.ptr(), "dtype"));
    nb::object f64 = steal_or_raise(PyObject_CallFunction(dtype.ptr(), "s", "float64"));
    nb::object c128 = steal_or_raise(PyObject_CallFunction(dtype.ptr(), "s", "complex128"));
    nb::object owner = steal_or_raise(PyType_FromSpec(&owner_type));
    t.frombuffer = frombuffer.release().ptr();
    t.float64 = f64.release().ptr();
    t.complex128 = c128.release().ptr();
    t.owner = reinterpret_cast<PyTypeObject *>(owner.release().ptr());
    return t;
}

}  // namespace detail

// A new one-dimensional numpy array of n entries of T (double or
// std::complex<double>), contents undefined; its data pointer in *data.
template <class T>
nb::object cached_array(std::size_t n, T **data) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::complex<double>>);
    if (n > (SIZE_MAX - 4096) / sizeof(T) || n * sizeof(T) > static_cast<std::size_t>(PY_SSIZE_T_MAX))
        throw std::bad_alloc();
    detail::BlockTypes &types = detail::block_types();
    auto *owner = PyObject_New(detail::BlockOwner, types.owner);
    if (!owner) raise_current();
    nb::object own = nb::steal(reinterpret_cast<PyObject *>(owner));
    owner->bytes = static_cast<Py_ssize_t>(n * sizeof(T));
    owner->data = kernel::BlockCache::instance().take(n * sizeof(T));  // the owner gives it back
    if (!owner->data) throw std::bad_alloc();
    PyObject *dtype = std::is_same_v<T, double> ? types.float64 : types.complex128;
    nb::object arr = steal_or_raise(PyObject_CallFunctionObjArgs(types.frombuffer, own.ptr(), dtype, nullptr));
    *data = static_cast<T *>(owner->data);
    return arr;
}

}  // namespace tarvix::py
