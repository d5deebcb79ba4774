// The process-wide device registry: one device per reader whose name carries the filter token,
// kept current by refresh, and the process-wide values the token layer shares (maximum command
// data size, exchange delay, last status word). All of it is touched only under the library lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "skf/device/device_winscard.h"

namespace ukeylink {

// The built-in reader filter list; only its first token selects readers and events.
constexpr const char* kReaderFilterList = "KX7000,vid_2f1a&pid_c3d5,kxpcsc";

std::string filter_list();
// The first token of the filter list, or empty when the list selects no reader.
std::string filter_token();

// The reader names pcsc-lite lists that contain the filter token (at most 32); empty on any
// PC/SC failure.
std::vector<std::string> list_readers(const std::string& filter_list);

class device_sc_manager {
public:
    // Marks known devices removed (state 2) or known (state 0) and adds new readers (state 1). A
    // device once removed stays removed until it is purged: its reader listed again is a new device.
    void refresh(int* removed, int* arrived, const std::string& filter_list);
    int refresh_count(const std::string& filter_list);
    // Deletes the removed devices. Their names are kept for the next removal report, so that a
    // caller waiting for events still hears of them.
    void purge_removed();
    // The card of this device is gone (or was swapped): it is disconnected and answers no more.
    void mark_removed(device_winscard* device);
    // Names of the removals not yet reported (those purged earlier, then the removed devices), in
    // order and once each, as many as fit `capacity` bytes with a NUL after each; the removed
    // devices are purged.
    std::vector<std::string> take_removals(std::size_t capacity);
    // Devices whose arrival no wait has reported yet and whose reader has no removal due.
    std::vector<device_winscard*> unreported_arrivals() const;
    // What the caller sees at its first wait is the baseline: nothing of it is reported.
    void take_baseline();
    bool baseline_taken() const { return baseline_taken_; }

    // The present (not removed) device of that name.
    device_winscard* find(const std::string& device_name) const;
    device_winscard* find_id(uint64_t id) const;
    std::vector<device_winscard*> devices() const;
    std::size_t device_count() const { return devices_.size(); }
    int reader_count() const { return reader_count_; }
    // Whether any refresh has run in this process (an enumeration, a connect, a wait).
    bool looked() const { return looked_; }
    void clear() {
        devices_.clear();
        removals_.clear();
        looked_ = false;
        baseline_taken_ = false;
    }

private:
    void remember_removal(const std::string& name);
    bool removal_due(const std::string& name) const;

    std::vector<std::unique_ptr<device_winscard>> devices_;
    std::vector<std::string> removals_;  // purged before any wait reported them
    bool baseline_taken_ = false;
    int reader_count_ = 0;
    bool looked_ = false;
    std::string last_filter_;
};

struct ProcessState {
    device_sc_manager registry;
    int max_command_data = 1024;  // M: N - 32 of the last connected token
    int exchange_delay_ms = 4;    // until the first connect
    int last_status_word = 0;
};

ProcessState& process_state();

}  // namespace ukeylink
