// The wizard frame and the DMK pages offscreen, pressed the way an operator presses them, against
// qtx-sim and keys of the in-process token; every message box and key picker answered by the
// scripted Ui port.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <fstream>

#include "console/commands/device_commands.h"
#include "console/dmk/dialogs/dmk_pages.h"
#include "console/dmk/dialogs/dmk_wizards.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/dmk/dmk_fixture.h"
#include "tests/console/ukey/fake_token.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/scripted_ui.h"

namespace {

using namespace keldor;
using dmk::Buttons;

// Builds the enabled buttons as text in the order Back, Next, Finish, where Back and Next each
// carry a trailing space and Finish none. For example, back and finish set gives "Back Finish",
// and only next gives "Next ". The expected strings below depend on this exact spacing.
std::string B(Buttons b) {
    return std::string(b.back ? "Back " : "") + (b.next ? "Next " : "") + (b.finish ? "Finish" : "");
}

// Adds wizard-driving helpers to the simulator fixture. The tests act only through the wizard's
// own buttons and the named child widgets of whichever page is current.
class DmkGuiTest : public dmktest::SimFixture {
protected:
    // Processing events after the click lets the page switch and the page's handlers run before
    // the test inspects anything.
    void Next(CMainWizard& w) {
        w.button(QWizard::NextButton)->click();
        QApplication::processEvents();
    }
    template <class T>
    T* Find(CMainWizard& w, const char* name) {
        // Only the current page's children are searched, so a widget must be looked up after Next
        // has reached its page. A pointer kept from an earlier page stays usable, which the
        // component test relies on for secretEdit.
        T* found = w.currentPage()->findChild<T*>(name);
        // A missing widget ends the test here rather than in a crash.
        if (found == nullptr) throw std::runtime_error(std::string("no widget ") + name);
        return found;
    }
    // The command codes the machine logged, oldest first.
    std::vector<std::string> Commands() {
        // The log is reread on every call, so each result covers everything the machine has logged
        // up to that moment.
        std::ifstream in(dir_.path() + "/operation.log");
        std::vector<std::string> codes;
        std::string line;
        while (std::getline(in, line)) {
            auto at = line.find(" command ");
            // Keeps the eight characters that follow the nine-character marker " command ", so
            // "... command C0005006 ..." yields "C0005006". Lines without the marker are skipped.
            if (at != std::string::npos) codes.push_back(line.substr(at + 9, 8));
        }
        return codes;
    }
    bool Present() {
        cmd::DmkCheckValue v;
        // A failing status only marks the test failed; the function still returns whatever
        // v.present() reports.
        EXPECT_EQ(cmd::GetDmkCheckValue(s_, &v), 0u);
        return v.present();
    }
};

TEST_F(DmkGuiTest, FirstInitializationPageByPageAndACancelAfterComposing) {
    // The machine is factory-initialized first, so the caution page's Next has a DMK to clear.
    ASSERT_EQ(cmd::FactoryInitialize(s_), 0u);
    auto w = MakeFirstInitializationWizard(c_, nullptr);
    EXPECT_EQ(w->windowTitle(), "我的向导");
    EXPECT_EQ(w->buttonText(QWizard::NextButton), "下一步");
    EXPECT_EQ(w->buttonText(QWizard::FinishButton), "完成");
    w->show();
    QApplication::processEvents();
    std::vector<std::pair<std::string, std::string>> seen;
    // Each note records a page label with the buttons shown at that moment. The whole sequence is
    // compared once at the end, so a single mismatch still shows every step.
    auto note = [&](const char* page) { seen.push_back({page, B(w->CurrentButtons())}); };
    note("caution");
    Next(*w);  // clears the DMK
    EXPECT_FALSE(Present());
    note("count");
    // "9" lies outside 2 to 8, so Next stays on this page and shows the range message; "2" is then
    // accepted.
    Find<QLineEdit>(*w, "countEdit")->setText("9");
    Next(*w);
    EXPECT_EQ(LastMessage(), "请输入一个 2 至 8 之间的整数。");
    Find<QLineEdit>(*w, "countEdit")->setText("2");
    Next(*w);
    note("components");
    Add("C1");
    Add("C2");
    // Both edits are kept across pages so that leaving the components page can be checked to empty
    // them.
    auto* secretEdit = Find<QLineEdit>(*w, "secretEdit");
    auto* confirmEdit = Find<QLineEdit>(*w, "confirmEdit");
    secretEdit->setText("12345678");
    confirmEdit->setText("12345678");
    // The picker's answer is queued before the click that asks for it; queued after, the make step
    // would find no answer.
    Pick("C1");
    Find<QPushButton>(*w, "makeButton")->click();
    EXPECT_EQ(LastMessage(), "制作第[1]个成份UKEY-[SN-C1]成功");
    EXPECT_TRUE(secretEdit->text().isEmpty() && confirmEdit->text().isEmpty()) << "cleared after each component";
    note("components, one made");
    // The random button fills the secret edit with the marker text in place of a typed secret, and
    // the second component is made from it.
    Find<QPushButton>(*w, "randomButton")->click();
    EXPECT_EQ(secretEdit->text().toStdString(), dmk::kRandomSecretMarker);
    Pick("C2");
    Find<QPushButton>(*w, "makeButton")->click();
    // With the count of two reached, the make button is disabled.
    EXPECT_FALSE(Find<QPushButton>(*w, "makeButton")->isEnabled());
    note("components, all made");
    // Text typed after every component is made must still be wiped when Next leaves the page.
    secretEdit->setText("left over");
    Next(*w);
    EXPECT_TRUE(secretEdit->text().isEmpty()) << "cleared on leaving the last one too";
    note("import");
    Pick("C1");
    Find<QPushButton>(*w, "importButton")->click();
    // Importing the same key a second time is refused as a duplicate component key, and the page
    // does not advance.
    Pick("C1");
    Find<QPushButton>(*w, "importButton")->click();
    EXPECT_EQ(LastMessage(), "从成份UKEY-[SN-C1]导入成份[2]失败 - 成份UKEY重复");
    Pick("C2");
    Find<QPushButton>(*w, "importButton")->click();
    note("import, all imported");
    Next(*w);
    note("compose");
    // Choosing to skip the power-on key offers Next without Back, as the expected table records.
    // Switching back to the make choice allows the compose button.
    Find<QRadioButton>(*w, "skipRadio")->setChecked(true);
    note("compose, no power-on key");
    Find<QRadioButton>(*w, "makeRadio")->setChecked(true);
    Find<QPushButton>(*w, "composeButton")->click();
    EXPECT_EQ(LastMessage(), "合成DMK成功");
    // The machine's dmkPresent counter must read 1 after composing.
    EXPECT_EQ(s_.dmkPresent.load(), 1);
    note("compose, composed");
    Next(*w);
    note("mechanism");

    // Next is withheld while a page's work is unfinished: components not all made, components not
    // all imported, or no DMK composed yet.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"caution", "Next "},
        {"count", "Back Next "},
        {"components", "Back "},
        {"components, one made", "Back "},
        {"components, all made", "Back Next "},
        {"import", "Back "},
        {"import, all imported", "Back Next "},
        {"compose", "Back "},
        {"compose, no power-on key", "Next "},
        {"compose, composed", "Back Next "},
        {"mechanism", "Back Next "},
    };
    EXPECT_EQ(seen, expected);

    // Cancelled on the mechanism page: the composed DMK goes again.
    w->reject();
    // Rejecting the dialog alone undoes nothing. Ending the initialization with accepted false is
    // what removes the composed DMK, as both checks after it show.
    dmk::EndInitialization(c_, dmk::InitKind::First, w->State(), false);
    EXPECT_FALSE(Present());
    EXPECT_EQ(s_.dmkPresent.load(), 0);
}

TEST_F(DmkGuiTest, FactoryInitializationMakesAuthorizationKeysAndAuthorizes) {
    auto w = MakeFactoryInitializationWizard(c_, nullptr);
    w->show();
    Next(*w);
    // The second Next is the step that loads the test DMK, so both the counter and the check value
    // report one afterwards.
    Next(*w);  // loads the test DMK
    EXPECT_EQ(s_.dmkPresent.load(), 1);
    EXPECT_TRUE(Present());
    // Index 1 of the combo is 1 OF 1, so the next page asks for exactly one authorization key.
    Find<QComboBox>(*w, "mechanismCombo")->setCurrentIndex(1);  // 1 OF 1
    Next(*w);
    EXPECT_EQ(B(w->CurrentButtons()), "Back ");
    EXPECT_EQ(Find<QLabel>(*w, "promptLabel")->text().toStdString(), "插入授权UKEY 1 ");
    Add("A1");
    Pick("A1");
    Find<QPushButton>(*w, "makeButton")->click();
    EXPECT_EQ(LastMessage(), "制作第[1]个授权UKEY-[SN-A1]成功");
    // Making that single key turns Back alone into Back and Finish.
    EXPECT_EQ(B(w->CurrentButtons()), "Back Finish");
    w->button(QWizard::FinishButton)->click();
    EXPECT_EQ(w->result(), QDialog::Accepted);

    // The authorization wizard under 1 OF 1: one verification page, then the categories.
    dmk::WizardState begun;
    // Beginning the authorization fills begun with the device's mechanism. That value decides how
    // many verification pages the authorization wizard gets: one here.
    ASSERT_TRUE(dmk::BeginOperatorAuthorization(c_, begun));
    ASSERT_EQ(begun.mechanism, 1);
    auto a = MakeAuthorizationWizard(c_, begun.mechanism, nullptr);
    a->show();
    EXPECT_EQ(B(a->CurrentButtons()), "Next ");
    Pick("A1");
    Next(*a);
    EXPECT_EQ(LastMessage(), "第[1]张授权UKEY验证成功！");
    EXPECT_EQ(B(a->CurrentButtons()), "Finish");
    EXPECT_FALSE(Find<QComboBox>(*a, "categoryCombo2")->isEnabled());
    // Index 8 on the first category is expected to show as "无限" in the status list below.
    Find<QComboBox>(*a, "categoryCombo0")->setCurrentIndex(8);
    a->button(QWizard::FinishButton)->click();
    EXPECT_EQ(LastMessage(), "分类授权成功");
    EXPECT_EQ(a->result(), QDialog::Accepted);

    CAuthStatusDlg status(c_);
    EXPECT_EQ(status.mechanismLabel->text().toStdString(), "授权控制机制：【 1 OF 1 】");
    ASSERT_EQ(status.list->rowCount(), 8);
    EXPECT_EQ(status.list->item(0, 3)->text().toStdString(), "无限");
    // Cancelling the selected row resets its remaining count from "无限" to "0".
    status.list->selectRow(0);
    status.cancelButton->click();
    EXPECT_EQ(status.list->item(0, 3)->text().toStdString(), "0");
}

TEST_F(DmkGuiTest, ExportOneKeyPerNext) {
    // The mechanism NONE: export needs no authorization.
    ASSERT_EQ(cmd::FactoryInitialize(s_), 0u);
    auto w = MakeDmkExportWizard(c_, nullptr);
    w->show();
    EXPECT_EQ(B(w->CurrentButtons()), "Next ");
    // The count typed here sets the heading's total and the number of Next presses that each write
    // one key.
    Find<QLineEdit>(*w, "countEdit")->setText("2");
    Next(*w);
    EXPECT_EQ(Find<QLabel>(*w, "headingLabel")->text().toStdString(), "导出DMK，共需 2 个成份UKEY - 写入成份");
    EXPECT_EQ(B(w->CurrentButtons()), "Back Next ");
    Add("E1");
    Add("E2");
    // Each Next writes one component key to the key chosen by the queued pick, so one pick is
    // queued before every Next.
    Pick("E1");
    Next(*w);
    EXPECT_EQ(Find<QLabel>(*w, "promptLabel")->text().toStdString(), "请插入第 2 个DMK成份UKEY");
    Pick("E2");
    Next(*w);
    EXPECT_EQ(Find<QLabel>(*w, "promptLabel")->text().toStdString(), "制作完成，点击'完成'按钮");
    EXPECT_EQ(B(w->CurrentButtons()), "Finish");
    w->button(QWizard::FinishButton)->click();
    EXPECT_EQ(w->result(), QDialog::Accepted);
    // The second exported key records 2 as its role number, its place in the set.
    EXPECT_EQ(faketoken::StoredBaseInfo("E2").roleNumber, 2u);
}

TEST_F(DmkGuiTest, KeyUsePinDialogTellsWhetherAPinWasSet) {
    ASSERT_EQ(cmd::FactoryInitialize(s_), 0u);
    cmd::KeyPairResult pair;
    // A key pair is generated so the PIN dialog for index "2" has a key to act on.
    ASSERT_EQ(cmd::GenerateEccKeyPair(s_, 2, 7, "", &pair), 0u);
    CAUTHPRIKEY dlg(c_, "2", "ECC");
    EXPECT_EQ(dlg.windowTitle(), "私钥权限设置");
    // A PIN made only of asterisks is refused with a message, and PinSet stays false.
    dlg.pinEdit->setText("****************");
    dlg.confirmEdit->setText("****************");
    dlg.saveButton->click();
    EXPECT_EQ(LastMessage(), "输入的PIN码不可以全为*！");
    EXPECT_FALSE(dlg.PinSet());
    // A real PIN accepts the dialog, and PinSet then reports true.
    dlg.pinEdit->setText("1234");
    dlg.confirmEdit->setText("1234");
    dlg.saveButton->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(dlg.PinSet());
}

TEST_F(DmkGuiTest, WhatACancelSendsAsTheMachineLoggedIt) {
    // Cancelled on the component page: nothing after the caution page's clear.
    {
        auto w = MakeFirstInitializationWizard(c_, nullptr);
        w->show();
        Next(*w);
        Find<QLineEdit>(*w, "countEdit")->setText("2");
        Next(*w);
        // Counted on the component page, after the caution page's clear has been logged.
        const std::size_t before = Commands().size();
        w->button(QWizard::CancelButton)->click();
        // A cancel yields a non-accepted result, so the end of the initialization runs its cancel
        // path. That path must log no command, which leaves the clear as the last entry.
        dmk::EndInitialization(c_, dmk::InitKind::First, w->State(), w->result() == QDialog::Accepted);
        EXPECT_EQ(Commands().size(), before);
        EXPECT_EQ(Commands().back(), "C0005006");
    }
    // Cancelled on the category page of an authorization: the machine hears nothing after the
    // verification, not even a cancel of the authorization.
    ASSERT_EQ(cmd::FactoryInitialize(s_), 0u);
    // The authorization key is made directly through the flow functions rather than the pages.
    // Mode 1 needs one key, so the first make returns Finished.
    ASSERT_EQ(cmd::SetAuthorizationMode(s_, 1), 0u);
    Add("A1");
    dmk::WizardState made;
    made.mechanism = 1;
    dmk::EnterAuthKeyPage(made, true);
    // Authorization keys are written under role 4; components use role 3 elsewhere in these tests.
    dmk::RoleKeyRun run(4);
    dmk::AuthKeyPage page;
    Pick("A1");
    ASSERT_EQ(dmk::MakeAuthorizationKey(c_, made, run, true, &page), dmk::Step::Finished);
    dmk::WizardState begun;
    ASSERT_TRUE(dmk::BeginOperatorAuthorization(c_, begun));
    auto a = MakeAuthorizationWizard(c_, begun.mechanism, nullptr);
    a->show();
    Pick("A1");
    Next(*a);
    // The log count is taken after the verification page's command, so anything sent by the cancel
    // would raise it.
    const std::size_t before = Commands().size();
    EXPECT_EQ(Commands().back(), "C8000001");
    a->button(QWizard::CancelButton)->click();
    // Cancelling the authorization sends the machine nothing, yet still writes the cancel line to
    // the UI.
    dmk::EndOperatorAuthorization(c_, a->result() == QDialog::Accepted);
    EXPECT_EQ(Commands().size(), before);
    EXPECT_EQ(ui_.lines.back().text, "【操作授权 - 取消】");
}

}  // namespace
