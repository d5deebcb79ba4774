// Small helpers of the DMK tests: secrets from literals, hex text, and a check value computed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "console/session/des.h"

namespace dmktest {

inline secret::Bytes S(std::string_view text) { return secret::Bytes(text.begin(), text.end()); }

inline std::string Hex(const uint8_t* p, std::size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string{d[p[i] >> 4], d[p[i] & 15]};
    return out;
}

// The first 8 bytes of a zero block under a 16-byte key (two-key triple DES), as hex.
inline std::string DesCheck(const uint8_t key[16]) {
    const uint8_t zeros[8] = {};
    uint8_t out[8];
    int len = 0;
    Crypto_DesEncryptDataECB_Raw(key, 16, zeros, 8, out, &len);
    return Hex(out, 8);
}

}  // namespace dmktest
