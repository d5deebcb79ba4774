// The console's use of the library from two threads: a monitor waiting for device events while
// the user-interface thread lists, connects and talks to tokens. Runs under ThreadSanitizer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/skf/support/skf_fixture.h"

namespace {

class Monitor : public skftest::SkfTest {};

TEST_F(Monitor, EventsAndCallsFromTwoThreads) {
    fakepcsc::AddReader(skftest::kReader2);
    std::atomic<int> inserted{0}, removed{0};
    std::atomic<ULONG> last{0};
    std::thread monitor([&] {
        for (;;) {
            char names[512];
            ULONG len = sizeof names, event = 0;
            const ULONG rv = SKF_WaitForDevEvent(names, &len, &event);
            last = rv;
            if (rv != SAR_OK) return;
            (event == 1 ? inserted : removed)++;
        }
    });
    std::thread ui([&] {
        for (int i = 0; i < 30; ++i) {
            ULONG size = 0;
            EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
            DEVHANDLE dev = nullptr;
            ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(skftest::kReader), &dev), SAR_OK);
            HAPPLICATION app = nullptr;
            ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("VELD_UKEY"), &app), SAR_OK);
            BYTE r[16];
            EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_OK);
            EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
            EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
        }
    });
    // Meanwhile a second token comes and goes; the monitor sees it (how often depends on timing,
    // since changes that overlap are folded into one refresh).
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        fakepcsc::RemoveCard(skftest::kReader2);
    }
    ui.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    monitor.join();
    EXPECT_EQ(last.load(), SAR_NOT_EVENTERR);
    EXPECT_GE(inserted.load(), 1);
    EXPECT_GE(removed.load(), 1);
}

// Unloading empties the handle and device lists: it waits for a call that is still running in
// another thread instead of pulling its lists from under it.
TEST_F(Monitor, ResetWaitsForCallsInOtherThreads) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
        while (!done.load()) {
            DEVHANDLE dev = nullptr;
            if (SKF_ConnectDev(const_cast<char*>(skftest::kReader), &dev) != SAR_OK) continue;
            BYTE r[16];
            (void)SKF_GenRandom(dev, r, sizeof r);
            (void)SKF_DisConnectDev(dev);
        }
    });
    for (int i = 0; i < 50; ++i) ukeylink::library_reset();
    done = true;
    caller.join();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(skftest::kReader), &dev), SAR_OK);
    BYTE r[16];
    EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_OK);
}

}  // namespace
