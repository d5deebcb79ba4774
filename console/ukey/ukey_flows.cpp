#include "console/ukey/ukey_flows.h"

#include <cstdio>
#include <cstring>
#include <functional>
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

constexpr char kKeyGone[] = "请检查UKEY是否插好";

// Wipes the role file and writes a fresh base info; the text of the failure, or empty.
std::string WipeAndReset(UKeyListEntry& e, uint32_t role) {
    switch (static_cast<UKeyRole>(role)) {
        case UKeyRole::PowerOn:
        case UKeyRole::Configure:
        case UKeyRole::DmkComponent:
        case UKeyRole::Authorization:
        case UKeyRole::BackupKeyShare:
        case UKeyRole::KeyCipher: {
            std::vector<BYTE> zeros(kFormatWipeSize, 0);
            uint32_t rv = SKF_WriteFile(e.application, const_cast<LPSTR>(RoleFileName(role)), 0,
                                        zeros.data(), static_cast<ULONG>(zeros.size()));
            if (rv != SAR_OK) return FormatFailure(rv);
            break;
        }
        default:
            break;
    }
    UKeyBaseInfo info = FormattedBaseInfo(LocalTimeText());
    uint32_t rv = WriteBaseInfo(e.application, info);
    if (rv != SAR_OK) return FormatFailure(rv);
    e.baseInfo = info;
    return {};
}

enum class KeyWrite { Written, Gone, NotVerified };

// Runs write on the key once its PIN is verified, under the list lock: the key is found again by
// device name and serial, and its PIN state read, under the same lock as the write. A key that
// another key replaced in its reader (while a question or the edit was open) is not written; one
// whose PIN is not verified gets the PIN prompt first (outside the lock), once.
KeyWrite WriteVerifiedKey(UiPort& ui, UKeyList& list, const UKeyRef& key,
                          const std::function<void(UKeyListEntry&)>& write) {
    for (bool prompted = false;; prompted = true) {
        int index;
        {
            auto lock = list.Lock();
            index = IndexOf(list, key);
            if (index < 0) return KeyWrite::Gone;
            list.selected = index;
            if (list.Entry(index).pinVerified == 1) {
                write(list.Entry(index));
                return KeyWrite::Written;
            }
        }
        if (prompted || !ui.VerifyPin(index)) return KeyWrite::NotVerified;
    }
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
    UKeyRef key;
    {
        auto lock = list.Lock();
        role = list.Entry(index).Role();
        key = RefOf(list, index);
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

    // The texts wait until the list is unlocked: no message box stays open over the lock.
    std::string failure;
    KeyWrite done = WriteVerifiedKey(ui, list, key, [&](UKeyListEntry& e) { failure = WipeAndReset(e, role); });
    if (done == KeyWrite::NotVerified) return false;
    if (done == KeyWrite::Gone) failure = kKeyGone;
    if (!failure.empty()) {
        ui.ShowMessage(failure, failure == kKeyGone ? UiIcon::Exclamation : UiIcon::Error);
        return false;
    }
    ui.ShowMessage("UKEY格式化成功", UiIcon::Information);
    return true;
}

uint32_t UpdateHolderId(UiPort& ui, UKeyList& list, int index, std::string_view holderId) {
    return UpdateHolderId(ui, list, RefOf(list, index), holderId);
}

uint32_t UpdateHolderId(UiPort& ui, UKeyList& list, const UKeyRef& key, std::string_view holderId) {
    if (holderId.empty()) holderId = kEmptyHolderReplacement;
    UKeyBaseInfo probe{};
    if (!SetFieldUtf8(probe.holderId, holderId)) {
        ui.ShowMessage("持有人ID不能超过31个字节，且只能包含GBK字符", UiIcon::Exclamation);
        return kStatusBadInput;
    }
    uint32_t rv = kStatusKeyGone;
    KeyWrite done = WriteVerifiedKey(ui, list, key, [&](UKeyListEntry& e) {
        UKeyBaseInfo info = e.baseInfo;
        std::memcpy(info.holderId, probe.holderId, sizeof info.holderId);
        rv = WriteBaseInfo(e.application, info);
        if (rv == SAR_OK) e.baseInfo = info;
    });
    if (done == KeyWrite::NotVerified) return SAR_USER_NOT_LOGGED_IN;
    if (done == KeyWrite::Gone) {
        ui.ShowMessage(kKeyGone, UiIcon::Exclamation);
        return rv;
    }
    const char* text = rv == SAR_OK ? "【UKEY信息更新成功】" : "【UKEY信息更新失败】";
    ui.ShowMessage(text, rv == SAR_OK ? UiIcon::Information : UiIcon::Error);
    ui.OutputLine(text, OutputKind::Entry);
    return rv;
}

}  // namespace keldor
