// The library lock across processes and threads, and the per-reader lock behind SKF_LockDev.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "skf/device/locks.h"
#include "skf/device/registry.h"
#include "tests/skf/support/skf_fixture.h"

namespace {

// Runs `hold` in a child process that reports through a pipe once it holds its lock, then
// sleeps until killed. Returns the child's pid.
template <class F>
pid_t HoldInChild(F hold) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const char ok = hold() ? '1' : '0';
        if (write(fds[1], &ok, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(fds[1]);
    char got = 0;
    const bool told = read(fds[0], &got, 1) == 1 && got == '1';
    close(fds[0]);
    if (!told) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class Locks : public skftest::SkfTest {};

TEST_F(Locks, LibraryLockIsHeldAcrossProcessesAndFreedWhenTheHolderDies) {
    ukeylink::zq_mutex& lock = ukeylink::library_lock();
    const pid_t child = HoldInChild([&] { return lock.acquire(); });
    ASSERT_GT(child, 0);
    EXPECT_FALSE(lock.acquire(100));
    // An exported call waits for it too.
    std::thread caller([] {
        ULONG size = 0;
        EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    });
    Kill(child);
    caller.join();
    ASSERT_TRUE(lock.acquire(5000));
    EXPECT_TRUE(lock.release());
    // Any user may open the lock file.
    struct stat st {};
    ASSERT_EQ(stat(ukeylink::lock_file_path("Global\\" + ukeylink::filter_list()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(Locks, LibraryLockIsRecursivePerThread) {
    ukeylink::zq_mutex& lock = ukeylink::library_lock();
    ASSERT_TRUE(lock.acquire());
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(lock.hold_count(), 2);
    bool other = true;
    std::thread([&] { other = lock.acquire(50); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(lock.release());
    std::thread([&] { other = lock.acquire(50); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(lock.release());
    EXPECT_FALSE(lock.release());  // nothing left to release
    std::thread([&] {
        other = lock.acquire(50);
        if (other) lock.release();
    }).join();
    EXPECT_TRUE(other);
}

TEST_F(Locks, LockDevWaitsForTheOtherProcessAndTimesOut) {
    DEVHANDLE dev = Connect();
    const pid_t child = HoldInChild([&] { return SKF_LockDev(dev, 0xFFFFFFFF) == SAR_OK; });
    ASSERT_GT(child, 0);
    EXPECT_EQ(SKF_LockDev(dev, 50), SAR_TIMEOUTERR);
    Kill(child);
    EXPECT_EQ(SKF_LockDev(dev, 5000), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(dev), SAR_OK);
    int stray = 0;
    EXPECT_EQ(SKF_LockDev(&stray, 10), SAR_INVALIDPARAMERR);
}

// SKF_LockDev in a thread that stays alive (and so keeps its identity) until the object goes.
class LockingThread {
public:
    explicit LockingThread(DEVHANDLE dev) {
        std::promise<ULONG> locked;
        result_ = locked.get_future();
        thread_ = std::thread([this, dev, locked = std::move(locked)]() mutable {
            locked.set_value(SKF_LockDev(dev, 0xFFFFFFFF));
            finish_.get_future().wait();
        });
    }
    ~LockingThread() {
        finish_.set_value();
        thread_.join();
    }
    ULONG result() { return result_.get(); }

private:
    std::promise<void> finish_;
    std::future<ULONG> result_;
    std::thread thread_;
};

ULONG LockInNewThread(DEVHANDLE dev, ULONG timeout) {
    ULONG rv = 0;
    std::thread([&] { rv = SKF_LockDev(dev, timeout); }).join();
    return rv;
}

// A lock taken through a handle is the handle's: given back through it from any thread, never
// reported given back while it stays held.
TEST_F(Locks, UnlockAndDisconnectFromAnotherThreadGiveTheLockBack) {
    const std::pair<const char*, ULONG (*)(DEVHANDLE)> ends[] = {{"unlock", SKF_UnlockDev},
                                                                 {"disconnect", SKF_DisConnectDev}};
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        DEVHANDLE dev = Connect();
        LockingThread locker(dev);
        ASSERT_EQ(locker.result(), SAR_OK);
        EXPECT_EQ(end(dev), SAR_OK);
        DEVHANDLE other = Connect();
        EXPECT_EQ(SKF_LockDev(other, 50), SAR_OK);
        EXPECT_EQ(SKF_UnlockDev(other), SAR_OK);
    }
}

TEST_F(Locks, AnotherHandleCannotUnlockWhatItDidNotLock) {
    DEVHANDLE holder = Connect(), other = Connect();
    LockingThread locker(holder);
    ASSERT_EQ(locker.result(), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(other), SAR_FAIL);
    EXPECT_EQ(SKF_DisConnectDev(other), SAR_OK);  // disconnects; the lock is not its own
    DEVHANDLE third = Connect();
    EXPECT_EQ(SKF_LockDev(third, 50), SAR_TIMEOUTERR);
    EXPECT_EQ(SKF_UnlockDev(holder), SAR_OK);
    EXPECT_EQ(LockInNewThread(third, 50), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(third), SAR_OK);
}

}  // namespace
