/*
 * Replaces the global operator new and delete so that, while a marker is armed, each block given
 * to delete is searched for the marker over its whole usable size before it is freed. Arm copies
 * the marker and zeroes the count, and Disarm stops the search and returns the count.
 */
#include "tests/support/freed_memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kMaxMarker = 32;
char g_marker[kMaxMarker];
std::atomic<std::size_t> g_marker_len{0};
std::atomic<int> g_hits{0};

void Inspect(void* p) {
    // The acquire load pairs with the release store in Arm, so a nonzero length is only seen once
    // the marker bytes are written.
    const std::size_t len = g_marker_len.load(std::memory_order_acquire);
    if (!p || len == 0) return;
    if (memmem(p, malloc_usable_size(p), g_marker, len)) g_hits.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace testsupport {

void ArmFreedMemoryCheck(const void* marker, std::size_t length) {
    // The marker must fit in the fixed 32-byte buffer.
    if (length > kMaxMarker) std::abort();
    std::memcpy(g_marker, marker, length);
    g_hits = 0;
    g_marker_len.store(length, std::memory_order_release);
}

int DisarmFreedMemoryCheck() {
    g_marker_len = 0;
    return g_hits.load();
}

}  // namespace testsupport

void* operator new(std::size_t n) {
    // A zero-byte request asks malloc for one byte, so it still gets a distinct pointer.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    Inspect(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Inspect(p);
    std::free(p);
}
