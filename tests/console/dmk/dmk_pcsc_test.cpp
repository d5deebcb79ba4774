// The ceremony end to end: qtx-sim as the machine, ukey-sim keys behind the real pcscd and the
// token library. The components are digested by the keys themselves; this test recomputes them,
// and the DMK check value, with OpenSSL alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "console/commands/device_commands.h"
#include "console/dmk/auth_flows.h"
#include "console/dmk/dmk_export.h"
#include "console/dmk/init_flows.h"
#include "console/session/des.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/session/des_login.h"
#ifdef DMK_PCSC_PAGES
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "console/dmk/dialogs/dmk_wizards.h"
#endif
#include "tests/sim/machine/sim_process.h"
#include "tests/support/pcsc_ukey.h"
#include "tests/console/dmk/dmk_test_util.h"
#include "tests/support/scripted_ui.h"

namespace {

using namespace keldor;
using namespace keldor::dmk;

// Every virtual key is created with this PIN, and Pick verifies it on the key before answering the
// picker.
constexpr char kPin[] = "12345678";

using dmktest::DesCheck;
using dmktest::Hex;
using dmktest::S;


// Runs a main and a standby simulator, each in its own temporary directory, against five virtual
// keys plugged through pcscd. Component keys C1 and C2 and authorization keys A1 to A3 are shared
// by both machines.
class DmkPcsc : public ::testing::Test {
protected:
    DmkPcsc() : sim_(dir_.path()), standby_(standbyDir_.path()) {}
    void SetUp() override {
        // The serials carry a tag taken from the process id, so keys made by separate runs are
        // less likely to share a serial.
        const std::string tag = std::to_string(::getpid() % 10000);
        for (const char* name : {"C1", "C2", "A1", "A2", "A3"}) {
            testsupport::VirtualKeyOptions o;
            o.serial = std::string("DMK") + name + tag;
            o.pin = kPin;
            auto key = std::make_unique<testsupport::VirtualKey>(UKEY_SIM_PATH, o);
            ASSERT_TRUE(key->Plug()) << key->error();
            // The console's insert handler must list the new reader in keys_; otherwise later
            // picks could not find the key.
            HandleUKeyInserted(keys_, key->reader().c_str());
            ASSERT_GE(keys_.Find(key->reader()), 0) << "not listed: " << key->reader();
            plugged_[name] = std::move(key);
        }
        // The session's reply limit is raised to twenty seconds before logging in to the main
        // simulator.
        s_.limits.reply = std::chrono::seconds(20);
        ASSERT_EQ(testsupport::DesTestLogin(s_, "127.0.0.1", sim_.port()), 0u);
    }
    void TearDown() override {
        // The session is reset first; then, under the list's lock, every key handle is closed
        // before the list is emptied.
        SessionReset(s_);
        auto lock = keys_.Lock();
        for (int i = 0; i < keys_.Count(); ++i) CloseUKey(keys_.Entry(i));
        keys_.Clear();
    }
    // The picker's answer: the key, after its PIN was checked on the key itself.
    void Pick(const char* name) {
        std::string reader = plugged_[name]->reader();
        // The reader name is captured rather than an index, and the index is looked up again under
        // the lock when the picker asks. The PIN is verified at most once per entry, and a missing
        // reader or a failed PIN answers the picker with false.
        ui_.picks.push_back([this, reader](const testsupport::ScriptedUi::Pick&) {
            auto lock = keys_.Lock();
            int index = keys_.Find(reader);
            if (index < 0) return false;
            UKeyListEntry& e = keys_.Entry(index);
            ULONG retries = 0;
            if (e.pinVerified != 1 && SKF_VerifyPIN(e.application, USER_TYPE, const_cast<LPSTR>(kPin), &retries) != SAR_OK)
                return false;
            e.pinVerified = 1;
            keys_.selected = index;
            return true;
        });
    }
    template <class Record>
    Record Read(const char* name, uint32_t role, UKeyBaseInfo* info) {
        // The record starts zeroed, and failures are only EXPECTs, so a failed read returns zeros
        // and the comparisons that follow fail.
        Record r{};
        auto lock = keys_.Lock();
        UKeyListEntry& e = keys_.Entry(keys_.Find(plugged_[name]->reader()));
        EXPECT_EQ(ReadRoleFile(role, &r, e.application), 0u);
        EXPECT_EQ(ReadBaseInfo(e.application, *info), 0u);
        return r;
    }
    // Empty text when no message has been shown yet.
    std::string Last() { return ui_.messages.empty() ? "" : ui_.messages.back().text; }
    std::vector<bool> Verify(SessionState& s, std::vector<const char*> names) {
        // Builds a context on the given session, which may be the standby. It begins an
        // authorization, then queues one pick and runs one verification step per name, returning
        // each result in order.
        Context c{ui_, s, keys_};
        WizardState w;
        EXPECT_TRUE(BeginOperatorAuthorization(c, w)) << Last();
        std::vector<bool> out;
        for (const char* n : names) {
            Pick(n);
            out.push_back(VerifyAuthorizationKeyStep(c, w));
        }
        return out;
    }

    // Members are built in declaration order, so both temporary directories exist before either
    // simulator process starts in them.
    qtxtest::TempDir dir_;
    qtxtest::TempDir standbyDir_;
    qtxtest::SimProcess sim_;
    qtxtest::SimProcess standby_;
    std::map<std::string, std::unique_ptr<testsupport::VirtualKey>> plugged_;
    SessionState s_;
    UKeyList keys_;
    testsupport::ScriptedUi ui_;
    // Declared after ui_, s_ and keys_, so the context binds members that are already constructed.
    Context c_{ui_, s_, keys_};
};

TEST_F(DmkPcsc, FirstInitializationAuthorizationExportAndAStandby) {
    WizardState w;
    // With a count of two, the typed secret's component returns Done and the random one's returns
    // Finished.
    ASSERT_TRUE(AcceptComponentCount(c_, w, "2"));
    EnterComponentPage(w);
    RoleKeyRun components(3);
    Pick("C1");
    ASSERT_EQ(MakeComponentKey(c_, w, components, S("12345678"), S("12345678")), Step::Done) << Last();
    Pick("C2");
    ASSERT_EQ(MakeComponentKey(c_, w, components, S(kRandomSecretMarker), S(kRandomSecretMarker)), Step::Finished)
        << Last();

    // Component 1 is the SM3 fold of the typed secret, as computed here.
    UKeyBaseInfo b1{}, b2{};
    auto r1 = Read<DmkComponentRecord>("C1", 3, &b1);
    auto r2 = Read<DmkComponentRecord>("C2", 3, &b2);
    uint8_t digest[32], expected[16];
    unsigned int len = 0;
    // The SM3 digest of the typed secret is 32 bytes. Byte i is XORed with byte 16+i to give the
    // 16-byte component, and its DES check value must match the key's base info.
    EVP_Digest("12345678", 8, digest, &len, EVP_sm3(), nullptr);
    for (int i = 0; i < 16; ++i) expected[i] = digest[i] ^ digest[16 + i];
    EXPECT_EQ(Hex(r1.component, 16), Hex(expected, 16));
    EXPECT_EQ(Hex(b1.checkValue, 8), DesCheck(expected));
    EXPECT_EQ(b2.roleNumber, 2u);
    // The random component cannot be recomputed, so only its stored check value is tested against
    // its own stored bytes.
    EXPECT_EQ(Hex(b2.checkValue, 8), DesCheck(r2.component));

    ASSERT_TRUE(EnterImportPage(c_, w, InitKind::First)) << Last();
    Pick("C1");
    ASSERT_EQ(ImportComponentKey(c_, w, InitKind::First), Step::Done) << Last();
    Pick("C1");
    EXPECT_EQ(ImportComponentKey(c_, w, InitKind::First), Step::Stay);
    EXPECT_NE(Last().find("成份UKEY重复"), std::string::npos) << Last();
    Pick("C2");
    ASSERT_EQ(ImportComponentKey(c_, w, InitKind::First), Step::Finished) << Last();
    ASSERT_TRUE(ComposeDmkStep(c_, w)) << Last();
    uint8_t dmk[16];
    // The DMK is the byte-wise XOR of the two components, and the machine's shown check value must
    // equal the one computed here.
    for (int i = 0; i < 16; ++i) dmk[i] = r1.component[i] ^ r2.component[i];
    ui_.lines.clear();
    ASSERT_EQ(ShowDmkCheckValue(c_), 0u);
    EXPECT_EQ(ui_.lines.back().text, "DMK校验值: " + DesCheck(dmk));

    // Mechanism code 2 is labelled 2 OF 3 with two verifications by the table test. Three
    // authorization keys are made, and a Stay result would mean the key was refused.
    ASSERT_TRUE(ApplyMechanism(c_, w, 2)) << Last();
    EnterAuthKeyPage(w, false);
    RoleKeyRun authKeys(4);
    AuthKeyPage page;
    for (const char* name : {"A1", "A2", "A3"}) {
        Pick(name);
        ASSERT_NE(MakeAuthorizationKey(c_, w, authKeys, false, &page), Step::Stay) << Last();
    }

    // Export: refused without authorization, done with it, onto the component keys again.
    WizardState ex;
    ASSERT_TRUE(BeginDmkExport(c_));
    ASSERT_TRUE(AcceptExportCount(c_, ex, "2"));
    RoleKeyRun exported(3);
    Pick("C1");
    // Without authorization the machine refuses the export, and the step stays on the first key.
    EXPECT_EQ(ExportComponentKey(c_, ex, exported), Step::Stay);
    EXPECT_EQ(Last(), "制作第 1 个DMK成份UKEY，失败,QTX未处于授权状态");
    // Repeating A2 fails its second verification, and A3 completes the two verifications needed.
    EXPECT_EQ(Verify(s_, {"A2", "A2", "A3"}), (std::vector<bool>{true, false, true}));
    // Every category is kept as is except category 0, which is set to choice 2.
    std::array<int, kCategoryCount> choices;
    choices.fill(kKeepAsIs);
    choices[0] = 2;
    WizardState aw;
    ASSERT_TRUE(AuthorizeCategoriesStep(c_, aw, choices)) << Last();
    Pick("C1");
    ASSERT_EQ(ExportComponentKey(c_, ex, exported), Step::Done) << Last();
    Pick("C2");
    ASSERT_EQ(ExportComponentKey(c_, ex, exported), Step::Finished) << Last();
    auto e1 = Read<DmkComponentRecord>("C1", 3, &b1);
    auto e2 = Read<DmkComponentRecord>("C2", 3, &b2);
    uint8_t sum[16];
    // The exported components may differ from the originals, yet their XOR must still have the
    // DMK's check value.
    for (int i = 0; i < 16; ++i) sum[i] = e1.component[i] ^ e2.component[i];
    EXPECT_EQ(DesCheck(sum), DesCheck(dmk)) << "the exported keys add up to the DMK";

    // A standby restored from the exported keys.
    SessionState standby;
    standby.limits.reply = std::chrono::seconds(20);
    ASSERT_EQ(testsupport::DesTestLogin(standby, "127.0.0.1", standby_.port()), 0u);
    // The standby gets its own context but shares the UI and the key list, so picks and messages
    // work as they do for the main machine.
    Context sc{ui_, standby, keys_};
    WizardState rw;
    ASSERT_TRUE(AcceptComponentCount(sc, rw, "2"));
    ASSERT_TRUE(EnterImportPage(sc, rw, InitKind::Restore)) << Last();
    Pick("C1");
    ASSERT_EQ(ImportComponentKey(sc, rw, InitKind::Restore), Step::Done) << Last();
    Pick("C2");
    ASSERT_EQ(ImportComponentKey(sc, rw, InitKind::Restore), Step::Finished) << Last();
    ASSERT_TRUE(ComposeDmkStep(sc, rw)) << Last();
    cmd::DmkCheckValue v;
    ASSERT_EQ(cmd::GetDmkCheckValue(standby, &v), 0u);
    EXPECT_EQ(v.checkValue, DesCheck(dmk));
    // Before the synchronisation the standby knows none of the set's keys.
    ASSERT_EQ(cmd::SetAuthorizationMode(standby, 3), 0u);
    EXPECT_EQ(Verify(standby, {"A1"}), std::vector<bool>{false});
    EXPECT_EQ(Last().rfind("第[1]张授权UKEY验证失败", 0), 0u) << Last();
    Pick("A1");
    // The synchronisation reads A1, and afterwards A1 and A3 both verify on the standby.
    ASSERT_TRUE(SynchronizeAuthorization(sc, rw)) << Last();
    EXPECT_EQ(Verify(standby, {"A1", "A3"}), (std::vector<bool>{true, true})) << Last();
    // TearDown resets only s_, so the standby session is reset here.
    SessionReset(standby);
}

#ifdef DMK_PCSC_PAGES
// The first initialization's real pages, pressed as an operator presses them, on real keys.
TEST_F(DmkPcsc, FirstInitializationThroughItsPages) {
    auto w = MakeFirstInitializationWizard(c_, nullptr);
    w->show();
    // Mirrors the fixture helpers of the simulator-only test: click Next, then process events, and
    // look widgets up only on the current page.
    auto next = [&] {
        w->button(QWizard::NextButton)->click();
        QApplication::processEvents();
    };
    auto find = [&](const char* name) {
        QWidget* found = w->currentPage()->findChild<QWidget*>(name);
        if (!found) throw std::runtime_error(std::string("no widget ") + name);
        return found;
    };
    auto press = [&](const char* name) { static_cast<QPushButton*>(find(name))->click(); };
    next();
    static_cast<QLineEdit*>(find("countEdit"))->setText("2");
    next();
    static_cast<QLineEdit*>(find("secretEdit"))->setText("12345678");
    static_cast<QLineEdit*>(find("confirmEdit"))->setText("12345678");
    Pick("C1");
    press("makeButton");
    // A prefix check: rfind at position 0 returns 0 only when the message starts with the given
    // text.
    ASSERT_EQ(Last().rfind("制作第[1]个成份UKEY-", 0), 0u) << Last();
    press("randomButton");
    Pick("C2");
    press("makeButton");
    ASSERT_EQ(w->CurrentButtons(), dmk::kBackNext) << Last();
    next();
    Pick("C1");
    press("importButton");
    Pick("C2");
    press("importButton");
    ASSERT_EQ(w->CurrentButtons(), dmk::kBackNext) << Last();
    next();
    press("composeButton");
    ASSERT_EQ(Last(), "合成DMK成功");
    next();
    // Index 2 of the mechanism combo leads to three authorization keys being made on the next
    // page.
    static_cast<QComboBox*>(find("mechanismCombo"))->setCurrentIndex(2);
    next();
    for (const char* name : {"A1", "A2", "A3"}) {
        Pick(name);
        press("makeButton");
    }
    ASSERT_EQ(w->CurrentButtons(), dmk::kBackFinish) << Last();
    w->button(QWizard::FinishButton)->click();
    ASSERT_EQ(w->result(), QDialog::Accepted);
    // Ended as accepted, the initialization reports its completion message.
    dmk::EndInitialization(c_, dmk::InitKind::First, w->State(), true);
    EXPECT_EQ(Last(), "设备原始初始化成功完成。");

    UKeyBaseInfo b1{}, b2{};
    auto r1 = Read<DmkComponentRecord>("C1", 3, &b1);
    auto r2 = Read<DmkComponentRecord>("C2", 3, &b2);
    uint8_t dmk[16];
    // The composed DMK is recomputed from both keys' components, and the machine's check value
    // must match it.
    for (int i = 0; i < 16; ++i) dmk[i] = r1.component[i] ^ r2.component[i];
    cmd::DmkCheckValue v;
    ASSERT_EQ(cmd::GetDmkCheckValue(s_, &v), 0u);
    EXPECT_EQ(v.checkValue, DesCheck(dmk));
    EXPECT_EQ(Verify(s_, {"A1", "A3"}), (std::vector<bool>{true, true}));
}
#endif

}  // namespace
