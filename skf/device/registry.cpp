#include "skf/device/registry.h"

#include <algorithm>
#include <cstring>

#include "skf/device/pcsc_table.h"

namespace ukeylink {

namespace {

std::vector<std::string> split_filter(const std::string& list) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (tokens.size() < 3) {
        const std::size_t comma = list.find(',', start);
        tokens.push_back(list.substr(start, std::min<std::size_t>(comma - start, 64)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return tokens;
}

}  // namespace

std::string filter_list() {
    // Copied once, as the library did at load, into a 64-byte slot.
    static const std::string copy = std::string(kReaderFilterList).substr(0, 63);
    return copy;
}

std::string filter_token() {
    const auto tokens = split_filter(filter_list());
    // A list without a second token, or with an empty first one, selects nothing.
    if (tokens.size() < 2 || tokens[0].empty()) return {};
    return tokens[0];
}

std::vector<std::string> list_readers(const std::string& list) {
    std::vector<std::string> out;
    const auto tokens = split_filter(list);
    if (tokens.size() < 2 || tokens[0].empty()) return out;
    const std::string& token = tokens[0];
    SCARDCONTEXT ctx = 0;
    if (pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return out;
    char names[1024];
    DWORD length = sizeof names;
    const LONG rv = pcsc().ListReaders(ctx, nullptr, names, &length);
    if (rv != SCARD_S_SUCCESS || length == 0 || length > sizeof names) {
        (void)pcsc().ReleaseContext(ctx);
        return out;
    }
    names[sizeof names - 1] = '\0';
    std::vector<std::string> matching;
    for (std::size_t pos = 0; pos < length && names[pos] && matching.size() < 32;) {
        const std::size_t n = strnlen(names + pos, length - pos);
        std::string name(names + pos, std::min<std::size_t>(n, 255));
        if (name.find(token) != std::string::npos) matching.push_back(std::move(name));
        pos += n + 1;
    }
    // A USB token brings its own reader, so a reader of the token model is a token. Readers that
    // outlive their card (pcsc-lite's virtual and fixed readers) count only while a card is in:
    // pulling the card out then removes the device, as pulling the token out would.
    if (!matching.empty()) {
        std::vector<SCARD_READERSTATE> states(matching.size());
        for (std::size_t i = 0; i < matching.size(); ++i) {
            std::memset(&states[i], 0, sizeof states[i]);
            states[i].szReader = matching[i].c_str();
            states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        const LONG st = pcsc().GetStatusChange(ctx, 0, states.data(), static_cast<DWORD>(states.size()));
        if (st == SCARD_S_SUCCESS || st == static_cast<LONG>(SCARD_E_TIMEOUT)) {
            for (std::size_t i = 0; i < matching.size(); ++i)
                if (states[i].dwEventState & SCARD_STATE_PRESENT) out.push_back(matching[i]);
        }
    }
    (void)pcsc().ReleaseContext(ctx);
    return out;
}

void device_sc_manager::refresh(int* removed, int* arrived, const std::string& list) {
    last_filter_ = list;
    looked_ = true;
    const auto readers = list_readers(list);
    reader_count_ = static_cast<int>(readers.size());
    int gone = 0, added = 0;
    for (auto& device : devices_) {
        if (device->get_state() == kStateRemoved) {
            ++gone;
        } else if (std::find(readers.begin(), readers.end(), device->reader_name()) == readers.end()) {
            mark_removed(device.get());
            ++gone;
        } else {
            device->set_state(kStateKnown);
        }
    }
    for (const auto& reader : readers) {
        if (!find(reader)) {
            devices_.push_back(std::make_unique<device_winscard>(reader));
            devices_.back()->set_state(kStateArrived);
            devices_.back()->set_arrival_reported(false);
            ++added;
        }
    }
    if (removed) *removed = gone;
    if (arrived) *arrived = added;
}

int device_sc_manager::refresh_count(const std::string& list) {
    refresh(nullptr, nullptr, list);
    return reader_count_;
}

void device_sc_manager::remember_removal(const std::string& name) {
    if (std::find(removals_.begin(), removals_.end(), name) == removals_.end()) removals_.push_back(name);
}

void device_sc_manager::mark_removed(device_winscard* device) {
    device->disconnect();
    device->set_state(kStateRemoved);
}

void device_sc_manager::purge_removed() {
    // A card nobody was told of (one that failed its first exchange while still powering up, say)
    // owes no removal: remembering one would hold back the report of the card now in its reader.
    for (const auto& d : devices_)
        if (d->get_state() == kStateRemoved && d->arrival_reported()) remember_removal(d->device_name());
    std::erase_if(devices_, [](const auto& d) { return d->get_state() == kStateRemoved; });
}

std::vector<std::string> device_sc_manager::take_removals(std::size_t capacity) {
    purge_removed();
    std::vector<std::string> taken;
    std::size_t used = 0;
    auto it = removals_.begin();
    for (; it != removals_.end() && used + it->size() + 1 <= capacity; ++it) {
        used += it->size() + 1;
        taken.push_back(std::move(*it));
    }
    // What does not fit stays for the next report.
    removals_.erase(removals_.begin(), it);
    return taken;
}

bool device_sc_manager::removal_due(const std::string& name) const {
    if (std::find(removals_.begin(), removals_.end(), name) != removals_.end()) return true;
    for (const auto& d : devices_)
        if (d->get_state() == kStateRemoved && d->arrival_reported() && d->device_name() == name) return true;
    return false;
}

std::vector<device_winscard*> device_sc_manager::unreported_arrivals() const {
    std::vector<device_winscard*> out;
    // A reader's new card is reported only after its old card's removal.
    for (const auto& d : devices_)
        if (d->get_state() != kStateRemoved && !d->arrival_reported() && !removal_due(d->device_name()))
            out.push_back(d.get());
    return out;
}

void device_sc_manager::take_baseline() {
    for (const auto& d : devices_) d->set_arrival_reported(true);
    removals_.clear();
    baseline_taken_ = true;
}

device_winscard* device_sc_manager::find(const std::string& name) const {
    for (const auto& device : devices_)
        if (device->device_name() == name && device->get_state() != kStateRemoved) return device.get();
    return nullptr;
}

device_winscard* device_sc_manager::find_id(uint64_t id) const {
    for (const auto& device : devices_)
        if (device->id() == id) return device.get();
    return nullptr;
}

std::vector<device_winscard*> device_sc_manager::devices() const {
    std::vector<device_winscard*> out;
    for (const auto& d : devices_) out.push_back(d.get());
    return out;
}

ProcessState& process_state() {
    // Emptied by the library's unload hook rather than destroyed, so no exit order matters.
    static ProcessState* state = new ProcessState;
    return *state;
}

}  // namespace ukeylink
