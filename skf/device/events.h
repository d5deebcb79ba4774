// Device events: a watch thread turns PC/SC reader and card changes into insertion and removal
// events and queues them; SKF_WaitForDevEvent takes them from the queue in order and decides,
// after a registry refresh, whether to report or swallow each one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace ukeylink {

enum DeviceEvent : int {
    kEventInserted = 1,
    kEventRemoved = 2,
    kEventEnded = 3,  // the watch thread ended (cancel or a PC/SC failure)
};

// What the watch thread reports, before the filter: 0 card arrived, 2 card left, 3 ended.
enum NotifyCode : int { kNotifyArrived = 0, kNotifyLeft = 2, kNotifyEnded = 3 };

// One change as the watch thread saw it: the event and the reader it happened in (empty when the
// PC/SC service itself went away, or for the end of the watch).
struct DevEvent {
    int event = 0;
    std::string reader;
};

class EventQueue {
public:
    // Queues a change for one waiter. The end of the watch goes to every caller waiting at that
    // moment; with nobody waiting it is queued for the next one.
    void post(DevEvent event);
    // A caller's wait: from enter() to leave() it hears of an end of the watch.
    uint64_t enter();
    void leave();
    // Blocks until an event is queued (the oldest is taken) or the watch ended after enter()
    // returned `since`.
    DevEvent wait(uint64_t since);
    std::size_t pending() const;
    // Callers blocked in wait() with nothing queued.
    int idle() const;
    void clear();

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<DevEvent> events_;
    int waiters_ = 0;
    int idle_ = 0;
    uint64_t ends_ = 0;  // how many ends went to the callers waiting at the time
};

EventQueue& event_queue();

// The sink: events 0 and 2 need a reader name that carries the filter token.
void notify(int code, const std::string& reader);

// Starts the watch thread if there is none or if the last one has ended.
void ensure_watch_thread();
// Stops the watch thread (if any) and waits a bounded time for it; the ending pass posts event 3.
void cancel_watch_thread();
bool watch_thread_running();

}  // namespace ukeylink
