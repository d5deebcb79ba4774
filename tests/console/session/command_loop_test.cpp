#include "console/session/command_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "console/session/secure_exchange.h"

using namespace keldor;

namespace {

// A loop goes on past the failures of single items, a -1 the machine answered among them, and
// stops at the first status that means the session is gone; nothing recorded after that counts.
TEST(CommandLoop, GoesOnPastFailuresAndStopsWhereTheSessionIsGone) {
    struct Case {
        const char* what;
        uint32_t goneStatus;
        bool refusedPulled;  // the exchange refused the request itself
    } cases[] = {
        {"receive failed", kStatusReceiveFailed, false},
        {"send failed", kStatusSendFailed, false},
        {"no connection", kStatusBadTransport, false},
        {"the administrator key pulled", kStatusAdminPulled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionState s;
        std::vector<int> ran;
        const std::vector<uint32_t> statuses = {0, 0xE0000609, kStatusAdminPulled, c.goneStatus, 0, 0xE0000609};
        CommandLoop loop = RunCommandLoop(s, std::vector<int>{10, 11, 12, 13, 14, 15}, [&](int item) {
            ran.push_back(item);
            // Only the refusal the exchange made itself marks the session; the machine's -1 of
            // item 12 does not.
            s.lastRefusedPulled = item == 13 && c.refusedPulled;
            return statuses[static_cast<std::size_t>(item - 10)];
        });
        EXPECT_EQ(ran, (std::vector<int>{10, 11, 12, 13}));
        EXPECT_TRUE(loop.Gone());
        EXPECT_EQ(loop.GoneStatus(), c.goneStatus);
        EXPECT_EQ(loop.GoneItem(), 13);
        EXPECT_EQ(loop.Succeeded(), 1);
        ASSERT_EQ(loop.Failures().size(), 2u);
        EXPECT_EQ(loop.Failures()[0].item, 11);
        EXPECT_EQ(loop.Failures()[1].status, kStatusAdminPulled);
        EXPECT_FALSE(loop.Record(14, 0));
        EXPECT_EQ(loop.Succeeded(), 1);
        EXPECT_FALSE(loop.AllSucceeded());
    }
}

TEST(CommandLoop, AllSucceededOnlyWithoutFailures) {
    SessionState s;
    CommandLoop loop(s);
    EXPECT_TRUE(loop.Record(1, 0));
    EXPECT_TRUE(loop.AllSucceeded());
    EXPECT_TRUE(loop.Record(2, 0xE0000609));
    EXPECT_FALSE(loop.AllSucceeded());
    EXPECT_FALSE(loop.Gone());
    EXPECT_EQ(loop.GoneItem(), -1);
}

}  // namespace
