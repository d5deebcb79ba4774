// A scripted Ui port that notes every message shown while another thread could not have taken the
// key list's lock: a box left open over the lock would hold up the monitor thread and every key
// event with it. Meaningful only while nothing else (a running monitor) holds the lock.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/ukey/ukey_list.h"
#include "tests/support/scripted_ui.h"

namespace testsupport {

class LockCheckingUi : public ScriptedUi {
public:
    explicit LockCheckingUi(keldor::UKeyList& list) : list_(list) {}

    bool check = false;
    std::vector<std::string> shownUnderLock;

    void ShowMessage(std::string_view text, keldor::UiIcon icon) override {
        if (check) {
            std::recursive_mutex* mutex = list_.Lock().mutex();
            bool free = std::async(std::launch::async, [mutex] {
                            if (!mutex->try_lock()) return false;
                            mutex->unlock();
                            return true;
                        }).get();
            if (!free) shownUnderLock.emplace_back(text);
        }
        ScriptedUi::ShowMessage(text, icon);
    }

private:
    keldor::UKeyList& list_;
};

}  // namespace testsupport
