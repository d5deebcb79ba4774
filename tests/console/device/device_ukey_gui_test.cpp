// The host settings dialog in the real window, in an administrator's SM4 session: qtx-sim behind
// a relay that counts what is sent, a virtual UKey behind the real pcscd. The settings are read,
// refused, changed, the host service and then the machine restarted, and read again after a new
// login.
#include <QComboBox>
#include <QLabel>
#include <QPointer>

#include "console/login/login.h"
#include "console/session/secure_exchange.h"
#include "console/shell/command_table.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/login/wire_peers.h"
#include "tests/console/shell/child_process.h"
#include "tests/console/shell/gui_support.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/pcsc_ukey.h"

using namespace keldor;
using namespace guitest;

namespace {

// The same PIN is given to the virtual key and checked on it by the picker.
constexpr char kPin[] = "20261213";
constexpr int kDeviceCommands[] = {IDM_DEV_HOSTPORT,  IDM_DEV_RESETTIME, IDM_LOG_EXPORT,    IDM_LOG_CLEAR,
                                   IDM_DGN_GET_SVRVR, IDM_DGN_SELFTEST,  IDM_DGN_SVCSTATUS, IDM_DGN_PERFORMANCE};

// The field widgets of the host dialog that the person can see, by object name.
std::vector<std::string> VisibleFields(QWidget* dlg) {
    std::vector<std::string> out;
    // Only line edits and combo boxes that are visible are collected. Sorting makes the result
    // independent of the order the children were created in.
    for (QWidget* w : dlg->findChildren<QWidget*>()) {
        if ((qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w)) && w->isVisible())
            out.push_back(w->objectName().toStdString());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct HostFields {
    QString keepAlive, headerLength, encoding, mode, ip, port, mask, gateway, access;
};

HostFields Fields(QWidget* dlg) {
    // The values follow the member order of HostFields, because aggregate initialisation fills the
    // members in that order.
    return {Child<QLineEdit>(dlg, "keepAliveEdit")->text(),  Child<QLineEdit>(dlg, "headerLengthEdit")->text(),
            Child<QComboBox>(dlg, "encodingCombo")->currentText(), Child<QComboBox>(dlg, "modeCombo")->currentText(),
            Child<QLineEdit>(dlg, "ipEdit")->text(),         Child<QLineEdit>(dlg, "portEdit")->text(),
            Child<QLineEdit>(dlg, "maskEdit")->text(),       Child<QLineEdit>(dlg, "gatewayEdit")->text(),
            Child<QComboBox>(dlg, "accessCombo")->currentText()};
}

class AdminDeviceWindow : public testing::Test {
protected:
    void SetUp() override {
        std::string machine = data.path() + "/machine";
        std::string platform = data.path() + "/platform-keys";
        // The platform keys are exported from the same machine data that the simulator then runs
        // on, and are later given to the virtual key. A nonzero exit stops the setup.
        ASSERT_EQ(ChildProcess::Run({QTX_SIM_PATH, "export-platform-keys", "--data", machine, "--out", platform}), 0);
        sim = std::make_unique<qtxtest::SimProcess>(machine);
        // Form() connects through the relay's port, so every frame to the machine passes through
        // it and can be counted by Requests().
        relay = std::make_unique<testsupport::Relay>(sim->port());

        testsupport::VirtualKeyOptions options;
        // The serial varies with the process id; for example, pid 123456 gives DEVA23456.
        options.serial = "DEVA" + std::to_string(getpid() % 100000);
        options.pin = kPin;
        options.platform_keys = platform;
        options.among_readers = testsupport::kPcscWatchedReaders;
        key = std::make_unique<testsupport::VirtualKey>(UKEY_SIM_PATH, options);
        ASSERT_TRUE(key->Plug()) << key->error();

        UKeyMonitorOptions monitorOptions;
        monitorOptions.settle = std::chrono::milliseconds(200);
        // The callback queues its work onto qApp's thread. It touches the frame only there, and
        // only while the QPointer still points at it.
        QPointer<CMainFrame> target(c.frame.get());
        monitor = std::make_unique<UKeyMonitor>(c.keys, c.doc.Session(), [target] {
            QMetaObject::invokeMethod(qApp, [target] { if (target) target->OnUKeyListChanged(); }, Qt::QueuedConnection);
        }, monitorOptions);
        monitor->Start();
        // Waits up to 30000 ms for the monitor to list the key's reader.
        ASSERT_TRUE(SpinUntil([&] { return Row() >= 0; }, 30000)) << "the virtual key never showed up";

        // The picker's answer: the key, once its PIN was checked on the key itself.
        c.ui.picker = [this](int, PickMode, bool) {
            auto lock = c.keys.Lock();
            int index = c.keys.Find(key->reader());
            if (index < 0) return false;
            UKeyListEntry& e = c.keys.Entry(index);
            ULONG retries = 0;
            if (SKF_VerifyPIN(e.application, USER_TYPE, const_cast<LPSTR>(kPin), &retries) != SAR_OK) return false;
            e.pinVerified = 1;
            c.keys.selected = index;
            return true;
        };
        // Registration must return 0 before the first login in the fixture.
        ASSERT_EQ(RegisterButton(c.ui, c.doc.Session(), c.keys, Form()), 0u) << testing::PrintToString(c.ui.shown);
        Login();
    }
    void TearDown() override {
        // The monitor is stopped before the session is reset, so no queued list change arrives
        // while the session is being torn down.
        if (monitor) monitor->Stop();
        SessionReset(c.doc.Session());
    }

    int Row() {
        auto lock = c.keys.Lock();
        return c.keys.Find(key->reader());
    }
    LoginForm Form() {
        LoginForm form;
        form.host = "127.0.0.1";
        form.port = relay->port();
        return form;
    }
    void Login() {
        ASSERT_TRUE(LoginButton(c.ui, c.doc.Session(), c.keys, Form(), (c.folder.path / "cipher.ini").string()))
            << testing::PrintToString(c.ui.shown);
        // A value of 1 here marks the SM4 session this fixture is built around.
        ASSERT_EQ(c.doc.Session().secureSession.load(), 1);
        c.frame->RefreshCommands();
        c.ui.shown.clear();
    }
    std::size_t Requests() {
        std::size_t n = 0;
        // Adds up the toMachine value of every frame the relay recorded, which counts the requests
        // sent toward the machine.
        for (const auto& f : relay->Frames()) n += f.toMachine;
        return n;
    }

    qtxtest::TempDir data;
    std::unique_ptr<qtxtest::SimProcess> sim;
    std::unique_ptr<testsupport::Relay> relay;
    Console c;
    std::unique_ptr<testsupport::VirtualKey> key;
    std::unique_ptr<UKeyMonitor> monitor;
};

}  // namespace

TEST_F(AdminDeviceWindow, HostSettingsAreChangedAndTheMachineRestartedInAnSm4Session) {
    std::vector<std::string> visible;
    HostFields before;
    std::vector<std::string> refusals;
    std::size_t sentByRefusals = 0;
    QString serviceText, machineText;
    bool openAfterServiceRestart = false;
    WhenModal host("CDevHostCfgDlg", [&](QWidget* dlg) {
        visible = VisibleFields(dlg);
        before = Fields(dlg);

        std::size_t sent = Requests();
        // Each pair is out of range: keep-alive 59 and 601 fall outside 60–600, and header length
        // 128 falls outside 0–127. So each press of the reset button is refused.
        for (auto [keepAlive, header] : {std::pair{"59", "2"}, {"601", "2"}, {"300", "128"}}) {
            Type(dlg, "keepAliveEdit", keepAlive);
            Type(dlg, "headerLengthEdit", header);
            ClickButton(dlg, "resetButton");
        }
        // A difference of zero means the refusals were made in the dialog without sending anything
        // to the machine.
        sentByRefusals = Requests() - sent;
        refusals = c.ui.shown;
        c.ui.shown.clear();

        // The keep-alive alone: the host service restarts and the dialog stays.
        Type(dlg, "keepAliveEdit", "120");
        Type(dlg, "headerLengthEdit", "2");
        {
            // The restart dialog opens from inside the reset click, so its watcher must exist
            // before that click and finish within it.
            WhenModal restart("CHsmRestartDlg", [&](QWidget* r) {
                serviceText = Child<QLabel>(r, "firstLineLabel")->text() + "|" + Child<QLabel>(r, "secondLineLabel")->text();
                ClickButton(r, "restartNowButton");
            });
            ClickButton(dlg, "resetButton");
            EXPECT_TRUE(restart.Ran());
        }
        openAfterServiceRestart = dlg->isVisible();

        // The mode: the machine restarts, and the settings dialog closes with it.
        Child<QComboBox>(dlg, "modeCombo")->setCurrentIndex(1);
        WhenModal restart("CHsmRestartDlg", [&](QWidget* r) {
            machineText = Child<QLabel>(r, "secondLineLabel")->text();
            ClickButton(r, "restartNowButton");
        });
        ClickButton(dlg, "resetButton");
        EXPECT_TRUE(restart.Ran());
    }, 60000);
    c.Click(IDM_DEV_HOSTPORT);
    ASSERT_TRUE(host.Ran());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Only these four fields are visible. The address, port, mask, gateway and access fields are
    // still read by Fields() and compared after the new login.
    EXPECT_EQ(visible, (std::vector<std::string>{"encodingCombo", "headerLengthEdit", "keepAliveEdit", "modeCombo"}));
    EXPECT_EQ(std::vector<QString>({before.keepAlive, before.headerLength, before.encoding, before.mode}),
              std::vector<QString>({"300", "2", "ASCII", "明文通讯"}));
    EXPECT_EQ(refusals, (std::vector<std::string>{"请输入一个 60 至 600 之间的整数。", "请输入一个 60 至 600 之间的整数。",
                                                  "请输入一个 0 至 127 之间的整数。"}));
    EXPECT_EQ(sentByRefusals, 0u);
    EXPECT_EQ(serviceText, "重置设备主机服务端口属性成功！|新设置必须重启【主机服务】以激活生效。");
    EXPECT_TRUE(openAfterServiceRestart);
    EXPECT_EQ(machineText, "新设置必须重启【密码机】以激活生效。");
    EXPECT_EQ(c.ui.shown, (std::vector<std::string>{"密码机主机服务已成功重启。",
                                                    "密码机已重启，该终端管理软件将断开连接，稍候请重新连接登录。"}));
    std::string log = c.doc.LogText();
    EXPECT_NE(log.find("] 重启密码机以使新配置生效，终端管理软件断开连接\r\n"), std::string::npos);
    EXPECT_NE(log.find("# 主机服务通讯方式  : 密文通讯\r\n"), std::string::npos);

    // The session is gone and the ribbon is back to the login.
    EXPECT_EQ(c.doc.Session().connected.load(), 0);
    EXPECT_EQ(c.doc.Session().secureSession.load(), 0);
    EXPECT_TRUE(c.Usable(IDM_CNN_TCPIP));
    for (int id : kDeviceCommands) EXPECT_FALSE(c.Usable(id)) << id;

    // A new login finds the new settings and the hidden ones as they were.
    Login();
    HostFields after;
    WhenModal again("CDevHostCfgDlg", [&](QWidget* dlg) {
        after = Fields(dlg);
        ClickButton(dlg, "closeButton");
    });
    c.Click(IDM_DEV_HOSTPORT);
    ASSERT_TRUE(again.Ran());
    EXPECT_EQ(std::vector<QString>({after.keepAlive, after.headerLength, after.encoding, after.mode}),
              std::vector<QString>({"120", "2", "ASCII", "密文通讯"}));
    // The hidden settings must come back unchanged after the machine restart.
    EXPECT_EQ(std::vector<QString>({after.ip, after.port, after.mask, after.gateway, after.access}),
              std::vector<QString>({before.ip, before.port, before.mask, before.gateway, before.access}));
    EXPECT_EQ(before.ip, "127.0.0.1");
    EXPECT_EQ(before.port, "8018");
}
