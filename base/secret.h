// The one wiping buffer of the whole project: secrets (PINs, key components, private key parts,
// passwords, session keys, decrypted data) live only in storage handed out by WipingAllocator, which
// wipes every block it takes back, so a vector that grows or shrinks leaves no copy behind in freed
// memory. Header only; the console, the token library and both simulators use it.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace secret {

// Wipes n bytes in a way the compiler cannot drop.
inline void Wipe(void* p, std::size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        Wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// A byte buffer for secrets: every block it ever held is wiped when it is given back.
using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

}  // namespace secret
