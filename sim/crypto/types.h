// Byte buffers, wiped buffers and the result type shared by the SM2 kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace simcrypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The project's one wiping buffer: see base/secret.h.
template <class T>
using WipingAllocator = secret::WipingAllocator<T>;

// Holds key material: private keys, agreed keys, KDF output, decrypted data.
using SecretBytes = secret::Bytes;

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
