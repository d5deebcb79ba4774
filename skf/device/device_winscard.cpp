/*
 * Drives one PC/SC reader through the pcsc() function table. connect() opens a context and a
 * shared T=0/T=1 connection. send() transmits one APDU into the fixed response buffer, and
 * receive() or receive_raw() copy that answer out once and wipe it. Some failures are handled on
 * the spot: a stopped service reopens the context, and a reset or removed card is reconnected and
 * the command sent again once. The result of the last transmit is kept so that card_gone() can
 * classify it.
 */
#include "skf/device/device_winscard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "skf/crypto/soft_crypto.h"
#include "skf/device/pcsc_table.h"
#include "skf/device/settings.h"

namespace ukeylink {

// Context and card handles are kept in std::intptr_t fields, so they must fit without truncation.
static_assert(sizeof(SCARDCONTEXT) <= sizeof(std::intptr_t) && sizeof(SCARDHANDLE) <= sizeof(std::intptr_t));

namespace {
// pcsc-lite's SCARD_PCI_T1 points into the library; a request of our own serves any table.
const SCARD_IO_REQUEST kT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// Pre-increment makes the first id 1, and the atomic gives concurrent constructors distinct ids.
uint64_t next_device_id() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}
}  // namespace

device_winscard::device_winscard(std::string reader_name)
    : id_(next_device_id()),
      reader_(std::move(reader_name)),
      // Named mutexes were limited to 63 characters with their prefix.
      reader_lock_(std::make_shared<zq_mutex>(("Global\\" + reader_).substr(0, 63))) {}

device_winscard::~device_winscard() {
    disconnect();
    // The buffer may still hold an answer that was never taken, possibly with decrypted data.
    Wipe(response_, sizeof response_);
}

void device_winscard::set_serial(const char* text, std::size_t length) {
    // The length is capped at 256 and strnlen stops at the first NUL, so text need not be
    // terminated within length.
    serial_.assign(text, strnlen(text, std::min<std::size_t>(length, 256)));
}

// Zeroing both handles makes repeated calls harmless and lets connected() report false.
void device_winscard::disconnect() {
    if (card_) (void)pcsc().Disconnect(static_cast<SCARDHANDLE>(card_), SCARD_LEAVE_CARD);
    if (context_) (void)pcsc().ReleaseContext(static_cast<SCARDCONTEXT>(context_));
    card_ = 0;
    context_ = 0;
}

long device_winscard::establish() {
    SCARDCONTEXT ctx = 0;
    const LONG rv = pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv != SCARD_S_SUCCESS) return rv;
    context_ = static_cast<std::intptr_t>(ctx);
    return 0;
}

long device_winscard::connect() {
    disconnect();
    if (long rv = establish()) return rv;
    LONG last = SCARD_E_READER_UNAVAILABLE;
    // Up to 10 tries. A removed card sleeps for the configured wait, a stopped service gets a
    // fresh context, and any other error is retried at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCARDHANDLE card = 0;
        DWORD active = 0;
        last = pcsc().Connect(static_cast<SCARDCONTEXT>(context_), reader_.c_str(), SCARD_SHARE_SHARED, kProtocols,
                              &card, &active);
        if (last == SCARD_S_SUCCESS) {
            card_ = static_cast<std::intptr_t>(card);
            protocol_ = active;
            return 0;
        }
        if (last == static_cast<LONG>(SCARD_W_REMOVED_CARD)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(settings().removed_card_wait_ms.load()));
        } else if (last == static_cast<LONG>(SCARD_E_SERVICE_STOPPED)) {
            disconnect();
            // A failed re-establish ends the loop with its own error and no context held.
            if (long rv = establish()) return rv;
        }
    }
    // After ten failures nothing stays open and the last PC/SC error is returned.
    disconnect();
    return last;
}

long device_winscard::send(const uint8_t* apdu, std::size_t length) {
    // Clearing first means a failed exchange never leaves an earlier answer for receive().
    std::memset(response_, 0, sizeof response_);
    response_length_ = 0;
    DWORD received = sizeof response_;
    LONG rv = pcsc().Transmit(static_cast<SCARDHANDLE>(card_), &kT1Pci, apdu, static_cast<DWORD>(length), nullptr,
                              response_, &received);
    if (rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED)) {
        // Re-open for the next attempt of the exchange layer; this one still fails.
        disconnect();
        // The handles are refreshed for the caller's next attempt, but rv keeps
        // SCARD_E_SERVICE_STOPPED, so this call still fails.
        if (establish() == 0) {
            SCARDHANDLE card = 0;
            DWORD active = 0;
            if (pcsc().Connect(static_cast<SCARDCONTEXT>(context_), reader_.c_str(), SCARD_SHARE_SHARED, kProtocols,
                               &card, &active) == SCARD_S_SUCCESS) {
                card_ = static_cast<std::intptr_t>(card);
                protocol_ = active;
            } else {
                disconnect();
            }
        }
    } else if (rv == static_cast<LONG>(SCARD_W_RESET_CARD) || rv == static_cast<LONG>(SCARD_W_REMOVED_CARD)) {
        DWORD active = 0;
        if (pcsc().Reconnect(static_cast<SCARDHANDLE>(card_), SCARD_SHARE_SHARED, kProtocols, SCARD_LEAVE_CARD,
                             &active) == SCARD_S_SUCCESS) {
            protocol_ = active;
            // The first Transmit may have changed received, so the full capacity is restored
            // before the single resend.
            received = sizeof response_;
            rv = pcsc().Transmit(static_cast<SCARDHANDLE>(card_), &kT1Pci, apdu, static_cast<DWORD>(length), nullptr,
                                 response_, &received);
        }
    }
    // This is the final result, after any resend, and card_gone() reads it.
    last_error_ = rv;
    if (rv != SCARD_S_SUCCESS) return rv;
    // An empty answer, or one longer than the buffer, counts as a communication error.
    if (received == 0 || received > sizeof response_) return SCARD_F_COMM_ERROR;
    response_length_ = received;
    return 0;
}

bool device_winscard::card_gone() const {
    switch (static_cast<LONG>(last_error_)) {
        case static_cast<LONG>(SCARD_W_REMOVED_CARD):
        case static_cast<LONG>(SCARD_E_NO_SMARTCARD):
        case static_cast<LONG>(SCARD_E_READER_UNAVAILABLE):
        case static_cast<LONG>(SCARD_E_UNKNOWN_READER):
        case static_cast<LONG>(SCARD_E_NO_SERVICE):
        case static_cast<LONG>(SCARD_E_INVALID_HANDLE):
            return true;
        default:
            return false;
    }
}

int device_winscard::receive_raw(uint8_t* buffer, std::size_t capacity, std::size_t* length) {
    // On 3 the stored answer is kept, so a caller can retry with a larger buffer.
    if (response_length_ > capacity) return 3;
    std::memcpy(buffer, response_, response_length_);
    *length = response_length_;
    Wipe(response_, response_length_);
    response_length_ = 0;
    return 0;
}

int device_winscard::receive(uint8_t* buffer, std::size_t capacity, std::size_t* length) {
    // An answer shorter than SW1 SW2 is refused and not consumed.
    if (response_length_ < 2) return 3;
    return receive_raw(buffer, capacity, length);
}

}  // namespace ukeylink
