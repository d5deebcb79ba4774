#include "skf/device/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "skf/device/registry.h"
#include "skf/device/settings.h"

namespace ukeylink {

std::string lock_file_path(const std::string& name) {
    std::string safe = "ukeylink-";
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.';
        safe += plain ? c : '_';
    }
    if (safe.size() > 200) safe.resize(200);
    return lock_dir() + "/" + safe + ".lock";
}

namespace {

int open_lock_file(const std::string& path) {
    // O_NOFOLLOW: a symbolic link planted under the shared folder must not redirect us.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Every user's processes share the lock, whatever the creator's umask.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666) (void)::fchmod(fd, 0666);
    return fd;
}

}  // namespace

zq_mutex::~zq_mutex() {
    if (fd_ >= 0) ::close(fd_);
}

void zq_mutex::forget_if_forked() {
    if (fd_ >= 0 && pid_ != ::getpid()) {
        ::close(fd_);  // closing our copy leaves the parent's lock in place
        fd_ = -1;
        holds_ = 0;
        owner_ = {};
    }
}

bool zq_mutex::lock_file_until(int fd, std::chrono::steady_clock::time_point deadline, bool forever) {
    // A lock file that cannot be opened leaves the lock usable inside the process only.
    if (fd < 0) return true;
    if (forever) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return true;
        }
        return true;
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool zq_mutex::acquire(int timeout_ms, bool other_processes) {
    const auto self = std::this_thread::get_id();
    const bool forever = timeout_ms < 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    std::unique_lock<std::mutex> hold(m_);
    forget_if_forked();
    if (owner_ == self && holds_ > 0) {
        ++holds_;
        return true;
    }
    auto free_or_mine = [&] { return holds_ == 0; };
    if (forever) {
        cv_.wait(hold, free_or_mine);
    } else if (!cv_.wait_until(hold, deadline, free_or_mine)) {
        return false;
    }
    // Claim the lock inside the process first, so that other threads wait on the condition and not
    // on the file while this one waits for other processes.
    owner_ = self;
    holds_ = 1;
    if (!other_processes) return true;
    if (fd_ < 0) {
        fd_ = open_lock_file(lock_file_path(name_));
        pid_ = ::getpid();
    }
    const int fd = fd_;
    hold.unlock();
    const bool got = lock_file_until(fd, deadline, forever);
    if (!got) {
        hold.lock();
        owner_ = {};
        holds_ = 0;
        cv_.notify_all();
        return false;
    }
    return true;
}

bool zq_mutex::release() {
    std::lock_guard<std::mutex> hold(m_);
    forget_if_forked();
    if (owner_ != std::this_thread::get_id() || holds_ <= 0) return false;
    if (--holds_ == 0) {
        if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
        owner_ = {};
        cv_.notify_all();
    }
    return true;
}

void zq_mutex::release_all() {
    std::lock_guard<std::mutex> hold(m_);
    forget_if_forked();
    if (owner_ != std::this_thread::get_id() || holds_ <= 0) return;
    holds_ = 0;
    owner_ = {};
    if (fd_ >= 0) {
        (void)::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
    cv_.notify_all();
}

void zq_mutex::release_everyone() {
    std::lock_guard<std::mutex> hold(m_);
    forget_if_forked();
    if (holds_ <= 0) return;
    holds_ = 0;
    owner_ = {};
    // The file stays open: its holder may still be waiting on it for other processes.
    if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
    cv_.notify_all();
}

int zq_mutex::hold_count() const {
    std::lock_guard<std::mutex> hold(m_);
    return holds_;
}

zq_mutex& library_lock() {
    // Never destroyed: the unload hook takes it, whatever order statics die in at exit.
    static zq_mutex* lock = new zq_mutex([] {
        const std::string list = filter_list();
        return list.find("Global\\") != std::string::npos ? list : "Global\\" + list;
    }());
    return *lock;
}

}  // namespace ukeylink
