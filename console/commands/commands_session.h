// Device commands of the management session and of the administrators.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/session/session_state.h"

namespace keldor::cmd {

// Reply of both password-session commands. With status 0xE0000605 only remainingTries is set.
struct PasswordSessionReply {
    uint8_t deviceHalfKey[8] = {};  // encrypted
    uint8_t keyCheck[4] = {};
    uint32_t remainingTries = 0;
};

// 0xC0000001: the password block encrypted under the console's key, then the console's half-key
// encrypted under the password block.
uint32_t OpenPasswordSession(SessionState& s, const uint8_t encryptedPasswordBlock[16],
                             const uint8_t encryptedHalfKey[8], PasswordSessionReply* out);

// 0xC0000005: the console's half-key encrypted under the default password's key, then the SHA-1
// of the half-key.
uint32_t OpenDefaultSession(SessionState& s, const uint8_t encryptedHalfKey[8],
                            const uint8_t halfKeySha1[20], PasswordSessionReply* out);

struct DmkCheckValue {
    std::string checkValue;  // 16 hexadecimal characters; "0000000000000000" without a DMK
    int featureCode = 0;     // DeviceFeatureCode
    bool present() const { return checkValue != "0000000000000000"; }
};

// 0xC0000002.
uint32_t GetDmkCheckValue(SessionState& s, DmkCheckValue* out);

struct LoginLookupReply {
    int slot = 0;                 // registration slot index
    uint8_t identifier[12] = {};  // NUL-terminated identifier text, as received
};

// 0xC6000007: the USB key's serial number (at most 99 characters).
uint32_t LoginLookup(SessionState& s, std::string_view serial, LoginLookupReply* out);

struct LoginRequestReply {
    uint8_t flag = 0;
    uint8_t consoleRandom[16] = {};  // echoed
    uint8_t deviceRandom[16] = {};
    std::vector<uint8_t> deviceData;  // D bytes; the first 64 are the temporary key X, Y
    std::vector<uint8_t> signedPart;  // reply bytes 0 .. 36+D, what the signature covers
    uint8_t r[32] = {};
    uint8_t s[32] = {};
    uint32_t remainingTries = 0;  // with status 0xE0000605
};

// 0xC6000001: identifier bytes 0-11 of the slot, the holder ID (at most 32 bytes, NUL-filled) and
// the console's 16 random bytes.
uint32_t LoginRequest(SessionState& s, const uint8_t identifier[12], std::string_view holderId,
                      const uint8_t consoleRandom[16], LoginRequestReply* out);

struct LoginConfirmRequest {
    uint32_t registrationId = 0;
    uint8_t c1x[32] = {};
    uint8_t c1y[32] = {};
    uint8_t c3[32] = {};
    std::vector<uint8_t> c2;
    uint8_t r[32] = {};
    uint8_t s[32] = {};
};

// 0xC6000002. remainingTries (optional) is set with status 0xE0000605.
uint32_t LoginConfirm(SessionState& s, const LoginConfirmRequest& request,
                      uint32_t* remainingTries = nullptr);

struct RegisterRequestReply {
    uint8_t platformKeyIndex = 0;
    uint8_t alreadyRegistered = 0;
    uint8_t hasAdministrator = 0;
};

// 0xC6000003: the key's serial number (empty when the key is not an administrator's yet).
uint32_t RegisterRequest(SessionState& s, std::string_view serial, RegisterRequestReply* out);

struct RegisterConfirmReply {
    uint8_t identifier[12] = {};
    uint32_t registrationId = 0;
    uint8_t deviceText[16] = {};
    uint32_t deviceValue = 0;
};

// 0xC6000004: the free slot (0..99), the serial number, the platform key entry's data (as kept in
// the key's file) and the new SM2 public key.
uint32_t RegisterConfirm(SessionState& s, int slot, std::string_view serial,
                         const std::vector<uint8_t>& platformKey, const uint8_t x[32],
                         const uint8_t y[32], RegisterConfirmReply* out);

// 0xC6000005.
uint32_t OpenAdministratorList(SessionState& s);

// 0xC6000009: the 8193-byte map of administrator slots.
uint32_t GetAdministratorMap(SessionState& s, std::vector<uint8_t>* map);

// The slot numbers whose bits are set in a map, in map order: byte i, bit j (0x80 first) is
// slot i*8+j+1.
std::vector<int> AdministratorSlots(const std::vector<uint8_t>& map);

struct AdministratorEntry {
    std::string serial;
    std::string registrationTime;  // the 16-byte text up to its first NUL
};

// 0xC6000006: slot number 0..9999.
uint32_t GetAdministratorEntry(SessionState& s, int slot, AdministratorEntry* out);

// 0xC6000008.
uint32_t RemoveAdministrator(SessionState& s, uint32_t registrationId);

// 0xC3000008: a word of the administrator's registration data and the public key data.
uint32_t UpdateAdministratorKey(SessionState& s, uint32_t word, const std::vector<uint8_t>& keyData);

}  // namespace keldor::cmd
