// Device events through the fake PC/SC service: the order wait, refresh, report or swallow.
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <thread>
#include <vector>
#include <string>

#include "skf/device/events.h"
#include "skf/device/locks.h"
#include "tests/skf/support/skf_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Event {
    ULONG rv = 0;
    ULONG event = 0;
    std::string names;
};

// A wait in a thread of its own. Detached: a wait that never returns fails its test by timing out
// rather than blocking the test for ever.
std::future<Event> Wait(ULONG buffer = 256) {
    auto done = std::make_shared<std::promise<Event>>();
    auto result = done->get_future();
    std::thread([buffer, done] {
        Event e;
        std::vector<char> names(buffer + 1);
        ULONG len = buffer;
        e.rv = SKF_WaitForDevEvent(names.data(), &len, &e.event);
        if (e.rv == SAR_OK) e.names.assign(names.data(), len);
        done->set_value(e);
    }).detach();
    return result;
}

std::string Names(std::initializer_list<const char*> names) {
    std::string list;
    for (const char* name : names) list += std::string(name) + '\0';
    return list + '\0';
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

// Waits until the watch has taken in every change so far and the waiting callers are idle with
// nothing queued: the next change is the next event.
void Quiet(int waiters = 1) {
    ASSERT_TRUE(fakepcsc::WaitUntilWatched(kPatience));
    auto& queue = ukeylink::event_queue();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while ((queue.idle() < waiters || queue.pending() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queue.idle(), waiters);
    ASSERT_EQ(queue.pending(), 0u);
}

// Takes the next event and checks it; the tokens it names.
void Expect(std::future<Event> waiting, ULONG event, const std::string& names) {
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready) << "no event " << event;
    const Event e = waiting.get();
    EXPECT_EQ(e.rv, SAR_OK);
    EXPECT_EQ(e.event, event);
    EXPECT_EQ(e.names, names);
}

TEST_F(Events, ServiceStopAndRestartReportEveryTokenRemovedThenInserted) {
    fakepcsc::AddReader(skftest::kReader2);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    DEVHANDLE dev = Connect();
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    Quiet();
    fakepcsc::SetServiceDown(true);
    Expect(std::move(waiting), SKF_DEV_EVENT_REMOVED, Names({skftest::kReader, skftest::kReader2}));
    BYTE r[8];
    EXPECT_NE(SKF_GenRandom(dev, r, 8), SAR_OK);
    // Back with both tokens in: both are new to the caller.
    waiting = Wait();
    fakepcsc::SetServiceDown(false);
    Expect(std::move(waiting), SKF_DEV_EVENT_INSERTED, Names({skftest::kReader, skftest::kReader2}));
    EXPECT_NE(SKF_GenRandom(dev, r, 8), SAR_OK);
    EXPECT_EQ(SKF_GenRandom(Connect(), r, 8), SAR_OK);
}

TEST_F(Events, AServiceDownWhenTheWatchStartsReportsTheKnownTokensRemoved) {
    DEVHANDLE dev = Connect();
    fakepcsc::SetServiceDown(true);
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    Expect(std::move(waiting), SKF_DEV_EVENT_REMOVED, Names({skftest::kReader}));
    waiting = Wait();
    fakepcsc::SetServiceDown(false);
    Expect(std::move(waiting), SKF_DEV_EVENT_INSERTED, Names({skftest::kReader}));
    BYTE r[8];
    EXPECT_NE(SKF_GenRandom(dev, r, 8), SAR_OK);
}

// Calls that find the token gone before the waiting caller does (its refresh is held back by the
// library lock) must leave the removal for the wait to report.
TEST_F(Events, ARemovalFoundByACallIsStillReported) {
    struct Case {
        const char* name;
        std::function<void(DEVHANDLE)> call;
    };
    const Case cases[] = {
        {"exchange", [](DEVHANDLE dev) {
             BYTE r[8];
             EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_FAIL);
         }},
        {"enumeration", [](DEVHANDLE) {
             ULONG size = 0;
             EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
         }},
        {"connect to another name", [](DEVHANDLE) {
             DEVHANDLE other = nullptr;
             EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("KX7000 no such reader"), &other), SAR_DEVICE_REMOVED);
         }},
        {"device state", [](DEVHANDLE) {
             ULONG state = 9;
             EXPECT_EQ(SKF_GetDevState(const_cast<char*>("KX7000 no such reader"), &state), SAR_OK);
             EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
         }},
    };
    CancelWaitsOnExit cancel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DEVHANDLE dev = Connect();
        auto waiting = Wait();
        Quiet();
        BYTE r[8];
        {
            ukeylink::zq_auto_mutex held;
            fakepcsc::RemoveCard(skftest::kReader);
            c.call(dev);
            const int transmits = fakepcsc::TransmitCount();
            EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_FAIL);
            EXPECT_EQ(fakepcsc::TransmitCount(), transmits);  // refused without reaching PC/SC
        }
        Expect(std::move(waiting), SKF_DEV_EVENT_REMOVED, Names({skftest::kReader}));

        // Plugged back: reported, and usable through a new connection only.
        waiting = Wait();
        fakepcsc::InsertCard(skftest::kReader, token);
        Expect(std::move(waiting), SKF_DEV_EVENT_INSERTED, Names({skftest::kReader}));
        EXPECT_EQ(SKF_GenRandom(Connect(), r, 8), SAR_OK);
        EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_FAIL);
    }
}

TEST_F(Events, ARemovalAndAnInsertionAtOnceAreBothReportedInOrder) {
    fakepcsc::AddReader(skftest::kReader2);
    Connect();
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    Quiet();
    fakepcsc::ChangeCards({{skftest::kReader, nullptr}, {skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>()}});
    Expect(std::move(waiting), SKF_DEV_EVENT_REMOVED, Names({skftest::kReader}));
    Expect(Wait(), SKF_DEV_EVENT_INSERTED, Names({skftest::kReader2}));
}

TEST_F(Events, AQuickPullAndReinsertIsARemovalThenAnInsertion) {
    DEVHANDLE dev = Connect();
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    Quiet();
    // Out and back in between two looks of the watch: the reader never shows it empty.
    auto again = std::make_shared<fakepcsc::TokenDouble>();
    fakepcsc::ChangeCards({{skftest::kReader, nullptr}, {skftest::kReader, again}});
    Expect(std::move(waiting), SKF_DEV_EVENT_REMOVED, Names({skftest::kReader}));
    // The old device answers no more, though its reader holds a card again.
    const int transmits = fakepcsc::TransmitCount();
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_FAIL);
    EXPECT_EQ(fakepcsc::TransmitCount(), transmits);
    Expect(Wait(), SKF_DEV_EVENT_INSERTED, Names({skftest::kReader}));
    EXPECT_EQ(SKF_GetDevInfo(Connect(), &info), SAR_OK);
}

TEST_F(Events, CancelWakesEveryWaiter) {
    auto first = Wait();
    auto second = Wait();
    CancelWaitsOnExit cancel;
    Quiet(2);
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    for (auto* waiting : {&first, &second}) {
        ASSERT_EQ(waiting->wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(waiting->get().rv, SAR_NOT_EVENTERR);
    }
}

}  // namespace

// A card still powering up behind its reader fails its first exchanges; once it answers, its
// insertion is reported by the same wait, and no removal is owed for the look that failed.
TEST_F(Events, ACardThatAnswersOnlyAfterAFewTriesIsStillReported) {
    fakepcsc::AddReader(skftest::kReader2);
    auto waiting = Wait();
    CancelWaitsOnExit cancel;
    Quiet();
    fakepcsc::FailTransmits(fakepcsc::kCommError, 8);
    fakepcsc::InsertCard(skftest::kReader2, std::make_shared<fakepcsc::TokenDouble>());
    Expect(std::move(waiting), SKF_DEV_EVENT_INSERTED, Names({skftest::kReader2}));
    // The next change is the card's own removal, not one left over from the failed look.
    waiting = Wait();
    fakepcsc::RemoveCard(skftest::kReader2);
    Expect(std::move(waiting), SKF_DEV_EVENT_REMOVED, Names({skftest::kReader2}));
}
