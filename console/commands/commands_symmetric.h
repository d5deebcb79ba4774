// Device commands of the symmetric application keys, their ZMK-protected export and import, and
// the printing of key components.
#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "console/session/session_state.h"

namespace keldor::cmd {

// Length in bytes of a key of an algorithm letter: 24 for M, T and Y, 32 for N, 8 for Z, else 16.
std::size_t KeyLengthOf(char algorithm);

// 0xC0001000: the 256-byte occupancy map.
uint32_t GetSymmetricKeyMap(SessionState& s, std::array<uint8_t, 256>* map);

struct SymmetricKeyInfo {
    std::string typeCode;  // 3 characters
    char algorithm = 0;
    std::string checkValue;  // 16 characters
    std::string label;       // '*' padding removed
    std::string updateTime;
};

// 0xC0001001 (label 16 or 32 bytes by DeviceFeatureCode).
uint32_t GetSymmetricKeyInfo(SessionState& s, uint32_t index, SymmetricKeyInfo* out);

// A key under the LMK: the algorithm letter followed by its hexadecimal text, and the check value.
struct KeyUnderLmk {
    std::string key;
    std::string checkValue;
};

// 0xC0001002: components are hexadecimal texts (ASCII, in the wiping buffer) of
// 2 x KeyLengthOf(algorithm) digits (1 to 9 of them); the label (16 bytes wide whatever the feature
// code) goes only with an index above 0.
uint32_t ComposeSymmetricKey(SessionState& s, uint32_t index, std::string_view typeCode, char algorithm,
                             std::string_view label, const std::vector<secret::Bytes>& components,
                             KeyUnderLmk* out);
// A braced list of texts would otherwise be taken as the two ends of one component's characters.
uint32_t ComposeSymmetricKey(SessionState& s, uint32_t index, std::string_view typeCode, char algorithm,
                             std::string_view label, std::initializer_list<const char*> components,
                             KeyUnderLmk* out) = delete;

// 0xC0001003: index 0 generates without storing and sends no label.
uint32_t GenerateSymmetricKey(SessionState& s, uint32_t index, std::string_view typeCode, char algorithm,
                              std::string_view label, KeyUnderLmk* out);

// 0xC0001004.
uint32_t DeleteSymmetricKey(SessionState& s, uint32_t index);
// 0xC0001005.
uint32_t ClearSymmetricKeys(SessionState& s);

// A key named by its index in the machine, as the ZMK commands take it: "K%04d".
std::string StoredKey(int index);

// Result of the ZMK commands. A host error code other than "00" is the builder's result.
struct ZmkKeyResult {
    std::string key;  // under the ZMK (export) or under the LMK (import), as text
    std::string checkValue;
};

// 0xC0001006: zmk and key are StoredKey(index) or a ciphertext text.
uint32_t ExportKeyUnderZmk(SessionState& s, std::string_view typeCode, std::string_view zmk,
                           std::string_view key, uint8_t scheme, ZmkKeyResult* out);

// 0xC0001007: storeIndex below 0 imports without storing (and sends no label).
uint32_t ImportKeyUnderZmk(SessionState& s, std::string_view typeCode, std::string_view zmk,
                           std::string_view keyCipher, uint8_t scheme, int storeIndex,
                           std::string_view label, ZmkKeyResult* out);

// 0xC0007001: the print format text.
uint32_t LoadPrintFormat(SessionState& s, std::string_view format);

struct PrintedComponent {
    secret::Bytes component;  // 2 x componentLength characters
    std::string checkValue;
};

// 0xC0007002: the component kind and its number (0..9); componentLength is the component length
// of the key type in bytes.
uint32_t PrintComponent(SessionState& s, uint8_t kind, int number, std::size_t componentLength,
                        PrintedComponent* out);

}  // namespace keldor::cmd
