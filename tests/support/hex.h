// Hex helpers for tests: vectors are written as hex strings.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Spaces are skipped and each pair of digits makes one byte, high nibble first, so "0A 1b" gives
// {0x0A, 0x1B}.
inline std::vector<uint8_t> Bytes(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        // Any character other than a hex digit or a space throws.
        throw std::invalid_argument("not a hex digit");
    };
    std::vector<uint8_t> out;
    // -1 means no high nibble is waiting for its partner.
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            out.push_back(static_cast<uint8_t>((high << 4) | nibble(c)));
            high = -1;
        }
    }
    // A leftover nibble, as in "ABC", throws rather than being dropped.
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

// Writes two uppercase digits per byte, so {0x0A, 0xFF} gives "0AFF".
inline std::string Hex(const uint8_t* data, std::size_t len) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < len; ++i) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

}  // namespace testsupport
