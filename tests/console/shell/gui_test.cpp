// The console's window driven through its real widgets, offscreen: the ribbon's enabling rules,
// the window styles, the error-code lookup, the output view and the operation log at closing.
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStatusBar>
#include <fstream>
#include <iterator>
#include <set>

#include "console/session/text.h"
#include "console/shell/command_table.h"
#include "console/shell/keldor_view.h"
#include "console/shell/ribbon.h"
#include "tests/console/shell/gui_support.h"

using namespace keldor;
using namespace guitest;

namespace {

const std::set<int> kBeforeLogin = {IDM_CNN_TCPIP, IDM_ERRORCODE, ID_APP_ABOUT, ID_APP_EXIT, IDM_UKEY_MANAGER};

std::vector<fs::path> LogFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
    return files;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Ribbon, BeforeAnyLoginOnlyTheFiveCommandsAreUsable) {
    Console c;
    for (const RibbonCommand& cmd : RibbonCommands()) {
        SCOPED_TRACE(std::string(cmd.name));
        ASSERT_NE(c.Command(cmd.id), nullptr);
        EXPECT_EQ(c.Command(cmd.id)->text().toStdString(), cmd.label);
        // A command in a drop-down menu is reached only through its menu's button.
        const bool usable = c.Usable(cmd.id) && (cmd.parentId == 0 || c.Usable(cmd.parentId));
        EXPECT_EQ(usable, kBeforeLogin.count(cmd.id) == 1);
    }
    // "恢复导入" is disabled, so its menu of two cannot be opened.
    auto* restore = c.frame->findChild<QToolButton*>("IDM_DEV_BACKKEYS");
    ASSERT_NE(restore, nullptr);
    EXPECT_FALSE(restore->isEnabled());
    ASSERT_NE(restore->defaultAction()->menu(), nullptr);
    EXPECT_EQ(restore->defaultAction()->menu()->actions().size(), 2);
}

TEST(Ribbon, RulesFollowTheSessionAndLogoutTurnsThemOff) {
    Console c;
    // Give every command something to do, as when all features are built, so that only the
    // rules decide.
    std::vector<int> ran;
    for (const RibbonCommand& cmd : RibbonCommands())
        if (cmd.id != IDM_LOGOUT) c.frame->SetCommandHandler(cmd.id, [&ran, id = cmd.id] { ran.push_back(id); });

    SessionState& s = c.doc.Session();
    struct Step {
        int connected, dmk, feature;
    };
    for (Step step : {Step{1, 0, 5}, Step{1, 1, 0}, Step{1, 1, 12}}) {
        s.connected = step.connected;
        s.dmkPresent = step.dmk;
        s.deviceFeatureCode = step.feature;
        c.frame->RefreshCommands();
        RibbonFlags flags{step.connected != 0, step.dmk != 0, static_cast<uint32_t>(step.feature)};
        for (const RibbonCommand& cmd : RibbonCommands()) {
            if (cmd.parentId != 0) continue;  // reachable only through their menu
            SCOPED_TRACE(testing::Message() << cmd.name << " dmk=" << step.dmk << " feature=" << step.feature);
            EXPECT_EQ(c.Usable(cmd.id), IsEnabled(cmd.rule, flags));
        }
    }
    c.Click(IDM_DEV_RESETTIME);
    EXPECT_EQ(ran, std::vector<int>{IDM_DEV_RESETTIME});

    c.Click(IDM_LOGOUT);
    EXPECT_EQ(s.connected.load(), 0);
    EXPECT_NE(c.doc.LogText().find("【退出密码机连接】"), std::string::npos);
    for (const RibbonCommand& cmd : RibbonCommands())
        if (cmd.parentId == 0) {
            EXPECT_EQ(c.Usable(cmd.id), kBeforeLogin.count(cmd.id) == 1) << cmd.name;
        }
}

TEST(Styles, TheChoiceIsAppliedCheckedAndRemembered) {
    QSettings().remove("ApplicationLook");
    {
        Console c;
        auto* aqua = c.frame->findChild<QAction*>("style_218");
        auto* blue = c.frame->findChild<QAction*>("style_215");
        ASSERT_TRUE(aqua && blue);
        EXPECT_TRUE(aqua->isChecked());
        QColor before = QApplication::palette().color(QPalette::Window);
        blue->trigger();
        EXPECT_TRUE(blue->isChecked());
        EXPECT_FALSE(aqua->isChecked());
        EXPECT_NE(QApplication::palette().color(QPalette::Window), before);
        EXPECT_EQ(QSettings().value("ApplicationLook").toInt(), 215);
    }
    Console again;
    EXPECT_TRUE(again.frame->findChild<QAction*>("style_215")->isChecked());
    QSettings().remove("ApplicationLook");
}

TEST(ErrorCodeLookup, FindsACodeWhateverItsLetterCase) {
    Console c;
    std::string answer;
    WhenModal lookup("CErrorCodeDlg", [&](QWidget* dlg) {
        Type(dlg, "codeEdit", "0xd0000014");
        ClickButton(dlg, "lookupButton");
        answer = Child<QPlainTextEdit>(dlg, "resultEdit")->toPlainText().toStdString();
        Type(dlg, "codeEdit", "0x12345678");
        ClickButton(dlg, "lookupButton");
        answer += "|" + Child<QPlainTextEdit>(dlg, "resultEdit")->toPlainText().toStdString();
        qobject_cast<QDialog*>(dlg)->reject();
    });
    c.Click(IDM_ERRORCODE);
    EXPECT_TRUE(lookup.Ran());
    EXPECT_NE(answer.find("设备管理终端"), std::string::npos) << answer;
    EXPECT_NE(answer.find("发送数据失败"), std::string::npos) << answer;
    EXPECT_NE(answer.find("|查不到该错误码"), std::string::npos) << answer;
}

TEST(OutputView, ShowsTheWholeLogAndOffersTheEditMenu) {
    Console c;
    c.doc.OutputLine("【获取UKEY信息，成功】", OutputKind::Entry);
    c.doc.OutputLine("UKEY序号  : 0001", OutputKind::Detail);
    CKeldorView* view = c.frame->View();
    QString expected = QString::fromStdString(c.doc.LogText());
    expected.remove('\r');
    EXPECT_EQ(view->toPlainText(), expected);
    EXPECT_TRUE(view->isReadOnly());

    std::unique_ptr<QMenu> menu(view->CreateEditPopup(nullptr));
    QStringList names;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) names << a->objectName();
    EXPECT_EQ(names, (QStringList{"editCut", "editCopy", "editPaste", "editSelectAll"}));
    for (QAction* a : menu->actions())
        if (a->objectName() != "editSelectAll" && !a->isSeparator()) {
            EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
        }
    view->selectAll();
    std::unique_ptr<QMenu> again(view->CreateEditPopup(nullptr));
    for (QAction* a : again->actions())
        if (a->objectName() == "editCopy") {
            EXPECT_TRUE(a->isEnabled());
        }
}

TEST(Closing, WithOutputWritesOneGbkLogFileAndSaysSo) {
    Console c;
    c.Click(IDM_LOGOUT);  // disabled before login: nothing happens, nothing is written
    c.doc.OutputLine("【退出密码机连接】", OutputKind::Entry);
    std::string text = c.doc.LogText();
    // While the console runs, its journal already holds every line on disk.
    auto running = LogFiles(c.folder.path / "bin" / "log");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].filename().string().rfind("KeldorJournal_", 0), 0u);
    EXPECT_EQ(ReadAll(running[0]), Utf8ToGbk(text).value());
    c.Click(ID_APP_EXIT);
    ASSERT_TRUE(SpinUntil([&] { return !c.frame->isVisible(); }));
    auto files = LogFiles(c.folder.path / "bin" / "log");
    ASSERT_EQ(files.size(), 1u);  // the log file alone: a clean close removes the journal
    EXPECT_EQ(files[0].filename().string().rfind("KeldorLog_", 0), 0u);
    EXPECT_EQ(ReadAll(files[0]), Utf8ToGbk(text).value());
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{"操作日志已存储，可在需要时查看操作历史。"});
}

TEST(Closing, WithoutOutputWritesNoFileAndShowsNothing) {
    Console c;
    c.frame->close();
    EXPECT_FALSE(fs::exists(c.folder.path / "bin" / "log"));
    EXPECT_FALSE(fs::exists(c.folder.path / "state"));
    EXPECT_TRUE(c.ui.shown.empty());
}

// The notice after the administrator's key was pulled out, whichever window is in front: a key
// list window redraws and closes, any other dialog is closed; either way the notice shows once.
TEST(RemovalNotice, ShownOnceAndTheWindowInFrontCloses) {
    for (const char* front : {"CUeyManaDlg", "CAboutDlg"}) {
        SCOPED_TRACE(front);
        Console c;
        SessionState& s = c.doc.Session();
        WhenModal dialog(front, [&](QWidget*) {
            s.adminPulledFlag = kAdminPulled;  // as the monitor leaves it after the pull
            c.frame->OnUKeyListChanged();
            c.frame->OnUKeyListChanged();  // a later batch of events: no second notice
        });
        c.Click(std::string(front) == "CAboutDlg" ? ID_APP_ABOUT : IDM_UKEY_MANAGER);
        EXPECT_TRUE(dialog.Ran());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(c.ui.shown, std::vector<std::string>{"管理员UKEY已拔出，不能与QTX进行通讯，请重新登陆"});
        EXPECT_EQ(s.adminPulledFlag.load(), 0);
    }
}

// Pulled while no dialog is open: the notice goes over the main window, once, and is not left
// pending to come up at some later key event over whatever key list is open then.
TEST(RemovalNotice, WithNoDialogOpenTheMainWindowShowsItOnce) {
    Console c;
    SessionState& s = c.doc.Session();
    s.adminPulledFlag = kAdminPulled;
    c.frame->OnUKeyListChanged();
    c.frame->OnUKeyListChanged();
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{"管理员UKEY已拔出，不能与QTX进行通讯，请重新登陆"});
    EXPECT_EQ(s.adminPulledFlag.load(), 0);
    EXPECT_TRUE(c.frame->isVisible());
}

// While the console waits for a device the window says so; a question in between gets the arrow.
TEST(Busy, WaitCursorAndStatusTextWhileWaitingArrowOverMessages) {
    Console c;
    {
        BusyScope busy("正在登录QTX[127.0.0.1]…");
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        EXPECT_EQ(c.frame->statusBar()->currentMessage(), "正在登录QTX[127.0.0.1]…");
        c.ui.ShowMessage("通讯失败,请检查网络", UiIcon::Error);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(c.ui.cursors, std::vector<Qt::CursorShape>{Qt::ArrowCursor});
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(c.frame->statusBar()->currentMessage().isEmpty());
}

// The administrator key and then the other keys pulled one after another: the next batch of key
// events comes while the notice is still up. It finds the flag already taken and the session
// ended, so the notice is shown once, wherever it goes.
TEST(RemovalNotice, AnotherBatchWhileTheNoticeIsUpBringsNoSecond) {
    for (const char* front : {"CUeyManaDlg", "CAboutDlg", ""}) {
        SCOPED_TRACE(front);
        Console c;
        SessionState& s = c.doc.Session();
        int batches = 0;
        c.ui.whileUp = [&](const std::string&) {
            if (++batches <= 2) c.frame->OnUKeyListChanged();
        };
        auto pull = [&] {
            s.adminPulledFlag = kAdminPulled;  // as the monitor leaves it after the pull
            c.frame->OnUKeyListChanged();
        };
        if (*front == '\0') {
            pull();
        } else {
            WhenModal dialog(front, [&](QWidget*) { pull(); });
            c.Click(std::string(front) == "CAboutDlg" ? ID_APP_ABOUT : IDM_UKEY_MANAGER);
            EXPECT_TRUE(dialog.Ran());
        }
        EXPECT_EQ(c.ui.shown, std::vector<std::string>{"管理员UKEY已拔出，不能与QTX进行通讯，请重新登陆"});
        EXPECT_EQ(s.adminPulledFlag.load(), 0);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}
