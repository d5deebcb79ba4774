// Logging in to a cipher machine and registering administrator keys: the two password sessions,
// the administrator login through the UKey, and the flows behind the login dialog's buttons
// "登录" and "注册管理员". Everything the person sees goes through the Ui port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/login/cipher_ini.h"
#include "console/session/session_state.h"
#include "console/session/ui_port.h"
#include "console/ukey/ukey_list.h"
#include "skf/interface/skf.h"

namespace keldor {

// Device statuses the login reacts to.
inline constexpr uint32_t kStatusWrongLoginPassword = 0xE0000605;  // remaining tries follow
inline constexpr uint32_t kStatusHasAdministrators = 0xE0000602;   // password sessions refused
inline constexpr uint32_t kStatusServiceLocked = 0xE0000407;
inline constexpr uint32_t kStatusAdministratorRevoked = 0xF016;
// Local failures of the login and the registration.
inline constexpr uint32_t kStatusNoKeyChosen = 0xFFFFFFFF;        // -1
inline constexpr uint32_t kStatusEchoMismatch = 0xFFFFFFFE;       // -2: the device did not echo Rc
inline constexpr uint32_t kStatusPlatformKeyMismatch = 0xFFFFFFEC;  // -20
inline constexpr uint32_t kStatusUnknownAdministrator = 0xFFFFFFEB;  // -21

// The identifier GM/T 0009 gives an SM2 signer who has none of its own.
inline constexpr char kSm2DefaultId[] = "1234567812345678";

// The SM2 signature input e = SM3(Z || data), Z made from the public key and the default
// identifier, computed on the key. digest receives 32 bytes; *digestLen its length. SKF status.
uint32_t Sm3WithId(DEVHANDLE device, const ECCPUBLICKEYBLOB* publicKey, const uint8_t* data,
                   std::size_t len, uint8_t* digest, ULONG* digestLen);

// The DES session of a machine without administrators, keyed by the password block and the
// console's local address. On success the session's DES key is set (16 bytes); with
// kStatusWrongLoginPassword *remainingTries tells how many tries are left.
uint32_t OpenPasswordSession(SessionState& s, const char* localAddress, uint32_t* remainingTries);

// The same keyed by the default password alone.
uint32_t OpenDefaultSession(SessionState& s, uint32_t* remainingTries);

struct AdminLoginResult {
    int dmkPresent = 0;
    int featureCode = 0;         // DeviceFeatureCode
    uint32_t remainingTries = 0;  // after kStatusWrongLoginPassword
};

// The administrator login with the list's selected key (its PIN verified): connects, authenticates
// the device and the key to each other, agrees the SM4 session key inside the key and confirms
// it. On success the secure session is on and the list records the administrator key and slot;
// on any failure the connection is closed and no session key is kept.
uint32_t AdminLogin(SessionState& s, UKeyList& list, const std::string& host, int port,
                    AdminLoginResult* result);

// The last step of a login that succeeded: sets DeviceFeatureCode, the DMK-present flag and the
// connected flag, under the UKey list lock. For an administrator login only while its key is still
// the session's (a key pulled since AdminLogin returned has ended the session): false, and nothing
// set, when it is gone.
bool CommitLogin(SessionState& s, UKeyList& list, bool administrator, int dmkPresent, int featureCode);

// What the login dialog holds when a button is pressed.
struct LoginForm {
    std::string host;
    int port = 0;
    std::string password = kDefaultPassword;  // the hidden password field
};

// The login dialog's fields as cipher.ini gives them; shows "获取配置文件信息失败!" and returns
// nullopt when the file can be neither read nor created.
std::optional<ConnectionSettings> LoginDialogSettings(UiPort& ui, const std::string& path = kCipherIniPath);

// The "登录" button. Returns true when the login succeeded and the dialog closes.
bool LoginButton(UiPort& ui, SessionState& s, UKeyList& list, const LoginForm& form,
                 const std::string& settingsPath = kCipherIniPath);

// The "注册管理员" button: registers a key chosen in the picker as an administrator of the
// machine. The session is reset afterwards in every case; the dialog stays open. Returns the
// status (0 on success).
uint32_t RegisterButton(UiPort& ui, SessionState& s, UKeyList& list, const LoginForm& form);

}  // namespace keldor
