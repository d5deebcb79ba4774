#include "console/ukey/ukey_flows.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "console/ukey/role_file.h"

namespace keldor {

namespace {

constexpr uint32_t kStatusBadInput = 0xD0000003;
constexpr uint32_t kStatusKeyGone = SAR_DEVICE_REMOVED;

std::string FormatFailure(uint32_t code) {
    char text[64];
    std::snprintf(text, sizeof text, "格式化失败-[0x%8X]", code);
    return text;
}

// The entry at index, if it is still the key whose device name is given.
UKeyListEntry* SameKey(UKeyList& list, int index, const std::string& deviceName) {
    if (!list.Valid(index)) return nullptr;
    UKeyListEntry& e = list.Entry(index);
    if (deviceName != e.deviceName) return nullptr;
    return &e;
}

constexpr char kKeyGone[] = "请检查UKEY是否插好";

// Wipes the role file and writes a fresh base info; the text of the failure, or empty.
std::string WipeAndReset(UKeyList& list, int index, const std::string& deviceName, uint32_t role) {
    // The key may have been pulled out while the questions were open.
    UKeyListEntry* e = SameKey(list, index, deviceName);
    if (!e) return kKeyGone;
    switch (static_cast<UKeyRole>(role)) {
        case UKeyRole::PowerOn:
        case UKeyRole::Configure:
        case UKeyRole::DmkComponent:
        case UKeyRole::Authorization:
        case UKeyRole::BackupKeyShare:
        case UKeyRole::KeyCipher: {
            std::vector<BYTE> zeros(kFormatWipeSize, 0);
            uint32_t rv = SKF_WriteFile(e->application, const_cast<LPSTR>(RoleFileName(role)), 0,
                                        zeros.data(), static_cast<ULONG>(zeros.size()));
            if (rv != SAR_OK) return FormatFailure(rv);
            break;
        }
        default:
            break;
    }
    UKeyBaseInfo info = FormattedBaseInfo(LocalTimeText());
    uint32_t rv = WriteBaseInfo(e->application, info);
    if (rv != SAR_OK) return FormatFailure(rv);
    e->baseInfo = info;
    return {};
}


}  // namespace

int SelectOneUKey(UiPort& ui, UKeyList& list, const std::vector<int>& rows) {
    if (rows.empty()) {
        ui.ShowMessage("您没有选中任何UKEY，请重试！", UiIcon::Exclamation);
        return -1;
    }
    if (rows.size() > 1) {
        ui.ShowMessage("该操作不允许选择多UKEY，请重试！", UiIcon::Exclamation);
        return -1;
    }
    auto lock = list.Lock();
    if (!list.Valid(rows[0])) {
        lock.unlock();
        ui.ShowMessage(kKeyGone, UiIcon::Exclamation);
        return -1;
    }
    list.selected = rows[0];
    return rows[0];
}

bool FormatUKey(UiPort& ui, UKeyList& list, const std::vector<int>& rows) {
    int index = SelectOneUKey(ui, list, rows);
    if (index < 0) return false;

    uint32_t role;
    int verified;
    std::string deviceName;
    {
        auto lock = list.Lock();
        const UKeyListEntry& e = list.Entry(index);
        role = e.Role();
        verified = e.pinVerified;
        deviceName = e.deviceName;
    }
    switch (static_cast<UKeyRole>(role)) {
        case UKeyRole::Empty:
            ui.ShowMessage("空KEY不需要格式化", UiIcon::Exclamation);
            return false;
        case UKeyRole::Administrator:
            ui.ShowMessage("管理员UKEY不允许格式化!", UiIcon::Exclamation);
            return false;
        case UKeyRole::Service:
            ui.ShowMessage("维护UKEY不允许格式化!", UiIcon::Exclamation);
            return false;
        default:
            break;
    }
    if (!ui.AskYesNo("您确定要格式这个UKEY吗", UiIcon::Question)) return false;

    {
        auto lock = list.Lock();
        if (!SameKey(list, index, deviceName)) {
            lock.unlock();
            ui.ShowMessage(kKeyGone, UiIcon::Exclamation);
            return false;
        }
        list.selected = index;
    }
    if (verified != 1 && !ui.VerifyPin(index)) return false;

    // The texts wait until the list is unlocked: no message box stays open over the lock.
    std::string failure;
    {
        auto lock = list.Lock();
        failure = WipeAndReset(list, index, deviceName, role);
    }
    if (!failure.empty()) {
        ui.ShowMessage(failure, failure == kKeyGone ? UiIcon::Exclamation : UiIcon::Error);
        return false;
    }
    ui.ShowMessage("UKEY格式化成功", UiIcon::Information);
    return true;
}


uint32_t UpdateHolderId(UiPort& ui, UKeyList& list, int index, std::string_view holderId) {
    if (holderId.empty()) holderId = kEmptyHolderReplacement;
    UKeyBaseInfo probe{};
    if (!SetFieldUtf8(probe.holderId, holderId)) {
        ui.ShowMessage("持有人ID不能超过31个字节，且只能包含GBK字符", UiIcon::Exclamation);
        return kStatusBadInput;
    }
    uint32_t rv = kStatusKeyGone;
    bool gone = false;
    {
        auto lock = list.Lock();
        if (!list.Valid(index)) {
            gone = true;
        } else {
            UKeyListEntry& e = list.Entry(index);
            UKeyBaseInfo info = e.baseInfo;
            std::memcpy(info.holderId, probe.holderId, sizeof info.holderId);
            rv = WriteBaseInfo(e.application, info);
            if (rv == SAR_OK) e.baseInfo = info;
        }
    }
    if (gone) {
        ui.ShowMessage(kKeyGone, UiIcon::Exclamation);
        return rv;
    }
    const char* text = rv == SAR_OK ? "【UKEY信息更新成功】" : "【UKEY信息更新失败】";
    ui.ShowMessage(text, rv == SAR_OK ? UiIcon::Information : UiIcon::Error);
    ui.OutputLine(text, OutputKind::Entry);
    return rv;
}

}  // namespace keldor
