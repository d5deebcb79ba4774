#include "skf/device/events.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "skf/device/pcsc_table.h"
#include "skf/device/registry.h"
#include "skf/device/settings.h"

namespace ukeylink {

void EventQueue::post(DevEvent event) {
    {
        std::lock_guard<std::mutex> hold(m_);
        if (event.event == kEventEnded && waiters_ > 0)
            ++ends_;
        else
            events_.push_back(std::move(event));
    }
    cv_.notify_all();
}

uint64_t EventQueue::enter() {
    std::lock_guard<std::mutex> hold(m_);
    ++waiters_;
    return ends_;
}

void EventQueue::leave() {
    std::lock_guard<std::mutex> hold(m_);
    --waiters_;
}

DevEvent EventQueue::wait(uint64_t since) {
    std::unique_lock<std::mutex> hold(m_);
    // Changes queued before the end are still handed out first.
    ++idle_;
    cv_.wait(hold, [&] { return !events_.empty() || ends_ != since; });
    --idle_;
    if (events_.empty()) return {kEventEnded, {}};
    DevEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::size_t EventQueue::pending() const {
    std::lock_guard<std::mutex> hold(m_);
    return events_.size();
}

int EventQueue::idle() const {
    std::lock_guard<std::mutex> hold(m_);
    return idle_;
}

void EventQueue::clear() {
    std::lock_guard<std::mutex> hold(m_);
    events_.clear();
}

EventQueue& event_queue() {
    // Never destroyed: a watch thread that outlives a cancel may still post to it at exit.
    static EventQueue* queue = new EventQueue;
    return *queue;
}

void notify(int code, const std::string& reader) {
    if (code != kNotifyEnded) {
        const std::string token = filter_token();
        if (token.empty() || reader.find(token) == std::string::npos) return;
    }
    switch (code) {
        case kNotifyArrived: event_queue().post({kEventInserted, reader}); break;
        case kNotifyLeft: event_queue().post({kEventRemoved, reader}); break;
        case kNotifyEnded: event_queue().post({kEventEnded, {}}); break;
        default: break;
    }
}

namespace {

constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
constexpr std::size_t kMaxWatchedReaders = 9;

// The count of card insertions and removals that pcsc-lite keeps in the high word of a state.
DWORD card_events(DWORD state) { return state >> 16; }

// Answers that mean the PC/SC service went away under a status wait: pcsc-lite gives
// SCARD_F_COMM_ERROR to the call that was waiting when pcscd stopped, SCARD_E_NO_SERVICE to later
// calls while it is down and SCARD_E_INVALID_HANDLE for the old context once it is back.
bool service_lost(LONG rv) {
    switch (rv) {
        case static_cast<LONG>(SCARD_E_SYSTEM_CANCELLED):
        case static_cast<LONG>(SCARD_E_NO_SERVICE):
        case static_cast<LONG>(SCARD_E_SERVICE_STOPPED):
        case static_cast<LONG>(SCARD_F_COMM_ERROR):
        case static_cast<LONG>(SCARD_E_INVALID_HANDLE):
            return true;
        default:
            return false;
    }
}

// The watch thread object. Shared between its thread and the library, so that a thread that does
// not end in time can be left behind without touching freed memory.
class CSmartCardConnectionNotifier {
public:
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};

    void run();
    void cancel_context() {
        std::lock_guard<std::mutex> hold(m_);
        if (context_) (void)pcsc().Cancel(context_);
        pause_cv_.notify_all();
    }

private:
    struct Entry {
        std::string name;
        DWORD current = 0;
        DWORD event = 0;
        unsigned char atr[MAX_ATR_SIZE]{};
        DWORD atr_length = 0;
    };

    bool set_context(SCARDCONTEXT ctx) {
        std::lock_guard<std::mutex> hold(m_);
        context_ = ctx;
        return !stop.load();
    }
    void pause(int ms) {
        std::unique_lock<std::mutex> hold(m_);
        pause_cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return stop.load(); });
    }
    std::vector<std::string> readers(SCARDCONTEXT ctx) {
        std::vector<std::string> out;
        char names[1024];
        DWORD length = sizeof names;
        if (pcsc().ListReaders(ctx, nullptr, names, &length) != SCARD_S_SUCCESS || length == 0 ||
            length > sizeof names)
            return out;
        names[sizeof names - 1] = '\0';
        for (std::size_t pos = 0; pos < length && names[pos] && out.size() < kMaxWatchedReaders;) {
            const std::size_t n = strnlen(names + pos, length - pos);
            out.emplace_back(names + pos, n);
            pos += n + 1;
        }
        return out;
    }
    LONG pass(bool* told, bool* lost);

    std::mutex m_;
    std::condition_variable pause_cv_;
    SCARDCONTEXT context_ = 0;
};

LONG CSmartCardConnectionNotifier::pass(bool* told, bool* lost) {
    SCARDCONTEXT ctx = 0;
    LONG rv = pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv != SCARD_S_SUCCESS) {
        // No service (yet, or any more): the tokens a caller knows are gone with it. Said once
        // per outage; the wait's refresh finds which.
        if (!*lost) event_queue().post({kEventRemoved, {}});
        *lost = true;
        return rv;
    }
    *lost = false;
    if (!set_context(ctx)) {
        set_context(0);
        (void)pcsc().ReleaseContext(ctx);
        return SCARD_E_CANCELLED;
    }
    std::vector<Entry> entries(1);
    entries[0].name = kPnpReader;
    for (auto& name : readers(ctx)) {
        entries.emplace_back();
        entries.back().name = std::move(name);
    }
    bool first = true;
    for (;;) {
        std::vector<SCARD_READERSTATE> states(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::memset(&states[i], 0, sizeof states[i]);
            states[i].szReader = entries[i].name.c_str();
            states[i].dwCurrentState = entries[i].current;
        }
        // The first wait is bounded so that a quiet first pass still rebuilds the reader list.
        const DWORD timeout = first ? static_cast<DWORD>(settings().watch_first_wait_ms.load()) : INFINITE;
        first = false;
        rv = pcsc().GetStatusChange(ctx, timeout, states.data(), static_cast<DWORD>(states.size()));
        if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) break;
        if (rv == SCARD_S_SUCCESS) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const DWORD now = states[i].dwEventState;
                if (!(now & SCARD_STATE_CHANGED)) continue;
                const bool was = entries[i].current & SCARD_STATE_PRESENT;
                const bool is = now & SCARD_STATE_PRESENT;
                if (is && !was) notify(kNotifyArrived, entries[i].name);  // pcsc-lite has no card names
                if (!is && was) notify(kNotifyLeft, entries[i].name);
                if (is && was && card_events(now) != card_events(entries[i].current)) {
                    // Pulled out and put back between two looks: a new card (reset, logged out)
                    // in place of the old one.
                    notify(kNotifyLeft, entries[i].name);
                    notify(kNotifyArrived, entries[i].name);
                }
                entries[i].current = now & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            }
        }
        // Keep surviving entries (with their states), drop vanished readers, add new ones.
        const auto listed = readers(ctx);
        std::vector<Entry> next;
        next.push_back(std::move(entries[0]));
        for (const auto& name : listed) {
            Entry e;
            for (auto& old : entries)
                if (old.name == name) e = old;
            e.name = name;
            next.push_back(std::move(e));
        }
        entries = std::move(next);
        rv = SCARD_S_SUCCESS;
        if (stop.load()) break;
    }
    if (service_lost(rv) && !stop.load()) {
        // The service went away: whatever was present is gone; the next pass starts over.
        for (const auto& e : entries) notify(kNotifyLeft, e.name);
        *lost = true;
        set_context(0);
        (void)pcsc().ReleaseContext(ctx);
        return rv;
    }
    set_context(0);
    (void)pcsc().ReleaseContext(ctx);
    notify(kNotifyEnded, "");
    *told = true;
    return rv;
}

void CSmartCardConnectionNotifier::run() {
    bool told = false;
    bool lost = false;
    while (!stop.load()) {
        told = false;
        (void)pass(&told, &lost);
        if (told) break;
        // The service went away or could not be reached: try again after a pause rather than in
        // a tight loop.
        pause(settings().service_retry_ms.load());
    }
    // A waiter must learn that the thread is gone, however it ended.
    if (!told) notify(kNotifyEnded, "");
    finished.store(true);
}

struct WatchState {
    std::mutex m;
    std::shared_ptr<CSmartCardConnectionNotifier> watcher;
    std::thread thread;
};

// Never destroyed: the library's unload hook stops the thread, whatever order statics die in.
WatchState& W() {
    static WatchState* w = new WatchState;
    return *w;
}

}  // namespace

void ensure_watch_thread() {
    std::lock_guard<std::mutex> hold(W().m);
    if (W().watcher && !W().watcher->finished.load()) return;
    if (W().thread.joinable()) W().thread.join();
    W().watcher = std::make_shared<CSmartCardConnectionNotifier>();
    auto watcher = W().watcher;
    W().thread = std::thread([watcher] { watcher->run(); });
}

void cancel_watch_thread() {
    std::lock_guard<std::mutex> hold(W().m);
    if (!W().watcher) return;
    W().watcher->stop.store(true);
    for (int i = 0; i < 10 && !W().watcher->finished.load(); ++i) {
        // Repeated: a cancel that lands between two status waits would otherwise be lost.
        W().watcher->cancel_context();
        std::this_thread::sleep_for(std::chrono::milliseconds(settings().cancel_poll_ms.load()));
    }
    if (W().thread.joinable()) {
        if (W().watcher->finished.load())
            W().thread.join();
        else
            W().thread.detach();  // it owns its object and ends with its next PC/SC answer
    }
    W().watcher.reset();
}

bool watch_thread_running() {
    std::lock_guard<std::mutex> hold(W().m);
    return W().watcher && !W().watcher->finished.load();
}

}  // namespace ukeylink
