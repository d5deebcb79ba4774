/*
 * Counts successes, keeps failures that leave the session standing, and latches the first status
 * SessionGone reports, so later records are ignored.
 */
#include "console/session/command_loop.h"

#include "console/session/secure_exchange.h"

namespace keldor {

bool CommandLoop::Record(int item, uint32_t status) {
    if (gone_) return false;
    if (status == 0) {
        ++succeeded_;
        return true;
    }
    if (SessionGone(s_, status)) {
        gone_ = true;
        goneStatus_ = status;
        goneItem_ = item;
        return false;
    }
    failures_.push_back({item, status});
    return true;
}

}  // namespace keldor
