// The key picker's check of the chosen key's role against the role and mode it was opened for.
#include <gtest/gtest.h>

#include "console/ukey/dialogs/ukey_manage.h"
#include "tests/support/scripted_ui.h"

using namespace keldor;

// In Use mode a key must carry the required type, except that an administrator key also passes for
// power-on. In Make mode an empty key always passes and an administrator key is refused for the
// component role. Any other key that is not empty brings the question, and its answer decides.
TEST(KeyPicker, RoleChecksOfBothModes) {
    constexpr uint32_t kEmpty = 0, kPowerOn = 1, kComponent = 3, kAuth = 4, kAdmin = 8;
    constexpr const char* kIllegal = "选择的UKEY类型非法，请重试！";
    constexpr const char* kNotEmpty = "该UKEY不是空UKEY，是否继续？";
    struct Case {
        uint32_t required;
        PickMode mode;
        uint32_t type;
        // Each answer is taken once, by the only question the case may ask.
        std::vector<bool> answers;  // to "not empty, go on?"
        bool accepted;
        const char* message;   // shown, or nullptr
        const char* question;  // asked, or nullptr
    };
    const Case cases[] = {
        {kAdmin, PickMode::Use, kAdmin, {}, true, nullptr, nullptr},
        {kPowerOn, PickMode::Use, kAdmin, {}, true, nullptr, nullptr},  // administrator key powers on
        {kComponent, PickMode::Use, kAdmin, {}, false, kIllegal, nullptr},
        {kAuth, PickMode::Use, kEmpty, {}, false, kIllegal, nullptr},
        {kComponent, PickMode::Make, kEmpty, {}, true, nullptr, nullptr},
        {kComponent, PickMode::Make, kAdmin, {}, false, kIllegal, nullptr},  // never remade
        {kPowerOn, PickMode::Make, kAdmin, {true}, true, nullptr, kNotEmpty},
        {14, PickMode::Make, kAdmin, {false}, false, nullptr, kNotEmpty},
        {kComponent, PickMode::Make, kAuth, {true}, true, nullptr, kNotEmpty},
        {kComponent, PickMode::Make, kAuth, {false}, false, nullptr, kNotEmpty},
    };
    for (const Case& c : cases) {
        // The trace names each case by its required type, mode and key type, so a failure shows
        // which row broke.
        SCOPED_TRACE(testing::Message() << "R=" << c.required << " M=" << static_cast<int>(c.mode) << " T=" << c.type);
        // A fresh UI for every case keeps messages and questions from carrying over into the next
        // case.
        testsupport::ScriptedUi ui;
        ui.yesNo.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(AcceptPickedRole(ui, c.required, c.mode, c.type), c.accepted);
        EXPECT_EQ(ui.MessageTexts(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        EXPECT_EQ(ui.questions, c.question ? std::vector<std::string>{c.question} : std::vector<std::string>{});
    }
}
