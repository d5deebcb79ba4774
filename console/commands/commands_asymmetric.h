// Device commands of the asymmetric application keys (RSA and SM2/ECC key pairs), private key
// import and certificate requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "console/session/session_state.h"

namespace keldor::cmd {

// Key types of the asymmetric commands.
inline constexpr int kRsaKey = 1;
inline constexpr int kEccKey = 2;

// A generated or imported key pair, each part as upper-case hexadecimal text.
struct KeyPairResult {
    std::string publicKey;
    std::string privateKey;  // under the LMK
};

// 0xC0001012: a stored pair (index above 0) takes the label in the key's label-or-PIN field (16
// or 32 bytes by DeviceFeatureCode); index 0 does not store the pair and sends no such field.
uint32_t GenerateRsaKeyPair(SessionState& s, uint32_t index, uint32_t modulusBits, uint32_t exponent,
                            std::string_view label, KeyPairResult* out);
// 0xC0001013: as GenerateRsaKeyPair.
uint32_t GenerateEccKeyPair(SessionState& s, uint32_t index, uint32_t curve, std::string_view label,
                            KeyPairResult* out);

// 0xC0001014 (type 0..255).
uint32_t DeleteAsymmetricKey(SessionState& s, int type, uint32_t index);
// 0xC0001015.
uint32_t ClearAsymmetricKeys(SessionState& s);
// 0xC000101A: the occupancy map of a key type, as sent.
uint32_t GetAsymmetricKeyMap(SessionState& s, int type, std::vector<uint8_t>* map);

struct AsymmetricKeyInfo {
    uint32_t modulusBits = 0;  // RSA
    uint32_t exponent = 0;     // RSA
    uint32_t curve = 0;        // ECC
    std::string label;         // '*' padding removed
    std::string updateTime;
    int pinState = 0;  // GetAsymmetricKeyInfoEx only: 1 a key PIN is set, 2 none
};

// 0xC000101B: 16-byte label.
uint32_t GetAsymmetricKeyInfo(SessionState& s, int type, uint32_t index, AsymmetricKeyInfo* out);
// 0xC000101C: 32-byte label and the PIN state.
uint32_t GetAsymmetricKeyInfoEx(SessionState& s, int type, uint32_t index, AsymmetricKeyInfo* out);

// 0xC000101D: an empty PIN clears it (sixteen '*').
uint32_t SetAsymmetricKeyPin(SessionState& s, int type, uint32_t index, std::string_view pin);

// What ImportPrivateKey sends; the password, the file and the key parts in the wiping buffer.
struct PrivateKeyImport {
    int kind = 1;  // 1 and 2: a key file with its password; 3: the RSA components
    secret::Bytes password;
    secret::Bytes file;
    // kind 3: m and d of modulusBits/8 bytes, the others of modulusBits/16 bytes.
    int modulusBits = 0;
    secret::Bytes m;
    uint32_t e = 0;
    secret::Bytes d, p, q, dp, dq, qinv;
    int targetIndex = 9999;  // 9999: not stored
    std::string label;
};

// 0xC000A00B.
uint32_t ImportPrivateKey(SessionState& s, const PrivateKeyImport& key, KeyPairResult* out);

// 0xC000A00D: a stored key (storedIndex >= 0) or the key data given, and the subject text.
// A request text longer than 4096 bytes is a malformed reply.
uint32_t GenerateCertificateRequest(SessionState& s, int storedIndex, const std::vector<uint8_t>& keyData,
                                    std::string_view subject, std::string* request);

}  // namespace keldor::cmd
