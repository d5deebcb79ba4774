// The library lock (one for every process that loads the library with the same filter list) and
// the per-reader locks. Both are advisory flock locks on files any user may open: the kernel drops
// them when their holder dies, which stands in for an abandoned named mutex. Inside a process a
// lock is recursive per thread and counts its holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ukeylink {

// A 0666 lock file under lock_dir(), opened with O_NOFOLLOW; the name is reduced to a safe form.
std::string lock_file_path(const std::string& name);

class zq_mutex {
public:
    explicit zq_mutex(std::string name) : name_(std::move(name)) {}
    ~zq_mutex();
    zq_mutex(const zq_mutex&) = delete;
    zq_mutex& operator=(const zq_mutex&) = delete;

    // Waits without limit (timeout_ms < 0) or up to timeout_ms; false when the time ran out.
    // Without other_processes only the threads of this process are held off.
    bool acquire(int timeout_ms = -1, bool other_processes = true);
    // Releases one hold of the calling thread; false when it held none.
    bool release();
    // Drops every hold of the calling thread and closes the file.
    void release_all();
    // Drops every hold, whichever thread of this process took them: a lock taken through a handle
    // may be given back through it from any thread.
    void release_everyone();
    int hold_count() const;

private:
    bool lock_file_until(int fd, std::chrono::steady_clock::time_point deadline, bool forever);

    // A child process inherits the parent's open lock file, and with it the parent's lock: it
    // must open its own and must never unlock the parent's.
    void forget_if_forked();

    std::string name_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_{};
    int holds_ = 0;
    int fd_ = -1;
    int pid_ = 0;  // process that opened fd_
};

// The library lock: named after the filter list ("Global\" prepended unless present).
zq_mutex& library_lock();

class zq_auto_mutex {
public:
    zq_auto_mutex() { library_lock().acquire(); }
    ~zq_auto_mutex() { library_lock().release(); }
    zq_auto_mutex(const zq_auto_mutex&) = delete;
    zq_auto_mutex& operator=(const zq_auto_mutex&) = delete;
};

}  // namespace ukeylink
