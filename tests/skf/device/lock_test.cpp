// The library lock across processes and threads, and the per-reader lock behind SKF_LockDev.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
