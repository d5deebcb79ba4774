// The UKey monitor ends the secure session from its own thread while the user-interface thread
// is in the middle of exchanges; built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "console/session/secure_exchange.h"
#include "tests/console/session/loopback_peer.h"
#include "tests/support/scripted_ui.h"

using namespace keldor;
using Buffer = std::vector<uint8_t>;

TEST(SessionRace, MonitorEndsSecureSessionDuringExchanges) {
    testsupport::LoopbackPeer peer([](const Buffer&) { return std::optional(Buffer{0, 0, 0, 0}); });
    SessionState s;
    testsupport::ScriptedUi ui;
    s.ui = &ui;
    peer.Connect(s);
    s.connected = 1;
    s.deviceFeatureCode = 12;

    std::atomic<bool> ended{false};
    std::thread monitor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EndSecureSession(s);
        ended = true;
    });
    int refused = 0;
    for (int i = 0; i < 2000 && refused == 0; ++i) {
        Buffer reply;
        uint32_t rv = SecureExchange(s, Buffer{0xC0, 0, 0, 2}, reply);
        if (rv == kStatusAdminPulled) {
            ++refused;
        } else {
            ASSERT_EQ(rv, 0u);
        }
        // What the ribbon reads while the monitor writes.
        (void)s.connected.load();
        (void)s.LabelWidth();
    }
    monitor.join();
    ASSERT_TRUE(ended);
    Buffer reply;
    EXPECT_EQ(SecureExchange(s, Buffer{0xC0, 0, 0, 2}, reply), kStatusAdminPulled);
    EXPECT_EQ(s.connected, 0);
    EXPECT_EQ(s.deviceFeatureCode, 0);
    EXPECT_FALSE(ui.messages.empty());
    SessionReset(s);
}
