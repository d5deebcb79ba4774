// The ceremonies page by page against qtx-sim in a test login, with keys of the in-process token
// whose digests and random numbers are real (OpenSSL SM3), so components and check values can be
// recomputed here independently.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "console/commands/device_commands.h"
#include "console/dmk/auth_flows.h"
#include "console/dmk/dmk_export.h"
#include "console/dmk/dmk_tables.h"
#include "console/dmk/init_flows.h"
#include "console/session/des.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/dmk/dmk_fixture.h"
#include "tests/console/session/loopback_peer.h"
#include "tests/support/hex.h"
#include "tests/console/ukey/fake_token.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/console/dmk/dmk_test_util.h"
#include "tests/support/scripted_ui.h"

namespace {

using namespace keldor;
using namespace keldor::dmk;

using dmktest::DesCheck;
using dmktest::Hex;
using dmktest::S;

// The component of a typed secret as computed here, with OpenSSL alone.
void ExpectedComponent(std::string_view secretText, uint8_t out[16]) {
    uint8_t digest[32];
    unsigned int len = 0;
    EVP_Digest(secretText.data(), secretText.size(), digest, &len, EVP_sm3(), nullptr);
    // Folds the 32-byte SM3 digest into the 16-byte component: byte i is digest[i] XOR digest[16 +
    // i], so out[0] = digest[0] ^ digest[16] and both halves count.
    for (int i = 0; i < 16; ++i) out[i] = digest[i] ^ digest[16 + i];
}


class DmkFlowTest : public dmktest::SimFixture {
protected:
    // Starts the simulator with 200 ms to the machine minute, so the ten-minute authorization in
    // AuthorizationTwoOfThree runs out after about 10 × 200 = 2000 ms of wall time.
    DmkFlowTest() : SimFixture({"--minute-ms", "200"}) {}
    template <class Record>
    Record Stored(const std::string& name, const char* file) {
        // Zero-initialized, then overlaid with the first sizeof(Record) bytes of the named file on
        // the fake key, so the file must already hold at least that many bytes.
        Record r{};
        auto& bytes = faketoken::Get().keys[name].files[file];
        std::memcpy(&r, bytes.data(), sizeof r);
        return r;
    }
    // Reads the base info as the fake token stores it, not the copy cached in keys_, so it shows
    // what a write really left on the key.
    UKeyBaseInfo Base(const std::string& name) { return faketoken::StoredBaseInfo(name); }
    bool Logged(const std::string& text) {
        // Exact match against any logged line, not a substring search.
        for (const auto& l : ui_.lines)
            if (l.text == text) return true;
        return false;
    }

    // First initialization up to a loaded DMK from two components on keys C1 (typed secret) and C2
    // (random secret).
    void ComposeFromTwoComponents() {
        Add("C1");
        Add("C2");
        // Count 2 means the second MakeComponentKey and the second ImportComponentKey return
        // Finished rather than Done.
        ASSERT_TRUE(AcceptComponentCount(c_, w_, "2"));
        EnterComponentPage(w_);
        // Component keys carry role 3; the first test checks that C1's base info holds that role.
        RoleKeyRun run(3);
        Pick("C1");
        // Eight characters is the shortest secret accepted; the same text twice passes the
        // confirmation check.
        ASSERT_EQ(MakeComponentKey(c_, w_, run, S("12345678"), S("12345678")), Step::Done);
        Pick("C2");
        // The marker as both entries makes the key produce its own random secret instead of a
        // typed one.
        ASSERT_EQ(MakeComponentKey(c_, w_, run, S(kRandomSecretMarker), S(kRandomSecretMarker)), Step::Finished);
        ASSERT_TRUE(EnterImportPage(c_, w_, InitKind::First));
        Pick("C1");
        ASSERT_EQ(ImportComponentKey(c_, w_, InitKind::First), Step::Done);
        Pick("C2");
        ASSERT_EQ(ImportComponentKey(c_, w_, InitKind::First), Step::Finished);
        EnterComposePage(w_);
        ASSERT_TRUE(ComposeDmkStep(c_, w_));
        // Set by hand, as the page flow would on leaving the compose page; the EndInitialization
        // tests depend on this flag.
        w_.pastCompose = true;
    }
    // Mechanism code set and its keys A1..An made.
    void MakeAuthorizationKeys(int comboIndex) {
        // The combo index picks the mechanism; in these tests index 0 gives none, 1 gives one key
        // and 2 gives three keys, and w_.mechanism is then the number of keys to make.
        ASSERT_TRUE(ApplyMechanism(c_, w_, comboIndex));
        EnterAuthKeyPage(w_, false);
        // Authorization keys carry role 4, as AuthorizationTwoOfThree checks.
        RoleKeyRun run(4);
        AuthKeyPage page;
        for (int k = 1; k <= w_.mechanism; ++k) {
            Add("A" + std::to_string(k));
            Pick("A" + std::to_string(k));
            // Done for each key before the last and Finished for the last both pass; Stay shows
            // the UI's last message.
            ASSERT_NE(MakeAuthorizationKey(c_, w_, run, false, &page), Step::Stay) << LastMessage();
        }
    }
    // An authorization with the given keys; returns whether each was counted.
    std::vector<bool> Verify(std::vector<std::string> names) {
        // Each name scripts one pick and one verification on aw_; an entry is false when the key
        // is not counted, for example a key already verified.
        std::vector<bool> out;
        for (const auto& n : names) {
            Pick(n);
            out.push_back(VerifyAuthorizationKeyStep(c_, aw_));
        }
        return out;
    }

    WizardState w_;
    WizardState aw_;
};

TEST_F(DmkFlowTest, FirstInitializationComponentsAndTheirCheckValue) {
    ComposeFromTwoComponents();
    // Composing sets the session's DMK flag, which EndInitialization clears again on cancel.
    EXPECT_EQ(s_.dmkPresent.load(), 1);
    EXPECT_TRUE(Logged("确定 2 个成份UKEY"));
    EXPECT_TRUE(Logged("合成DMK成功"));

    // Key C1: the SM3 fold of the typed secret, its DES check value in the base info.
    uint8_t c1[16];
    ExpectedComponent("12345678", c1);
    auto r1 = Stored<DmkComponentRecord>("C1", kFileDmkComponent);
    EXPECT_EQ(Hex(r1.component, 16), Hex(c1, 16));
    // Zero for a component made at initialization; the exported key E2 later carries 2 there.
    EXPECT_EQ(r1.exportWord, 0u);
    UKeyBaseInfo b1 = Base("C1");
    EXPECT_EQ(b1.role, 3u);
    // Role numbers follow the order within the run: C1 is first, C2 second.
    EXPECT_EQ(b1.roleNumber, 1u);
    // The check value is recomputed here from the 16 component bytes and compared with the 8 bytes
    // the flow stored.
    EXPECT_EQ(Hex(b1.checkValue, 8), DesCheck(c1));
    // Key C2: a random secret from the key itself.
    EXPECT_EQ(faketoken::Get().randomCalls, 1u);
    auto r2 = Stored<DmkComponentRecord>("C2", kFileDmkComponent);
    EXPECT_NE(Hex(r2.component, 16), Hex(c1, 16));
    EXPECT_EQ(Base("C2").roleNumber, 2u);

    // The machine's check value is that of the XOR of both components.
    uint8_t dmk[16];
    // The DMK is the XOR of the components byte by byte, for example dmk[0] = r1.component[0] ^
    // r2.component[0].
    for (int i = 0; i < 16; ++i) dmk[i] = r1.component[i] ^ r2.component[i];
    cmd::DmkCheckValue v;
    ASSERT_EQ(cmd::GetDmkCheckValue(s_, &v), 0u);
    EXPECT_EQ(v.checkValue, DesCheck(dmk));
    // Cleared so that Logged sees only what ShowDmkCheckValue writes.
    ui_.lines.clear();
    ASSERT_EQ(ShowDmkCheckValue(c_), 0u);
    EXPECT_TRUE(Logged("DMK校验值: " + DesCheck(dmk)));
}

TEST_F(DmkFlowTest, SecretsAreCheckedBeforeAnyKeyIsAsked) {
    Add("C1");
    ASSERT_TRUE(AcceptComponentCount(c_, w_, "2"));
    EnterComponentPage(w_);
    RoleKeyRun run(3);
    // The refusals in order: confirmation differs, seven characters too short, 33 too long, and 17
    // Chinese characters giving 34 bytes against the 32-byte limit.
    EXPECT_EQ(MakeComponentKey(c_, w_, run, S("12345678"), S("12345679")), Step::Stay);
    EXPECT_EQ(MakeComponentKey(c_, w_, run, S("1234567"), S("1234567")), Step::Stay);
    EXPECT_EQ(MakeComponentKey(c_, w_, run, S(std::string(33, 'a')), S(std::string(33, 'a'))), Step::Stay);
    // Sixteen Chinese characters are 32 GBK bytes: accepted; seventeen are not.
    EXPECT_EQ(MakeComponentKey(c_, w_, run, S("密码密码密码密码密码密码密码密码密"), S("密码密码密码密码密码密码密码密码密")),
              Step::Stay);
    EXPECT_EQ(ui_.MessageTexts(), (std::vector<std::string>{"两次输入的秘密值不一致！",
                                                            "输入的秘密值必须是 8 - 32个字符！",
                                                            "输入的秘密值必须是 8 - 32个字符！",
                                                            "输入的秘密值必须是 8 - 32个字符！"}));
    // No picker request was made, so every refusal happened before any key was asked for.
    EXPECT_TRUE(ui_.pickRequests.empty());
    Pick("C1");
    // Sixteen Chinese characters, 32 bytes, sit exactly at the upper limit.
    EXPECT_EQ(MakeComponentKey(c_, w_, run, S("密码密码密码密码密码密码密码密码"), S("密码密码密码密码密码密码密码密码")),
              Step::Done);
    EXPECT_EQ(ui_.pickRequests[0].role, 3);
    // The picker was asked for a role-3 key in Make mode.
    EXPECT_EQ(ui_.pickRequests[0].mode, PickMode::Make);
}

TEST_F(DmkFlowTest, CountPagesTakeTwoToEight) {
    // "1" and "9" lie outside 2..8 and "x" is no number; each text yields two messages, component
    // page then export page.
    for (const char* text : {"1", "9", "x"}) {
        EXPECT_FALSE(AcceptComponentCount(c_, w_, text)) << text;
        EXPECT_FALSE(AcceptExportCount(c_, w_, text)) << text;
    }
    // Message 0 is the component page's answer to "1", message 1 the export page's; message 4 is
    // the component page's answer to "x".
    EXPECT_EQ(ui_.MessageTexts()[0], "请输入一个 2 至 8 之间的整数。");
    EXPECT_EQ(ui_.MessageTexts()[1], "DMK成份数目必须是[2-8]");
    EXPECT_EQ(ui_.MessageTexts()[4], "请输入一个整数。");
    // Eight, the upper bound, is accepted.
    EXPECT_TRUE(AcceptComponentCount(c_, w_, "8"));
}

TEST_F(DmkFlowTest, AKeyHoldingAnotherComponentOfTheRunIsNotOverwritten) {
    Add("C1");
    ASSERT_TRUE(AcceptComponentCount(c_, w_, "2"));
    EnterComponentPage(w_);
    RoleKeyRun run(3);
    Pick("C1");
    ASSERT_EQ(MakeComponentKey(c_, w_, run, S("11111111"), S("11111111")), Step::Done);
    auto before = Stored<DmkComponentRecord>("C1", kFileDmkComponent);
    // Write count taken so the refused attempt can be shown to write nothing at all.
    const std::size_t writes = faketoken::Get().writes.size();
    // The picker's "not an empty key, go on?" was answered Yes for the same key.
    Pick("C1");
    EXPECT_EQ(MakeComponentKey(c_, w_, run, S("22222222"), S("22222222")), Step::Stay);
    EXPECT_EQ(LastMessage(), "UKEY-[SN-C1]已保存本次制作的第[1]份，不能再写入第[2]份，请插入另一个UKEY");
    EXPECT_EQ(faketoken::Get().writes.size(), writes);
    EXPECT_EQ(Hex(Stored<DmkComponentRecord>("C1", kFileDmkComponent).component, 16), Hex(before.component, 16));
    // The run still waits for its second component, because the refusal moved nothing.
    EXPECT_EQ(w_.number, 2);
}

TEST_F(DmkFlowTest, TheRecordIsWrittenBeforeTheRoleClaimAndAFailureRestoresTheBaseInfo) {
    // Role 5 is a value the flow would overwrite, so it can show the role survives a failed claim.
    Add("C1", 5);
    UKeyBaseInfo original;
    {
        auto lock = keys_.Lock();
        original = keys_.Entry(0).baseInfo;
    }
    // Only the base-info write fails with SAR_WRITEFILEERR; the component record write succeeds.
    faketoken::Get().keys["C1"].failWrite = SAR_WRITEFILEERR;
    faketoken::Get().keys["C1"].failWriteFile = kFileBaseInfo;
    ASSERT_TRUE(AcceptComponentCount(c_, w_, "2"));
    EnterComponentPage(w_);
    RoleKeyRun run(3);
    Pick("C1");
    EXPECT_EQ(MakeComponentKey(c_, w_, run, S("12345678"), S("12345678")), Step::Stay);
    EXPECT_EQ(LastMessage(), "制作第[1]个成份UKEY-[SN-C1]-失败 -[0x A000008]");
    const auto& writes = faketoken::Get().writes;
    // The record is written first (52 bytes at offset 0), then the base info (140 bytes at offset
    // 0), which is the write that fails.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], "FILENAME_DMKCMPNT@0+52");
    EXPECT_EQ(writes[1], "FILENAME_BASEINFO@0+140");
    {
        auto lock = keys_.Lock();
        // The cached base info in keys_ is byte for byte what it was before the attempt.
        EXPECT_EQ(std::memcmp(&keys_.Entry(0).baseInfo, &original, sizeof original), 0);
    }
    // The failed key does not count, so the run still expects its first component.
    EXPECT_EQ(w_.number, 1);
    // A failed record write leaves the role claim unwritten.
    faketoken::Get().keys["C1"].failWriteFile = kFileDmkComponent;
    Pick("C1");
    EXPECT_EQ(MakeComponentKey(c_, w_, run, S("12345678"), S("12345678")), Step::Stay);
    // Exactly one more write was tried, the failing record, and the base info was not touched, so
    // the role stays 5.
    EXPECT_EQ(writes.size(), 3u);
    EXPECT_EQ(Base("C1").role, 5u);
}

TEST_F(DmkFlowTest, ARepeatedComponentIsRefusedAndKDoesNotMove) {
    Add("C1");
    Add("C2");
    ASSERT_TRUE(AcceptComponentCount(c_, w_, "2"));
    EnterComponentPage(w_);
    RoleKeyRun run(3);
    Pick("C1");
    MakeComponentKey(c_, w_, run, S("abcdefgh"), S("abcdefgh"));
    Pick("C2");
    MakeComponentKey(c_, w_, run, S("hgfedcba"), S("hgfedcba"));
    ASSERT_TRUE(EnterImportPage(c_, w_, InitKind::First));
    // On entering the import page only Back is enabled until every component has been imported.
    EXPECT_EQ(w_.buttons, kBack);
    Pick("C1");
    ASSERT_EQ(ImportComponentKey(c_, w_, InitKind::First), Step::Done);
    Pick("C1");
    // The same key a second time is refused as a duplicate and the import stays at component 2.
    EXPECT_EQ(ImportComponentKey(c_, w_, InitKind::First), Step::Stay);
    EXPECT_EQ(LastMessage(), "从成份UKEY-[SN-C1]导入成份[2]失败 - 成份UKEY重复");
    EXPECT_EQ(w_.number, 2);
    EXPECT_EQ(w_.buttons, kBack);
    Pick("C2");
    EXPECT_EQ(ImportComponentKey(c_, w_, InitKind::First), Step::Finished);
    // Next appears only after the last distinct component is imported.
    EXPECT_EQ(w_.buttons, kBackNext);
}

TEST_F(DmkFlowTest, ButtonsPerPage) {
    // What each page enables, page by page, through a whole first initialization under 1 OF 1.
    struct Row {
        const char* page;
        Buttons buttons;
    };
    std::vector<Row> seen;
    Add("C1");
    Add("C2");
    Add("A1");
    ASSERT_TRUE(AcceptComponentCount(c_, w_, "2"));
    EnterComponentPage(w_);
    seen.push_back({"component, entered", w_.buttons});
    RoleKeyRun run(3);
    Pick("C1");
    MakeComponentKey(c_, w_, run, S("abcdefgh"), S("abcdefgh"));
    seen.push_back({"component, one of two", w_.buttons});
    Pick("C2");
    MakeComponentKey(c_, w_, run, S("hgfedcba"), S("hgfedcba"));
    seen.push_back({"component, all made", w_.buttons});
    EnterImportPage(c_, w_, InitKind::First);
    seen.push_back({"import, entered", w_.buttons});
    Pick("C1");
    ImportComponentKey(c_, w_, InitKind::First);
    Pick("C2");
    ImportComponentKey(c_, w_, InitKind::First);
    seen.push_back({"import, all imported", w_.buttons});
    EnterComposePage(w_);
    seen.push_back({"compose, entered", w_.buttons});
    // Choosing the mode without the key leaves only Next; the test then picks the other mode and
    // composes.
    ChooseComposeMode(w_, false);
    seen.push_back({"compose, no power-on key", w_.buttons});
    ChooseComposeMode(w_, true);
    ComposeDmkStep(c_, w_);
    seen.push_back({"compose, composed", w_.buttons});
    EnterMechanismPage(w_);
    seen.push_back({"mechanism", w_.buttons});
    // Index 1 gives a mechanism with a single key, so A1 alone finishes the page.
    ASSERT_TRUE(ApplyMechanism(c_, w_, 1));
    EnterAuthKeyPage(w_, false);
    seen.push_back({"authorization keys, entered", w_.buttons});
    RoleKeyRun keysRun(4);
    AuthKeyPage page;
    Pick("A1");
    MakeAuthorizationKey(c_, w_, keysRun, false, &page);
    seen.push_back({"authorization keys, all made", w_.buttons});
    // A fresh WizardState, with no mechanism applied, opens the page already at BackFinish because
    // there are no keys to make.
    WizardState none;
    EnterAuthKeyPage(none, false);
    seen.push_back({"authorization keys, NONE", none.buttons});

    const std::vector<Row> expected = {
        {"component, entered", kBack},          {"component, one of two", kBack},
        {"component, all made", kBackNext},     {"import, entered", kBack},
        {"import, all imported", kBackNext},    {"compose, entered", kBack},
        {"compose, no power-on key", kNext},    {"compose, composed", kBackNext},
        {"mechanism", kBackNext},               {"authorization keys, entered", kBack},
        {"authorization keys, all made", kBackFinish}, {"authorization keys, NONE", kBackFinish},
    };
    // Asserting the size first keeps the indexed loop within both vectors.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_STREQ(seen[i].page, expected[i].page);
        EXPECT_EQ(seen[i].buttons, expected[i].buttons) << seen[i].page;
    }
}

TEST_F(DmkFlowTest, AuthorizationTwoOfThree) {
    ComposeFromTwoComponents();
    // Index 2 gives three keys A1..A3, of which two must be verified.
    MakeAuthorizationKeys(2);
    EXPECT_EQ(w_.mechanism, 3);
    EXPECT_EQ(w_.buttons, kBackFinish);
    for (int k = 1; k <= 3; ++k) {
        std::string name = "A" + std::to_string(k);
        EXPECT_EQ(Base(name).role, 4u);
        EXPECT_EQ(Base(name).roleNumber, static_cast<uint32_t>(k));
        auto rec = Stored<AuthKeyRecord>(name, kFileAuth);
        // Each authorization record carries 3, the mechanism, and between 1 and 16 bytes of data;
        // OversizedAuthorizationDataOnAKeyIsNotSent shows 40 bytes being refused.
        EXPECT_EQ(rec.word, 3u);
        EXPECT_LE(rec.dataLength, 16u);
        EXPECT_GT(rec.dataLength, 0u);
    }

    ASSERT_TRUE(BeginOperatorAuthorization(c_, aw_));
    EXPECT_EQ(aw_.mechanism, 3);
    EXPECT_EQ(VerificationsFor(aw_.mechanism), 2);
    EXPECT_EQ(VerificationPrompt(aw_), "请插入第 1个授权UKEY");
    // A1 counts, A1 again is refused as a repeat, and A3 then fills the second slot, which is why
    // the logged slot number stays at 2 after the repeat.
    EXPECT_EQ(Verify({"A1", "A1", "A3"}), (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(Logged("第[1]张授权UKEY验证成功，授权卡序号[1]"));
    EXPECT_TRUE(Logged("第[2]张授权UKEY被重复验证，授权卡序号[1]"));
    EXPECT_TRUE(Logged("第[2]张授权UKEY验证成功，授权卡序号[3]"));

    // Export is refused until category 0 is open.
    WizardState ex;
    ASSERT_TRUE(AcceptExportCount(c_, ex, "2"));
    RoleKeyRun exportRun(3);
    Add("E1");
    Pick("E1");
    // Export is refused before any category is authorized, and E1's role stays 0, so nothing was
    // written to it.
    EXPECT_EQ(ExportComponentKey(c_, ex, exportRun), Step::Stay);
    EXPECT_EQ(LastMessage(), "制作第 1 个DMK成份UKEY，失败,QTX未处于授权状态");
    EXPECT_EQ(Base("E1").role, 0u);

    std::array<int, kCategoryCount> choices;
    choices.fill(kKeepAsIs);
    choices[0] = 2;  // 10 minutes
    choices[1] = 7;  // until power-off
    choices[2] = 8;  // may not be changed: sends 1
    choices[6] = 8;  // for ever
    ASSERT_TRUE(AuthorizeCategoriesStep(c_, aw_, choices));
    EXPECT_TRUE(Logged("分类授权成功"));
    cmd::AuthorizationWords words{};
    ASSERT_EQ(cmd::GetAuthorizationStatus(s_, &words), 0u);
    // The words read back: a positive count for the timed category 0, -1 for until power-off, 0
    // for category 2 and -2 for ever.
    EXPECT_GT(static_cast<int32_t>(words[0]), 0);
    EXPECT_EQ(static_cast<int32_t>(words[1]), -1);
    EXPECT_EQ(static_cast<int32_t>(words[2]), 0);
    EXPECT_EQ(static_cast<int32_t>(words[6]), -2);

    // The status view and a cancel of the first row.
    AuthStatusView view;
    ASSERT_TRUE(OpenAuthorizationStatus(c_, view));
    // One row per category, eight in all.
    ASSERT_EQ(view.rows.size(), 8u);
    EXPECT_EQ(view.rows[1].remaining, "至关机");
    EXPECT_TRUE(Logged(" 设备管理 - 设备配置更新       授权状态有效   至关机"));
    // An empty selection is refused with a message and changes nothing.
    EXPECT_FALSE(CancelSelectedAuthorization(c_, view, {}));
    EXPECT_EQ(LastMessage(), "您没有选中任何授权类别，请重试！");
    ASSERT_TRUE(CancelSelectedAuthorization(c_, view, {1}));
    EXPECT_EQ(view.rows[1].remaining, "0");
    EXPECT_TRUE(Logged("取消[ 设备管理 - 设备配置更新 ]授权"));

    // Ten minutes of the machine's (200 ms each) run out: category 0 closes by itself.
    for (int i = 0; i < 600 && static_cast<int32_t>(words[0]) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(cmd::GetAuthorizationStatus(s_, &words), 0u);
    }
    EXPECT_EQ(static_cast<int32_t>(words[0]), 0) << "the 10 minutes never ran out";
    // The category granted for ever outlives the timed one.
    EXPECT_EQ(static_cast<int32_t>(words[6]), -2);
    Pick("E1");
    EXPECT_EQ(ExportComponentKey(c_, ex, exportRun), Step::Stay);
    EXPECT_EQ(LastMessage(), "制作第 1 个DMK成份UKEY，失败,QTX未处于授权状态");
    ASSERT_TRUE(BeginOperatorAuthorization(c_, aw_));
    // A fresh authorization needs two keys again; A2 and A3 both count since neither repeats
    // within it.
    EXPECT_EQ(Verify({"A2", "A3"}), (std::vector<bool>{true, true}));
    choices.fill(kKeepAsIs);
    // Choice 8 for category 0, which the export below requires.
    choices[0] = 8;
    ASSERT_TRUE(AuthorizeCategoriesStep(c_, aw_, choices));

    // Now the export goes through and the keys read back.
    Add("E2");
    Pick("E1");
    // The refusals did not advance exportRun, so E1 still becomes the first exported component.
    ASSERT_EQ(ExportComponentKey(c_, ex, exportRun), Step::Done) << LastMessage();
    Pick("E2");
    ASSERT_EQ(ExportComponentKey(c_, ex, exportRun), Step::Finished) << LastMessage();
    EXPECT_EQ(ex.buttons, kFinish);
    EXPECT_EQ(ExportPrompt(ex), "导出DMK到成份UKEY完毕");
    auto e1 = Stored<DmkComponentRecord>("E1", kFileDmkComponent);
    auto e2 = Stored<DmkComponentRecord>("E2", kFileDmkComponent);
    uint8_t dmk[16];
    // The exported components XOR back to the DMK the machine holds, as its check value shows.
    for (int i = 0; i < 16; ++i) dmk[i] = e1.component[i] ^ e2.component[i];
    cmd::DmkCheckValue v;
    ASSERT_EQ(cmd::GetDmkCheckValue(s_, &v), 0u);
    EXPECT_EQ(DesCheck(dmk), v.checkValue);
    EXPECT_EQ(Hex(Base("E2").checkValue, 8), DesCheck(e2.component));
    EXPECT_EQ(Base("E2").roleNumber, 2u);
    // The exported record carries 2 here, where the components made at initialization carried 0.
    EXPECT_EQ(e2.exportWord, 2u);
}

TEST_F(DmkFlowTest, MechanismNoneNeedsNoAuthorization) {
    // Factory initialization loads a DMK without any component key; the later messages call it a
    // test master key.
    ASSERT_TRUE(FactoryInitializeStep(c_, w_));
    EXPECT_EQ(s_.dmkPresent.load(), 1);
    ASSERT_TRUE(ApplyMechanism(c_, w_, 0));
    AuthKeyPage page = EnterAuthKeyPage(w_, true);
    EXPECT_EQ(page.title, "无授权控制，不需制作授权UKEY");
    EXPECT_FALSE(page.enabled);
    // Cleared so that Logged sees only the refusal that BeginOperatorAuthorization writes.
    ui_.lines.clear();
    EXPECT_FALSE(BeginOperatorAuthorization(c_, aw_));
    EXPECT_TRUE(Logged("【授权 - 密码机当前为无授权控制模式，所有操作均不受限】"));
    // The test DMK is not exported.
    EXPECT_FALSE(BeginDmkExport(c_));
    EXPECT_EQ(LastMessage(), "【测试主密钥，不需要导出DMK成份！】");
}

TEST_F(DmkFlowTest, FactoryAuthorizationKeyTexts) {
    ASSERT_TRUE(FactoryInitializeStep(c_, w_));
    ASSERT_TRUE(ApplyMechanism(c_, w_, 2));
    AuthKeyPage page = EnterAuthKeyPage(w_, true);
    // Before any key is made the title counts from 1 of 3; after A1 it names the next number and
    // the serial of the key just made.
    EXPECT_EQ(page.title, "制作第 1 个授权UKEY[共 3 个]");
    EXPECT_EQ(page.prompt, "插入授权UKEY 1 ");
    Add("A1");
    Pick("A1");
    RoleKeyRun run(4);
    ASSERT_EQ(MakeAuthorizationKey(c_, w_, run, true, &page), Step::Done);
    EXPECT_EQ(page.title, "制作第[2]个授权UKEY-[SN-A1][共 3 个]");
    EXPECT_EQ(page.prompt, "插入授权2个UKEY");
}

TEST_F(DmkFlowTest, CancelAfterComposingClearsTheDmkAndOnlyThen) {
    // A wizard cancelled before composing holds no DMK, so the cancel must not try to clear one.
    WizardState early;
    early.componentCount = 2;
    EndInitialization(c_, InitKind::First, early, false);
    EXPECT_TRUE(Logged("【设备原始初始化 - 取消】"));
    EXPECT_FALSE(Logged("清除设备主密钥"));

    ComposeFromTwoComponents();
    EndInitialization(c_, InitKind::First, w_, false);
    // After composing, the cancel clears the DMK on the machine and the flag in the session.
    EXPECT_TRUE(Logged("清除设备主密钥"));
    EXPECT_EQ(s_.dmkPresent.load(), 0);
    cmd::DmkCheckValue v;
    ASSERT_EQ(cmd::GetDmkCheckValue(s_, &v), 0u);
    EXPECT_FALSE(v.present());
}

TEST(DmkFlag, FollowsTheDeviceWhenClearingFails) {
    // A machine that refuses everything, the session itself staying up.
    testsupport::LoopbackPeer peer([](const std::vector<uint8_t>&) -> std::optional<std::vector<uint8_t>> {
        return testsupport::Bytes("E0000001");
    });
    SessionState s;
    peer.Connect(s);
    UKeyList keys;
    testsupport::ScriptedUi ui;
    Context c{ui, s, keys};
    WizardState w;
    // Set by hand so that the cancel tries to clear a DMK it believes was composed.
    w.composed = true;
    s.dmkPresent = 1;
    EndInitialization(c, InitKind::First, w, false);
    // The clear was refused, so the flag keeps following the machine and stays 1.
    EXPECT_EQ(s.dmkPresent.load(), 1) << "the machine kept its DMK";
    // The failure line carries the reply's code.
    EXPECT_EQ(ui.LineTexts(), (std::vector<std::string>{"【设备原始初始化 - 取消】", "清除设备主密钥失败，[0XE0000001]"}));
    // No fixture here, so the session is reset by hand.
    SessionReset(s);
}

TEST_F(DmkFlowTest, WithoutComposingTheWizardDoesNotClaimSuccess) {
    WizardState w;
    // Past compose without a composed DMK: the finish is logged but success is not claimed.
    w.pastCompose = true;
    EndInitialization(c_, InitKind::First, w, true);
    EXPECT_TRUE(Logged("【设备原始初始化 - 完成】"));
    for (const auto& m : ui_.MessageTexts()) EXPECT_NE(m, "设备原始初始化成功完成。");
    EXPECT_EQ(LastMessage(), "初始化结束，但未合成DMK：密码机中没有设备主密钥。");
    // Messages are cleared before and after the real composition so the last check sees only
    // EndInitialization's messages.
    ui_.messages.clear();
    ComposeFromTwoComponents();
    ui_.messages.clear();
    EndInitialization(c_, InitKind::First, w_, true);
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"设备原始初始化成功完成。"});
}

TEST_F(DmkFlowTest, TheTestLoginMayNotInitialize) {
    // The test login may not do First or Restore initialization; only Factory initialization is
    // allowed.
    EXPECT_FALSE(BeginInitialization(c_, InitKind::First));
    EXPECT_FALSE(BeginInitialization(c_, InitKind::Restore));
    EXPECT_EQ(LastMessage(), "需在登录界面注册管理员并登录方可操作");
    EXPECT_TRUE(BeginInitialization(c_, InitKind::Factory));
    EXPECT_TRUE(Logged("【出厂初始化 - 开始】"));
}

TEST_F(DmkFlowTest, AGoneSessionEndsTheWizardAfterOneReport) {
    Add("C1");
    ASSERT_TRUE(AcceptComponentCount(c_, w_, "2"));
    // Killing the simulator drops the session while the wizard is running.
    sim_.Kill(SIGKILL);
    EXPECT_FALSE(EnterImportPage(c_, w_, InitKind::First));
    EXPECT_TRUE(w_.gone);
    // The lost session is reported once and marks the wizard gone.
    EXPECT_EQ(ui_.messages.size(), 1u);
    // The cancel that follows sends nothing more.
    w_.pastCompose = true;
    ui_.lines.clear();
    EndInitialization(c_, InitKind::First, w_, false);
    // Because the wizard is gone, the cancel logs its line but sends no DMK clear, even with
    // pastCompose set.
    EXPECT_EQ(ui_.LineTexts(), std::vector<std::string>{"【设备原始初始化 - 取消】"});
}

TEST_F(DmkFlowTest, KeyUsePin) {
    ASSERT_TRUE(FactoryInitializeStep(c_, w_));
    cmd::KeyPairResult pair;
    // Creates the ECC key at index 3 that SaveKeyUsePin targets below.
    ASSERT_EQ(cmd::GenerateEccKeyPair(s_, 3, 7, "", &pair), 0u);
    struct Case {
        const char* pin;
        const char* confirm;
        const char* message;
    };
    const Case refused[] = {
        {"****************", "****************", "输入的PIN码不可以全为*！"},
        {"***", "***", "输入的PIN码不可以全为*！"},
        {"ab*c", "ab*c", "输入的PIN码中不可以含有*！"},
        {"12345678901234567", "12345678901234567", "PIN码超出16位！"},
        {"密码密码密码密码密", "密码密码密码密码密", "PIN码超出16位！"},
        {"1234", "1235", "两次输入的PIN不相同！"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.pin);
        // Starts true so that each refusal is seen to reset it.
        bool set = true;
        EXPECT_FALSE(SaveKeyUsePin(c_, "3", "ECC", S(c.pin), S(c.confirm), &set));
        EXPECT_EQ(LastMessage(), c.message);
        EXPECT_FALSE(set);
    }
    bool set = false;
    // Eight Chinese characters, 16 bytes, sit exactly at the limit.
    ASSERT_TRUE(SaveKeyUsePin(c_, "3", "ECC", S("密码密码密码密码"), S("密码密码密码密码"), &set)) << LastMessage();
    EXPECT_TRUE(set);
    EXPECT_EQ(LastMessage(), "【密钥索引3,密钥类型ECC,权限设置成功】");
    // An empty PIN is accepted and reports no PIN set.
    ASSERT_TRUE(SaveKeyUsePin(c_, "3", "ECC", S(""), S(""), &set));
    EXPECT_FALSE(set);
    EXPECT_FALSE(SaveKeyUsePin(c_, "9", "RSA", S("1234"), S("1234"), &set));
    // rfind at position 0 checks only the prefix, since the code at the end of the message comes
    // from the machine.
    EXPECT_EQ(LastMessage().rfind("【密钥索引9,密钥类型RSA,权限设置失败】[0X", 0), 0u);
}

TEST_F(DmkFlowTest, OversizedAuthorizationDataOnAKeyIsNotSent) {
    Add("A1", 4);
    AuthKeyRecord bad{};
    // Forty bytes is over the 16-byte limit the records made by the flows keep.
    bad.dataLength = 40;
    auto& file = faketoken::Get().keys["A1"].files[kFileAuth];
    std::memcpy(file.data(), &bad, sizeof bad);
    // Set by hand so the verification runs without BeginOperatorAuthorization.
    aw_.mechanism = 3;
    Pick("A1");
    EXPECT_FALSE(VerifyAuthorizationKeyStep(c_, aw_));
    EXPECT_EQ(LastMessage(), "读取授权UKEY失败 - 授权数据长度非法");
    Pick("A1");
    // Synchronizing reads the same record and refuses it for the same length, with its own
    // message.
    EXPECT_FALSE(SynchronizeAuthorization(c_, w_));
    EXPECT_EQ(LastMessage(), "同步授权信息失败 - 授权UKEY中的授权数据长度非法");
}

}  // namespace
