// The console-wide list of the UKeys that are plugged in. The monitor thread adds and removes
// entries; dialogs and flows on the user-interface thread read them and change the selected
// index, the PIN-verified flag and the base info copy. Every one of those steps holds Lock().
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "console/ukey/ukey_data.h"
#include "skf/interface/skf.h"

namespace keldor {

struct UKeyListEntry {
    int pinVerified = 0;  // 1 after the key accepted its PIN in this run of the program
    char deviceName[64] = {};
    DEVINFO devInfo{};
    UKeyBaseInfo baseInfo{};
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    HCONTAINER containers[kUKeyContainers] = {};

    // The key's serial number ("序列号") from its device information.
    std::string SerialNumber() const;
    uint32_t Role() const { return baseInfo.role; }
};

class UKeyList;

// A key of the list by its device name and serial number. Entries move up when an earlier key is
// pulled out, and another key may come into the same reader, so a flow or dialog that lets go of
// the lock over a key (a question, a prompt, a dialog) holds this rather than a list index.
struct UKeyRef {
    std::string deviceName;
    std::string serial;
};

// The key at index; an empty reference when there is none.
UKeyRef RefOf(UKeyList& list, int index);

// Where the key is in the list now, or -1 once it was pulled out (or another key is in its
// reader). The caller holds the lock.
int IndexOf(const UKeyList& list, const UKeyRef& key);

class UKeyList {
public:
    static constexpr int kMaxEntries = 20;

    // Recursive, so a flow that holds it may call helpers that take it again.
    std::unique_lock<std::recursive_mutex> Lock() const {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }

    // The fields below are read and written under Lock().
    int Count() const { return count_; }
    UKeyListEntry& Entry(int index) { return entries_[index]; }
    const UKeyListEntry& Entry(int index) const { return entries_[index]; }
    bool Valid(int index) const { return index >= 0 && index < count_; }

    int selected = -1;        // the entry the current dialog works on
    int adminIndex = -1;      // the administrator key of the running session
    int adminSlot = -1;       // its registration slot used by the login
    int adminContainer = -1;  // the container holding the session's SM2 key pair

    // Appends an entry after the last one; false (nothing changed) when the list is full.
    bool Append(const UKeyListEntry& entry);

    // The entry whose device name equals name, or -1.
    int Find(std::string_view deviceName) const;

    // Removes the entry and closes up the gap: the selected index and the administrator-key index
    // follow their entries (-1 when it was the removed one); the freed last entry is zeroed.
    // Handles are not closed here.
    void RemoveAt(int index);

    // Empties the list (handles are not closed) and clears the indexes.
    void Clear();

private:
    mutable std::recursive_mutex mutex_;
    int count_ = 0;
    UKeyListEntry entries_[kMaxEntries];
};

}  // namespace keldor
