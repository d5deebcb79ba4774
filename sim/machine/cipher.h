// The symmetric primitives the machine uses, over OpenSSL: DES in its three key lengths, SM4 and
// AES in ECB mode, SM3, SHA-1, randomness and the 0x80 block padding of the protocol.
#pragma once

#include <optional>

#include "sim/machine/wire.h"

namespace qtxsim {

enum class BlockCipher { kDes, kSm4, kAes };

// ECB over whole blocks, no padding. DES keys are 8, 16 or 24 bytes (parity ignored), SM4 keys 16,
// AES keys 16, 24 or 32. Empty for a bad key or a length that is not a multiple of the block.
Secret EcbEncrypt(BlockCipher c, ByteView key, ByteView data);
Secret EcbDecrypt(BlockCipher c, ByteView key, ByteView data);
std::size_t BlockSize(BlockCipher c);

// Digests and random bytes are often key material: they come in wiped buffers.
Secret Sm3(ByteView data);
Secret Sha1(ByteView data);
Secret Random(std::size_t n);

// 0x80 then zeros up to a multiple of block.
Secret Pad(ByteView data, std::size_t block);
// Inverse of Pad over the last block; nullopt for a length that is not a multiple of block or a
// block that does not end in 0x80 and zeros.
std::optional<Secret> Unpad(ByteView data, std::size_t block);

// The first 8 bytes of the encryption of a zero block: the usual key check value.
Bytes CheckValue(BlockCipher c, ByteView key);

// Constant-time comparison of equal-length buffers; false when the lengths differ.
bool SameBytes(ByteView a, ByteView b);

}  // namespace qtxsim
