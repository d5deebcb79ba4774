/*
 * Text helpers for the protocol: upper-case hex encoding and decoding of binary data, text taken
 * from '*'-padded or NUL-padded fixed fields, and zero-padded decimal formatting for record names
 * and replies.
 */
#include "sim/machine/wire.h"

#include <algorithm>
#include <cstdio>

namespace qtxsim {

std::string HexUpper(ByteView data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(data.size() * 2);
    // The high nibble comes first: 0x3A gives "3A".
    for (uint8_t b : data) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

bool HexToBytes(std::string_view text, Secret& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // out is cleared at the start and again on a bad digit, so a failed decode never leaves
    // partial bytes behind.
    out.clear();
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return true;
}

std::size_t PaddedLength(std::string_view field) {
    if (field.find('\0') != std::string_view::npos) Refuse(status::kBadContent);
    // find gives npos when there is no '*', and min turns that into the whole field: "AB**" gives
    // 2 and "ABCD" gives 4.
    return std::min(field.find('*'), field.size());
}

std::string NulPaddedText(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

std::string Decimal(uint32_t v, int width) {
    char buf[16];
    // Padded with zeros to width but never cut: Decimal(7, 4) is "0007" and Decimal(12345, 4) is
    // "12345".
    std::snprintf(buf, sizeof buf, "%0*u", width, v);
    return buf;
}

}  // namespace qtxsim
