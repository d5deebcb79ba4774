// Everything a virtual key keeps across power cycles, and its image file. The image is written to a
// temporary file, flushed and renamed over the old one, so a crash leaves either the old or the
// new state, never half of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/crypto/types.h"
#include "sim/token/apdu.h"

namespace ukeysim {

using simcrypto::SecretBytes;

// PIN tries are reported in the low nibble of 63Cx, so at most 15.
inline constexpr uint32_t kMaxPinTries = 15;

struct Pin {
    SecretBytes value;
    uint32_t max_tries = 10;
    uint32_t remaining = 10;
    bool is_default = true;  // never changed since the application was made
};

struct EccKeyPair {
    SecretBytes d;  // 32 bytes
    Bytes x, y;     // 32 bytes each
};

struct Container {
    uint16_t id = 0;
    std::string name;
    std::optional<EccKeyPair> sign, exchange;
    Bytes sign_cert, exchange_cert;
};

struct File {
    std::string name;
    uint32_t read_rights = 0xFF;
    uint32_t write_rights = 0xFF;
    Bytes data;  // its size is the file's size
};

struct Application {
    uint16_t id = 0;
    std::string name;
    Pin admin, user;
    uint32_t create_file_rights = 0xFF;
    std::vector<File> files;
    std::vector<Container> containers;
    uint16_t next_container_id = 1;
};

struct DeviceConfig {
    std::string manufacturer = "VELD Technology";
    std::string issuer = "VELD Technology";
    std::string label = "VELD UKEY";
    std::string serial;
    uint8_t version[2] = {1, 0};
    uint8_t hw_version[2] = {2, 0};
    uint8_t fw_version[2] = {2, 0};
    uint16_t max_command_data = 1056;  // the N of the device information; the library uses N - 32
    uint32_t total_space = 64 * 1024;
    SecretBytes dev_auth_key;  // 16 bytes, SM4
    uint32_t dev_auth_max = 10;
    uint32_t dev_auth_remaining = 10;
};

struct CardState {
    DeviceConfig device;
    std::vector<Application> apps;
    uint16_t next_app_id = 1;
};

// Bytes the files take (what the device information reports as used space).
uint32_t UsedSpace(const CardState& state);

Bytes SerializeState(const CardState& state);
// False for a file that is not an image or is damaged (`error` says which).
bool DeserializeState(ByteView image, CardState& state, std::string& error);

bool LoadImage(const std::string& path, CardState& state, std::string& error);
// Write to a temporary file in the same folder, fsync, rename over `path`.
bool SaveImage(const std::string& path, const CardState& state, std::string& error);

}  // namespace ukeysim
