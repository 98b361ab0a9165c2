// Large blocks of memory, kept for reuse between calls.
//
// The sampler needs a few large buffers per call: the three result arrays and
// its working space. Freed to the C library, blocks of that size go back to the
// system at once in the main thread (glibc's main arena maps them afresh or
// trims its top after every free), so every call would pay a page fault per
// 4 KiB page it touches. Worker threads do not see this (their arenas keep the
// memory), which made the same call several times slower in the main thread.
//
// BlockCache keeps the blocks that come back instead, and hands them out again
// to later requests of a similar size. It is bounded: at most kIdleBytes bytes
// in at most kIdleBlocks blocks are held while nothing uses them; a block that
// would go past the bound pushes out the blocks returned longest ago (freed to
// the C library). Requests below kMinBytes are not cached (the allocator serves
// them well). Contents are never cleared: a block comes back with whatever its
// last user wrote.
//
// Thread safety: one mutex guards the lists; it is held only to pick or file a
// block, never while memory is allocated, freed or written, and across fork()
// so that a child process starts with consistent lists. The cache is
// created on first use and never destroyed, so a block that comes back late at
// process exit (an array released during interpreter shutdown) still finds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace tarvix::kernel {

class BlockCache {
  public:
    static constexpr std::size_t kMinBytes = std::size_t{32} << 10;   // smaller blocks are not kept
    static constexpr std::size_t kIdleBytes = std::size_t{64} << 20;  // at most this much held while idle
    // in at most this many blocks: a circuit of 14 lines returns 42 arrays, and
    // a few such results are in flight in a sweep on threads
    static constexpr std::size_t kIdleBlocks = 128;
    static constexpr std::size_t kAlign = 64;  // of every data pointer

    static BlockCache &instance() {
        // Placed in static storage, never destroyed (see above).
        alignas(BlockCache) static unsigned char storage[sizeof(BlockCache)];
        static BlockCache *cache = [] {
            BlockCache *c = new (storage) BlockCache();
#if defined(__unix__) || defined(__APPLE__)
            // A fork while another thread files a block must not leave the
            // child with the lists half changed or the mutex held.
            pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                           [] { instance().mu_.unlock(); });
#endif
            return c;
        }();
        return *cache;
    }

    // A block of at least `bytes` bytes (64-byte aligned, contents undefined), or
    // nullptr when the system has no memory for it.
    void *take(std::size_t bytes) {
        if (bytes >= kMinBytes) {
            std::lock_guard<std::mutex> lock(mu_);
            // best fit among the idle blocks, wasting at most half of the block;
            // of equal fits the one returned last, whose memory is likeliest
            // to be still in the processor's caches
            std::size_t best = n_idle_;
            for (std::size_t i = n_idle_; i-- > 0;) {
                std::size_t cap = idle_[i]->capacity;
                if (cap >= bytes && cap / 2 <= bytes && (best == n_idle_ || cap < idle_[best]->capacity)) best = i;
            }
            if (best < n_idle_) {
                Head *h = idle_[best];
                for (std::size_t i = best + 1; i < n_idle_; ++i) idle_[i - 1] = idle_[i];
                --n_idle_;
                idle_bytes_ -= h->capacity;
                return data_of(h);
            }
        }
        std::size_t cap = rounded(bytes);
        if (cap < bytes || cap > SIZE_MAX - kAlign) return nullptr;
        void *raw = std::aligned_alloc(kAlign, kAlign + cap);
        if (!raw) return nullptr;
        Head *h = static_cast<Head *>(raw);
        h->capacity = cap;
        return data_of(h);
    }

    // Return a block from take(); p may be nullptr.
    void give(void *p) noexcept {
        if (!p) return;
        Head *h = head_of(p);
        if (h->capacity < kMinBytes || h->capacity > kIdleBytes) {
            std::free(h);
            return;
        }
        Head *out[kIdleBlocks + 1];
        std::size_t n_out = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            idle_[n_idle_++] = h;  // newest last
            idle_bytes_ += h->capacity;
            std::size_t drop = 0;
            while (idle_bytes_ > kIdleBytes || n_idle_ - drop > kIdleBlocks) {
                idle_bytes_ -= idle_[drop]->capacity;
                out[n_out++] = idle_[drop++];
            }
            for (std::size_t i = drop; i < n_idle_; ++i) idle_[i - drop] = idle_[i];
            n_idle_ -= drop;
        }
        for (std::size_t i = 0; i < n_out; ++i) std::free(out[i]);
    }

    // Usable bytes of a block from take().
    static std::size_t capacity(const void *p) { return head_of(p)->capacity; }

    // Bytes and blocks held while idle right now.
    std::size_t idle_bytes() {
        std::lock_guard<std::mutex> lock(mu_);
        return idle_bytes_;
    }
    std::size_t idle_blocks() {
        std::lock_guard<std::mutex> lock(mu_);
        return n_idle_;
    }

    // Free every idle block.
    void clear() noexcept {
        Head *out[kIdleBlocks + 1];
        std::size_t n_out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            n_out = n_idle_;
            for (std::size_t i = 0; i < n_idle_; ++i) out[i] = idle_[i];
            n_idle_ = 0;
            idle_bytes_ = 0;
        }
        for (std::size_t i = 0; i < n_out; ++i) std::free(out[i]);
    }

  private:
    struct alignas(kAlign) Head {
        std::size_t capacity;
    };
    static_assert(sizeof(Head) == kAlign);

    static void *data_of(Head *h) { return reinterpret_cast<unsigned char *>(h) + kAlign; }
    static Head *head_of(const void *p) {
        return reinterpret_cast<Head *>(const_cast<unsigned char *>(static_cast<const unsigned char *>(p)) - kAlign);
    }
    // Sizes are rounded up to a quarter step between powers of two (at most 25 %
    // more), so that requests of nearly the same size share blocks; multiple of 64.
    static std::size_t rounded(std::size_t bytes) {
        if (bytes < kMinBytes) return (bytes + kAlign - 1) / kAlign * kAlign;
        std::size_t p = kMinBytes;
        while (p <= bytes / 2) p *= 2;  // p <= bytes < 2p
        std::size_t q = p / 4;
        return (bytes + q - 1) / q * q;
    }

    BlockCache() = default;
    std::mutex mu_;
    Head *idle_[kIdleBlocks + 1] = {};
    std::size_t n_idle_ = 0, idle_bytes_ = 0;
};

// std::vector allocator over BlockCache (small vectors use operator new).
template <class T>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U> &) {}
    T *allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) < BlockCache::kMinBytes) return static_cast<T *>(::operator new(n * sizeof(T)));
        void *p = BlockCache::instance().take(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (n * sizeof(T) < BlockCache::kMinBytes)
            ::operator delete(p);
        else
            BlockCache::instance().give(p);
    }
    template <class U>
    bool operator==(const BlockAllocator<U> &) const {
        return true;
    }
};

// Working space of one call: at least n entries, taken from the cache, not
// initialised, handed back when the holder goes. Earlier contents are not kept
// when a larger size is asked for.
template <class T>
class Scratch {
  public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { BlockCache::instance().give(p_); }
    T *get(std::size_t n) {
        if (n > n_) {
            BlockCache::instance().give(p_);
            p_ = nullptr;
            n_ = 0;
            if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
            void *p = BlockCache::instance().take(n * sizeof(T));
            if (!p) throw std::bad_alloc();
            p_ = static_cast<T *>(p);
            n_ = BlockCache::capacity(p) / sizeof(T);
        }
        return p_;
    }

  private:
    T *p_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace tarvix::kernel
