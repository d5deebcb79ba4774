// The machine's own commands in the real window against qtx-sim, after a test login: the ribbon's
// rules for them, the clock dialog, the log export with its modal progress, clearing the log and a
// diagnostics command.
// Test clicks go through the window system, where a modal window blocks the others.
#define QTEST_QPA_MOUSE_HANDLING
#include <QCalendarWidget>
#include <QComboBox>
#include <QTest>
#include <QTimeEdit>

#include <fstream>
#include <iterator>

#include "console/login/login.h"
#include "console/session/secure_exchange.h"
#include "console/shell/command_table.h"
#include "tests/console/shell/gui_support.h"
#include "tests/sim/machine/sim_process.h"

using namespace keldor;
using namespace guitest;

namespace {

// The order matters: Usable() keeps this order, and the first test compares its result with the
// whole array once the login is done.
constexpr int kDeviceCommands[] = {IDM_DEV_HOSTPORT,  IDM_DEV_RESETTIME, IDM_LOG_EXPORT,    IDM_LOG_CLEAR,
                                   IDM_DGN_GET_SVRVR, IDM_DGN_SELFTEST,  IDM_DGN_SVCSTATUS, IDM_DGN_PERFORMANCE};

// Reads the whole file as raw bytes, so CR/LF pairs and zero bytes come back unchanged. A file
// that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DeviceWindow : public testing::Test {
protected:
    void Start(std::vector<std::string> options = {}) {
        // Each call replaces the simulator. A test that starts a second machine resets `sim`
        // first, so the old process is gone before the new one is made. The options are passed on
        // to the simulator as they stand.
        sim = std::make_unique<qtxtest::SimProcess>(data.path(), std::move(options));
    }
    void Login() {
        LoginForm form;
        form.host = "127.0.0.1";
        form.port = sim->port();
        // If the login fails, the messages the console showed are printed to explain why.
        ASSERT_TRUE(LoginButton(c.ui, c.doc.Session(), c.keys, form, (c.folder.path / "cipher.ini").string()))
            << testing::PrintToString(c.ui.shown);
        // The ribbon only picks up the new session after a refresh. Clearing `shown` means later
        // checks on it see only the messages from the test's own steps.
        c.frame->RefreshCommands();
        c.ui.shown.clear();
    }
    std::vector<int> Usable() {
        std::vector<int> out;
        for (int id : kDeviceCommands)
            if (c.Usable(id)) out.push_back(id);
        return out;
    }
    // Runs a command whose dialog `name` comes up, with step acting on it.
    void WithDialog(int command, const char* name, std::function<void(QWidget*)> step) {
        // The watcher is set up before the click, so the step can act on the dialog while the
        // click is still inside the dialog's modal loop.
        WhenModal when(name, std::move(step));
        c.Click(command);
        ASSERT_TRUE(when.Ran());
        // Waits until no modal window is left. Without this, the next click could land on a dialog
        // that is still closing.
        ASSERT_TRUE(SpinUntil([] { return QApplication::activeModalWidget() == nullptr; }));
    }

    qtxtest::TempDir data;
    std::unique_ptr<qtxtest::SimProcess> sim;
    Console c;
};

}  // namespace

TEST_F(DeviceWindow, TheEightCommandsFollowTheirRules) {
    Start();
    EXPECT_EQ(Usable(), std::vector<int>{}) << "before any login";
    Login();
    EXPECT_EQ(Usable(), std::vector<int>(std::begin(kDeviceCommands), std::end(kDeviceCommands)));
    c.Click(IDM_LOGOUT);
    EXPECT_EQ(Usable(), std::vector<int>{}) << "after the logout";

    // A machine whose feature code is 0 keeps only the log commands.
    sim.reset();
    // Feature code 0 should leave only the two log commands usable. The next line first checks
    // that the session really read that code.
    Start({"--feature-code", "0"});
    Login();
    EXPECT_EQ(c.doc.Session().deviceFeatureCode.load(), 0);
    EXPECT_EQ(Usable(), (std::vector<int>{IDM_LOG_EXPORT, IDM_LOG_CLEAR}));
}

TEST_F(DeviceWindow, TheClockIsSetToTheSecondAndARefusedDateKeepsTheDialogOpen) {
    Start();
    Login();
    auto setTo = [](QWidget* dlg, QDate date, QTime time) {
        Child<QCalendarWidget>(dlg, "dateCalendar")->setSelectedDate(date);
        Child<QTimeEdit>(dlg, "timeEdit")->setTime(time);
        ClickButton(dlg, "resetButton");
    };
    bool openAfterRefusal = false;
    WithDialog(IDM_DEV_RESETTIME, "CDevDateTimeDlg", [&](QWidget* dlg) {
        // A date before 1970 is refused: a failure box is shown and the dialog stays open. The
        // valid time that follows is then accepted. That gives exactly the two messages checked
        // below, in that order.
        setTo(dlg, QDate(1969, 12, 31), QTime(23, 59, 59));
        openAfterRefusal = dlg->isVisible();
        setTo(dlg, QDate(2031, 2, 3), QTime(4, 5, 6));
    });
    EXPECT_TRUE(openAfterRefusal);
    ASSERT_EQ(c.ui.shown.size(), 2u);
    EXPECT_TRUE(c.ui.shown[0].starts_with("【重置设备当前时间，失败】 - [0XE")) << c.ui.shown[0];
    EXPECT_EQ(c.ui.shown[1], "重置设备当前时间，成功");
    // The log line shows the time down to the second, in the format yyyy-MM-dd hh:mm:ss.
    EXPECT_NE(c.doc.LogText().find("# 当前设备时间: 2031-02-03 04:05:06\r\n"), std::string::npos);

    // The machine keeps its clock across a restart; the dialog opens on it.
    sim->Restart();
    // The restart drops the connection, so the session is reset before logging in again.
    SessionReset(c.doc.Session());
    Login();
    QDate shownDate;
    QTime shownTime;
    WithDialog(IDM_DEV_RESETTIME, "CDevDateTimeDlg", [&](QWidget* dlg) {
        shownDate = Child<QCalendarWidget>(dlg, "dateCalendar")->selectedDate();
        shownTime = Child<QTimeEdit>(dlg, "timeEdit")->time();
        ClickButton(dlg, "closeButton");
    });
    EXPECT_EQ(shownDate, QDate(2031, 2, 3));
    // The machine's clock has kept running since it was set. The shown time must be at or after
    // 04:05:06 and under an hour later.
    EXPECT_GE(shownTime, QTime(4, 5, 6));
    EXPECT_LT(shownTime, QTime(5, 0, 0));
    EXPECT_NE(c.doc.LogText().find("【获取设备当前时间，成功】"), std::string::npos);
}

TEST_F(DeviceWindow, TheLogIsExportedUnderAModalProgressThenCleared) {
    Start();
    // Many chunks of every byte value.
    std::string log;
    // Since 31 is odd, i*31 % 256 runs through all 256 byte values in every block of 256. For
    // example, i=0 gives 0, i=1 gives 31 and i=9 gives 279 % 256 = 23. About 1172 such blocks fill
    // the 300000 bytes.
    for (int i = 0; log.size() < 300000; ++i) log += static_cast<char>(i * 31 % 256);
    // The log is written into the machine's data folder before the login, so the export reads this
    // content.
    std::ofstream(fs::path(data.path()) / "error.log", std::ios::binary | std::ios::trunc) << log;
    Login();
    fs::path target = c.folder.path / "device.log";
    // This is the queued answer for the save dialog that the browse button opens.
    c.ui.savePaths.push_back(QString::fromStdString(target.string()));

    // While the progress is up, a click on another command does nothing.
    bool progressSeen = false;
    bool progressModal = false;
    QTimer watch;
    // A zero interval fires on every pass of the event loop, including the progress dialog's own
    // loop, so the watcher sees the progress as soon as it is in front.
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* front = QApplication::activeModalWidget();
        // Acts only once, on the first time the progress dialog is the active modal window.
        if (progressSeen || !front || front->objectName() != "progressDialog") return;
        progressSeen = true;
        progressModal = front->windowModality() == Qt::ApplicationModal;
        auto* selfTest = c.frame->findChild<QToolButton*>("IDM_DGN_SELFTEST");
        if (selfTest) QTest::mouseClick(selfTest, Qt::LeftButton);
    });
    watch.start();
    QString offered;
    WithDialog(IDM_LOG_EXPORT, "CLogExportDlg", [&](QWidget* dlg) {
        EXPECT_EQ(Child<QComboBox>(dlg, "categoryCombo")->currentText(), "错误日志");
        ClickButton(dlg, "browseButton");
        offered = Child<QLineEdit>(dlg, "pathEdit")->text();
        ClickButton(dlg, "exportButton");
        EXPECT_TRUE(dlg->isVisible());  // the dialog stays for another export
        ClickButton(dlg, "closeButton");
    });
    watch.stop();
    EXPECT_EQ(offered.toStdString(), target.string());
    ASSERT_EQ(c.ui.saveDialogs.size(), 1u);
    // Checks the filter string that the export passed to the save dialog.
    EXPECT_EQ(c.ui.saveDialogs[0], "Log Files (*.log);;Text Files (*.txt);;All Files(*.*)");
    EXPECT_TRUE(progressSeen);
    EXPECT_TRUE(progressModal);
    std::string done = "【导出日志，成功】 - 存储到文件 [ " + target.string() + " ]";
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{done});
    // The export must match the written log byte for byte.
    EXPECT_TRUE(ReadFile(target) == log) << "the export differs from the machine's log";
    EXPECT_EQ(c.doc.LogText().find("设备自检"), std::string::npos) << "a command ran under the progress";

    // Answers yes to the question the clear command asks before it runs.
    c.ui.answers = {true};
    c.Click(IDM_LOG_CLEAR);
    EXPECT_EQ(c.ui.shown.back(), "【清除日志内容，成功】");
    EXPECT_EQ(ReadFile(fs::path(data.path()) / "error.log"), "");

    // A diagnostics command writes into the window's log.
    c.Click(IDM_DGN_SELFTEST);
    EXPECT_NE(c.doc.LogText().find("# 密钥库完整性检测: OK\r\n"), std::string::npos);
}
