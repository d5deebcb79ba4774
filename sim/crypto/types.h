// Byte buffers, wiped buffers and the result type shared by the SM2 kit.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace simcrypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Allocator that wipes every buffer it hands back, including the ones a vector drops when it grows.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Holds key material: private keys, agreed keys, KDF output, decrypted data.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

enum class Error {
    kNone = 0,
    kBadLength,         // an input has the wrong size
    kBadKey,            // private key out of range, or private and public halves do not match
    kBadPoint,          // a point is not on the curve, is at infinity or is badly encoded
    kNoPrivateKey,      // the operation needs a private key and the key holds only the public half
    kUnsupportedCurve,  // the operation exists only on the recommended curve, or curves are mixed
    kBadEncoding,       // malformed DER or raw layout
    kDecryptFailed,     // the ciphertext does not check (C3 mismatch)
    kInternal,          // OpenSSL failed (out of memory, no randomness)
};

const char* ErrorText(Error e);

// A value or the reason there is none. Reads like std::optional; value() of a failed result is an
// empty T.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(error == Error::kNone ? Error::kInternal : error) {}

    bool ok() const { return error_ == Error::kNone; }
    explicit operator bool() const { return ok(); }
    Error error() const { return error_; }

    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T& operator*() & { return value_; }
    const T& operator*() const& { return value_; }
    T&& operator*() && { return std::move(value_); }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }

private:
    T value_{};
    Error error_ = Error::kNone;
};

}  // namespace simcrypto
