// Waits and places the library uses, kept as process-wide settings so that tests can shorten the
// pauses and move the lock files out of the way. Nothing outside the tests changes them.
#pragma once

#include <atomic>
#include <string>

namespace ukeylink {

struct Settings {
    std::atomic<int> retry_pause_ms{200};         // between the three attempts of one command
    std::atomic<int> removed_card_wait_ms{1000};  // connect retry after SCARD_W_REMOVED_CARD
    std::atomic<int> event_settle_ms{100};        // after an event, before the registry refresh
    std::atomic<int> watch_first_wait_ms{2000};   // first status wait of a watch pass
    std::atomic<int> cancel_poll_ms{100};         // ten of these for the watch thread to end
    std::atomic<int> service_retry_ms{1000};      // watch thread, while the PC/SC service is away
};

Settings& settings();

// Folder of the lock files (library lock and per-reader locks); "/tmp" unless set.
std::string lock_dir();
void set_lock_dir(const std::string& dir);

}  // namespace ukeylink
