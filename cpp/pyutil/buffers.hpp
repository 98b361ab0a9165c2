// numpy arrays over blocks of the kernel's block cache.
//
// A large array made here takes its memory from kernel::BlockCache; a capsule
// owns the block and hands it back to the cache when the last view of the
// array goes, so the next call of the same size finds its pages already mapped
// instead of faulting them in again (see kernel/blocks.hpp for the bound on
// what the cache keeps). To the caller it is an ordinary numpy array: writeable,
// C-contiguous, owning its data through its base, pickled by value.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>

#include "kernel/blocks.hpp"

namespace tarvix::py {

namespace nb = nanobind;

// A new one-dimensional numpy array of n entries of T (double or
// std::complex<double>), contents undefined; its data pointer in *data.
template <class T>
nb::object cached_array(std::size_t n, T **data) {
    if (n > (SIZE_MAX - 4096) / sizeof(T)) throw std::bad_alloc();
    kernel::BlockCache &cache = kernel::BlockCache::instance();
    void *p = cache.take(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    nb::capsule owner;
    try {
        owner = nb::capsule(p, [](void *q) noexcept { kernel::BlockCache::instance().give(q); });
    } catch (...) {
        cache.give(p);
        throw;
    }
    // From here on the capsule owns the block.
    std::size_t shape[1] = {n};
    nb::object arr = nb::ndarray<nb::numpy, T, nb::ndim<1>, nb::c_contig>(p, 1, shape, owner).cast();
    *data = static_cast<T *>(p);
    return arr;
}

}  // namespace tarvix::py
