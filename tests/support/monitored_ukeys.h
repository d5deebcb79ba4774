// The console's key list as a test program that plugs real (virtual) keys sees it: one UKey monitor
// for the whole program, started before any key is plugged in, as the console runs it; and the
// picker's answer that selects a listed key after checking its PIN on the key itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "console/session/session_state.h"
#include "console/ukey/ukey_list.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/support/scripted_ui.h"

namespace testsupport {

inline bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Starts the monitor of `list` for the session (whose reset forgets the selection and the
// administrator key, as the window's does). Returns it once it has made its start-up listing, so
// that each key plugged in afterwards reaches the list as an insertion; nullptr if it never did.
inline keldor::UKeyMonitor* StartMonitor(keldor::UKeyList& list, keldor::SessionState& s) {
    s.onReset = [&list] {
        auto lock = list.Lock();
        list.selected = 0;
        list.adminIndex = -1;
    };
    auto* monitor = new keldor::UKeyMonitor(list, s);
    monitor->Start();
    if (!Eventually([monitor] { return monitor->Passes() >= 1; })) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return monitor;
}

// Stops the monitor and lets go of every key still listed.
inline void StopMonitor(keldor::UKeyMonitor* monitor, keldor::UKeyList& list) {
    delete monitor;
    auto lock = list.Lock();
    for (int i = 0; i < list.Count(); ++i) keldor::CloseUKey(list.Entry(i));
    list.Clear();
}

// The picker's answer: the key in `reader`, after its PIN was checked on the key itself.
inline std::function<bool(const ScriptedUi::Pick&)> PickVerified(keldor::UKeyList& list, std::string reader,
                                                                 std::string pin) {
    return [&list, reader = std::move(reader), pin = std::move(pin)](const ScriptedUi::Pick&) {
        auto lock = list.Lock();
        int index = list.Find(reader);
        if (index < 0) return false;
        keldor::UKeyListEntry& e = list.Entry(index);
        ULONG retries = 0;
        if (SKF_VerifyPIN(e.application, USER_TYPE, const_cast<LPSTR>(pin.c_str()), &retries) != SAR_OK) return false;
        e.pinVerified = 1;
        list.selected = index;
        return true;
    };
}

}  // namespace testsupport
