// Block padding and hexadecimal codecs of the management protocol.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keldor {

// Appends 0x80 and then zeros up to a multiple of blockSize (8 or 16). out must hold
// len + blockSize bytes. Returns 0.
int PadBlock(int blockSize, const uint8_t* data, std::size_t len, uint8_t* out, std::size_t* outLen);

// Removes the padding of PadBlock: len must be a multiple of 8; the last blockSize bytes are
// scanned backward over zeros to the 0x80 that ends the data. Returns 0, or -1 when the length is
// wrong, the last non-zero byte is not 0x80, or those bytes are all zero (no marker at all).
int UnpadBlock(int blockSize, const uint8_t* data, std::size_t len, uint8_t* out, std::size_t* outLen);

// Writes digits upper-case hexadecimal digits of bytes, high nibble first, then a NUL. An odd
// count stops after the high nibble of the last byte used. Returns 0.
int HexEncode(const uint8_t* bytes, char* out, std::size_t digits);

// Reads digits hexadecimal characters (either case) into bytes, a pair per byte. At the first
// character that is not a digit, writing stops and the result is -1; otherwise 0. An odd count
// sets the high nibble of the last byte and clears its low nibble.
int HexDecode(const char* text, uint8_t* out, std::size_t digits);

}  // namespace keldor
