// Holding back message boxes and output lines while a step runs under the UKey list lock: the
// monitor thread needs that lock for every key event, so no box may stay open over it. The texts
// are shown, in order, once the step is done and the lock released.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor {

// A Ui port that keeps messages and output lines until Release() (or its end) and passes questions
// and prompts on at once (they are asked before any lock is taken). A null target drops the texts.
class HeldMessages : public UiPort {
public:
    explicit HeldMessages(UiPort* target) : target_(target) {}
    ~HeldMessages() override { Release(); }
    HeldMessages(const HeldMessages&) = delete;
    HeldMessages& operator=(const HeldMessages&) = delete;

    void OutputLine(std::string_view text, OutputKind kind) override {
        held_.push_back({std::string(text), false, kind, UiIcon::None});
    }
    void ShowMessage(std::string_view text, UiIcon icon) override {
        held_.push_back({std::string(text), true, OutputKind::Entry, icon});
    }
    bool AskYesNo(std::string_view text, UiIcon icon) override {
        return target_ != nullptr && target_->AskYesNo(text, icon);
    }
    bool PickUKey(int role, PickMode mode, bool forcePin) override {
        return target_ != nullptr && target_->PickUKey(role, mode, forcePin);
    }
    bool VerifyPin(int entryIndex) override { return target_ != nullptr && target_->VerifyPin(entryIndex); }

    // Shows what was held, in order, and forgets it.
    void Release() {
        std::vector<Held> held;
        held.swap(held_);
        if (target_ == nullptr) return;
        for (const Held& m : held) {
            if (m.box) {
                target_->ShowMessage(m.text, m.icon);
            } else {
                target_->OutputLine(m.text, m.kind);
            }
        }
    }

private:
    struct Held {
        std::string text;
        bool box;
        OutputKind kind;
        UiIcon icon;
    };
    UiPort* target_;
    std::vector<Held> held_;
};

// Points the session's Ui port, where SecureExchange shows its own messages (a pulled key, an SKF
// failure of the SM4 channel), at another port while alive, typically a HeldMessages:
//
//   HeldMessages held(&ui);                 // shows what it holds when it goes, last
//   SessionUiScope scope(session, &held);
//   auto lock = list.Lock();                // released first
class SessionUiScope {
public:
    SessionUiScope(SessionState& s, UiPort* port) : s_(s), previous_(s.ui) { s_.ui = port; }
    ~SessionUiScope() { s_.ui = previous_; }
    SessionUiScope(const SessionUiScope&) = delete;
    SessionUiScope& operator=(const SessionUiScope&) = delete;

private:
    SessionState& s_;
    UiPort* previous_;
};

}  // namespace keldor
