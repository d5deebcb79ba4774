// One PC/SC reader and the token in it: connecting with the recovery rules of pcsc-lite errors,
// carrying one APDU and keeping its answer, and the per-reader lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "skf/device/locks.h"

namespace ukeylink {

enum DeviceState : int {
    kStateKnown = 0,    // present and already known
    kStateArrived = 1,  // arrived since the last refresh
    kStateRemoved = 2,  // reader gone, waiting to be purged
    kStateUnknown = 3,
};

constexpr std::size_t kResponseBuffer = 2048;

class device_winscard {
public:
    explicit device_winscard(std::string reader_name);
    ~device_winscard();
    device_winscard(const device_winscard&) = delete;
    device_winscard& operator=(const device_winscard&) = delete;

    // Re-opens the PC/SC connection (the card itself is left alone); 0 or a PC/SC error.
    long connect();
    void disconnect();
    // Transmits one command and stores the answer; 0 or a PC/SC error.
    long send(const uint8_t* apdu, std::size_t length);
    // Hands over the stored answer (data, SW1, SW2) and wipes it: answers carry decrypted data.
    // 3 when fewer than 2 bytes are stored.
    int receive(uint8_t* buffer, std::size_t capacity, std::size_t* length);
    // As receive without the 2-byte check.
    int receive_raw(uint8_t* buffer, std::size_t capacity, std::size_t* length);

    const std::string& reader_name() const { return reader_; }
    // A device is listed under its reader name.
    const std::string& device_name() const { return reader_; }
    void set_serial(const char* text, std::size_t length);
    const std::string& serial() const { return serial_; }
    void set_state(int state) { state_ = state; }
    // Whether a wait has reported (or taken as its baseline) this device's arrival.
    bool arrival_reported() const { return arrival_reported_; }
    void set_arrival_reported(bool reported) { arrival_reported_ = reported; }
    int get_state() const { return state_; }
    // pcsc-lite tells removal through errors, never through a flag of the device.
    bool is_removed() const { return false; }
    // The last transmit failed because the card or its reader is no longer there, or because the
    // PC/SC service that held the connection stopped or was restarted.
    bool card_gone() const;
    bool connected() const { return card_ != 0; }
    // Unique for the life of the process, so a handle never mistakes a new device at a reused
    // address for the one it was made on.
    uint64_t id() const { return id_; }

    // The per-reader lock, shared so that a waiter survives the device's purge.
    std::shared_ptr<zq_mutex> reader_lock() const { return reader_lock_; }

private:
    long establish();

    uint64_t id_;
    std::string reader_;
    std::string serial_;
    int state_ = kStateArrived;
    bool arrival_reported_ = true;
    std::intptr_t context_ = 0;
    std::intptr_t card_ = 0;
    unsigned long protocol_ = 2;  // T=1
    uint8_t response_[kResponseBuffer]{};
    std::size_t response_length_ = 0;
    long last_error_ = 0;
    std::shared_ptr<zq_mutex> reader_lock_;
};

}  // namespace ukeylink
