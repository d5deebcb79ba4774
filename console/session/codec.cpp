/*
 * Implements the protocol's 0x80 block padding and its reverse, plus upper-case hexadecimal
 * conversion. Each function writes into a caller-supplied buffer and reports only 0 or -1.
 */
#include "console/session/codec.h"

#include <cstring>

namespace keldor {
namespace {

// Maps a hexadecimal character of either case to 0–15 and anything else to -1, which HexDecode
// treats as failure.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int PadBlock(int blockSize, const uint8_t* data, std::size_t len, uint8_t* out, std::size_t* outLen) {
    const std::size_t block = static_cast<std::size_t>(blockSize);
    // Always adds at least one byte: len 5 with block 8 gives 8 (0x80 and two zeros), while len 8
    // gives 16.
    const std::size_t padded = (len / block + 1) * block;
    if (len > 0) std::memmove(out, data, len);
    out[len] = 0x80;
    std::memset(out + len + 1, 0, padded - len - 1);
    *outLen = padded;
    return 0;
}

int UnpadBlock(int blockSize, const uint8_t* data, std::size_t len, uint8_t* out, std::size_t* outLen) {
    if (len % 8 != 0 || blockSize <= 0) return -1;
    // Padding can only lie in the last block; with block 16 and data ending 41 80 00 00, two zeros
    // are skipped and outLen becomes len - 3.
    const std::size_t scan = len < static_cast<std::size_t>(blockSize) ? len : static_cast<std::size_t>(blockSize);
    for (std::size_t i = 0; i < scan; ++i) {
        const std::size_t pos = len - 1 - i;
        if (data[pos] == 0x00) continue;
        if (data[pos] != 0x80) return -1;
        if (pos > 0) std::memmove(out, data, pos);
        *outLen = pos;
        return 0;
    }
    return -1;
}

int HexEncode(const uint8_t* bytes, char* out, std::size_t digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < digits; ++i) {
        const uint8_t b = bytes[i / 2];
        // Even positions take the high nibble, so bytes AB CD with 3 digits give "ABC".
        out[i] = kDigits[(i % 2 == 0) ? (b >> 4) : (b & 0x0F)];
    }
    out[digits] = '\0';
    return 0;
}

int HexDecode(const char* text, uint8_t* out, std::size_t digits) {
    for (std::size_t i = 0; i < digits; i += 2) {
        const int high = HexValue(text[i]);
        const int low = (i + 1 < digits) ? HexValue(text[i + 1]) : 0;
        if (high < 0 || low < 0) return -1;
        out[i / 2] = static_cast<uint8_t>((high << 4) | low);
    }
    return 0;
}

}  // namespace keldor
