// Device events through the fake PC/SC service: the order wait, refresh, report or swallow.
#include <chrono>
#include <future>
#include <string>

#include "tests/skf/support/skf_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Event {
    ULONG rv = 0;
    ULONG event = 0;
    std::string names;
};

std::future<Event> Wait(ULONG buffer = 256) {
    return std::async(std::launch::async, [buffer] {
        Event e;
        std::vector<char> names(buffer + 1);
        ULONG len = buffer;
        e.rv = SKF_WaitForDevEvent(names.data(), &len, &e.event);
        if (e.rv == SAR_OK) e.names.assign(names.data(), len);
        return e;
    });
}

// Liveness bound only: how long a test may wait for an event that should come.
constexpr auto kPatience = 5s;

// Declared after a test's futures: a failing test cancels the waits before the futures block on
// them.
struct CancelWaitsOnExit {
    ~CancelWaitsOnExit() { SKF_CancelWaitForDevEvent(); }
};

class Events : public skftest::SkfTest {};

TEST_F(Events, InsertionAndRemovalAfterTheBaseline) {
    fakepcsc::AddReader(skftest::kReader2);
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    // The token present at the first wait is the baseline: its arrival at the start of the watch
    // pass finds nothing new and is swallowed.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    Event e = waiting.get();
    EXPECT_EQ(e.rv, SAR_OK);
    EXPECT_EQ(e.event, 1u);
    EXPECT_EQ(e.names, std::string(skftest::kReader2) + '\0' + '\0');

    waiting = Wait();
    fakepcsc::RemoveCard(skftest::kReader2);
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    e = waiting.get();
    EXPECT_EQ(e.rv, SAR_OK);
    EXPECT_EQ(e.event, 2u);
    EXPECT_EQ(e.names, std::string(skftest::kReader2) + '\0' + '\0');
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
}

TEST_F(Events, ATokenThatCameAfterTheCallerLookedIsReportedByTheFirstWait) {
    // The caller lists the tokens (none) before it starts waiting, and a token comes in between:
    // the first wait reports it rather than taking it as already known.
    fakepcsc::RemoveCard(skftest::kReader);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    fakepcsc::AddReader(skftest::kReader2);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    Event e = waiting.get();
    EXPECT_EQ(e.rv, SAR_OK);
    EXPECT_EQ(e.event, 1u);
    EXPECT_EQ(e.names, std::string(skftest::kReader2) + '\0' + '\0');
}

TEST_F(Events, ReadersOutsideTheModelRaiseNothing) {
    fakepcsc::AddReader("Other Reader");
    fakepcsc::AddReader(skftest::kReader2);
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    fakepcsc::InsertCard("Other Reader", std::make_shared<fakepcsc::TokenDouble>());
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get().names, std::string(skftest::kReader2) + '\0' + '\0');
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
}

TEST_F(Events, CancelWakesTheWaiter) {
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get().rv, SAR_NOT_EVENTERR);
}

TEST_F(Events, CancelWithNobodyWaitingAndAFreshStart) {
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);  // no thread yet: nothing to do
    fakepcsc::AddReader(skftest::kReader2);
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get().event, 1u);
    // Stopped while nobody waits: the next wait learns that the watch ended, and the one after
    // starts a new watch thread that sees new changes.
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    EXPECT_EQ(Wait().get().rv, SAR_NOT_EVENTERR);
    waiting = Wait();
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    fakepcsc::RemoveCard(skftest::kReader2);
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get().event, 2u);
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
}

TEST_F(Events, AShortBufferKeepsTheEventForTheNextCall) {
    fakepcsc::AddReader(skftest::kReader2);
    auto waiting = Wait(4);
    CancelWaitsOnExit cancel;
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get().rv, SAR_BUFFER_TOO_SMALL);
    char names[64];
    ULONG len = sizeof names, event = 0;
    ASSERT_EQ(SKF_WaitForDevEvent(names, &len, &event), SAR_OK);
    EXPECT_EQ(event, 1u);
    EXPECT_EQ(std::string(names, len), std::string(skftest::kReader2) + '\0' + '\0');
    // Kept for one more call only: asking again with the same short buffer drops it.
    waiting = Wait(4);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    fakepcsc::RemoveCard(skftest::kReader2);
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get().rv, SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Wait(4).get().rv, SAR_BUFFER_TOO_SMALL);
    waiting = Wait();
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    EXPECT_EQ(waiting.get().rv, SAR_NOT_EVENTERR);
}

TEST_F(Events, ServiceLossReportsRemovalAndStartsOver) {
    fakepcsc::AddReader(skftest::kReader2);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    // The service stops: every token is gone with it.
    fakepcsc::RemoveCard(skftest::kReader2);
    fakepcsc::SetServiceDown(true);
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    Event e = waiting.get();
    EXPECT_EQ(e.event, 2u);
    EXPECT_EQ(e.names, std::string(skftest::kReader) + '\0' + skftest::kReader2 + '\0' + '\0');
    // Back again: the watch starts over; the token still in takes its place as the baseline and
    // a token put in afterwards is reported.
    fakepcsc::SetServiceDown(false);
    waiting = Wait();
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get().event, 1u);
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
}

}  // namespace
