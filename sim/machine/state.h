// What the machine holds, feature by feature, and how each record is kept in the store.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "sim/machine/wire.h"

namespace qtxsim {

inline constexpr int kPlatformKeyCount = 11;
inline constexpr uint32_t kMaxAdministrators = 64;
inline constexpr uint32_t kSymmetricSlots = 2048;
// Asymmetric indexes reach 256 in the wide-label mode (feature code 12), 64 otherwise.
inline constexpr uint32_t kAsymmetricSlotsWide = 256;
inline constexpr uint32_t kAsymmetricSlotsNormal = 64;
inline constexpr int kCategoryCount = 8;

struct Administrator {
    uint32_t id = 0;             // registration id; also its slot number in the administrator map
    std::string serial;          // the USB key's serial number
    uint32_t containerSlot = 0;  // the key's container, as the console numbered it
    Bytes x, y;                  // the administrator's SM2 signing public key
    uint32_t platformIndex = 0;  // platform key pair that speaks to this administrator
    std::string registered;      // registration time text
    uint32_t triesLeft = 0;
    int64_t lockedUntil = 0;     // host clock, seconds

    Secret Encode() const;
    static Administrator Decode(ByteView record);
};

struct SymmetricKey {
    std::string type;  // three-character usage code
    char letter = 'R';
    std::string label;
    std::string updated;
    Secret key;

    Secret Encode() const;
    static SymmetricKey Decode(ByteView record);
};

struct AsymmetricKey {
    uint8_t cls = 1;  // 1 RSA, 2 SM2/ECC
    uint32_t bits = 0;
    uint32_t exponent = 0;
    uint32_t curve = 0;
    std::string label;
    std::string updated;
    Secret pin;  // empty: none
    Bytes publicKey;  // RSA: PKCS#1 DER; curves: the encoded point
    Secret privateKey;  // PKCS#8 DER

    Secret Encode() const;
    static AsymmetricKey Decode(ByteView record);
};

struct HostConfig {
    std::string ip = "127.0.0.1";
    uint32_t port = 8018;
    std::string mask = "255.255.255.0";
    std::string gateway;  // empty: none
    uint32_t headerLength = 2;
    uint32_t encoding = 1;   // 1 ASCII, 2 EBCDIC
    uint32_t keepAlive = 300;
    uint32_t accessControl = 0;
    uint32_t cipherMode = 0;  // host communication: 0 plain, 1 cipher

    Secret Encode() const;
    static HostConfig Decode(ByteView record);
};

// Operator authorization. Durations: 0 none, -1 until the machine restarts, -2 unlimited,
// otherwise an absolute end on the host clock (milliseconds).
struct Authorization {
    uint8_t mode = 0;
    Bytes setId;                     // drawn when the mechanism is set; every key of the set carries it
    std::map<uint8_t, Secret> keys;  // authorization key number -> its data
    std::array<int64_t, kCategoryCount> until{};

    Secret Encode() const;  // without the until-restart categories
    static Authorization Decode(ByteView record);
};

}  // namespace qtxsim
