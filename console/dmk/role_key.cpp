/*
 * Picks and makes role keys for one run of a ceremony. Picked copies the selected list entry under
 * the list lock and refuses a key that already holds another number of this run. Make finds that
 * key again by device name and serial, fills the record and base info, then writes them. made_ is
 * the state the two share: a serial enters it only after both writes succeeded, so Picked refuses
 * only keys fully made in this run.
 */
#include "console/dmk/role_key.h"

#include <cstring>

#include "base/secret.h"
#include "console/dmk/dmk_common.h"
#include "console/ukey/role_file.h"

namespace keldor::dmk {

namespace {

constexpr char kKeyGoneText[] = "请检查UKEY是否插好";

}  // namespace

// A serial not made in this run gives 0, which Picked treats as free.
int RoleKeyRun::NumberOf(const std::string& serial) const {
    auto it = made_.find(serial);
    return it == made_.end() ? 0 : it->second;
}

std::optional<PickedKey> RoleKeyRun::Picked(UiPort& ui, UKeyList& list, int number) {
    PickedKey key;
    {
        auto lock = list.Lock();
        // An invalid selection leaves deviceName empty, and the check below turns that into the
        // "key gone" message; the lock is released at the brace, before any message box.
        if (!list.Valid(list.selected)) {
            key.deviceName.clear();
        } else {
            const UKeyListEntry& e = list.Entry(list.selected);
            key.deviceName = e.deviceName;
            key.serial = e.SerialNumber();
        }
    }
    if (key.deviceName.empty()) {
        ui.ShowMessage(kKeyGoneText, UiIcon::Exclamation);
        return std::nullopt;
    }
    // Picking a key again for the number it already holds passes: held 1 with number 1 goes on,
    // held 1 with number 2 is refused.
    int held = NumberOf(key.serial);
    if (held != 0 && held != number) {
        ui.ShowMessage(Fmt("UKEY-[%s]已保存本次制作的第[%d]份，不能再写入第[%d]份，请插入另一个UKEY",
                           key.serial.c_str(), held, number),
                       UiIcon::Exclamation);
        return std::nullopt;
    }
    return key;
}

uint32_t RoleKeyRun::Make(UKeyList& list, const PickedKey& key, int number, const Fill& fill) {
    auto lock = list.Lock();
    int index = list.Find(key.deviceName);
    // If another key now sits under the same device name, its serial differs, and kStatusKeyGone
    // is returned before anything in the entry changes.
    if (index < 0 || list.Entry(index).SerialNumber() != key.serial) return kStatusKeyGone;
    UKeyListEntry& e = list.Entry(index);
    // Copy taken before any field is set, so every failure below restores the whole entry.
    const UKeyBaseInfo saved = e.baseInfo;

    secret::Bytes record(RoleRecordSize(role_), 0);
    UKeyBaseInfo& info = e.baseInfo;
    info.role = role_;
    info.roleNumber = static_cast<uint32_t>(number);
    std::memset(info.checkValue, 0, sizeof info.checkValue);
    std::memset(info.makeTime, 0, sizeof info.makeTime);
    const std::string now = LocalTimeText();
    // The field is zeroed and at most size minus one bytes are copied, so the time text always
    // ends with a zero; longer text is cut.
    std::memcpy(info.makeTime, now.data(), std::min(now.size(), sizeof info.makeTime - 1));

    // Each step runs only when the one before returned 0, so fill's status or the first failed
    // write is what comes back.
    uint32_t rv = fill(e, record.data(), info);
    if (rv == 0) rv = WriteRoleFile(role_, record.data(), e.application);
    if (rv == 0) rv = WriteBaseInfo(e.application, info);
    if (rv != 0) {
        e.baseInfo = saved;
        return rv;
    }
    // Recorded only after both writes, so a failed make never blocks this key for another number.
    made_[key.serial] = number;
    return 0;
}

}  // namespace keldor::dmk
