// DES in ECB mode (single, two-key and three-key triple DES) and SHA-1, over OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>

#define KELDOR_EXPORT __attribute__((visibility("default")))

extern "C" {

// Encrypts each whole 8-byte block of in into the same place of out. The key length selects the
// variant: 8 single DES, 16 two-key triple DES (K1 K2 K1), 24 three-key triple DES. Bytes after
// the last whole block are neither read nor written; *outLen is set to inLen. Returns 0, or -1 for
// another key length when there is at least one block to process.
KELDOR_EXPORT int Crypto_DesEncryptDataECB_Raw(const unsigned char* key, int keyLen,
                                               const unsigned char* in, int inLen,
                                               unsigned char* out, int* outLen);

// The same arguments and results; decrypts.
KELDOR_EXPORT int Crypto_DesDecryptDataECB_Raw(const unsigned char* key, int keyLen,
                                               const unsigned char* in, int inLen,
                                               unsigned char* out, int* outLen);
}

namespace keldor {

// SHA-1 of data into out (20 bytes). Without out, a per-thread 20-byte buffer is used. Returns the
// buffer written.
uint8_t* Sha1(const uint8_t* data, std::size_t len, uint8_t* out = nullptr);

}  // namespace keldor
