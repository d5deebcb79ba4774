// A scripted Ui port for tests: records every text the console shows or writes, in order, and
// answers every question from queues the test fills in advance. An unexpected question (an empty
// queue) fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/session/ui_port.h"

namespace testsupport {

class ScriptedUi : public keldor::UiPort {
public:
    struct Line {
        std::string text;
        keldor::OutputKind kind;
    };
    struct Message {
        std::string text;
        keldor::UiIcon icon;
    };
    struct Pick {
        int role;
        keldor::PickMode mode;
        bool forcePin;
    };

    // Answers, consumed in order.
    std::deque<bool> yesNo;
    // Each pick answer runs before the picker returns, so a test can select the list entry it
    // wants (and mark its PIN verified) the way the real picker would; return false for Cancel.
    std::deque<std::function<bool(const Pick&)>> picks;
    std::deque<std::function<bool(int entryIndex)>> pins;

    // What the console said.
    std::vector<Line> lines;
    std::vector<Message> messages;
    std::vector<std::string> questions;
    std::vector<Pick> pickRequests;

    void OutputLine(std::string_view text, keldor::OutputKind kind) override {
        lines.push_back({std::string(text), kind});
    }
    void ShowMessage(std::string_view text, keldor::UiIcon icon) override {
        messages.push_back({std::string(text), icon});
    }
    bool AskYesNo(std::string_view text, keldor::UiIcon) override {
        questions.emplace_back(text);
        if (yesNo.empty()) {
            ADD_FAILURE() << "unexpected question: " << text;
            return false;
        }
        bool answer = yesNo.front();
        yesNo.pop_front();
        return answer;
    }
    bool PickUKey(int role, keldor::PickMode mode, bool forcePin) override {
        Pick p{role, mode, forcePin};
        pickRequests.push_back(p);
        if (picks.empty()) {
            ADD_FAILURE() << "unexpected key picker for role " << role;
            return false;
        }
        auto answer = std::move(picks.front());
        picks.pop_front();
        return answer(p);
    }
    bool VerifyPin(int entryIndex) override {
        if (pins.empty()) {
            ADD_FAILURE() << "unexpected PIN prompt for entry " << entryIndex;
            return false;
        }
        auto answer = std::move(pins.front());
        pins.pop_front();
        return answer(entryIndex);
    }

    // Save dialog answers, consumed in order (nullopt: Cancel), and what each dialog was asked for.
    std::deque<std::optional<std::string>> savePaths;
    std::vector<std::string> saveRequests;  // filter and default extension, joined by a blank
    bool ChooseSaveFile(std::string_view filter, std::string_view defaultExt, std::string* path) override {
        saveRequests.push_back(std::string(filter) + " " + std::string(defaultExt));
        return Answer(savePaths, "save dialog", path);
    }

    // File dialog answers, consumed in order (nullopt: Cancel), and what each dialog was asked for:
    // "save" or "open", the filter, the extension and the default name, joined by blanks.
    std::deque<std::optional<std::string>> filePaths;
    std::vector<std::string> fileRequests;
    bool ChooseFile(keldor::FileChoice kind, std::string_view filter, std::string_view defaultExt,
                    std::string_view defaultName, std::string* path) override {
        fileRequests.push_back(std::string(kind == keldor::FileChoice::Save ? "save " : "open ") + std::string(filter) +
                               " " + std::string(defaultExt) + " " + std::string(defaultName));
        return Answer(filePaths, "file dialog", path);
    }
    static bool Answer(std::deque<std::optional<std::string>>& answers, const char* what, std::string* path) {
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected " << what;
            return false;
        }
        std::optional<std::string> answer = std::move(answers.front());
        answers.pop_front();
        if (answer) *path = *answer;
        return answer.has_value();
    }

    // The modal progress: its texts, every step, and whether it is up now.
    std::vector<std::string> progressTexts;
    std::vector<uint64_t> progressSteps;
    bool progressUp = false;
    void BeginProgress(std::string_view text) override {
        EXPECT_FALSE(progressUp) << "a progress inside a progress";
        progressTexts.emplace_back(text);
        progressUp = true;
    }
    void Progress(uint64_t done, uint64_t) override {
        EXPECT_TRUE(progressUp);
        progressSteps.push_back(done);
    }
    void EndProgress() override {
        EXPECT_TRUE(progressUp);
        progressUp = false;
    }

    // Every text shown as a message, in order.
    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.text);
        return out;
    }
    std::vector<std::string> LineTexts() const {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.text);
        return out;
    }
};

}  // namespace testsupport
