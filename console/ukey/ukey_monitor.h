// The UKey monitor: a thread of its own that lists the keys present at start, then follows the
// token library's insertion and removal events and keeps the UKey list current. Pulling out the
// administrator key of the running session ends the secure session at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "console/session/session_state.h"
#include "console/ukey/ukey_list.h"

namespace keldor {

struct UKeyMonitorOptions {
    // Pause after each event before the keys are opened: a key just plugged in needs a moment
    // before it answers reliably.
    std::chrono::milliseconds settle{1000};
    // Pause after a failed wait, so that a missing smart-card service does not spin the thread.
    std::chrono::milliseconds retryPause{500};
    // A key that does not open when it arrives is tried again this many times, a settle apart.
    int openRetries = 3;
};

// Opens a key by its device name into entry (device, information, application, base info and
// all sixteen containers). On any failure whatever was opened is closed again and the SKF code
// returned; the entry is then unchanged.
uint32_t OpenUKey(const char* deviceName, UKeyListEntry& entry);

// Closes the containers, the application and the device of an entry.
void CloseUKey(UKeyListEntry& entry);

// The start-up pass: lists the present keys (at most 20) and adds each that opens, in order.
void ListPresentUKeys(UKeyList& list);

// One inserted key: added unless the list is full or the key does not open. False only when the
// key did not open (it may still be powering up).
bool HandleUKeyInserted(UKeyList& list, const char* deviceName);

// One removed key. A key whose device still answers with the same serial number stays. Removing
// the session's administrator key ends the secure session (EndSecureSession).
void HandleUKeyRemoved(UKeyList& list, SessionState& session, const char* deviceName);

class UKeyMonitor {
public:
    // Runs on the monitor thread after the start-up pass and after each batch of events; the GUI
    // re-posts it to its own thread.
    using Notify = std::function<void()>;

    UKeyMonitor(UKeyList& list, SessionState& session, Notify notify = {},
                UKeyMonitorOptions options = {});
    ~UKeyMonitor();
    UKeyMonitor(const UKeyMonitor&) = delete;
    UKeyMonitor& operator=(const UKeyMonitor&) = delete;

    // Starts the thread (once).
    void Start();
    // Ends the wait for events and joins the thread. Handles of the listed keys stay open.
    void Stop();

    // Completed passes (the start-up pass counts as one, each batch of events as one more).
    int Passes() const { return passes_.load(); }

private:
    void Run();
    // Sleeps unless Stop() comes first; false when stopping.
    bool Pause(std::chrono::milliseconds duration);

    UKeyList& list_;
    SessionState& session_;
    Notify notify_;
    UKeyMonitorOptions options_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> passes_{0};
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
};

}  // namespace keldor
