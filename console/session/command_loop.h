// A loop of device commands: one command per key, slot, index or file record. It goes on after an
// item fails and reports the failures together at the end, but stops at the first status that
// means the session is gone (SessionGone): every later command would fail the same way, each with
// its own box (and after a pulled administrator key the next one might not even be refused). The
// flow then reports that once.
//
// Every loop of device commands uses it, so that all of them stop alike:
//
//   CommandLoop loop(session);
//   for (int index : indexes) {
//       if (!loop.Record(index, cmd::DeleteSymmetricKey(session, index))) break;
//   }
//   if (loop.Gone()) {                       // one message for the whole loop
//       ui.ShowMessage(Format("【删除密钥，失败】 - [0X%08X]", loop.GoneStatus()), UiIcon::Error);
//       return;
//   }
//   for (const auto& f : loop.Failures()) ... // the items that failed on their own
//
// or, with a step that returns the status of one item:
//
//   CommandLoop loop = RunCommandLoop(session, slots, [&](int slot) { return ...; });
//
// The step itself shows no box for a status the loop will report; SecureExchange's own box of a
// pulled key (shown once, since the loop stops there) is the only one besides the flow's report.
// No Qt here; user-interface thread only, like the exchange.
#pragma once

#include <cstdint>
#include <vector>

#include "console/session/session_state.h"

namespace keldor {

class CommandLoop {
public:
    struct Failure {
        int item;
        uint32_t status;
    };

    explicit CommandLoop(const SessionState& s) : s_(s) {}

    // Records the status of the command for item. Returns false when the loop must stop because
    // the session is gone; then and after, Gone() is true and further records are ignored. A
    // non-zero status that leaves the session standing is kept as a failure of that item.
    bool Record(int item, uint32_t status);

    bool Gone() const { return gone_; }
    // The status that ended the session (0 while it stands).
    uint32_t GoneStatus() const { return goneStatus_; }
    // The item whose command found the session gone (-1 while it stands).
    int GoneItem() const { return goneItem_; }
    // The items that failed on their own, in the order they ran.
    const std::vector<Failure>& Failures() const { return failures_; }
    // Commands that succeeded.
    int Succeeded() const { return succeeded_; }
    // Every item recorded succeeded and the session stands.
    bool AllSucceeded() const { return !gone_ && failures_.empty(); }

private:
    const SessionState& s_;
    bool gone_ = false;
    uint32_t goneStatus_ = 0;
    int goneItem_ = -1;
    int succeeded_ = 0;
    std::vector<Failure> failures_;
};

// Runs step(item) for the items in order, each returning the status of its command, and stops at
// the first that finds the session gone.
template <class Items, class Step>
CommandLoop RunCommandLoop(const SessionState& s, const Items& items, Step step) {
    CommandLoop loop(s);
    for (const auto& item : items) {
        if (!loop.Record(static_cast<int>(item), step(item))) break;
    }
    return loop;
}

}  // namespace keldor
