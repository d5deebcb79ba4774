/*
 * Builds the state of a freshly personalised key from checked options: one application holding
 * both PINs, sixteen key-less containers and the role files, then fills the base info and the
 * registration file in place. Every option is checked before any state is built. The new CardState
 * is assembled locally and moved into `state` only at the end, so `state` is unchanged on any
 * failure. PutText and PutLe32 write at fixed offsets into files that were zero-filled when made.
 */
#include "sim/token/personalise.h"

#include <cstring>
#include <ctime>

namespace ukeysim {

namespace {

void PutLe32(Bytes& b, std::size_t at, uint32_t v) {
    // Little-endian: slot 3 is written as 03 00 00 00, and 0xFFFFFFFF as four 0xFF bytes.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutText(Bytes& b, std::size_t at, std::size_t width, const std::string& s) {
    // Copies at most width - 1 bytes into an already zeroed buffer, so the last byte of each field
    // stays 0. A 40-character text in a 32-byte field keeps 31 characters.
    std::memcpy(b.data() + at, s.data(), std::min(s.size(), width - 1));
}

std::string LocalTime() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    // The format yields 19 characters, within both the 32-byte buffer and the 20-byte fields it is
    // written to.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

bool ValidPin(const std::string& pin) {
    // A PIN has 6 to 16 characters and no NUL.
    return pin.size() >= 6 && pin.size() <= 16 && pin.find('\0') == std::string::npos;
}

}  // namespace

// Index 0 has no number; 1 to 15 append it, so 15 gives "SM2_Container15".
std::string ContainerName(int index) { return index == 0 ? "SM2_Container" : "SM2_Container" + std::to_string(index); }

bool Personalise(const PersonaliseOptions& o, CardState& state, std::string& error) {
    if (o.serial.empty() || o.serial.size() > 31) {
        error = "the serial must have 1 to 31 characters";
        return false;
    }
    if (!ValidPin(o.user_pin) || !ValidPin(o.admin_pin)) {
        error = "PINs must have 6 to 16 characters";
        return false;
    }
    if (o.label.empty() || o.label.size() > 31) {
        error = "the label must have 1 to 31 characters";
        return false;
    }
    if (o.max_command_data < 256 || o.max_command_data > 2048) {
        error = "the largest command must be 256 to 2048 bytes";
        return false;
    }
    CardState s;
    DeviceConfig& d = s.device;
    d.serial = o.serial;
    d.label = o.label;
    std::memcpy(d.hw_version, o.hw_version, 2);
    std::memcpy(d.fw_version, o.fw_version, 2);
    d.max_command_data = o.max_command_data;
    d.dev_auth_key.assign(kDefaultDevAuthKey, kDefaultDevAuthKey + 16);

    Application app;
    // The first application takes id 1 and advances next_app_id to 2.
    app.id = s.next_app_id++;
    app.name = kAppName;
    app.admin = Pin{SecretBytes(o.admin_pin.begin(), o.admin_pin.end()), kPinTries, kPinTries, true};
    app.user = Pin{SecretBytes(o.user_pin.begin(), o.user_pin.end()), kPinTries, kPinTries, true};
    app.create_file_rights = 0x11;
    for (int i = 0; i < 16; ++i) {
        Container c;
        c.id = app.next_container_id++;
        c.name = ContainerName(i);
        app.containers.push_back(std::move(c));
    }
    // Every role file gets write rights 0x10, and the files keep the kRoleFiles order, so files[0]
    // is the base info and back() is the registration file.
    for (const RoleFile& f : kRoleFiles) app.files.push_back(File{f.name, f.read_rights, 0x10, Bytes(f.size, 0)});

    // The base info of an empty key: role 0, holder, issuer, format and making time.
    const std::string now = o.now.empty() ? LocalTime() : o.now;
    Bytes& base = app.files[0].data;
    PutText(base, 4, 20, now);
    PutText(base, 24, 32, "VELD User");
    PutText(base, 56, 32, "VELD Technology");
    PutText(base, 88, 20, now);

    // The registration file: no used slot, then the platform public key table.
    Bytes& manager = app.files.back().data;
    // Sixteen 72-byte slot records follow a 4-byte head. Slot 15 starts at 1084 and ends at 1156,
    // where the platform key table begins.
    for (uint32_t slot = 0; slot < 16; ++slot) {
        const std::size_t at = 4 + 72 * slot;
        PutLe32(manager, at + 4, slot);
        PutLe32(manager, at + 44, 0xFFFFFFFF);
    }
    for (const PlatformKey& k : o.platform_keys) {
        // The entry offset is computed from the index. Index 10 starts at 1156 + 1320 = 2476 and
        // ends at 2608, the registration file's size.
        if (k.index < 0 || k.index >= kPlatformKeySlots) {
            error = "platform key index out of range";
            return false;
        }
        const std::size_t at = 1156 + 132 * static_cast<std::size_t>(k.index);
        // Each 132-byte entry holds the value 64, then x at +4 and y at +36.
        PutLe32(manager, at, 64);
        std::memcpy(manager.data() + at + 4, k.x.data(), 32);
        std::memcpy(manager.data() + at + 36, k.y.data(), 32);
    }
    s.apps.push_back(std::move(app));
    state = std::move(s);
    return true;
}

}  // namespace ukeysim
