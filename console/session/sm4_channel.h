// The SM4 protection of the management channel. The session key never leaves the token library:
// the console holds only its handle, and each message is one ECB operation through it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keldor {

// Encrypts len bytes (a multiple of 16) through the key handle with an all-zero cipher parameter
// block. *outLen is the capacity on input and the count written on output. Returns an SKF code.
uint32_t Sm4ChannelEncrypt(void* key, const uint8_t* in, std::size_t len, uint8_t* out,
                           std::size_t* outLen);

// The same for decryption.
uint32_t Sm4ChannelDecrypt(void* key, const uint8_t* in, std::size_t len, uint8_t* out,
                           std::size_t* outLen);

// Releases the key handle in the token library.
void Sm4ChannelRelease(void* key);

}  // namespace keldor
