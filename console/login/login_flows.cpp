// The login dialog's two buttons.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/commands/device_commands.h"
#include "console/login/login.h"
#include "console/session/held_messages.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"

namespace keldor {

namespace {

// Texts for the message boxes; the second and third are used only by the registration.
constexpr char kNetworkFailure[] = "通讯失败,请检查网络";
constexpr char kRegisterNetworkFailure[] = "注册初始化失败，通讯失败";
constexpr char kRegisterHasAdministrators[] = "【TCP模式注册QTX，失败，QTX已有管理员";
// Compared with size(), so the limit counts bytes, not characters.
constexpr std::size_t kMaxPassword = 16;

// snprintf writes into a 512-byte buffer, so longer results are cut off. The arguments must match
// the format's conversions.
template <typename... Args>
std::string Format(const char* format, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The fields of the dialog; a clear message for the first one that is wrong.
bool ValidForm(UiPort& ui, const LoginForm& form) {
    // The host must be 1 to 15 characters and parse as a dotted IPv4 address. The checks run in
    // order and stop at the first bad field, each with its own box.
    in_addr address{};
    if (form.host.empty() || form.host.size() > kMaxHostLength ||
        inet_pton(AF_INET, form.host.c_str(), &address) != 1) {
        ui.ShowMessage("请输入正确的IP地址", UiIcon::Exclamation);
        return false;
    }
    if (form.port < 1 || form.port > 65535) {
        ui.ShowMessage("请输入1到65535之间的端口号", UiIcon::Exclamation);
        return false;
    }
    if (form.password.size() > kMaxPassword) {
        ui.ShowMessage("登录口令不能超过16个字符", UiIcon::Exclamation);
        return false;
    }
    return true;
}

// Closes the connection of a password session that did not come about.
void DropConnection(SessionState& s) {
    // Under the session mutex, the socket is closed, the transport and password-session mode are
    // cleared, and the DES key is wiped with OPENSSL_cleanse.
    std::lock_guard lock(s.mutex);
    if (s.socket >= 0) TcpClose(s.socket);
    s.socket = -1;
    s.transportMode = kTransportNone;
    s.passwordSession = kPasswordSessionNone;
    OPENSSL_cleanse(s.desKey, sizeof s.desKey);
    s.desKeyLength = 0;
}

// A fresh connection for a login or a registration. An earlier session ends here: its socket
// would otherwise be lost, and a pending notice of a pulled key no longer applies.
bool Connect(SessionState& s, const LoginForm& form, char localAddress[16]) {
    SessionReset(s);
    s.adminPulledFlag = 0;
    s.deviceHost = form.host;
    s.devicePort = form.port;
    // localAddress is 16 bytes. It is passed to TcpConnect here and later to OpenPasswordSession,
    // whose session is keyed by the console's local address.
    int sock = TcpConnect(form.host.c_str(), form.port, localAddress);
    if (sock < 0) return false;
    s.socket = sock;
    s.transportMode = kTransportTcp;
    return true;
}

// The password session of login step 3: the password session first, then the default one unless
// the first was refused for its password. A machine that refuses both for having administrators
// keeps that answer.
uint32_t OpenEitherPasswordSession(SessionState& s, const char* localAddress) {
    // How the cases resolve: a first result of kStatusWrongLoginPassword is returned without
    // trying the default session. A first failure X followed by a default success gives 0. X
    // followed by a default kStatusHasAdministrators keeps X.
    uint32_t tries = 0;
    uint32_t rv = OpenPasswordSession(s, localAddress, &tries);
    if (rv != 0 && rv != kStatusWrongLoginPassword) {
        uint32_t second = OpenDefaultSession(s, &tries);
        if (second != kStatusHasAdministrators) rv = second;
    }
    return rv;
}

void Report(UiPort& ui, const std::string& text, UiIcon icon) {
    // Logged as an entry line and shown in a box with the given icon.
    ui.OutputLine(text, OutputKind::Entry);
    ui.ShowMessage(text, icon);
}

bool LoginSucceeded(UiPort& ui, SessionState& s, UKeyList& list, bool administrator, const LoginForm& form,
                    const std::string& settingsPath, int dmkPresent, int featureCode, const std::string& text) {
    if (!CommitLogin(s, list, administrator, dmkPresent, featureCode)) {
        // The key went between the login and now: the session is over and the notice of the
        // pulled key is on its way; a box of our own would only stack on it.
        ui.OutputLine(Format("【TCP模式登录QTX[%s]，失败】 - [0X%08X]", form.host.c_str(), kStatusAdminPulled),
                      OutputKind::Entry);
        return false;
    }
    // Only a committed login rewrites cipher.ini with this host and port. The write's result does
    // not change the outcome.
    WriteConnectionSettings({form.host, form.port}, settingsPath);
    ui.ShowMessage(text, UiIcon::Information);
    ui.OutputLine(text, OutputKind::Entry);
    s.currentHost = form.host;
    return true;
}

bool AdministratorLogin(UiPort& ui, SessionState& s, UKeyList& list, const LoginForm& form,
                        const std::string& settingsPath) {
    // The picker must end with an administrator key chosen in use mode. Cancelling returns false
    // without any message from this function.
    if (!ui.PickUKey(RoleCode(UKeyRole::Administrator), PickMode::Use, true)) return false;
    std::string serial;
    {
        // Under the list lock, the chosen key's serial is copied for the success text and the key
        // is marked PIN-verified. This happens before AdminLogin takes the same lock again.
        auto lock = list.Lock();
        if (list.Valid(list.selected)) {
            UKeyListEntry& e = list.Entry(list.selected);
            serial = e.SerialNumber();
            e.pinVerified = 1;
        }
    }
    AdminLoginResult result;
    uint32_t rv = AdminLogin(s, list, form.host, form.port, &result);
    if (rv == 0) {
        return LoginSucceeded(ui, s, list, true, form, settingsPath, result.dmkPresent, result.featureCode,
                              Format("【TCP模式管理员[%s]登录QTX[%s]，成功】", serial.c_str(),
                                     form.host.c_str()));
    }
    const char* host = form.host.c_str();
    std::string text;
    // Known statuses get their own explanation. Any other is printed as eight hex digits, e.g.
    // 0x1234 appears as [0X00001234].
    if (rv == kStatusWrongLoginPassword) {
        text = Format("【TCP模式登录QTX[%s]，失败】 - 口令错误，剩余可尝试次数[%d]", host,
                      static_cast<int>(result.remainingTries));
    } else if (rv == kStatusServiceLocked) {
        text = Format("【TCP模式登录QTX[%s]，失败】 - TCP管理服务已被锁定", host);
    } else if (rv == kStatusUnknownAdministrator) {
        text = Format("【TCP模式登录QTX[%s]，失败】 - 管理员信息不存在，请重新注册", host);
    } else if (rv == kStatusAdministratorRevoked) {
        text = Format("【TCP模式登录QTX[%s]，失败】 - 管理员已失效", host);
    } else {
        text = Format("【TCP模式登录QTX[%s]，失败】 - [0X%08X]", host, rv);
    }
    Report(ui, text, UiIcon::Error);
    // AdminLogin has already closed the connection on failure; this clears the connected flag as
    // well.
    s.connected = 0;
    return false;
}

}  // namespace

bool CommitLogin(SessionState& s, UKeyList& list, bool administrator, int dmkPresent, int featureCode) {
    // The monitor ends an administrator session under this lock; checked and set under it, the
    // flags can never outlive the key.
    auto lock = list.Lock();
    // An administrator login commits only if the recorded admin key is still valid, the secure
    // session is on and a session key is held. A password login skips these checks.
    if (administrator && (!list.Valid(list.adminIndex) || s.secureSession.load() != 1 ||
                          s.sessionKey.load() == nullptr)) {
        return false;
    }
    s.deviceFeatureCode = featureCode;
    s.dmkPresent = dmkPresent;
    s.connected = 1;
    return true;
}

std::optional<ConnectionSettings> LoginDialogSettings(UiPort& ui, const std::string& path) {
    auto settings = ReadConnectionSettings(path);
    // A nullopt is turned into an error box and also handed back to the caller.
    if (!settings) ui.ShowMessage("获取配置文件信息失败!", UiIcon::Error);
    return settings;
}

bool LoginButton(UiPort& ui, SessionState& s, UKeyList& list, const LoginForm& form,
                 const std::string& settingsPath) {
    // The order is: form check, new connection, password session, DMK query, then the password
    // comparison. The password only decides once the device has answered.
    if (!ValidForm(ui, form)) return false;
    char local[16] = {};
    if (!Connect(s, form, local)) {
        ui.ShowMessage(kNetworkFailure, UiIcon::Error);
        return false;
    }
    uint32_t rv = OpenEitherPasswordSession(s, local);
    cmd::DmkCheckValue dmk;
    if (rv == 0) {
        // The session is marked as a test login before the DMK query is sent over it.
        s.passwordSession = kPasswordSessionTestLogin;
        rv = cmd::GetDmkCheckValue(s, &dmk);
    }
    if (rv != 0) {
        DropConnection(s);
        // On a machine with administrators, the password connection is dropped and the UKey login
        // takes over. That login opens its own connection to the same host and port.
        if (rv == kStatusHasAdministrators) return AdministratorLogin(ui, s, list, form, settingsPath);
        ui.ShowMessage(kNetworkFailure, UiIcon::Error);
        return false;
    }
    // A test login accepts only kDefaultPassword. An empty field gets the empty-password text and
    // any other text gets the wrong-password text; in both cases the session is reset.
    if (form.password.empty() || form.password != kDefaultPassword) {
        Report(ui, form.password.empty() ? "口令不能为空 " : "口令错误 ", UiIcon::Error);
        SessionReset(s);
        return false;
    }
    // The DMK state and feature code come from the reply fetched over the password session.
    return LoginSucceeded(ui, s, list, false, form, settingsPath, dmk.present() ? 1 : 0, dmk.featureCode,
                          Format("【TCP模式测试登录QTX[%s]，成功】", form.host.c_str()));
}

namespace {

uint32_t RegisterWithKey(UiPort& ui, SessionState& s, UKeyList& list, const LoginForm& form) {
    // This runs with the list locked by RegisterButton, so the selected entry's handles stay open
    // throughout.
    const int index = list.selected;
    if (!list.Valid(index)) {
        ui.ShowMessage("读取UKey信息失败，请检查是否已拔出", UiIcon::Error);
        return kStatusNoKeyChosen;
    }
    UKeyListEntry& e = list.Entry(index);
    const std::string serial = e.SerialNumber();
    // A key that already has the administrator role is limited to kAdminSlots registrations and
    // sends its serial. Any other key sends an empty serial.
    const bool isAdministrator = e.Role() == RoleCode(UKeyRole::Administrator);
    AdminRegistrationFile file{};
    uint32_t rv = ReadRoleFile(RoleCode(UKeyRole::Administrator), &file, e.application);
    if (rv != 0) {
        ui.ShowMessage("读取UKey信息失败，请检查是否已拔出", UiIcon::Error);
        return rv;
    }
    if (isAdministrator && file.count >= kAdminSlots) {
        ui.ShowMessage("该管理员UKEY已达到注册上限", UiIcon::Error);
        return kStatusOutOfRange;
    }

    // The form is checked only after the key's own checks. A bad form returns kStatusOutOfRange,
    // with ValidForm's box already shown.
    if (!ValidForm(ui, form)) return kStatusOutOfRange;
    char local[16] = {};
    if (!Connect(s, form, local)) {
        ui.ShowMessage(kRegisterNetworkFailure, UiIcon::Error);
        return kStatusConnectFailed;
    }
    rv = OpenEitherPasswordSession(s, local);
    if (rv != 0) {
        DropConnection(s);
        ui.ShowMessage(rv == kStatusHasAdministrators ? kRegisterHasAdministrators : kRegisterNetworkFailure,
                       UiIcon::Error);
        return rv;
    }
    // Every exit from this point on ends in SessionReset.
    s.passwordSession = kPasswordSessionRegistering;

    const char* host = form.host.c_str();
    cmd::RegisterRequestReply request;
    rv = cmd::RegisterRequest(s, isAdministrator ? serial : std::string(), &request);
    std::string refusal;
    // Three refusals are checked in order: the request fails, the key is already registered on
    // this machine, or the machine already has an administrator. The first that applies sets both
    // the text and the status.
    if (rv != 0) {
        refusal = Format("【TCP模式注册初始化QTX[%s]，失败[0X%08X]，请检查UKEY是否插好", host, rv);
    } else if (request.alreadyRegistered == 1) {
        refusal = Format("【TCP模式注册QTX[%s]，失败，该UKEY【%s】已注册过该QTX", host, serial.c_str());
        rv = kStatusOutOfRange;
    } else if (request.hasAdministrator != 0) {
        refusal = kRegisterHasAdministrators;
        rv = kStatusHasAdministrators;
    }
    int slot = -1;
    // The first free slot of the role file is chosen; the loop does not run at all once a refusal
    // is set.
    for (int i = 0; refusal.empty() && i < kAdminSlots; ++i) {
        if (file.slots[i].inUse == kSlotFree) {
            slot = i;
            break;
        }
    }
    if (refusal.empty() && slot < 0) {
        refusal = "注册超时，管理员已达到管理上限";
        rv = kStatusOutOfRange;
    }
    if (!refusal.empty()) {
        ui.ShowMessage(refusal, UiIcon::Error);
        SessionReset(s);
        return rv;
    }

    // The role file is read again, and its platform-key table is what the device's index is
    // checked against. A stored length below 64 or larger than the field also counts as not
    // personalised.
    rv = ReadRoleFile(RoleCode(UKeyRole::Administrator), &file, e.application);
    const int keyIndex = request.platformKeyIndex;
    if (rv == 0 && (keyIndex >= kPlatformKeyEntries || file.platformKeys[keyIndex].length < 64 ||
                    file.platformKeys[keyIndex].length > sizeof file.platformKeys[keyIndex].data)) {
        // The device names a platform key this key was not personalised with.
        rv = kStatusPlatformKeyMismatch;
    }
    ECCPUBLICKEYBLOB newKey{};
    // The new SM2 key pair is generated in the chosen slot's container. Only its public half is
    // sent to the device, as the last 32 bytes of each 64-byte coordinate field.
    if (rv == 0) rv = SKF_GenECCKeyPair(e.containers[slot], SGD_SM2_1, &newKey);
    cmd::RegisterConfirmReply confirm;
    if (rv == 0) {
        const PlatformKeyEntry& platform = file.platformKeys[keyIndex];
        std::vector<uint8_t> platformKey(platform.data, platform.data + platform.length);
        rv = cmd::RegisterConfirm(s, slot, serial, platformKey, newKey.XCoordinate + 32,
                                  newKey.YCoordinate + 32, &confirm);
    }
    if (rv == 0) {
        // The slot record is cleared and rebuilt. inUse is set to the slot's own number, which
        // AdminLogin requires before it will log in with that slot.
        AdminSlot& entry = file.slots[slot];
        entry = AdminSlot{};
        entry.registrationId = confirm.registrationId;
        entry.slotIndex = slot;
        // The identifier field receives the host's bytes, which ValidForm has limited to 15.
        std::memcpy(entry.identifier, form.host.data(), form.host.size());
        entry.platformKeyIndex = keyIndex;
        entry.inUse = slot;
        std::memcpy(entry.deviceText, confirm.deviceText, sizeof entry.deviceText);
        entry.deviceValue = confirm.deviceValue;
        // count grows only here, and it is this count that the registration limit check reads.
        ++file.count;
        rv = WriteRoleFile(RoleCode(UKeyRole::Administrator), &file, e.application);
    }
    if (rv == 0) {
        // The base info is changed in a copy and stored into the entry only after WriteBaseInfo
        // succeeds. A failed write therefore leaves the in-memory entry as it was.
        UKeyBaseInfo info = e.baseInfo;
        info.role = RoleCode(UKeyRole::Administrator);
        std::memset(info.makeTime, 0, sizeof info.makeTime);
        std::memcpy(info.makeTime, confirm.deviceText, sizeof confirm.deviceText);
        std::memset(info.deviceIp, 0, sizeof info.deviceIp);
        std::memcpy(info.deviceIp, form.host.data(), form.host.size());
        rv = WriteBaseInfo(e.application, info);
        if (rv == 0) e.baseInfo = info;
    }

    // Every failure other than the platform-key mismatch shows the same check-the-key message.
    if (rv == 0) {
        ui.ShowMessage("注册成功，请选择管理员登录管理QTX", UiIcon::Information);
    } else if (rv == kStatusPlatformKeyMismatch) {
        ui.ShowMessage(Format("【TCP模式注册QTX[%s]，失败，平台密钥对不匹配", host), UiIcon::Error);
    } else {
        ui.ShowMessage(Format("【TCP模式注册QTX[%s]，失败，请检查UKEY是否插好", host), UiIcon::Error);
    }
    SessionReset(s);
    return rv;
}

}  // namespace

uint32_t RegisterButton(UiPort& ui, SessionState& s, UKeyList& list, const LoginForm& form) {
    // Make mode picks a key to become an administrator. No choice returns kStatusNoKeyChosen
    // before anything is connected.
    if (!ui.PickUKey(RoleCode(UKeyRole::Administrator), PickMode::Make, false)) return kStatusNoKeyChosen;
    // Messages go through held, a UiPort that keeps them until Release.
    HeldMessages held(&ui);
    uint32_t rv;
    {
        // What the exchange itself shows waits as well, in its place among the flow's texts.
        SessionUiScope exchangeMessages(s, &held);
        // The key's handles stay the list's; the monitor waits until the registration is done.
        auto lock = list.Lock();
        rv = RegisterWithKey(held, s, list, form);
    }
    // Release runs after the block, so the list lock and the exchange's redirection have both
    // ended before any held message is shown.
    held.Release();
    return rv;
}

}  // namespace keldor
