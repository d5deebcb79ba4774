/*
 * Implements the key operations behind the management dialogs: role checks for a picked key, PIN
 * verification and change, the detail listing, the two registration listings, and adding and
 * removing administrator registrations on the device. Each access to a key entry happens under
 * UKeyList's lock and re-finds the key by index or UKeyRef, since keys can be pulled at any time;
 * messages are shown only after that lock is released. PIN buffers are wiped before the PIN
 * functions return, and the two administrator flows route their messages through HeldMessages
 * while the device exchange runs.
 */
#include "console/ukey/dialogs/ukey_manage.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console/commands/device_commands.h"
#include "console/session/command_loop.h"
#include "console/session/error_text.h"
#include "console/session/held_messages.h"
#include "console/login/login.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"
#include "console/ukey/ukey_flows.h"

namespace keldor {

namespace {

// Formats into a 256-byte buffer, so snprintf cuts longer text at 255 characters.
std::string Printf(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Empties the buffer after secret::Wipe runs over its bytes. CheckPin and ChangePin call this on
// every exit.
void Wipe(secret::Bytes& s) {
    secret::Wipe(s.data(), s.size());
    s.clear();
}

// The PIN as the C string the token library takes, in the wiping buffer.
secret::Bytes CString(const secret::Bytes& pin) {
    secret::Bytes z;
    // Reserving room for the terminator first keeps push_back from reallocating, so the PIN is
    // copied into exactly one allocation.
    z.reserve(pin.size() + 1);
    z.assign(pin.begin(), pin.end());
    z.push_back(0);
    return z;
}

char* Chars(secret::Bytes& z) { return reinterpret_cast<char*>(z.data()); }

// Reads exactly four bytes; for example, 01 A2 00 FF gives "01A200FF".
std::string Hex4(const uint8_t* bytes) {
    return Printf("%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

// Use mode accepts the exact role or, for a power-on request, an administrator key. In any other
// mode, an empty key always passes, an administrator key is refused unless the request is power-on
// or 14, and any other key passes only on the user's Yes. Example: Use mode, required power-on and
// an administrator key give true.
bool AcceptPickedRole(UiPort& ui, uint32_t required, PickMode mode, uint32_t type) {
    constexpr uint32_t kAdmin = RoleCode(UKeyRole::Administrator);
    constexpr uint32_t kPowerOn = RoleCode(UKeyRole::PowerOn);
    if (mode == PickMode::Use) {
        // An administrator key can serve as the power-on key.
        bool ok = type == required || (required == kPowerOn && type == kAdmin);
        if (!ok) ui.ShowMessage("选择的UKEY类型非法，请重试！", UiIcon::Exclamation);
        return ok;
    }
    if (type == RoleCode(UKeyRole::Empty)) return true;
    if (type == kAdmin && required != kPowerOn && required != 14) {
        ui.ShowMessage("选择的UKEY类型非法，请重试！", UiIcon::Exclamation);
        return false;
    }
    return ui.AskYesNo("该UKEY不是空UKEY，是否继续？", UiIcon::Question);
}

bool NeedsPinPrompt(UKeyList& list, int index, bool forcePin) {
    auto lock = list.Lock();
    // A missing row also counts as needing the prompt, so callers take the prompt path rather than
    // use an entry that is gone.
    return forcePin || !list.Valid(index) || list.Entry(index).pinVerified != 1;
}

PinCheck CheckPin(UiPort& ui, UKeyList& list, int index, secret::Bytes& pin) {
    return CheckPin(ui, list, RefOf(list, index), pin);
}

PinCheck CheckPin(UiPort& ui, UKeyList& list, const UKeyRef& key, secret::Bytes& pin) {
    // The deleter wipes pin on every return, including the length and missing-key exits.
    std::unique_ptr<secret::Bytes, void (*)(secret::Bytes*)> wipe(&pin, [](secret::Bytes* p) { Wipe(*p); });
    // Only the minimum length is checked here.
    if (pin.size() < kMinPinLength) {
        ui.ShowMessage("UKEY口令长度错误，必须是6-12个任意字符", UiIcon::Exclamation);
        return PinCheck::Retry;
    }
    ULONG remaining = 0;
    ULONG rv;
    {
        auto lock = list.Lock();
        int index = IndexOf(list, key);
        if (index < 0) {
            lock.unlock();
            ui.ShowMessage("请检查UKEY是否插好", UiIcon::Exclamation);
            return PinCheck::Retry;
        }
        UKeyListEntry& e = list.Entry(index);
        secret::Bytes z = CString(pin);
        rv = SKF_VerifyPIN(e.application, USER_TYPE, Chars(z), &remaining);
        // A failed verify clears a flag set earlier, so the next operation prompts again.
        e.pinVerified = rv == SAR_OK ? 1 : 0;
    }
    if (rv == SAR_OK) return PinCheck::Verified;
    // Only a wrong PIN reports the retries left; other codes are named by SkfErrorText.
    std::string text = rv == SAR_PIN_INCORRECT
                           ? Printf("口令验证错误-剩余重试次数【%d】次", static_cast<int>(remaining))
                           : "口令验证错误-" + std::string(SkfErrorText(rv));
    ui.ShowMessage(text, UiIcon::Exclamation);
    ui.OutputLine(text, OutputKind::Entry);
    return PinCheck::Retry;
}

bool ChangePin(UiPort& ui, UKeyList& list, int index, secret::Bytes& oldPin, secret::Bytes& newPin,
               secret::Bytes& confirm) {
    return ChangePin(ui, list, RefOf(list, index), oldPin, newPin, confirm);
}

bool ChangePin(UiPort& ui, UKeyList& list, const UKeyRef& key, secret::Bytes& oldPin, secret::Bytes& newPin,
               secret::Bytes& confirm) {
    struct Wiper {
        secret::Bytes *a, *b, *c;
        // Wipes all three buffers on every return path of ChangePin.
        ~Wiper() { Wipe(*a), Wipe(*b), Wipe(*c); }
    } wiper{&oldPin, &newPin, &confirm};
    // The confirmation is compared before the length, so a 5-character new PIN typed the same
    // twice passes this check and then fails on length.
    if (newPin != confirm) {
        ui.ShowMessage("两次输入的新口令不一致！", UiIcon::Exclamation);
        return false;
    }
    if (newPin.size() < kMinPinLength || newPin.size() > kMaxPinLength) {
        ui.ShowMessage("输入的口令长度不合法！", UiIcon::Exclamation);
        return false;
    }
    ULONG remaining = 0;
    ULONG rv;
    {
        auto lock = list.Lock();
        int index = IndexOf(list, key);
        if (index < 0) {
            lock.unlock();
            ui.ShowMessage("请检查UKEY是否插好", UiIcon::Exclamation);
            return false;
        }
        UKeyListEntry& e = list.Entry(index);
        secret::Bytes oldZ = CString(oldPin), newZ = CString(newPin);
        rv = SKF_ChangePIN(e.application, USER_TYPE, Chars(oldZ), Chars(newZ), &remaining);
        // A changed PIN drops the verified flag, so it has to be verified again before the next
        // operation that needs it.
        if (rv == SAR_OK) e.pinVerified = 0;
    }
    if (rv != SAR_OK) {
        // Every failure code gets this text with the retry count the key returned.
        ui.ShowMessage(Printf("UKEY口令校验失败，剩余重试次数-【%d】", static_cast<int>(remaining)),
                       UiIcon::Exclamation);
        return false;
    }
    ui.ShowMessage("【修改UKEY口令，成功】", UiIcon::Information);
    ui.OutputLine("【修改UKEY口令，成功】", OutputKind::Entry);
    return true;
}

void WriteUKeyDetails(UiPort& ui, UKeyList& list, int index) {
    std::vector<std::string> lines;
    {
        auto lock = list.Lock();
        // A key gone by now produces no output at all.
        if (!list.Valid(index)) return;
        const UKeyListEntry& e = list.Entry(index);
        const UKeyBaseInfo& b = e.baseInfo;
        uint32_t role = b.role;
        lines.push_back("UKEY序号  : " + e.SerialNumber());
        lines.push_back("UKEY类型  : " + UKeyRoleText(role));
        lines.push_back("格式化时间: " + FieldUtf8(b.formatTime));
        // An empty key has no make time to show.
        if (role != RoleCode(UKeyRole::Empty)) lines.push_back("制UKEY时间: " + FieldUtf8(b.makeTime));
        lines.push_back("持有人ID  : " + FieldUtf8(b.holderId));
        lines.push_back("发行者ID  : " + FieldUtf8(b.issuerId));
        int number = static_cast<int>(b.roleNumber);
        // Only these five roles add lines, and their number and check value come from the same two
        // base-info fields.
        switch (static_cast<UKeyRole>(role)) {
            case UKeyRole::PowerOn: lines.push_back("DMK校验值 : " + Hex4(b.checkValue)); break;
            case UKeyRole::DmkComponent:
                lines.push_back(Printf("DMK成份UKEY序号: %d", number));
                lines.push_back("DMK成份校验值: " + Hex4(b.checkValue));
                break;
            case UKeyRole::Authorization: lines.push_back(Printf("授权UKEY标识: %d", number)); break;
            case UKeyRole::BackupKeyShare: lines.push_back(Printf("密钥备份UKEY标识 : %d", number)); break;
            case UKeyRole::KeyCipher: lines.push_back(Printf("密钥存储UKEY标识 : %d", number)); break;
            default: break;
        }
    }
    ui.OutputLine("【获取UKEY信息，成功】", OutputKind::Entry);
    for (const auto& line : lines) ui.OutputLine(line, OutputKind::Detail);
}

bool KeyRegistrationRows(UiPort& ui, UKeyList& list, int index, std::vector<ManaInfoRow>& rows) {
    rows.clear();
    auto file = std::make_unique<AdminRegistrationFile>();
    uint32_t rv;
    {
        auto lock = list.Lock();
        // A row that is no longer valid is treated like a removed device and gives the same
        // message as a failed read.
        rv = list.Valid(index) ? ReadRoleFile(RoleCode(UKeyRole::Administrator), file.get(),
                                              list.Entry(index).application)
                               : SAR_DEVICE_REMOVED;
    }
    if (rv != SAR_OK) {
        ui.ShowMessage("管理员信息获取失败，请检查管理员UKEY是否插好", UiIcon::Exclamation);
        return false;
    }
    int n = 0;
    for (const AdminSlot& slot : file->slots) {
        if (slot.inUse == kSlotFree) continue;
        // Numbers count in-use slots only, so free slots leave no gap; in-use slots 0 and 3 become
        // rows 0001 and 0002.
        rows.push_back({Printf("%04d", ++n), FieldUtf8(slot.identifier), FieldUtf8(slot.deviceText)});
    }
    return true;
}

bool DeviceAdministratorRows(UiPort& ui, SessionState& session, std::vector<ManaInfoRow>& rows) {
    rows.clear();
    std::vector<uint8_t> map;
    if (cmd::OpenAdministratorList(session) != 0 || cmd::GetAdministratorMap(session, &map) != 0) {
        ui.ShowMessage("获取失败，请检查管理员UKEY是否插好", UiIcon::Exclamation);
        return false;
    }
    // An entry the device will not give stays a blank row; a session that went away (the key
    // pulled while the list was read) ends the list with one message, not one per slot.
    CommandLoop loop = RunCommandLoop(session, cmd::AdministratorSlots(map), [&](int slot) {
        cmd::AdministratorEntry entry;
        uint32_t rv = cmd::GetAdministratorEntry(session, slot, &entry);
        if (!SessionGone(session, rv)) {
            // Each entry the device answers for, or fails on, gets the next number; the third row
            // added is 0003.
            ManaInfoRow row{Printf("%04d", static_cast<int>(rows.size()) + 1), {}, {}};
            if (rv == 0) {
                row.first = entry.serial;
                row.second = entry.registrationTime;
            }
            rows.push_back(std::move(row));
        }
        return rv;
    });
    // Partial rows are dropped, so the caller never shows a list cut short by a pulled key.
    if (loop.Gone()) {
        rows.clear();
        ui.ShowMessage("获取失败，请检查管理员UKEY是否插好", UiIcon::Exclamation);
        return false;
    }
    return true;
}

namespace {

bool RemoveAdministratorRightHeld(UiPort& ui, UKeyList& list, SessionState& session,
                                  const std::vector<int>& rows);
uint32_t AddAdministratorHeld(UiPort& ui, UKeyList& list, SessionState& session, int index);

}  // namespace

// The device commands of these two run under the list lock; what the exchange itself would show
// then (a pulled key, an SKF failure) waits with the flow's own texts until the lock is released.
bool RemoveAdministratorRight(UiPort& ui, UKeyList& list, SessionState& session,
                              const std::vector<int>& rows) {
    // held is declared first, so it is destroyed after the scope that routes the session's
    // messages to it.
    HeldMessages held(&ui);
    SessionUiScope scope(session, &held);
    return RemoveAdministratorRightHeld(held, list, session, rows);
}

uint32_t AddAdministrator(UiPort& ui, UKeyList& list, SessionState& session, int index) {
    HeldMessages held(&ui);
    SessionUiScope scope(session, &held);
    return AddAdministratorHeld(held, list, session, index);
}

namespace {

bool RemoveAdministratorRightHeld(UiPort& ui, UKeyList& list, SessionState& session,
                                  const std::vector<int>& rows) {
    // The selection and the confirmation come before the lock is taken, so neither box is shown
    // while it is held.
    int index = SelectOneUKey(ui, list, rows);
    if (index < 0) return false;
    if (!ui.AskYesNo("您确定要取消该管理员对该QTX的管理权限吗", UiIcon::Question)) return false;

    auto lock = list.Lock();
    // Only the key the session is using as administrator can give up its registration.
    if (!list.Valid(index) || index != list.adminIndex ||
        list.Entry(index).Role() != RoleCode(UKeyRole::Administrator)) {
        lock.unlock();
        ui.ShowMessage("请选择正在使用的管理员UKEY！", UiIcon::Exclamation);
        return false;
    }
    UKeyListEntry& e = list.Entry(index);
    auto file = std::make_unique<AdminRegistrationFile>();
    if (ReadRoleFile(RoleCode(UKeyRole::Administrator), file.get(), e.application) != SAR_OK) {
        lock.unlock();
        ui.ShowMessage("读取管理员信息失败，请检查是否已拔出", UiIcon::Exclamation);
        return false;
    }
    // The slot recorded by the session wins, with the list's slot as the fallback. Either must lie
    // within the registration file's slots.
    int slotIndex = session.adminSlot >= 0 ? session.adminSlot : list.adminSlot;
    if (slotIndex < 0 || slotIndex >= kAdminSlots) {
        lock.unlock();
        ui.ShowMessage("读取管理员信息失败，请检查是否已拔出", UiIcon::Exclamation);
        return false;
    }
    AdminSlot& slot = file->slots[slotIndex];
    // Nothing on the key has been written yet, so a refused device command leaves the key's file
    // as it was.
    if (cmd::RemoveAdministrator(session, slot.registrationId) != 0) {
        lock.unlock();
        ui.ShowMessage("检查管理员UKEY是否已经插好！", UiIcon::Exclamation);
        return false;
    }
    // The machine no longer knows this administrator: whatever becomes of the key's records, the
    // session has no rights left and ends here.
    auto endSession = [&session] {
        SessionReset(session);
        session.adminPulledFlag = 0;
    };
    // The slot is zeroed and marked free in the loaded copy, and count is decremented but never
    // below zero.
    std::memset(&slot, 0, sizeof slot);
    slot.slotIndex = -1;
    slot.inUse = kSlotFree;
    if (file->count > 0) --file->count;
    if (WriteRoleFile(RoleCode(UKeyRole::Administrator), file.get(), e.application) != SAR_OK) {
        lock.unlock();
        ui.ShowMessage("更新管理员注销信息失败，请检查是否已拔出", UiIcon::Exclamation);
        endSession();
        // The device has already dropped the registration, so this still counts as removed and the
        // session ends.
        return true;
    }
    list.adminIndex = -1;

    std::string now = LocalTimeText();
    UKeyBaseInfo info = e.baseInfo;
    bool anyLeft = false;
    for (const AdminSlot& s : file->slots) anyLeft = anyLeft || s.inUse != kSlotFree;
    // With registrations left, the key stays an administrator with a new make time; with none
    // left, it gets freshly formatted base info.
    if (anyLeft) {
        SetFieldUtf8(info.makeTime, now);
    } else {
        info = FormattedBaseInfo(now);
    }
    // The base info is written before the news is shown: no message box stays open over the list
    // lock, which the monitor thread needs for every key event.
    uint32_t rv = WriteBaseInfo(e.application, info);
    // The cached base info changes only if the key took the write.
    if (rv == SAR_OK) e.baseInfo = info;
    lock.unlock();
    ui.ShowMessage("QTX管理员注销成功！", UiIcon::Information);
    ui.OutputLine("QTX管理员管理员注销成功", OutputKind::Entry);
    // A failed base-info write is reported after the success message, since the device
    // registration itself is already gone.
    if (rv != SAR_OK) ui.ShowMessage(Printf("QTX管理员注销失败-[0x%8X]", rv), UiIcon::Exclamation);
    endSession();
    return true;
}

// Runs the whole device exchange under the list lock. It reads the key's registration file, asks
// the device, picks a free slot, makes a key pair in that slot's container, confirms with the
// device, and then writes the file and base info. After the request, each step runs only while rv
// is still 0, and every message waits until the lock is released.
uint32_t AddAdministratorHeld(UiPort& ui, UKeyList& list, SessionState& session, int index) {
    auto lock = list.Lock();
    if (!list.Valid(index)) {
        lock.unlock();
        ui.ShowMessage("请检查UKEY是否插好", UiIcon::Exclamation);
        return SAR_DEVICE_REMOVED;
    }
    UKeyListEntry& e = list.Entry(index);
    const std::string serial = e.SerialNumber();
    const bool isAdmin = e.Role() == RoleCode(UKeyRole::Administrator);
    auto file = std::make_unique<AdminRegistrationFile>();
    uint32_t rv = ReadRoleFile(RoleCode(UKeyRole::Administrator), file.get(), e.application);
    if (rv != SAR_OK) {
        lock.unlock();
        ui.ShowMessage("读取UKey信息失败，请检查是否已拔出", UiIcon::Exclamation);
        return rv;
    }
    // Only an administrator key is checked against the registration limit.
    if (isAdmin && file->count >= static_cast<uint32_t>(kAdminSlots)) {
        lock.unlock();
        ui.ShowMessage("该管理员UKEY已达到注册上限", UiIcon::Exclamation);
        return kStatusOutOfRange;
    }

    cmd::RegisterRequestReply request;
    // Only an administrator key sends its serial; any other key asks with an empty one.
    rv = cmd::RegisterRequest(session, isAdmin ? serial : std::string(), &request);
    std::string refusal;
    if (rv != 0) {
        lock.unlock();
        ui.ShowMessage(Printf("【添加管理员，失败[0X%08X]，请检查UKEY是否插好", rv), UiIcon::Error);
        // A failed request also ends the session.
        SessionReset(session);
        return rv;
    }
    if (request.alreadyRegistered == 1) {
        refusal = Printf("【添加管理员，失败，该UKEY【%s】可管理该QTX", serial.c_str());
    } else if (request.hasAdministrator != 0) {
        refusal = Printf("【添加管理员[%s]，失败，QTX不可再添加", serial.c_str());
    }
    int slot = -1;
    // The free-slot search runs only when no refusal has been found yet, and the first free slot
    // wins.
    for (int i = 0; refusal.empty() && i < kAdminSlots; ++i) {
        if (file->slots[i].inUse == kSlotFree) {
            slot = i;
            break;
        }
    }
    if (refusal.empty() && slot < 0) refusal = "添加管理员超时，管理员已达管理上限";
    if (!refusal.empty()) {
        lock.unlock();
        ui.ShowMessage(refusal, UiIcon::Error);
        return kStatusOutOfRange;
    }

    const int keyIndex = request.platformKeyIndex;
    // The platform key named by the device must exist in the file with a length from 64 up to its
    // buffer size. Otherwise the chain stops with kStatusPlatformKeyMismatch.
    if (keyIndex >= kPlatformKeyEntries || file->platformKeys[keyIndex].length < 64 ||
        file->platformKeys[keyIndex].length > sizeof file->platformKeys[keyIndex].data) {
        rv = kStatusPlatformKeyMismatch;  // the device names a platform key this key lacks
    }
    ECCPUBLICKEYBLOB newKey{};
    if (rv == 0) rv = SKF_GenECCKeyPair(e.containers[slot], SGD_SM2_1, &newKey);
    cmd::RegisterConfirmReply confirm;
    if (rv == 0) {
        const PlatformKeyEntry& platform = file->platformKeys[keyIndex];
        std::vector<uint8_t> platformKey(platform.data, platform.data + platform.length);
        // The +32 offsets pass the second half of each 64-byte coordinate field of the new public
        // key.
        rv = cmd::RegisterConfirm(session, slot, serial, platformKey, newKey.XCoordinate + 32,
                                  newKey.YCoordinate + 32, &confirm);
    }
    const std::string host = session.currentHost;
    if (rv == 0) {
        AdminSlot& entry = file->slots[slot];
        entry = AdminSlot{};
        entry.registrationId = confirm.registrationId;
        entry.slotIndex = slot;
        // The slot was value-initialized just above, so copying at most size-1 bytes keeps the
        // identifier terminated; deviceIp below is cleared first for the same reason.
        std::memcpy(entry.identifier, host.data(), std::min(host.size(), sizeof entry.identifier - 1));
        entry.platformKeyIndex = keyIndex;
        entry.inUse = slot;
        std::memcpy(entry.deviceText, confirm.deviceText, sizeof entry.deviceText);
        entry.deviceValue = confirm.deviceValue;
        // The count rises only in this in-memory copy, and it reaches the key only if
        // WriteRoleFile succeeds.
        ++file->count;
        rv = WriteRoleFile(RoleCode(UKeyRole::Administrator), file.get(), e.application);
    }
    if (rv == 0) {
        UKeyBaseInfo info = e.baseInfo;
        // The key becomes an administrator key, with the device's text as its make time and the
        // connected host as its device IP.
        info.role = RoleCode(UKeyRole::Administrator);
        std::memset(info.makeTime, 0, sizeof info.makeTime);
        std::memcpy(info.makeTime, confirm.deviceText, sizeof confirm.deviceText);
        std::memset(info.deviceIp, 0, sizeof info.deviceIp);
        std::memcpy(info.deviceIp, host.data(), std::min(host.size(), sizeof info.deviceIp - 1));
        rv = WriteBaseInfo(e.application, info);
        if (rv == 0) e.baseInfo = info;
    }
    lock.unlock();
    if (rv == 0) {
        ui.ShowMessage("添加管理员成功", UiIcon::Information);
    } else if (rv == kStatusPlatformKeyMismatch) {
        // A mismatch has its own text; every other failure code ends with the check-the-key
        // message.
        ui.ShowMessage(Printf("【添加管理员[%s]，失败，平台密钥对不匹配", serial.c_str()), UiIcon::Error);
    } else {
        ui.ShowMessage(Printf("【添加管理员[%s]，失败，请检查UKEY是否插好", serial.c_str()), UiIcon::Error);
    }
    return rv;
}

}  // namespace

}  // namespace keldor
