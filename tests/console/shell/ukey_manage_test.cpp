// What the UKey dialogs do, run through the scripted Ui port against virtual keys and qtx-sim:
// the PIN prompt and PIN change, the details, and an administrator's registrations from adding
// one to removing the last.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "console/login/login.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/dialogs/ukey_manage.h"
#include "console/ukey/role_file.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/shell/child_process.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/pcsc_harness.h"
#include "tests/console/ukey/lock_checking_ui.h"
#include "tests/support/scripted_ui.h"

using namespace keldor;
using guitest::ChildProcess;

namespace {

constexpr char kPin[] = "13572468";

secret::Bytes Pin(std::string_view text) { return secret::Bytes(text.begin(), text.end()); }

using testsupport::LockCheckingUi;

struct Key {
    std::string serial;
    std::optional<testsupport::ReaderClaim> reader;
    std::unique_ptr<ChildProcess> serve;
};

class ManageFlows : public testing::Test {
protected:
    void SetUp() override {
        std::string platform = data.path() + "/platform-keys";
        ASSERT_EQ(ChildProcess::Run({QTX_SIM_PATH, "export-platform-keys", "--data", data.path() + "/machine",
                                     "--out", platform}), 0);
        // The process id makes the serials differ between test processes running at once; for
        // example pid 1234567 gives the tag "34567" and the serial "MNGA34567".
        std::string tag = std::to_string(getpid() % 100000);
        // Each pair binds a Key of the fixture to its serial prefix, so both keys go through the
        // same claim, init and serve steps.
        for (auto [key, name] : {std::pair{&a, "MNGA"}, std::pair{&b, "MNGB"}}) {
            key->serial = name + tag;
            auto claim = testsupport::ClaimReader();
            ASSERT_TRUE(claim) << testsupport::HarnessError();
            key->reader.emplace(std::move(*claim));
            std::string image = data.path() + "/" + key->serial + ".img";
            // Every image is made with kPin and the exported platform keys, so one PIN works on
            // both keys and Choose can check either of them.
            ASSERT_EQ(ChildProcess::Run({UKEY_SIM_PATH, "init", "--image", image, "--serial", key->serial, "--pin",
                                         kPin, "--platform-keys", platform}), 0);
            // The serve process presents the image on the claimed reader's port, which is how the
            // key reaches the monitor through PC/SC.
            key->serve = std::make_unique<ChildProcess>(std::vector<std::string>{
                UKEY_SIM_PATH, "serve", "--image", image, "--port", std::to_string(key->reader->port)});
        }
        session.limits.reply = std::chrono::seconds(10);
        // The monitor thread also reads the list, so the reset takes the list lock before it moves
        // the selection back to row 0 and clears the administrator row.
        session.onReset = [this] {
            auto lock = list.Lock();
            list.selected = 0;
            list.adminIndex = -1;
        };
        UKeyMonitorOptions options;
        options.settle = std::chrono::milliseconds(200);
        monitor = std::make_unique<UKeyMonitor>(list, session, UKeyMonitor::Notify{}, options);
        monitor->Start();
        // A reader that another test left a moment ago may still hold the old card for pcscd, and
        // the swap can go unseen: a key missing after a while is plugged in once more.
        for (int attempt = 0; attempt < 3 && (Row(a.serial) < 0 || Row(b.serial) < 0); ++attempt) {
            // The first pass only waits. Later passes restart only the keys that are still
            // missing, each kept out of its reader for 1.5 s before it comes back.
            if (attempt > 0) {
                for (Key* key : {&a, &b}) {
                    if (Row(key->serial) >= 0) continue;
                    key->serve->Stop();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    key->serve->Start();
                }
            }
            // Each pass polls every 50 ms for up to 10 s, so with three passes the asserts below
            // are reached after about 30 s at most, plus the restarts.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((Row(a.serial) < 0 || Row(b.serial) < 0) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(Row(a.serial), 0);
        ASSERT_GE(Row(b.serial), 0);
    }
    void TearDown() override {
        // The monitor stops before the serve processes go, so its thread is no longer running when
        // the keys leave their readers.
        if (monitor) monitor->Stop();
        SessionReset(session);
        // Out of their readers before the readers are given back: a key plugged into a reader
        // at once after another was pulled from it may not be seen as a new card.
        for (Key* key : {&a, &b})
            if (key->serve) key->serve->Stop();
        // The pause comes after the keys are out and before the members are destroyed and the
        // readers given back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    // This is a linear search under the list lock and returns -1 when the serial is absent. The
    // index can go stale once the lock is released, which is why the flows that depend on fixed
    // rows stop the monitor first.
    int Row(const std::string& serial) {
        auto lock = list.Lock();
        for (int i = 0; i < list.Count(); ++i)
            if (list.Entry(i).SerialNumber() == serial) return i;
        return -1;
    }
    // This returns a copy of the base info cached in the list for that serial, so later changes to
    // the list do not alter it.
    UKeyBaseInfo BaseInfo(const std::string& serial) {
        auto lock = list.Lock();
        return list.Entry(Row(serial)).baseInfo;
    }
    // The key picker's answer: this key, its PIN checked as the real prompt would.
    std::function<bool(const testsupport::ScriptedUi::Pick&)> Choose(const std::string& serial) {
        // When the PIN does not verify, the picker returns false and leaves the selection as it
        // was. Otherwise it selects the row under the lock.
        return [this, serial](const auto&) {
            int row = Row(serial);
            secret::Bytes pin = Pin(kPin);
            if (CheckPin(ui, list, row, pin) != PinCheck::Verified) return false;
            auto lock = list.Lock();
            list.selected = row;
            return true;
        };
    }
    // Every flow dials the machine simulator on loopback, at the port it was started on.
    LoginForm Form() const {
        LoginForm f;
        f.host = "127.0.0.1";
        f.port = sim.port();
        return f;
    }

    // Members are built in declaration order: the machine simulator's path needs data first, and
    // the UI is bound to list, so neither order may be swapped.
    qtxtest::TempDir data;
    qtxtest::SimProcess sim{data.path() + "/machine"};
    UKeyList list;
    LockCheckingUi ui{list};
    SessionState session;
    Key a, b;
    std::unique_ptr<UKeyMonitor> monitor;
};

}  // namespace

TEST_F(ManageFlows, PinPromptAndPinChange) {
    int row = Row(a.serial);
    struct Attempt {
        std::string pin;
        PinCheck result;
        const char* message;
    };
    // The attempts run in order on one key. The short PIN fails with a length message, then the
    // wrong PIN reports its remaining tries, and the good PIN verifies last.
    const Attempt attempts[] = {
        {"12345", PinCheck::Retry, "UKEY口令长度错误，必须是6-12个任意字符"},
        {"99999999", PinCheck::Retry, "口令验证错误-剩余重试次数【9】次"},
        {kPin, PinCheck::Verified, nullptr},
    };
    for (const Attempt& at : attempts) {
        SCOPED_TRACE(at.pin);
        ui.messages.clear();
        secret::Bytes pin = Pin(at.pin);
        EXPECT_EQ(CheckPin(ui, list, row, pin), at.result);
        // The buffer is wiped whatever the outcome, including both failures.
        EXPECT_TRUE(pin.empty());  // wiped
        EXPECT_EQ(ui.MessageTexts(), at.message ? std::vector<std::string>{at.message} : std::vector<std::string>{});
    }
    // Only the key's own refusal also reaches the line log. The length error is shown as a message
    // only.
    EXPECT_EQ(ui.LineTexts(), std::vector<std::string>{"口令验证错误-剩余重试次数【9】次"});
    // Verified once: not asked again unless the caller insists.
    EXPECT_FALSE(NeedsPinPrompt(list, row, false));
    EXPECT_TRUE(NeedsPinPrompt(list, row, true));
    EXPECT_TRUE(NeedsPinPrompt(list, Row(b.serial), false));

    struct Change {
        std::string oldPin, newPin, confirm;
        bool changed;
        const char* message;
    };
    const Change changes[] = {
        {kPin, "24681357", "24681358", false, "两次输入的新口令不一致！"},
        {kPin, "12345", "12345", false, "输入的口令长度不合法！"},
        // The good PIN just verified put the count of tries back to ten.
        {"00000000", "24681357", "24681357", false, "UKEY口令校验失败，剩余重试次数-【9】"},
        {kPin, "24681357", "24681357", true, "【修改UKEY口令，成功】"},
    };
    for (const Change& ch : changes) {
        SCOPED_TRACE(ch.message);
        ui.messages.clear();
        secret::Bytes o = Pin(ch.oldPin), n = Pin(ch.newPin), c = Pin(ch.confirm);
        // Only the last case changes the PIN, to 24681357. The first three leave the key's PIN as
        // kPin.
        EXPECT_EQ(ChangePin(ui, list, row, o, n, c), ch.changed);
        EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{ch.message});
    }
    // A changed PIN must be verified again, and only the new one works.
    EXPECT_TRUE(NeedsPinPrompt(list, row, false));
    secret::Bytes oldPin = Pin(kPin), newPin = Pin("24681357");
    // The old PIN now fails and spends a try, before the new one verifies.
    EXPECT_EQ(CheckPin(ui, list, row, oldPin), PinCheck::Retry);
    EXPECT_EQ(CheckPin(ui, list, row, newPin), PinCheck::Verified);
}

TEST_F(ManageFlows, AdministratorFromRegistrationToTheRemovalOfItsLastRight) {
    // With the monitor stopped the rows cannot move while the flow runs, and with check on the UI
    // records any dialog shown while the list lock is held, which the end of the test reads.
    monitor->Stop();
    ui.check = true;
    // RegisterButton and LoginButton each take one pick, so a pick is queued before each call.
    ui.picks.push_back(Choose(a.serial));
    ASSERT_EQ(RegisterButton(ui, session, list, Form()), 0u) << testing::PrintToString(ui.MessageTexts());
    ui.picks.push_back(Choose(a.serial));
    std::string ini = data.path() + "/cipher.ini";
    ASSERT_TRUE(LoginButton(ui, session, list, Form(), ini)) << testing::PrintToString(ui.MessageTexts());
    ui.messages.clear();
    ui.lines.clear();

    WriteUKeyDetails(ui, list, Row(a.serial));
    auto lines = ui.LineTexts();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "【获取UKEY信息，成功】");
    EXPECT_EQ(lines[1], "UKEY序号  : " + a.serial);
    EXPECT_EQ(lines[2], "UKEY类型  : 管理员UKEY");
    // rfind with position 0 tests for a prefix, since the times themselves vary from run to run.
    EXPECT_EQ(lines[3].rfind("格式化时间: ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("制UKEY时间: ", 0), 0u);

    std::vector<ManaInfoRow> rows;
    // Key a holds one registration, numbered 0001, and its second column is the key's make time.
    ASSERT_TRUE(KeyRegistrationRows(ui, list, Row(a.serial), rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].number, "0001");
    EXPECT_EQ(rows[0].second, std::string(BaseInfo(a.serial).makeTime));

    // A further administrator, added by the one logged in.
    secret::Bytes pin = Pin(kPin);
    // Key b must be PIN-verified before AddAdministrator writes its new role to it.
    ASSERT_EQ(CheckPin(ui, list, Row(b.serial), pin), PinCheck::Verified);
    ASSERT_EQ(AddAdministrator(ui, list, session, Row(b.serial)), 0u) << testing::PrintToString(ui.MessageTexts());
    EXPECT_EQ(ui.MessageTexts().back(), "添加管理员成功");
    EXPECT_EQ(BaseInfo(b.serial).role, RoleCode(UKeyRole::Administrator));
    // The device's list comes through the session. It names both keys, in an order the test does
    // not rely on, hence the set comparison.
    ASSERT_TRUE(DeviceAdministratorRows(ui, session, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].number, "0001");
    EXPECT_EQ(rows[1].number, "0002");
    EXPECT_EQ((std::set<std::string>{rows[0].first, rows[1].first}), (std::set<std::string>{a.serial, b.serial}));

    // Only the key of the running session can give up its right.
    ui.messages.clear();
    ui.yesNo = {true};
    // Key b is refused because it is not the session's key. Then key a answered with "no" changes
    // nothing and leaves the session connected.
    EXPECT_FALSE(RemoveAdministratorRight(ui, list, session, {Row(b.serial)}));
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"请选择正在使用的管理员UKEY！"});
    ui.yesNo = {false};
    EXPECT_FALSE(RemoveAdministratorRight(ui, list, session, {Row(a.serial)}));
    EXPECT_EQ(session.connected.load(), 1);

    ui.messages.clear();
    ui.yesNo = {true};
    // Answered with "yes", giving up the last right also ends the session, so the socket is closed
    // and set to -1.
    ASSERT_TRUE(RemoveAdministratorRight(ui, list, session, {Row(a.serial)})) << testing::PrintToString(ui.MessageTexts());
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"QTX管理员注销成功！"});
    EXPECT_EQ(session.connected.load(), 0);
    EXPECT_EQ(session.socket, -1);
    // Its only registration gone, the key is an empty key again, on the key and in the list.
    UKeyBaseInfo info = BaseInfo(a.serial);
    EXPECT_EQ(info.role, RoleCode(UKeyRole::Empty));
    EXPECT_STREQ(info.holderId, "VELD User");
    EXPECT_STREQ(info.issuerId, "VELD Technology");
    UKeyBaseInfo stored{};
    {
        auto lock = list.Lock();
        // The base info is read from the key's application handle, which is taken from the list
        // under its lock.
        ASSERT_EQ(ReadBaseInfo(list.Entry(Row(a.serial)).application, stored), 0u);
    }
    EXPECT_EQ(stored.role, RoleCode(UKeyRole::Empty));
    EXPECT_STREQ(stored.formatTime, stored.makeTime);
    // No dialog may have been shown while the list lock was held, at any point in the flow.
    EXPECT_TRUE(ui.shownUnderLock.empty()) << testing::PrintToString(ui.shownUnderLock);
}

TEST_F(ManageFlows, AnAdministratorTheMachineDroppedEndsTheSessionEvenWhenItsKeyCannotBeUpdated) {
    monitor->Stop();
    ui.check = true;
    ui.picks.push_back(Choose(a.serial));
    ASSERT_EQ(RegisterButton(ui, session, list, Form()), 0u) << testing::PrintToString(ui.MessageTexts());
    ui.picks.push_back(Choose(a.serial));
    ASSERT_TRUE(LoginButton(ui, session, list, Form(), data.path() + "/cipher.ini"))
        << testing::PrintToString(ui.MessageTexts());
    {
        // The key forgets its PIN: its files can be read but no longer written.
        auto lock = list.Lock();
        // Clearing the secure state drops the verified PIN, so writes to the key are refused from
        // here on.
        ASSERT_EQ(SKF_ClearSecureState(list.Entry(Row(a.serial)).application), SAR_OK);
    }
    ui.messages.clear();
    ui.yesNo = {true};
    // The removal still returns true and ends the session, even though the key's role could not be
    // written and stays Administrator.
    EXPECT_TRUE(RemoveAdministratorRight(ui, list, session, {Row(a.serial)}));
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"更新管理员注销信息失败，请检查是否已拔出"});
    EXPECT_EQ(session.connected.load(), 0);
    EXPECT_EQ(session.socket, -1);
    EXPECT_EQ(BaseInfo(a.serial).role, RoleCode(UKeyRole::Administrator));
}
