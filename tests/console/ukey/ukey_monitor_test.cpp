// The monitor thread keeps the list in step with the keys plugged in and pulled out, and ends the
// administrator session when that key goes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "console/session/secure_exchange.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/ukey/fake_token.h"

namespace {

using namespace keldor;
using namespace std::chrono_literals;

// Polls the condition every 5 ms for up to five seconds and returns its last answer, so a slow
// thread fails the test rather than hanging it.
bool Eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { faketoken::Reset(); }
    // The monitor is destroyed first, so the list is locked, its keys closed and the handle count
    // taken with no monitor left.
    void TearDown() override {
        monitor_.reset();
        auto lock = list_.Lock();
        for (int i = 0; i < list_.Count(); ++i) CloseUKey(list_.Entry(i));
        list_.Clear();
        EXPECT_EQ(faketoken::OpenHandles(), 0u);  // every handle the monitor opened is closed
        faketoken::Reset();
    }
    void StartMonitor() {
        // Each notification bumps notified_. The wait for one pass lets tests read the list right
        // after this returns, with the keys plugged beforehand already listed.
        monitor_ = std::make_unique<UKeyMonitor>(list_, session_, [this] { ++notified_; },
                                                 UKeyMonitorOptions{1ms, 1ms});
        monitor_->Start();
        ASSERT_TRUE(Eventually([&] { return monitor_->Passes() >= 1; }));
    }
    // Waits until the monitor has handled every queued event.
    void Settle(int passes) {
        // Passes count one for the first listing and one for each queued event, so two plugged
        // events after the start are settled by Settle(3).
        ASSERT_TRUE(Eventually([&] { return monitor_->Passes() >= passes; }));
    }
    // Reads the serials under the list lock, in list order.
    std::vector<std::string> Serials() {
        auto lock = list_.Lock();
        std::vector<std::string> out;
        for (int i = 0; i < list_.Count(); ++i) out.push_back(list_.Entry(i).SerialNumber());
        return out;
    }

    UKeyList list_;
    SessionState session_;
    std::atomic<int> notified_{0};
    std::unique_ptr<UKeyMonitor> monitor_;
};

// R1 lacks its sixteenth container and is skipped, so the second entry is R2; a role-8 key is
// listed, but adminIndex stays -1.
TEST_F(MonitorTest, ListsPresentKeysInOrderAndLeavesOutAKeyMissingAContainer) {
    faketoken::Plug("R0", faketoken::MakeKey("SN0", 0), false);
    auto broken = faketoken::MakeKey("SN1", 3);
    broken.containers = 15;  // no "SM2_Container15"
    faketoken::Plug("R1", broken, false);
    faketoken::Plug("R2", faketoken::MakeKey("SN2", 8, "管理员甲"), false);
    StartMonitor();

    EXPECT_EQ(Serials(), (std::vector<std::string>{"SN0", "SN2"}));
    auto lock = list_.Lock();
    EXPECT_EQ(list_.adminIndex, -1);
    EXPECT_EQ(list_.Entry(1).Role(), 8u);
    EXPECT_EQ(FieldUtf8(list_.Entry(1).baseInfo.holderId), "管理员甲");
    EXPECT_STREQ(list_.Entry(1).deviceName, "R2");
    for (HCONTAINER c : list_.Entry(1).containers) EXPECT_NE(c, nullptr);
    EXPECT_GE(notified_.load(), 1);
}

TEST_F(MonitorTest, FollowsInsertionsAndRemovals) {
    faketoken::Plug("R0", faketoken::MakeKey("SN0", 0), false);
    StartMonitor();
    // These arrive as queued events, each handled in its own pass.
    faketoken::Plug("R1", faketoken::MakeKey("SN1", 4), true);
    faketoken::Plug("R2", faketoken::MakeKey("SN2", 5), true);
    Settle(3);
    EXPECT_EQ(Serials(), (std::vector<std::string>{"SN0", "SN1", "SN2"}));

    {
        auto lock = list_.Lock();
        // Selected points at SN2 before R1, which lies between them, is pulled.
        list_.selected = 2;
    }
    faketoken::Pull("R1");
    Settle(4);
    EXPECT_EQ(Serials(), (std::vector<std::string>{"SN0", "SN2"}));
    auto lock = list_.Lock();
    EXPECT_EQ(list_.selected, 1);  // still on SN2
}

TEST_F(MonitorTest, AKeyThatDoesNotAnswerAtFirstIsListedOnceItDoes) {
    StartMonitor();
    auto slow = faketoken::MakeKey("SN1", 0);
    // The first two connects fail, yet the key is listed once a later connect succeeds.
    slow.failConnects = 2;  // still powering up when the event comes
    faketoken::Plug("R1", slow, true);
    auto broken = faketoken::MakeKey("SN2", 0);
    broken.containers = 15;  // never opens: tried a bounded number of times, then left out
    faketoken::Plug("R2", broken, true);
    faketoken::Plug("R3", faketoken::MakeKey("SN3", 0), true);
    Settle(4);
    EXPECT_EQ(Serials(), (std::vector<std::string>{"SN1", "SN3"}));
}

TEST_F(MonitorTest, RemovalEventForAKeyThatStillAnswersChangesNothing) {
    faketoken::Plug("R0", faketoken::MakeKey("SN0", 0), false);
    StartMonitor();
    faketoken::QueueEvent(SKF_DEV_EVENT_REMOVED, {"R0"});
    // Neither event may change the list: R0 still answers and is already listed.
    faketoken::QueueEvent(SKF_DEV_EVENT_INSERTED, {"R0"});  // and no double listing
    Settle(3);
    EXPECT_EQ(Serials(), (std::vector<std::string>{"SN0"}));
}

TEST_F(MonitorTest, TwentyFirstKeyIsIgnoredUntilOneIsRemoved) {
    for (int i = 0; i < 20; ++i) {
        faketoken::Plug("R" + std::to_string(i), faketoken::MakeKey("SN" + std::to_string(i), 0), false);
    }
    StartMonitor();
    ASSERT_EQ(Serials().size(), 20u);
    // The list is full at 20, so R20's insertion takes a pass but adds nothing.
    faketoken::Plug("R20", faketoken::MakeKey("SN20", 0), true);
    Settle(2);
    EXPECT_EQ(Serials().size(), 20u);
    EXPECT_EQ(list_.Find("R20"), -1);

    faketoken::Pull("R5");
    // Freeing a slot does not list R20 by itself; the test queues its insertion again, and the key
    // is appended at index 19.
    faketoken::QueueEvent(SKF_DEV_EVENT_INSERTED, {"R20"});  // the key is seen again
    Settle(4);
    EXPECT_EQ(Serials().size(), 20u);
    EXPECT_EQ(list_.Find("R5"), -1);
    EXPECT_EQ(list_.Find("R20"), 19);
}

TEST_F(MonitorTest, PullingTheAdministratorKeyEndsTheSecureSession) {
    faketoken::Plug("R0", faketoken::MakeKey("SN0", 0), false);
    faketoken::Plug("R1", faketoken::MakeKey("SN1", 8), false);
    StartMonitor();
    // Only its address is used, as a non-null session key.
    static int keyObject;
    {
        auto lock = list_.Lock();
        list_.adminIndex = 1;
        session_.sessionKey = &keyObject;
        session_.secureSession = 1;
        session_.connected = 1;
        session_.dmkPresent = 1;
        session_.deviceFeatureCode = 12;
    }
    // Removing R0 at index 0 moves adminIndex from 1 to 0 and leaves the session as it was.
    faketoken::Pull("R0");  // another key only shifts the index
    Settle(2);
    {
        auto lock = list_.Lock();
        EXPECT_EQ(list_.adminIndex, 0);
        EXPECT_EQ(session_.secureSession.load(), 1);
        EXPECT_EQ(session_.adminPulledFlag.load(), 0);
    }
    // Removing the key at adminIndex clears every session field set above and sets adminPulledFlag
    // to kAdminPulled.
    faketoken::Pull("R1");
    Settle(3);
    auto lock = list_.Lock();
    EXPECT_EQ(list_.Count(), 0);
    EXPECT_EQ(list_.adminIndex, -1);
    EXPECT_EQ(session_.secureSession.load(), 0);
    EXPECT_EQ(session_.connected.load(), 0);
    EXPECT_EQ(session_.dmkPresent.load(), 0);
    EXPECT_EQ(session_.deviceFeatureCode.load(), 0);
    EXPECT_EQ(session_.sessionKey.load(), nullptr);
    EXPECT_EQ(session_.adminPulledFlag.load(), kAdminPulled);
}

TEST_F(MonitorTest, StopEndsTheWaitEvenWithoutEvents) {
    StartMonitor();
    monitor_->Stop();
    // After Stop, no more passes run: the insertion event queued with R0 below is not handled
    // within 20 ms, and the list stays empty.
    monitor_->Stop();  // a second stop is harmless
    int passes = monitor_->Passes();
    faketoken::Plug("R0", faketoken::MakeKey("SN0", 0), true);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(monitor_->Passes(), passes);
    EXPECT_EQ(list_.Count(), 0);
}

}  // namespace
