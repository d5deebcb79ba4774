// The console's window with virtual UKeys behind the real pcscd and qtx-sim behind TCP: the
// registration of an administrator and the login through the dialogs, and the notice when the
// administrator's key is pulled out while "UKEY管理" is open.
#include <QSpinBox>
#include <QTableWidget>
#include <QPointer>
#include <thread>

#include "console/shell/command_table.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/shell/child_process.h"
#include "tests/console/shell/gui_support.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/pcsc_harness.h"

using namespace keldor;
using namespace guitest;

namespace {

constexpr char kPin[] = "20261212";
constexpr char kPulledNotice[] = "管理员UKEY已拔出，不能与QTX进行通讯，请重新登陆";

// One virtual key in a reader of its own, plugged in until Pull().
struct VirtualKey {
    std::string serial;
    std::optional<testsupport::ReaderClaim> reader;
    std::unique_ptr<ChildProcess> serve;

    VirtualKey(const std::string& dir, std::string serialNumber, const std::string& platformKeys)
        : serial(std::move(serialNumber)), reader(testsupport::ClaimReader()) {
        if (!reader) return;
        std::string image = dir + "/" + serial + ".img";
        if (ChildProcess::Run({UKEY_SIM_PATH, "init", "--image", image, "--serial", serial, "--pin", kPin,
                               "--platform-keys", platformKeys}) != 0) {
            reader.reset();
            return;
        }
        serve = std::make_unique<ChildProcess>(
            std::vector<std::string>{UKEY_SIM_PATH, "serve", "--image", image, "--port", std::to_string(reader->port)});
    }
    void Pull() { serve->Stop(); }
};

class UKeyWindow : public testing::Test {
protected:
    void SetUp() override {
        std::string platform = data.path() + "/platform-keys";
        ASSERT_EQ(ChildProcess::Run({QTX_SIM_PATH, "export-platform-keys", "--data", data.path() + "/machine", "--out", platform}), 0);
        std::string tag = std::to_string(getpid() % 100000);
        first = std::make_unique<VirtualKey>(data.path(), "GUIA" + tag, platform);
        second = std::make_unique<VirtualKey>(data.path(), "GUIB" + tag, platform);
        ASSERT_TRUE(first->reader && second->reader) << testsupport::HarnessError();

        UKeyMonitorOptions options;
        options.settle = std::chrono::milliseconds(200);
        QPointer<CMainFrame> target(c.frame.get());
        monitor = std::make_unique<UKeyMonitor>(c.keys, c.doc.Session(), [target] {
            QMetaObject::invokeMethod(qApp, [target] { if (target) target->OnUKeyListChanged(); }, Qt::QueuedConnection);
        }, options);
        monitor->Start();
        // A reader that another test left a moment ago may still hold the old card for pcscd, and
        // the swap can go unseen: a key missing after a while is plugged in once more.
        auto bothListed = [&] { return Row(first->serial) >= 0 && Row(second->serial) >= 0; };
        for (int attempt = 0; attempt < 3 && !SpinUntil(bothListed, 10000); ++attempt) {
            for (auto* key : {first.get(), second.get()}) {
                if (Row(key->serial) >= 0) continue;
                key->Pull();
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                key->serve->Start();
            }
        }
        ASSERT_TRUE(bothListed()) << "the virtual keys never showed up in the UKey list";
    }
    void TearDown() override {
        if (monitor) monitor->Stop();
        SessionReset(c.doc.Session());
        // Out of their readers before the readers are given back: a key plugged into a reader
        // at once after another was pulled from it may not be seen as a new card.
        for (auto* key : {first.get(), second.get()})
            if (key && key->serve) key->Pull();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    int Row(const std::string& serial) {
        auto lock = c.keys.Lock();
        for (int i = 0; i < c.keys.Count(); ++i)
            if (c.keys.Entry(i).SerialNumber() == serial) return i;
        return -1;
    }

    // In the key picker that is up: selects the key's row and presses "确定".
    std::function<void(QWidget*)> PickKey(const std::string& serial) {
        return [this, serial](QWidget* dlg) {
            auto* table = Child<QTableWidget>(dlg, "keyTable");
            table->clearSelection();
            table->selectRow(Row(serial));
            ClickButton(dlg, "okButton");
        };
    }
    static void EnterPin(QWidget* dlg) {
        Type(dlg, "pinEdit", kPin);
        ClickButton(dlg, "okButton");
    }

    // Registers the key as administrator, then logs in with it, all through the login dialog.
    void RegisterAndLogin(const std::string& serial) {
        WhenModal login("CTcpLoginDlg", [&](QWidget* dlg) {
            Type(dlg, "ipEdit", "127.0.0.1");
            Child<QSpinBox>(dlg, "portSpin")->setValue(sim.port());
            {
                WhenModal pick("CUKeyListDlg", PickKey(serial));
                WhenModal pin("CVerifyDlg", EnterPin);
                ClickButton(dlg, "registerButton");
                EXPECT_TRUE(pick.Ran() && pin.Ran());
            }
            WhenModal pick("CUKeyListDlg", PickKey(serial));
            WhenModal pin("CVerifyDlg", EnterPin);  // the login asks for the PIN again
            ClickButton(dlg, "loginButton");
            EXPECT_TRUE(pick.Ran() && pin.Ran());
        }, 60000);
        c.Click(IDM_CNN_TCPIP);
        ASSERT_TRUE(SpinUntil([&] { return login.Ran() && !QApplication::activeModalWidget(); }, 60000));
    }

    qtxtest::TempDir data;
    qtxtest::SimProcess sim{data.path() + "/machine"};
    Console c;
    std::unique_ptr<VirtualKey> first, second;
    std::unique_ptr<UKeyMonitor> monitor;
};

}  // namespace

TEST_F(UKeyWindow, RegisterThenLogInAsAdministratorThroughTheDialogs) {
    RegisterAndLogin(first->serial);
    SessionState& s = c.doc.Session();
    ASSERT_EQ(s.connected.load(), 1) << testing::PrintToString(c.ui.shown);
    EXPECT_EQ(s.secureSession.load(), 1);
    std::string welcome = "【TCP模式管理员[" + first->serial + "]登录QTX[127.0.0.1]，成功】";
    EXPECT_EQ(c.ui.shown, (std::vector<std::string>{"注册成功，请选择管理员登录管理QTX", welcome}));
    EXPECT_NE(c.doc.LogText().find(welcome), std::string::npos);
    {
        auto lock = c.keys.Lock();
        EXPECT_EQ(c.keys.adminIndex, Row(first->serial));
        EXPECT_EQ(c.keys.Entry(Row(first->serial)).Role(), RoleCode(UKeyRole::Administrator));
    }
    EXPECT_TRUE(c.Usable(IDM_LOGOUT));
    EXPECT_FALSE(c.Usable(IDM_CNN_TCPIP));

    c.Click(IDM_LOGOUT);
    EXPECT_EQ(s.connected.load(), 0);
    EXPECT_EQ(s.secureSession.load(), 0);
    EXPECT_FALSE(c.Usable(IDM_LOGOUT));
    EXPECT_TRUE(c.Usable(IDM_CNN_TCPIP));
}

TEST_F(UKeyWindow, PullingTheAdministratorKeyWhileUKeyManagementIsOpenShowsTheNoticeOnceAndClosesIt) {
    RegisterAndLogin(first->serial);
    ASSERT_EQ(c.doc.Session().connected.load(), 1) << testing::PrintToString(c.ui.shown);
    c.ui.shown.clear();

    bool adminButtonsUsable = false;
    QString adminMark;
    WhenModal manage("CUeyManaDlg", [&](QWidget* dlg) {
        adminButtonsUsable = Child<QWidget>(dlg, "addAdminButton")->isEnabled();
        auto* table = Child<QTableWidget>(dlg, "keyTable");
        if (auto* item = table->item(Row(first->serial), 5)) adminMark = item->text();
        first->Pull();  // the dialog stays open until the notice closes it
    }, 30000);
    c.Click(IDM_UKEY_MANAGER);
    ASSERT_TRUE(manage.Ran());
    EXPECT_TRUE(adminButtonsUsable);
    EXPECT_EQ(adminMark, "正在登陆的管理员");
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{kPulledNotice});
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(c.doc.Session().connected.load(), 0);
    EXPECT_EQ(c.doc.Session().adminPulledFlag.load(), 0);
    // Later key events bring no second notice.
    second->Pull();
    ASSERT_TRUE(SpinUntil([&] { return Row(second->serial) < 0; }, 30000));
    EXPECT_EQ(c.ui.shown.size(), 1u);
    EXPECT_FALSE(c.Usable(IDM_LOGOUT));
}

// The administrator key pulled, then the other key while the notice is still up (the way a
// machine's keys are pulled one after another): the second batch of events finds the notice taken
// and the session ended, so it shows once.
TEST_F(UKeyWindow, TheOtherKeyPulledWhileTheNoticeIsUpBringsNoSecondNotice) {
    RegisterAndLogin(first->serial);
    ASSERT_EQ(c.doc.Session().connected.load(), 1) << testing::PrintToString(c.ui.shown);
    c.ui.shown.clear();
    bool pulling = false, secondGone = false;
    c.ui.whileUp = [&](const std::string& text) {
        if (text != kPulledNotice || pulling) return;
        pulling = true;
        second->Pull();
        secondGone = SpinUntil([&] { return Row(second->serial) < 0; }, 30000);
    };
    WhenModal manage("CUeyManaDlg", [&](QWidget*) { first->Pull(); }, 60000);
    c.Click(IDM_UKEY_MANAGER);
    ASSERT_TRUE(manage.Ran());
    EXPECT_TRUE(secondGone);
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{kPulledNotice});
    EXPECT_EQ(c.doc.Session().connected.load(), 0);
    EXPECT_EQ(c.doc.Session().socket, -1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A key pulled out while the PIN prompt of another key is up moves that key up the list: the PIN
// still goes to the key the prompt was opened for, and the edit that follows works on it too.
TEST_F(UKeyWindow, APromptStaysWithItsKeyWhenAKeyAboveIsPulled) {
    VirtualKey* above = Row(first->serial) < Row(second->serial) ? first.get() : second.get();
    VirtualKey* below = above == first.get() ? second.get() : first.get();
    bool editOpened = false;
    WhenModal manage("CUeyManaDlg", [&](QWidget* dlg) {
        Child<QTableWidget>(dlg, "keyTable")->selectRow(Row(below->serial));
        WhenModal prompt("CVerifyDlg", [&](QWidget* pin) {
            above->Pull();
            ASSERT_TRUE(SpinUntil([&] { return Row(above->serial) < 0; }, 30000));
            EnterPin(pin);
        }, 40000);
        WhenModal edit("CIcFormatDlg", [&](QWidget* info) {
            editOpened = true;
            qobject_cast<QDialog*>(info)->reject();
        }, 40000);
        ClickButton(dlg, "changeInfoButton");
        EXPECT_TRUE(prompt.Ran());
        qobject_cast<QDialog*>(dlg)->reject();
    }, 60000);
    c.Click(IDM_UKEY_MANAGER);
    ASSERT_TRUE(manage.Ran());
    EXPECT_TRUE(editOpened);
    EXPECT_TRUE(c.ui.shown.empty()) << testing::PrintToString(c.ui.shown);
    auto lock = c.keys.Lock();
    ASSERT_GE(Row(below->serial), 0);
    EXPECT_EQ(c.keys.Entry(Row(below->serial)).pinVerified, 1);
}
