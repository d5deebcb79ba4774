// The PC/SC half of tests/support/pcsc_ukey.h.
#include "tests/support/pcsc_ukey.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <thread>

namespace testsupport {

// Polls the reader's state with a fresh PC/SC context until the card's presence matches `present`
// or the deadline passes.
bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A failing call (the service restarting, a reader not yet listed) is tried again until the
    // deadline with a new context.
    while (std::chrono::steady_clock::now() < deadline) {
        SCARDCONTEXT ctx = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        SCARD_READERSTATE rs{};
        rs.szReader = reader.c_str();
        // With UNAWARE, the first status call returns at once with the reader's current state.
        rs.dwCurrentState = SCARD_STATE_UNAWARE;
        bool reached = false, failed = false;
        while (!reached && !failed && std::chrono::steady_clock::now() < deadline) {
            // The 200 ms wait lets the loop check the deadline between changes.
            const LONG rv = SCardGetStatusChange(ctx, 200, &rs, 1);
            if (rv == static_cast<LONG>(SCARD_E_TIMEOUT)) continue;
            if (rv != SCARD_S_SUCCESS) {
                failed = true;
                break;
            }
            // A card that is present but mute counts as absent.
            const bool now = (rs.dwEventState & SCARD_STATE_PRESENT) && !(rs.dwEventState & SCARD_STATE_MUTE);
            reached = now == present;
            // Feeding back the event state without the CHANGED bit makes the next call wait for a
            // new change.
            rs.dwCurrentState = rs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        }
        SCardReleaseContext(ctx);
        if (reached) return true;
        // After a failure, wait briefly before making a new context.
        if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace testsupport
