// Formatting a key and editing its holder ID, against the in-process token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "console/ukey/ukey_flows.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/ukey/fake_token.h"
#include "tests/console/ukey/lock_checking_ui.h"
#include "tests/support/scripted_ui.h"

namespace {

using namespace keldor;

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override { faketoken::Reset(); }
    void TearDown() override {
        auto lock = list_.Lock();
        for (int i = 0; i < list_.Count(); ++i) CloseUKey(list_.Entry(i));
        list_.Clear();
        faketoken::Reset();
    }
    // Plugs a key and lists it; returns its index.
    int Add(const std::string& name, uint32_t role) {
        faketoken::Plug(name, faketoken::MakeKey("SN-" + name, role), false);
        HandleUKeyInserted(list_, name.c_str());
        return list_.Find(name);
    }
    void PinAccepted() {
        ui_.pins.push_back([this](int index) {
            list_.Entry(index).pinVerified = 1;
            return true;
        });
    }
    std::size_t Writes() { return faketoken::Get().writes.size(); }

    // The scripted Ui, with a step that runs while the question is up.
    struct Ui : testsupport::ScriptedUi {
        std::function<void()> onQuestion;
        bool AskYesNo(std::string_view text, UiIcon icon) override {
            if (onQuestion) onQuestion();
            return ScriptedUi::AskYesNo(text, icon);
        }
    };

    UKeyList list_;
    SessionState session_;
    Ui ui_;
};

TEST_F(FlowTest, SelectionMustBeExactlyOneKey) {
    Add("R0", 3);
    Add("R1", 3);
    EXPECT_FALSE(FormatUKey(ui_, list_, {}));
    EXPECT_FALSE(FormatUKey(ui_, list_, {0, 1}));
    EXPECT_EQ(ui_.MessageTexts(), (std::vector<std::string>{"您没有选中任何UKEY，请重试！",
                                                            "该操作不允许选择多UKEY，请重试！"}));
    EXPECT_EQ(ui_.messages[0].icon, UiIcon::Exclamation);
    EXPECT_EQ(Writes(), 0u);
    // A row whose key has gone: said once the list is unlocked again.
    testsupport::LockCheckingUi ui(list_);
    ui.check = true;
    EXPECT_FALSE(FormatUKey(ui, list_, {5}));
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"请检查UKEY是否插好"});
    EXPECT_TRUE(ui.shownUnderLock.empty()) << testing::PrintToString(ui.shownUnderLock);
}

TEST_F(FlowTest, EmptyAdministratorAndMaintenanceKeysAreRefusedBeforeAnyQuestion) {
    struct Case {
        uint32_t role;
        const char* text;
    };
    const Case cases[] = {{0, "空KEY不需要格式化"},
                          {8, "管理员UKEY不允许格式化!"},
                          {6, "维护UKEY不允许格式化!"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        ui_ = {};
        int index = Add("R" + std::to_string(c.role), c.role);
        EXPECT_FALSE(FormatUKey(ui_, list_, {index}));
        EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{c.text});
        EXPECT_TRUE(ui_.questions.empty());
    }
    EXPECT_EQ(Writes(), 0u);
}

TEST_F(FlowTest, FormattingAComponentKeyWipesItsFileAndResetsTheBaseInfo) {
    int index = Add("R0", 3);
    ui_.yesNo.push_back(true);
    PinAccepted();
    ASSERT_TRUE(FormatUKey(ui_, list_, {index}));

    EXPECT_EQ(ui_.questions, std::vector<std::string>{"您确定要格式这个UKEY吗"});
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"UKEY格式化成功"});
    EXPECT_EQ(faketoken::Get().writes,
              (std::vector<std::string>{"FILENAME_DMKCMPNT@0+4096", "FILENAME_BASEINFO@0+140"}));
    const auto& wiped = faketoken::Get().keys["R0"].files["FILENAME_DMKCMPNT"];
    EXPECT_EQ(std::count(wiped.begin(), wiped.end(), 0), 4096);

    UKeyBaseInfo stored = faketoken::StoredBaseInfo("R0");
    EXPECT_EQ(stored.role, 0u);
    EXPECT_EQ(FieldUtf8(stored.holderId), "VELD User");
    EXPECT_EQ(FieldUtf8(stored.issuerId), "VELD Technology");
    EXPECT_EQ(FieldUtf8(stored.formatTime).size(), 19u);
    EXPECT_EQ(FieldUtf8(stored.formatTime), FieldUtf8(stored.makeTime));
    EXPECT_EQ(std::memcmp(&stored, &list_.Entry(index).baseInfo, sizeof stored), 0);

    // The PIN is not asked again in the same run.
    ui_.yesNo.push_back(true);
    list_.Entry(index).baseInfo.role = 5;
    EXPECT_TRUE(FormatUKey(ui_, list_, {index}));
}

TEST_F(FlowTest, NoFormattingWithoutYesOrWithoutThePin) {
    int index = Add("R0", 4);
    ui_.yesNo.push_back(false);
    EXPECT_FALSE(FormatUKey(ui_, list_, {index}));
    ui_.yesNo.push_back(true);
    ui_.pins.push_back([](int) { return false; });
    EXPECT_FALSE(FormatUKey(ui_, list_, {index}));
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(faketoken::StoredBaseInfo("R0").role, 4u);
}

TEST_F(FlowTest, AFailedWipeLeavesTheBaseInfoAlone) {
    int index = Add("R0", 7);
    faketoken::Get().keys["R0"].failWrite = SAR_WRITEFILEERR;
    ui_.yesNo.push_back(true);
    PinAccepted();
    EXPECT_FALSE(FormatUKey(ui_, list_, {index}));
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"格式化失败-[0x A000008]"});
    EXPECT_EQ(faketoken::Get().writes, std::vector<std::string>{"FILENAME_KEYCIPHER@0+4096"});
    EXPECT_EQ(faketoken::StoredBaseInfo("R0").role, 7u);
    EXPECT_EQ(list_.Entry(index).Role(), 7u);
}

TEST_F(FlowTest, HolderIdEdit) {
    int index = Add("R0", 3);
    list_.Entry(index).pinVerified = 1;  // the edit opens after the PIN prompt
    EXPECT_EQ(UpdateHolderId(ui_, list_, index, "李四"), SAR_OK);
    EXPECT_EQ(FieldUtf8(faketoken::StoredBaseInfo("R0").holderId), "李四");
    EXPECT_EQ(FieldUtf8(list_.Entry(index).baseInfo.holderId), "李四");
    EXPECT_EQ(UpdateHolderId(ui_, list_, index, ""), SAR_OK);
    EXPECT_EQ(FieldUtf8(faketoken::StoredBaseInfo("R0").holderId), "Tovi");
    EXPECT_EQ(ui_.LineTexts(), (std::vector<std::string>{"【UKEY信息更新成功】", "【UKEY信息更新成功】"}));

    // Too long for the field: refused without writing.
    std::size_t writes = Writes();
    EXPECT_NE(UpdateHolderId(ui_, list_, index, std::string(32, 'x')), SAR_OK);
    EXPECT_EQ(Writes(), writes);

    faketoken::Get().keys["R0"].failWrite = SAR_WRITEFILEERR;
    EXPECT_EQ(UpdateHolderId(ui_, list_, index, "王五"), SAR_WRITEFILEERR);
    EXPECT_EQ(ui_.LineTexts().back(), "【UKEY信息更新失败】");
    EXPECT_EQ(ui_.MessageTexts().back(), "【UKEY信息更新失败】");
    EXPECT_EQ(FieldUtf8(list_.Entry(index).baseInfo.holderId), "Tovi");
}

}  // namespace

namespace {

// Another key put into the same reader while the question (or the edit) was open is a different
// key: it is not written, and it never inherits the PIN check of the key it replaced. The PIN
// state is the one the key has when it is written.
TEST_F(FlowTest, AKeySwappedInTheSameReaderIsNotWritten) {
    struct Case {
        const char* what;
        std::function<bool(int, const UKeyRef&)> run;  // true when the flow wrote
    } cases[] = {
        {"format", [this](int index, const UKeyRef&) { return FormatUKey(ui_, list_, {index}); }},
        {"holder", [this](int, const UKeyRef& key) { return UpdateHolderId(ui_, list_, key, "李四") == SAR_OK; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        faketoken::Reset();
        list_.Clear();
        ui_ = {};
        int index = Add("R0", 3);
        list_.Entry(index).pinVerified = 1;
        UKeyRef key = RefOf(list_, index);
        // The swap happens while the question is up (format) or before the edit's "确定" (holder).
        auto swap = [this] {
            faketoken::Pull("R0");
            HandleUKeyRemoved(list_, session_, "R0");
            faketoken::Plug("R0", faketoken::MakeKey("SN-OTHER", 3), false);
            HandleUKeyInserted(list_, "R0");
        };
        if (std::string(c.what) == "format") {
            ui_.yesNo.push_back(true);
            ui_.onQuestion = swap;
        } else {
            swap();
        }
        EXPECT_FALSE(c.run(index, key));
        EXPECT_EQ(Writes(), 0u);
        EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"请检查UKEY是否插好"});
        EXPECT_EQ(IndexOf(list_, key), -1);
    }
}

// A key whose PIN check was lost since the question (a failed prompt elsewhere) is asked again
// before anything is written; without the PIN nothing is.
TEST_F(FlowTest, ThePinStateIsReadJustBeforeTheWrite) {
    int index = Add("R0", 3);
    list_.Entry(index).pinVerified = 1;
    ui_.yesNo.push_back(true);
    ui_.onQuestion = [&] { list_.Entry(index).pinVerified = 0; };
    ui_.pins.push_back([](int) { return false; });
    EXPECT_FALSE(FormatUKey(ui_, list_, {index}));
    EXPECT_TRUE(ui_.pins.empty());
    EXPECT_EQ(Writes(), 0u);

    ui_.onQuestion = {};
    PinAccepted();
    EXPECT_EQ(UpdateHolderId(ui_, list_, index, "李四"), SAR_OK);
    EXPECT_TRUE(ui_.pins.empty());
    EXPECT_EQ(FieldUtf8(faketoken::StoredBaseInfo("R0").holderId), "李四");
}

}  // namespace
