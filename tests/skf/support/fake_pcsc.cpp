/*
 * Emulates the PC/SC calls that the library reaches through its function table, entirely in
 * memory. All state sits in one process-wide State behind one mutex: readers, open contexts and
 * card handles, injected failures, counters and the log of sent APDUs. Each context and card
 * handle records the epoch it was made in, and later calls compare that epoch with the current one
 * to answer as a restarted service would. Status waits sleep on a condition variable, and
 * changed() wakes them by bumping a generation counter. The blocked map lets WaitUntilWatched tell
 * when a watcher has taken in the latest generation.
 */
#include "tests/skf/support/fake_pcsc.h"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "skf/device/pcsc_table.h"

namespace fakepcsc {

namespace {

struct Reader {
    std::string name;
    std::shared_ptr<Card> card;
    // State_of puts this count in the high word of the event state, so pulling a card out and
    // putting one back changes the state even though the reader still shows a card.
    uint32_t events = 0;  // bumped on every change, reported in the high word as pcsc-lite does
};

struct Connection {
    std::string reader;
    std::shared_ptr<Card> card;  // the card this handle was opened on
    uint64_t epoch = 0;          // of the service that opened it
};

struct Context {
    bool cancelled = false;
    uint64_t epoch = 0;
};

struct State {
    std::mutex m;
    std::condition_variable cv;
    uint64_t generation = 0;
    // The count for a generation drops as each wait wakes, and the entry is erased at zero, so
    // count() in WaitUntilWatched means at least one wait is blocked right now.
    std::map<uint64_t, int> blocked;  // status waits blocked, by the generation they have seen
    std::vector<Reader> readers;
    std::map<SCARDCONTEXT, Context> contexts;
    uint64_t epoch = 0;  // bumped each time the service stops
    std::map<SCARDHANDLE, Connection> connections;
    SCARDCONTEXT next_context = 100;
    SCARDHANDLE next_card = 500;
    long transmit_error = 0;
    int transmit_failures = 0;
    long connect_error = 0;
    int connect_failures = 0;
    bool reconnect_fails = false;
    bool service_down = false;
    int transmits = 0, connects = 0, establishes = 0;
    std::vector<Bytes> sent;
};

// Allocated once and never destroyed, so calls made while static objects are being torn down at
// exit still find it alive.
State& S() {
    static State* s = new State;
    return *s;
}

Reader* find_reader(const std::string& name) {
    for (auto& r : S().readers)
        if (r.name == name) return &r;
    return nullptr;
}

// What pcsc-lite answers for a context or card handle of a service that has since stopped:
// SCARD_E_NO_SERVICE while it is down, SCARD_E_INVALID_HANDLE once a new one runs.
LONG stale(uint64_t epoch) {
    // Returns zero on success, so callers can write if (LONG rv = ...) return rv.
    if (epoch == S().epoch) return SCARD_S_SUCCESS;
    return S().service_down ? SCARD_E_NO_SERVICE : SCARD_E_INVALID_HANDLE;
}

LONG check_context(SCARDCONTEXT ctx) {
    auto it = S().contexts.find(ctx);
    if (it == S().contexts.end()) return S().service_down ? SCARD_E_NO_SERVICE : SCARD_E_INVALID_HANDLE;
    return stale(it->second.epoch);
}

// Callers must already hold S().m; every wait then re-checks its predicate against the new
// generation.
void changed() {
    ++S().generation;
    S().cv.notify_all();
}

LONG Establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
    std::lock_guard<std::mutex> hold(S().m);
    ++S().establishes;
    // The attempt is counted even when refused, so EstablishCount also shows retries made while
    // the service is down.
    if (S().service_down) return SCARD_E_NO_SERVICE;
    *ctx = ++S().next_context;
    S().contexts[*ctx] = {false, S().epoch};
    return SCARD_S_SUCCESS;
}

LONG Release(SCARDCONTEXT ctx) {
    std::lock_guard<std::mutex> hold(S().m);
    const LONG rv = check_context(ctx);
    // The context is dropped even when stale; the stale code is still reported.
    S().contexts.erase(ctx);
    return rv;
}

LONG List(SCARDCONTEXT ctx, LPCSTR, LPSTR out, LPDWORD length) {
    std::lock_guard<std::mutex> hold(S().m);
    if (LONG rv = check_context(ctx)) return rv;
    if (S().readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    std::string multi;
    for (const auto& r : S().readers) {
        multi += r.name;
        multi.push_back('\0');
    }
    // Builds a multi-string in which each name ends in a NUL and one more NUL ends the list:
    // readers "A" and "B" give "A\0B\0\0", 5 bytes.
    multi.push_back('\0');
    // With a null buffer this is only a size query; with a buffer that is too small, the needed
    // size is reported together with the error.
    if (out && *length < multi.size()) {
        *length = static_cast<DWORD>(multi.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (out) std::memcpy(out, multi.data(), multi.size());
    *length = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
}

LONG Connect(SCARDCONTEXT ctx, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
    std::lock_guard<std::mutex> hold(S().m);
    ++S().connects;
    if (LONG rv = check_context(ctx)) return rv;
    // A positive count runs down to zero; a negative one never changes, so every connect fails.
    if (S().connect_failures != 0) {
        if (S().connect_failures > 0) --S().connect_failures;
        return S().connect_error;
    }
    Reader* r = find_reader(reader);
    if (!r) return SCARD_E_UNKNOWN_READER;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    *card = ++S().next_card;
    S().connections[*card] = {r->name, r->card, S().epoch};
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG Reconnect(SCARDHANDLE card, DWORD, DWORD, DWORD, LPDWORD protocol) {
    std::lock_guard<std::mutex> hold(S().m);
    auto it = S().connections.find(card);
    if (it == S().connections.end()) return SCARD_E_INVALID_HANDLE;
    if (LONG rv = stale(it->second.epoch)) return rv;
    Reader* r = find_reader(it->second.reader);
    if (S().reconnect_fails || !r || !r->card) return SCARD_E_NO_SMARTCARD;
    // Binds the handle to whatever card the reader holds now, so after a swap Transmit stops
    // answering SCARD_W_REMOVED_CARD.
    it->second.card = r->card;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

LONG Disconnect(SCARDHANDLE card, DWORD) {
    std::lock_guard<std::mutex> hold(S().m);
    auto it = S().connections.find(card);
    if (it == S().connections.end()) return SCARD_E_INVALID_HANDLE;
    const LONG rv = stale(it->second.epoch);
    // Erased even when stale, so a second disconnect gets SCARD_E_INVALID_HANDLE.
    S().connections.erase(it);
    return rv;
}

LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD send_length, SCARD_IO_REQUEST*,
              LPBYTE recv, LPDWORD recv_length) {
    std::shared_ptr<Card> target;
    {
        std::lock_guard<std::mutex> hold(S().m);
        ++S().transmits;
        auto it = S().connections.find(card);
        if (it == S().connections.end()) return SCARD_E_INVALID_HANDLE;
        if (LONG rv = stale(it->second.epoch)) return rv;
        if (S().transmit_failures != 0) {
            if (S().transmit_failures > 0) --S().transmit_failures;
            return S().transmit_error;
        }
        Reader* r = find_reader(it->second.reader);
        // A handle opened on one card and left open across a swap is refused here until it is
        // reconnected.
        if (!r || !r->card || r->card != it->second.card) return SCARD_W_REMOVED_CARD;
        target = r->card;
        // Only commands that passed every check are logged, so Sent holds just what reached a
        // card.
        S().sent.emplace_back(send, send + send_length);
    }
    // The lock is released before the card answers: a card's callback may be slow or may call back
    // into the fake, and it keeps the card alive through target even if it is removed meanwhile.
    Bytes command(send, send + send_length);
    Bytes answer = target->Answer(command);
    LONG rv = SCARD_E_INSUFFICIENT_BUFFER;
    // If the answer does not fit, *recv_length is left unchanged and nothing is copied.
    if (answer.size() <= *recv_length) {
        if (!answer.empty()) std::memcpy(recv, answer.data(), answer.size());
        *recv_length = static_cast<DWORD>(answer.size());
        rv = SCARD_S_SUCCESS;
    }
    // Like a reader driver, the fake keeps no copy of what passed through it, so that tests of
    // the library's wiping see only the library's own memory.
    OPENSSL_cleanse(command.data(), command.size());
    OPENSSL_cleanse(answer.data(), answer.size());
    return rv;
}

DWORD state_of(const std::string& name) {
    // For the PnP pseudo-reader the high word is the number of readers, so adding or removing a
    // reader makes it differ.
    if (name == "\\\\?PnP?\\Notification") return static_cast<DWORD>(S().readers.size()) << 16;
    Reader* r = find_reader(name);
    if (!r) return SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
    return (r->events << 16) | (r->card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
}

LONG StatusChange(SCARDCONTEXT ctx, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
    std::unique_lock<std::mutex> hold(S().m);
    // Fixed once at the start, so waking and looping again does not stretch the total timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    if (LONG rv = check_context(ctx)) return rv;
    const uint64_t epoch = S().epoch;
    for (;;) {
        // The service stopped under the wait: pcsc-lite loses its socket.
        if (S().epoch != epoch) return SCARD_F_COMM_ERROR;
        auto it = S().contexts.find(ctx);
        if (it == S().contexts.end()) return SCARD_E_INVALID_HANDLE;
        if (it->second.cancelled) {
            it->second.cancelled = false;
            return SCARD_E_CANCELLED;
        }
        bool any = false;
        for (DWORD i = 0; i < count; ++i) {
            const DWORD now = state_of(states[i].szReader);
            // The caller's CHANGED bit is masked off before comparing, so passing back the last
            // dwEventState unchanged counts as up to date.
            const bool differs = now != (states[i].dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED));
            states[i].dwEventState = now | (differs ? SCARD_STATE_CHANGED : 0);
            any = any || differs;
        }
        if (any) return SCARD_S_SUCCESS;
        const uint64_t seen = S().generation;
        auto woken = [&] {
            auto c = S().contexts.find(ctx);
            return S().generation != seen || c == S().contexts.end() || c->second.cancelled || S().epoch != epoch;
        };
        // Registering as blocked under the generation seen and notifying lets WaitUntilWatched
        // return.
        ++S().blocked[seen];
        S().cv.notify_all();
        bool timed_out = false;
        // With a timeout of 0 the deadline has already passed, so wait_until only checks the
        // predicate once and returns SCARD_E_TIMEOUT unless something has changed.
        if (timeout == INFINITE)
            S().cv.wait(hold, woken);
        else
            timed_out = !S().cv.wait_until(hold, deadline, woken);
        if (--S().blocked[seen] == 0) S().blocked.erase(seen);
        if (timed_out) return SCARD_E_TIMEOUT;
    }
}

LONG Cancel(SCARDCONTEXT ctx) {
    std::lock_guard<std::mutex> hold(S().m);
    if (LONG rv = check_context(ctx)) return rv;
    // The flag is cleared by the wait it interrupts, so it cancels one wait only; a flag set with
    // no wait running cancels the next one.
    S().contexts[ctx].cancelled = true;
    S().cv.notify_all();
    return SCARD_S_SUCCESS;
}

// Positional initialisation, so the order must match the field order of ukeylink::PcscTable.
const ukeylink::PcscTable kFake = {Establish, Release, List, Connect, Reconnect, Disconnect, Transmit,
                                   StatusChange, Cancel};

}  // namespace

void Install() {
    // Contexts, the epoch, handle numbering and the stored error codes survive Reset; readers,
    // connections, failure counts and counters do not.
    Reset();
    ukeylink::set_pcsc_table(&kFake);
}

void Uninstall() { ukeylink::set_pcsc_table(nullptr); }

void Reset() {
    std::lock_guard<std::mutex> hold(S().m);
    S().readers.clear();
    S().connections.clear();
    S().transmit_failures = S().connect_failures = 0;
    S().reconnect_fails = S().service_down = false;
    S().transmits = S().connects = S().establishes = 0;
    S().sent.clear();
    changed();
}

void AddReader(const std::string& name) {
    std::lock_guard<std::mutex> hold(S().m);
    // A duplicate name is ignored, but the generation is still bumped.
    if (!find_reader(name)) S().readers.push_back({name, nullptr, 0});
    changed();
}

void RemoveReader(const std::string& name) {
    std::lock_guard<std::mutex> hold(S().m);
    // Handles still open on a removed reader then get SCARD_W_REMOVED_CARD from Transmit and
    // SCARD_E_NO_SMARTCARD from Reconnect.
    std::erase_if(S().readers, [&](const Reader& r) { return r.name == name; });
    changed();
}

void ChangeCards(const std::vector<CardChange>& changes) {
    std::lock_guard<std::mutex> hold(S().m);
    for (const auto& change : changes) {
        // Unknown readers are skipped silently; all changes share one generation bump, so a
        // watcher sees them in one answer.
        if (Reader* r = find_reader(change.reader)) {
            r->card = change.card;
            ++r->events;
        }
    }
    changed();
}

void InsertCard(const std::string& reader, std::shared_ptr<Card> card) { ChangeCards({{reader, std::move(card)}}); }

void RemoveCard(const std::string& reader) { ChangeCards({{reader, nullptr}}); }

void FailTransmits(long error, int count) {
    std::lock_guard<std::mutex> hold(S().m);
    S().transmit_error = error;
    S().transmit_failures = count;
}

void FailConnects(long error, int count) {
    std::lock_guard<std::mutex> hold(S().m);
    S().connect_error = error;
    S().connect_failures = count;
}

void FailReconnects(bool fail) {
    std::lock_guard<std::mutex> hold(S().m);
    S().reconnect_fails = fail;
}

void SetServiceDown(bool down) {
    std::lock_guard<std::mutex> hold(S().m);
    // Only the up-to-down step bumps the epoch, so handles from before the stop stay stale after
    // the restart, and repeated stops do not bump it again.
    if (down && !S().service_down) ++S().epoch;
    S().service_down = down;
    changed();
}

bool WaitUntilWatched(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> hold(S().m);
    // True once some status wait is blocked having seen the current generation, that is, it has
    // already taken in every change.
    return S().cv.wait_for(hold, patience, [] { return S().blocked.count(S().generation) > 0; });
}

int TransmitCount() {
    std::lock_guard<std::mutex> hold(S().m);
    return S().transmits;
}

int ConnectCount() {
    std::lock_guard<std::mutex> hold(S().m);
    return S().connects;
}

int EstablishCount() {
    std::lock_guard<std::mutex> hold(S().m);
    return S().establishes;
}

std::vector<Bytes> Sent() {
    std::lock_guard<std::mutex> hold(S().m);
    return S().sent;
}

void ClearSent() {
    std::lock_guard<std::mutex> hold(S().m);
    S().sent.clear();
}

}  // namespace fakepcsc
