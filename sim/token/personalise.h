// A key personalised as the console expects it: application "VELD_UKEY" with its sixteen
// containers and nine role files, an empty base info and an administrator registration file with
// no used slot and the platform public keys of a cipher machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/token/card_state.h"
#include "sim/token/platform_keys.h"

namespace ukeysim {

inline constexpr const char* kAppName = "VELD_UKEY";
inline constexpr const char* kDefaultAdminPin = "12345678";
inline constexpr const char* kDefaultDevAuthKey = "1234567812345678";  // 16 bytes, SM4
inline constexpr uint32_t kPinTries = 10;

struct RoleFile {
    const char* name;
    uint32_t size;
    uint32_t read_rights;
};

// The files of every key, at the sizes they are made with. The six files the console wipes when it
// formats a key take the 4096 zero bytes it writes; the base info and the registration file can be
// read before a PIN is verified (the key list and the login read them), the others only after.
inline constexpr RoleFile kRoleFiles[] = {
    {"FILENAME_BASEINFO", 140, 0xFF},   {"FILENAME_POWERON", 4096, 0x10}, {"FILENAME_CONFIGURE", 4096, 0x10},
    {"FILENAME_DMKCMPNT", 4096, 0x10},  {"FILENAME_AUTH", 4096, 0x10},    {"FILENAME_KEYBACKUP", 4096, 0x10},
    {"FILENAME_SERVICE", 80, 0x10},     {"FILENAME_KEYCIPHER", 4096, 0x10}, {"FILENAME_MANAGER", 2608, 0xFF},
};

struct PersonaliseOptions {
    std::string serial;
    std::string user_pin;
    std::string admin_pin = kDefaultAdminPin;
    std::string label = "VELD UKEY";
    std::vector<PlatformKey> platform_keys;
    uint8_t hw_version[2] = {2, 0};
    uint8_t fw_version[2] = {2, 0};
    uint16_t max_command_data = 1056;
    std::string now;  // "%Y-%m-%d %H:%M:%S"; empty: the local time
};

// Checks the options and builds the state; false with `error` for bad options.
bool Personalise(const PersonaliseOptions& options, CardState& state, std::string& error);

// Container n's name: "SM2_Container", then "SM2_Container1" to "SM2_Container15".
std::string ContainerName(int index);

}  // namespace ukeysim
