// The window against a running qtx-sim: a test login through the login dialog on a machine without
// administrators and without a DMK, the logout after it, and the caution page that clears the DMK.
#include <QCheckBox>
#include <QSpinBox>
#include <QWizard>

#include <fstream>

#include "console/login/login.h"
#include "console/shell/command_table.h"
#include "console/shell/secure_caution_dlg.h"
#include "tests/console/shell/gui_support.h"
#include "tests/sim/machine/sim_process.h"

using namespace keldor;
using namespace guitest;

TEST(LoginDialog, TestLoginWithoutDmkEnablesR1NotR2OrR3AndLogoutTurnsThemOff) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path());
    Console c;
    // Commands still off before login get a no-op handler, so after login only the enabling rules
    // decide what is usable; IDM_LOGOUT is left out so its own handler runs.
    for (const RibbonCommand& cmd : RibbonCommands())
        if (!c.Usable(cmd.id) && cmd.id != IDM_LOGOUT) c.frame->SetCommandHandler(cmd.id, [] {});

    // The step runs inside the login dialog's event loop; the private folder has no cipher.ini, so
    // the fields show the defaults.
    WhenModal login("CTcpLoginDlg", [&](QWidget* dlg) {
        // Without cipher.ini the dialog starts from the defaults.
        EXPECT_EQ(Child<QLineEdit>(dlg, "ipEdit")->text(), "192.168.0.100");
        EXPECT_EQ(Child<QSpinBox>(dlg, "portSpin")->value(), 8013);
        EXPECT_FALSE(Child<QWidget>(dlg, "passwordEdit")->isVisible());
        Type(dlg, "ipEdit", "127.0.0.1");
        Child<QSpinBox>(dlg, "portSpin")->setValue(sim.port());
        ClickButton(dlg, "loginButton");
    });
    c.Click(IDM_CNN_TCPIP);
    // Waits up to SpinUntil's default of 15000 ms for the step to have run and for no modal window
    // to remain.
    ASSERT_TRUE(SpinUntil([&] { return login.Ran() && !QApplication::activeModalWidget(); }));

    SessionState& s = c.doc.Session();
    // On failure the last message box text is printed, which usually says why the login was
    // refused.
    ASSERT_EQ(s.connected.load(), 1) << (c.ui.shown.empty() ? "" : c.ui.shown.back());
    EXPECT_EQ(s.dmkPresent.load(), 0);
    EXPECT_NE(s.deviceFeatureCode.load(), 0);
    // The success line is the only box shown, and it also reaches the log.
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{"【TCP模式测试登录QTX[127.0.0.1]，成功】"});
    EXPECT_NE(c.doc.LogText().find("【TCP模式测试登录QTX[127.0.0.1]，成功】"), std::string::npos);
    for (const RibbonCommand& cmd : RibbonCommands()) {
        if (cmd.parentId != 0) continue;
        SCOPED_TRACE(std::string(cmd.name));
        // With a connection, no DMK and a nonzero feature code, exactly the R1, R5 and R6
        // top-level commands are expected to be usable.
        switch (cmd.rule) {
            case EnableRule::R1:
            case EnableRule::R5:
            case EnableRule::R6: EXPECT_TRUE(c.Usable(cmd.id)); break;
            default: EXPECT_FALSE(c.Usable(cmd.id)); break;
        }
    }
    EXPECT_TRUE(c.frame->ConnectionPane()->text().contains("127.0.0.1"));

    c.Click(IDM_LOGOUT);
    EXPECT_EQ(s.connected.load(), 0);
    // Logout closes the socket, marked by -1, and the R1 and R5 commands go off again.
    EXPECT_EQ(s.socket, -1);
    for (const RibbonCommand& cmd : RibbonCommands()) {
        if (cmd.rule == EnableRule::R1 || cmd.rule == EnableRule::R5) {
            EXPECT_FALSE(c.Usable(cmd.id)) << cmd.name;
        }
    }
    EXPECT_TRUE(c.Usable(IDM_CNN_TCPIP));
}

TEST(LoginDialog, APortOutOfRangeInCipherIniIsLeftEmptyAndRefused) {
    Console c;
    {
        std::ofstream ini(c.folder.path / "cipher.ini");
        // 70000 lies outside 1 to 65535, so the spin box shows no value at all.
        ini << "host=127.0.0.1\nport=70000\n";
    }
    WhenModal login("CTcpLoginDlg", [&](QWidget* dlg) {
        EXPECT_EQ(Child<QLineEdit>(dlg, "ipEdit")->text(), "127.0.0.1");
        EXPECT_EQ(Child<QSpinBox>(dlg, "portSpin")->cleanText(), "");
        ClickButton(dlg, "loginButton");
        // After the refusal the dialog is still open, so the step closes it itself.
        static_cast<QDialog*>(dlg)->reject();  // the refusal keeps the dialog open
    });
    c.Click(IDM_CNN_TCPIP);
    ASSERT_TRUE(SpinUntil([&] { return login.Ran() && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{"请输入1到65535之间的端口号"});
    EXPECT_EQ(c.doc.Session().socket, -1);
}

TEST(SecureCautionPage, MovesOnOnlyOnceTheDmkIsCleared) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path());
    Console c;
    SessionState& s = c.doc.Session();
    QWizard wizard;
    auto* page = new CSecureCautionDlg(c.ui, s);
    wizard.addPage(page);
    // The page starts complete; once confirmation is required, the check box alone decides.
    EXPECT_TRUE(page->isComplete());
    page->RequireConfirmation(true);
    EXPECT_FALSE(page->isComplete());
    Child<QCheckBox>(page, "confirmCheck")->setChecked(true);
    EXPECT_TRUE(page->isComplete());

    // No session yet: the page stays and says why.
    EXPECT_FALSE(page->validatePage());
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{"清除设备主密钥失败，[0XD0000013]"});
    EXPECT_NE(c.doc.LogText().find("清除设备主密钥失败，[0XD0000013]"), std::string::npos);

    LoginForm form;
    form.host = "127.0.0.1";
    form.port = sim.port();
    // LoginButton logs in without the dialog; dmkPresent is then forced to 1 so that validatePage
    // has a DMK to clear.
    ASSERT_TRUE(LoginButton(c.ui, s, c.keys, form, (c.folder.path / "cipher.ini").string()));
    s.dmkPresent = 1;
    EXPECT_TRUE(page->validatePage());
    EXPECT_EQ(s.dmkPresent.load(), 0);
    EXPECT_NE(c.doc.LogText().find("] 清除设备主密钥\r\n"), std::string::npos);
}
