// The few computations the library makes itself before a command can be sent: SM4 for the PIN
// blocks, the SM4 CBC-MAC of PIN changes, the SHA-1 PIN key, ISO/IEC 9797-1 padding, the SM2
// identity pre-image and the DER-to-blob conversion of an imported RSA key. Everything else runs
// on the token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace ukeylink {

using Bytes = std::vector<uint8_t>;

// PINs, PIN keys, key material and plaintext live in the project's wiping buffer: every block it
// gives back, on growth or release, is wiped first.
using SecretBytes = secret::Bytes;

inline void Wipe(void* p, std::size_t n) { secret::Wipe(p, n); }

// SM4 (GB/T 32907) encryption of whole 16-byte blocks in ECB mode; ceil(length / 16) blocks are
// processed, so the caller's buffers must hold whole blocks. In place is allowed.
void sm4_ecb_encrypt(std::size_t length, const uint8_t* input, uint8_t* output, const uint8_t key[16]);

// Appends 80 and zeros up to the next multiple of 16; a whole block when already aligned.
// Returns the new length.
template <class Buffer>
std::size_t pad_9797_m2(Buffer& buffer) {
    buffer.push_back(0x80);
    while (buffer.size() % 16) buffer.push_back(0);
    return buffer.size();
}

// The PIN-transport layout: 2-byte little-endian length, data, 80, zeros to
// ((length + 2) / 16 + 1) * 16 bytes, encrypted with SM4-ECB under key.
SecretBytes pin_block(const uint8_t key[16], const uint8_t* data, std::size_t length);

// SM4 CBC-MAC over the data padded with pad_9797_m2, starting from iv; the first 4 bytes of the
// last block. The data are bounded by a 10240-byte work buffer (PINs are short): longer input
// gives an empty result.
std::array<uint8_t, 4> sm4_cbc_mac(std::size_t length, const uint8_t iv[16], const uint8_t key[16],
                                   const uint8_t* data, bool* ok = nullptr);
constexpr std::size_t kMacWorkBuffer = 10240;

std::array<uint8_t, 20> sha1(const uint8_t* data, std::size_t length);

// K = first 16 bytes of SHA-1 over the PIN in a zero-filled buffer of hashed_length bytes.
SecretBytes pin_key(std::string_view pin, std::size_t hashed_length);
// VerifyPin hashes max(length, 16) bytes of the PIN cut to 32 characters.
SecretBytes verify_pin_key(std::string_view pin);
// ChangePin and UnblockPin hash exactly 16 bytes.
SecretBytes change_pin_key(std::string_view pin);

// a, b, Gx, Gy of the SM2 recommended curve (GM/T 0003), 32 bytes each.
extern const uint8_t kSm2CurveParams[128];
// ENTL || ID || a || b || Gx || Gy || X || Y: identifier length + 194 bytes.
Bytes sm2_identity_preimage(const uint8_t* id, std::size_t id_len, const uint8_t x[32], const uint8_t y[32]);

// Parses a PKCS#1 DER RSA private key and fills the GM/T 0016 private key blob (raw 1412-byte
// layout: AlgID, BitLen, n, e, d, p, q, dp, dq, qinv, big-endian, right-aligned). Returns 0, or 1
// when the key does not parse or does not fit.
constexpr std::size_t kRsaPrivateBlobSize = 4 + 4 + 256 + 4 + 256 + 5 * 128;
int rsa_der_to_blob(const uint8_t* der, std::size_t length, uint8_t blob[kRsaPrivateBlobSize]);

}  // namespace ukeylink
