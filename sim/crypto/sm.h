// SM3, SM4 (ECB, CBC, CBC-MAC), the KDF of GB/T 32918 and random bytes, over OpenSSL.
#pragma once

#include <initializer_list>

#include "sim/crypto/types.h"

namespace simcrypto {

inline constexpr std::size_t kSm3Size = 32;
inline constexpr std::size_t kSm4BlockSize = 16;
inline constexpr std::size_t kSm4KeySize = 16;

// SM3 of data, or of the parts one after another (no copy of their concatenation).
Bytes Sm3(ByteView data);
Bytes Sm3(std::initializer_list<ByteView> parts);

// Incremental SM3 for data that arrives in pieces.
class Sm3Hasher {
public:
    Sm3Hasher();
    ~Sm3Hasher();
    Sm3Hasher(const Sm3Hasher&) = delete;
    Sm3Hasher& operator=(const Sm3Hasher&) = delete;

    void Update(ByteView data);
    // The digest of everything so far; the hasher then starts again from empty.
    Bytes Final();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// SM4 without padding: the key is 16 bytes, the IV 16 bytes, the data a multiple of 16 bytes
// (empty data gives empty output). kBadLength otherwise.
Result<Bytes> Sm4EcbEncrypt(ByteView key, ByteView data);
Result<SecretBytes> Sm4EcbDecrypt(ByteView key, ByteView data);
Result<Bytes> Sm4CbcEncrypt(ByteView key, ByteView iv, ByteView data);
Result<SecretBytes> Sm4CbcDecrypt(ByteView key, ByteView iv, ByteView data);

// CBC-MAC: the last block of SM4-CBC over data (a non-empty multiple of 16 bytes, no padding),
// starting from iv (16 bytes; empty means zeros).
Result<Bytes> Sm4CbcMac(ByteView key, ByteView data, ByteView iv = {});

// KDF(z, klen) = SM3(z || 00000001) || SM3(z || 00000002) || ..., cut to len bytes. len 0 gives
// an empty result.
Result<SecretBytes> Kdf(ByteView z, std::size_t len);

// Bytes from OpenSSL's generator; kInternal if it cannot deliver.
Result<Bytes> RandomBytes(std::size_t len);
bool FillRandom(std::span<uint8_t> out);

}  // namespace simcrypto
