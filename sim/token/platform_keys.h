// The platform public key file: how a cipher machine hands its SM2 platform public keys to a
// virtual key being personalised (`qtx-sim export-platform-keys` writes it, `ukey-sim init
// --platform-keys` reads it). Header-only and free of dependencies so both programs can share it.
//
// Format: UTF-8/ASCII text, one key per line:
//     <index> <x-hex> <y-hex>
// index is 0..10 (the entry of the key's platform public key table), x and y are the affine
// coordinates of the SM2 public key, exactly 64 hex digits each (either case). Fields are separated
// by spaces or tabs. Blank lines and lines whose first non-blank character is '#' are ignored. Each
// index appears at most once; entries may come in any order.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ukeysim {

inline constexpr int kPlatformKeySlots = 11;

struct PlatformKey {
    int index = 0;
    std::array<uint8_t, 32> x{};
    std::array<uint8_t, 32> y{};
};

namespace platform_keys_detail {

inline bool HexTo32(std::string_view hex, std::array<uint8_t, 32>& out) {
    if (hex.size() != 64) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = nibble(hex[2 * i]);
        int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

inline std::string ToHex(const std::array<uint8_t, 32>& v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(64);
    for (uint8_t b : v) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

inline std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace platform_keys_detail

// Parses the text of a platform key file. On failure returns false and says which line is wrong;
// `keys` is then left empty.
inline bool ParsePlatformKeys(std::string_view text, std::vector<PlatformKey>& keys, std::string& error) {
    namespace d = platform_keys_detail;
    keys.clear();
    std::vector<PlatformKey> parsed;
    bool seen[kPlatformKeySlots] = {};
    int line_no = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fields = d::Fields(line);
        if (fields.empty() || fields[0][0] == '#') continue;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line_no) + ": " + why;
            return false;
        };
        if (fields.size() != 3) return fail("expected \"<index> <x-hex> <y-hex>\"");
        int index = 0;
        if (fields[0].size() > 2) return fail("index out of range 0.." + std::to_string(kPlatformKeySlots - 1));
        for (char c : fields[0]) {
            if (c < '0' || c > '9') return fail("index is not a number");
            index = index * 10 + (c - '0');
        }
        if (index >= kPlatformKeySlots) return fail("index out of range 0.." + std::to_string(kPlatformKeySlots - 1));
        if (seen[index]) return fail("index " + std::to_string(index) + " given twice");
        PlatformKey key;
        key.index = index;
        if (!d::HexTo32(fields[1], key.x)) return fail("x is not 64 hex digits");
        if (!d::HexTo32(fields[2], key.y)) return fail("y is not 64 hex digits");
        seen[index] = true;
        parsed.push_back(key);
    }
    keys = std::move(parsed);
    error.clear();
    return true;
}

// Formats keys as a platform key file (upper-case hex, one line per key, a comment line first).
inline std::string FormatPlatformKeys(const std::vector<PlatformKey>& keys) {
    namespace d = platform_keys_detail;
    std::string out = "# index x y (SM2 platform public keys)\n";
    for (const auto& k : keys) {
        out += std::to_string(k.index) + ' ' + d::ToHex(k.x) + ' ' + d::ToHex(k.y) + '\n';
    }
    return out;
}

inline bool ReadPlatformKeysFile(const std::string& path, std::vector<PlatformKey>& keys, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        keys.clear();
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!ParsePlatformKeys(text.str(), keys, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

inline bool WritePlatformKeysFile(const std::string& path, const std::vector<PlatformKey>& keys, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << FormatPlatformKeys(keys);
    out.flush();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace ukeysim
