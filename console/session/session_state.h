// The console's one session with a cipher machine: the connection, the key that protects the
// management channel, and the console-wide flags that decide which commands may run.
//
// One SessionState lives for the whole program; it is reset, never destroyed (SessionReset in
// secure_exchange.h). It is used on the user-interface thread, except for the fields the UKey
// monitor thread changes when the administrator's key is pulled out: those are atomic, so the
// ribbon may read them at any time, and the monitor changes them together under `mutex`
// (EndSecureSession), which SecureExchange holds while it chooses and applies the protection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "console/session/transport.h"

namespace keldor {

class UiPort;

// Transport modes: only TCP is ever opened (there is no serial link on this platform).
inline constexpr int kTransportNone = 0;
inline constexpr int kTransportTcp = 2;

// Password-session states.
inline constexpr int kPasswordSessionNone = 0;
inline constexpr int kPasswordSessionRegistering = 1;
inline constexpr int kPasswordSessionTestLogin = 2;

// AdminPulledFlag value while the notice of a pulled administrator key is pending.
inline constexpr int kAdminPulled = 2;

// DeviceFeatureCode that selects 32-byte key labels and key PINs (16 bytes otherwise).
inline constexpr int kWideLabelFeature = 12;

// The default password of the test login and the two password sessions.
inline constexpr char kDefaultPassword[] = "40917265";

struct SessionState {
    // --- the connection (set by the login) ---
    int transportMode = kTransportNone;
    int socket = -1;
    std::string deviceHost;  // host of the connection being made or in use
    int devicePort = 0;
    // Time limits of every exchange; tests shorten them.
    ExchangeLimits limits{};

    // --- the DES protection of a password session ---
    uint8_t desKey[16] = {};  // bytes 0-7 chosen by the console, 8-15 by the device
    int desKeyLength = 0;     // 16 once the DES session is established
    int passwordSession = kPasswordSessionNone;

    // --- the SM4 protection after an administrator login ---
    std::atomic<void*> sessionKey{nullptr};  // SKF key handle (HANDLE) of the agreed SM4 key
    std::atomic<int> secureSession{0};       // 1 once LoginConfirm succeeded
    std::atomic<int> adminPulledFlag{0};     // kAdminPulled while the pulled-key notice is pending
    // Set by SecureExchange when it answered the last request itself with kStatusAdminPulled
    // (nothing was sent), cleared when a request goes out: tells a -1 of the console from the
    // machine's.
    std::atomic<bool> lastRefusedPulled{false};
    // Set once the connection carried an administrator login (the SM4 session began on it) and
    // kept until SessionReset: such a connection never falls back to DES or plain, even after its
    // key is gone and the pulled-key notice has run.
    std::atomic<bool> adminConnection{false};

    // --- console-wide flags ---
    std::atomic<int> connected{0};          // 1 after a login of either kind; enables the ribbon
    std::atomic<int> dmkPresent{0};         // 1 when the DMK check value is not all zeros
    std::atomic<int> deviceFeatureCode{0};  // 0 disables the key commands; 12 widens labels
    std::string currentHost;    // host of the last successful login, for the dialogs
    int adminSlot = -1;         // registration slot (and container) used at login; -1 none

    // Where SecureExchange shows its own messages (a pulled administrator key, an SKF failure).
    // Without one those messages are dropped; the status code still reports the failure.
    UiPort* ui = nullptr;

    // Run by SessionReset after the session itself is cleared, outside the lock: the UKey list
    // sets it to put its selected index back to 0 and its administrator-key index to -1.
    std::function<void()> onReset;

    // Serialises the monitor thread's EndSecureSession with SecureExchange's use of the key.
    std::mutex mutex;

    // Width of a key label or key PIN field of the key commands.
    int LabelWidth() const { return deviceFeatureCode == kWideLabelFeature ? 32 : 16; }
};

}  // namespace keldor
