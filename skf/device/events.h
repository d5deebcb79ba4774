// Device events: a watch thread turns PC/SC reader and card changes into insertion and removal
// events and queues them; SKF_WaitForDevEvent takes them from the queue in order and decides,
// after a registry refresh, whether to report or swallow each one.
#pragma once

#include <condition_variable>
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

class EventQueue {
public:
    void post(int event);
    // Blocks until an event is queued and takes the oldest.
    int wait();
    std::size_t pending() const;
    void clear();

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<int> events_;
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
