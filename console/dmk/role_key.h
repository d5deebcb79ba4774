// Making a key a role: "this key becomes role R, number k" for one run of a ceremony (the
// components of one initialization or export, the authorization keys of one wizard, and later the
// backup shares). Every kind of key goes through here, so every kind keeps the same rules:
// - a key that already holds another number of the same run is refused (a second Yes to "not an
//   empty key" must not overwrite component 1 with component 2);
// - the key is found again by device name and serial just before it is written;
// - the role record is written first and the base info, the key's role claim, last, so a failed
//   write never leaves a key claiming a role whose record is not there;
// - on any failure the whole in-memory base info is put back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "console/session/ui_port.h"
#include "console/ukey/ukey_list.h"

namespace keldor::dmk {

// Returned when the chosen key is no longer the one in the list.
inline constexpr uint32_t kStatusKeyGone = SAR_DEVICE_REMOVED;

// The key the picker chose, as it was when chosen.
struct PickedKey {
    std::string deviceName;
    std::string serial;
};

class RoleKeyRun {
public:
    explicit RoleKeyRun(uint32_t role) : role_(role) {}

    // The list's selected entry, just chosen for number k. nullopt, with a message, when the key is
    // gone or already holds another number of this run.
    std::optional<PickedKey> Picked(UiPort& ui, UKeyList& list, int number);

    // Prepares what is written, under the list lock with the key's entry: fills the record
    // (RoleRecordSize(role) bytes, zeroed before) and may set the base info's check value. It may
    // use the key's token (random numbers, digests). A non-zero status stops the write.
    using Fill = std::function<uint32_t(UKeyListEntry& entry, uint8_t* record, UKeyBaseInfo& info)>;

    // Makes the picked key role R number k: fill, the record, then the base info (role, number,
    // making time now). Returns 0, the SKF status, fill's status or kStatusKeyGone.
    uint32_t Make(UKeyList& list, const PickedKey& key, int number, const Fill& fill);

    // The number a key (by serial) holds in this run, or 0.
    int NumberOf(const std::string& serial) const;

private:
    uint32_t role_;
    std::map<std::string, int> made_;  // serial -> number
};

}  // namespace keldor::dmk
