/*
 * Replaces the global operator new and delete so that allocations pass through Counted and
 * releases through Release, which keep three process-wide atomics: allocations made, bytes live
 * and their peak. Measure notes the starting values and Stop returns the differences. Memory taken
 * by calling malloc directly is not counted.
 */
#include "bench/heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* Counted(void* p) {
    if (!p) throw std::bad_alloc();
    allocations.fetch_add(1, std::memory_order_relaxed);
    // Uses the usable size, which may exceed the request, because Release knows only the pointer
    // and must subtract the same amount.
    const std::size_t now = live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once now is stored or a value at least as
    // high is there.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return p;
}

void Release(void* p) noexcept {
    if (!p) return;
    live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void* Aligned(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    // Size 100 at alignment 64 gives 163 / 64 * 64 = 128; size 0 gives 0 and takes one alignment
    // unit instead.
    const std::size_t rounded = (size + a - 1) / a * a;  // aligned_alloc wants a multiple
    return std::aligned_alloc(a, rounded ? rounded : a);
}

}  // namespace

// The replacements pair malloc with free, which the compiler cannot see
// through the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) { return Counted(std::malloc(size ? size : 1)); }
void* operator new[](std::size_t size) { return Counted(std::malloc(size ? size : 1)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Counted(std::malloc(size ? size : 1));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return Counted(Aligned(size, align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return Counted(Aligned(size, align)); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }

namespace heap {

// Lowers the shared peak to the bytes live now, so a second Measure would disturb one still
// running.
Measure::Measure() : allocations_(allocations.load()), live_(live.load()) { peak.store(live_); }

Usage Measure::Stop() const {
    return {allocations.load() - allocations_, peak.load() - live_};
}

}  // namespace heap
