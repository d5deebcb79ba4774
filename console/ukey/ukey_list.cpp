/*
 * Stores the key list in a fixed array whose first count_ entries are used, with each scanning or
 * changing member under the recursive lock. Removal shifts later entries down and keeps the
 * selected and administrator indexes on their entries. RefOf and IndexOf map an index to a
 * name-and-serial reference and back, so flows can find a key again after releasing the lock.
 */
#include "console/ukey/ukey_list.h"

#include <cstring>

namespace keldor {

std::string UKeyListEntry::SerialNumber() const {
    // The serial field need not end in a NUL, so the loop also stops at the field's size.
    const auto* serial = reinterpret_cast<const char*>(devInfo.SerialNumber);
    std::size_t len = 0;
    while (len < sizeof devInfo.SerialNumber && serial[len] != '\0') ++len;
    return std::string(serial, len);
}

UKeyRef RefOf(UKeyList& list, int index) {
    auto lock = list.Lock();
    if (!list.Valid(index)) return {};
    const UKeyListEntry& e = list.Entry(index);
    return {std::string(e.deviceName, strnlen(e.deviceName, sizeof e.deviceName)), e.SerialNumber()};
}

int IndexOf(const UKeyList& list, const UKeyRef& key) {
    if (key.deviceName.empty()) return -1;
    int index = list.Find(key.deviceName);
    // The same name with another serial is a different key now in that reader, so the answer is
    // -1.
    if (index < 0 || list.Entry(index).SerialNumber() != key.serial) return -1;
    return index;
}

bool UKeyList::Append(const UKeyListEntry& entry) {
    auto lock = Lock();
    if (count_ >= kMaxEntries) return false;
    entries_[count_++] = entry;
    return true;
}

int UKeyList::Find(std::string_view deviceName) const {
    auto lock = Lock();
    for (int i = 0; i < count_; ++i) {
        const char* name = entries_[i].deviceName;
        if (deviceName == std::string_view(name, strnlen(name, sizeof entries_[i].deviceName))) {
            return i;
        }
    }
    return -1;
}

void UKeyList::RemoveAt(int index) {
    auto lock = Lock();
    if (!Valid(index)) return;
    if (adminIndex == index) {
        adminIndex = -1;
    } else if (adminIndex > index) {
        --adminIndex;
    }
    if (selected == index) {
        selected = -1;
    } else if (selected > index) {
        --selected;
    }
    // For example, with count 3 and index 0 removed, entries 1 and 2 become 0 and 1, slot 2 is
    // zeroed, and a selected index of 2 becomes 1.
    for (int i = index; i + 1 < count_; ++i) entries_[i] = entries_[i + 1];
    entries_[--count_] = UKeyListEntry{};
}

void UKeyList::Clear() {
    auto lock = Lock();
    for (int i = 0; i < count_; ++i) entries_[i] = UKeyListEntry{};
    count_ = 0;
    selected = -1;
    adminIndex = -1;
    adminSlot = -1;
    adminContainer = -1;
}

}  // namespace keldor
