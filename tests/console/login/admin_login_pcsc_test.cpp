// Registration and administrator login end to end: qtx-sim as the machine, ukey-sim keys behind
// the real pcscd, the token library, and the UKey monitor following the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "console/commands/device_commands.h"
#include "console/keys/key_file_flows.h"
#include "console/keys/symmetric_flows.h"
#include "console/keys/zmk_flows.h"
#include "console/login/login.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"
#include "console/ukey/ukey_flows.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/keys/rsa_files.h"
#include "tests/console/login/sim_process.h"
#include "tests/console/login/wire_peers.h"
#include "tests/support/monitored_ukeys.h"
#include "tests/support/pcsc_harness.h"
#include "tests/support/scripted_ui.h"

namespace {

using namespace keldor;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::Relay;
using testsupport::SimProcess;
using testsupport::WireBytes;

constexpr char kPin[] = "11223344";
constexpr int kMaxTries = 5;

uint32_t CodeOf(const WireBytes& payload) {
    return payload.size() < 4 ? 0
                              : static_cast<uint32_t>(payload[0]) << 24 | payload[1] << 16 |
                                    payload[2] << 8 | payload[3];
}

// One virtual key: its image, its reader and, while plugged in, its ukey-sim.
struct VirtualKey {
    std::string serial;
    std::string image;
    std::optional<testsupport::ReaderClaim> reader;
    std::unique_ptr<SimProcess> serve;

    void Plug() {
        serve = std::make_unique<SimProcess>(
            UKEY_SIM_PROGRAM, std::vector<std::string>{"serve", "--image", image, "--port", std::to_string(reader->port)},
            false);
    }
    void Pull() {
        if (!serve) return;
        serve.reset();
        EXPECT_TRUE(testsupport::WaitForCard(reader->name, false, 30s)) << reader->name << " still shows the key";
    }
};

class AdminLoginPcsc : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string data = dir_ / "machine";
        const std::string platform = dir_ / "platform.txt";
        ASSERT_EQ(testsupport::RunProgram(QTX_SIM_PROGRAM, {"export-platform-keys", "--data", data, "--out", platform}), 0);
        machine_ = std::make_unique<SimProcess>(
            QTX_SIM_PROGRAM,
            std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", data, "--feature-code", "12",
                                     "--max-tries", std::to_string(kMaxTries)},
            true);
        ASSERT_GT(machine_->port(), 0) << machine_->line();
        relay_ = std::make_unique<Relay>(machine_->port());
        for (int i = 0; i < 2; ++i) {
            VirtualKey& key = keys_[i];
            key.serial = "LOGINKEY" + std::to_string(::getpid() % 10000) + std::to_string(i);
            key.image = dir_ / ("key" + std::to_string(i) + ".img");
            ASSERT_EQ(testsupport::RunProgram(UKEY_SIM_PROGRAM, {"init", "--image", key.image, "--serial", key.serial,
                                                                  "--pin", kPin, "--platform-keys", platform}),
                      0);
            // Keys the monitor must see come and go sit in the readers the token library watches.
            auto claim = testsupport::ClaimReader(120s, testsupport::kPcscWatchedReaders);
            ASSERT_TRUE(claim) << testsupport::HarnessError();
            key.reader.emplace(std::move(*claim));
        }
        session_.ui = &ui_;
        session_.limits.reply = 20s;
        session_.adminPulledFlag = 0;
    }
    void TearDown() override {
        SessionReset(session_);
        session_.ui = nullptr;
        for (auto& key : keys_) key.Pull();
        // The monitor lets go of the keys it saw pulled out.
        for (auto& key : keys_) {
            EXPECT_TRUE(Eventually([&] { return list_.Find(key.reader->name) < 0; }));
        }
    }

    // Like the console, one monitor for the whole run, started before any key is plugged in.
    static void SetUpTestSuite() {
        monitor_ = testsupport::StartMonitor(list_, session_);
        ASSERT_NE(monitor_, nullptr);
    }
    static void TearDownTestSuite() { testsupport::StopMonitor(monitor_, list_); }

    // Plugs the key in and waits until the monitor lists it; its index.
    int PlugAndList(VirtualKey& key) {
        key.Plug();
        int index = -1;
        EXPECT_TRUE(Eventually([&] { return (index = list_.Find(key.reader->name)) >= 0; }))
            << "the monitor never listed " << key.reader->name;
        return index;
    }

    // The picker's answer: the key, after its PIN was checked on the key itself.
    void Pick(const VirtualKey& key) { ui_.picks.push_back(testsupport::PickVerified(list_, key.reader->name, kPin)); }

    LoginForm Form() { return LoginForm{"127.0.0.1", relay_->port(), kDefaultPassword}; }

    void Register(VirtualKey& key) {
        int index = PlugAndList(key);
        ASSERT_GE(index, 0);
        Pick(key);
        ASSERT_EQ(RegisterButton(ui_, session_, list_, Form()), 0u) << ::testing::PrintToString(ui_.MessageTexts());
        EXPECT_EQ(ui_.MessageTexts().back(), "注册成功，请选择管理员登录管理QTX");
        ui_ = {};
    }

    testsupport::TempDir dir_{"admin_login_pcsc"};
    std::unique_ptr<SimProcess> machine_;
    std::unique_ptr<Relay> relay_;
    VirtualKey keys_[2];
    testsupport::ScriptedUi ui_;
    static inline SessionState session_;
    static inline UKeyList list_;
    static inline UKeyMonitor* monitor_ = nullptr;
};

TEST_F(AdminLoginPcsc, RegisteredKeyLogsInToAnSm4SessionThatEndsWhenTheKeyIsPulled) {
    VirtualKey& key = keys_[0];
    Register(key);
    {
        auto lock = list_.Lock();
        int index = list_.Find(key.reader->name);
        ASSERT_GE(index, 0);
        UKeyListEntry& e = list_.Entry(index);
        EXPECT_EQ(e.Role(), 8u);
        EXPECT_EQ(FieldText(e.baseInfo.deviceIp), "127.0.0.1");
        AdminRegistrationFile file{};
        ASSERT_EQ(ReadRoleFile(8, &file, e.application), SAR_OK);
        EXPECT_EQ(file.count, 1u);
        EXPECT_EQ(file.slots[0].inUse, 0);
        EXPECT_EQ(FieldText(file.slots[0].identifier), "127.0.0.1");
        EXPECT_EQ(std::memcmp(e.baseInfo.makeTime, file.slots[0].deviceText, 16), 0);
    }

    relay_->ClearFrames();
    Pick(key);
    ASSERT_TRUE(LoginButton(ui_, session_, list_, Form(), dir_ / "cipher.ini"))
        << ::testing::PrintToString(ui_.MessageTexts());
    const std::string text = "【TCP模式管理员[" + key.serial + "]登录QTX[127.0.0.1]，成功】";
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{text});
    EXPECT_EQ(ui_.LineTexts(), std::vector<std::string>{text});
    ASSERT_EQ(ui_.pickRequests.size(), 1u);
    EXPECT_TRUE(ui_.pickRequests[0].forcePin);
    EXPECT_EQ(session_.connected.load(), 1);
    EXPECT_EQ(session_.secureSession.load(), 1);
    EXPECT_EQ(session_.deviceFeatureCode.load(), 12);
    EXPECT_EQ(session_.dmkPresent.load(), 0);
    EXPECT_EQ(session_.adminSlot, 0);
    EXPECT_EQ(list_.adminIndex, list_.Find(key.reader->name));

    // Up to LoginConfirm the requests are readable; the reply to it and everything after is SM4.
    cmd::DmkCheckValue dmk;
    ASSERT_EQ(cmd::GetDmkCheckValue(session_, &dmk), 0u);
    auto frames = relay_->Frames();
    std::size_t confirm = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].toMachine && CodeOf(frames[i].payload) == 0xC6000002) confirm = i;
    }
    ASSERT_LT(confirm, frames.size());
    int after = 0;
    for (std::size_t i = confirm + 2; i < frames.size(); ++i) {
        if (!frames[i].toMachine) continue;
        ++after;
        EXPECT_EQ(frames[i].payload.size(), 16u);  // the 4-byte command, padded to one SM4 block
        EXPECT_NE(CodeOf(frames[i].payload), 0xC0000002u);
    }
    EXPECT_EQ(after, 2);  // the login's own GetDmkCheckValue and ours

    // Pulling the key out ends the session; the next command does not reach the network.
    key.Pull();
    ASSERT_TRUE(Eventually([&] { return session_.adminPulledFlag.load() == kAdminPulled; }));
    EXPECT_EQ(session_.secureSession.load(), 0);
    EXPECT_EQ(session_.connected.load(), 0);
    EXPECT_EQ(session_.sessionKey.load(), nullptr);
    EXPECT_TRUE(Eventually([&] { return list_.Find(key.reader->name) < 0; }));
    EXPECT_EQ(list_.adminIndex, -1);
    relay_->ClearFrames();
    ui_ = {};
    EXPECT_EQ(cmd::GetDmkCheckValue(session_, &dmk), kStatusAdminPulled);
    EXPECT_TRUE(relay_->Frames().empty());
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{kAdminPulledText});

    // Once the notice has gone (even one that only cleared the flag), the connection that carried
    // the administrator login still sends nothing: no plain request, and no session either.
    session_.adminPulledFlag = 0;
    ui_ = {};
    EXPECT_EQ(cmd::GetDmkCheckValue(session_, &dmk), kStatusBadTransport);
    EXPECT_TRUE(relay_->Frames().empty());
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_EQ(session_.socket, -1);
}

// The key pulled after AdminLogin returned but before the login's flags are set: the monitor ends
// the session in between, and the flags are not set after it.
TEST_F(AdminLoginPcsc, AKeyPulledRightAfterTheLoginLeavesNoConnectedFlag) {
    VirtualKey& key = keys_[0];
    Register(key);
    Pick(key);
    ASSERT_TRUE(ui_.PickUKey(8, PickMode::Use, true));
    AdminLoginResult result;
    ASSERT_EQ(AdminLogin(session_, list_, "127.0.0.1", relay_->port(), &result), 0u)
        << ::testing::PrintToString(ui_.MessageTexts());
    key.Pull();
    ASSERT_TRUE(Eventually([&] { return session_.adminPulledFlag.load() == kAdminPulled; }));
    EXPECT_FALSE(CommitLogin(session_, list_, true, result.dmkPresent, result.featureCode));
    EXPECT_EQ(session_.connected.load(), 0);
    EXPECT_EQ(session_.deviceFeatureCode.load(), 0);
    EXPECT_TRUE(ClearAdminPulled(session_));
    EXPECT_EQ(session_.socket, -1);
}

TEST_F(AdminLoginPcsc, UnknownAdministratorAndRefusedConfirmation) {
    Register(keys_[0]);
    ASSERT_GE(PlugAndList(keys_[1]), 0);

    // A machine with an administrator takes no registration in a password session.
    Pick(keys_[1]);
    EXPECT_NE(RegisterButton(ui_, session_, list_, Form()), 0u);
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"【TCP模式注册QTX，失败，QTX已有管理员"});
    EXPECT_EQ(session_.socket, -1);

    // A key the machine has never registered.
    ui_ = {};
    Pick(keys_[1]);
    EXPECT_FALSE(LoginButton(ui_, session_, list_, Form(), dir_ / "cipher.ini"));
    EXPECT_EQ(ui_.MessageTexts(),
              std::vector<std::string>{"【TCP模式登录QTX[127.0.0.1]，失败】 - 管理员信息不存在，请重新注册"});

    // A confirmation whose signature does not verify costs a try.
    ui_ = {};
    relay_->SetAlter([](const Relay::Frame& frame, WireBytes& payload) {
        if (frame.toMachine && CodeOf(payload) == 0xC6000002) payload.back() ^= 0x01;
    });
    Pick(keys_[0]);
    EXPECT_FALSE(LoginButton(ui_, session_, list_, Form(), dir_ / "cipher.ini"));
    EXPECT_EQ(ui_.MessageTexts(),
              std::vector<std::string>{"【TCP模式登录QTX[127.0.0.1]，失败】 - 口令错误，剩余可尝试次数[" +
                                       std::to_string(kMaxTries - 1) + "]"});
    EXPECT_EQ(session_.socket, -1);
    EXPECT_EQ(session_.sessionKey.load(), nullptr);
    EXPECT_EQ(session_.connected.load(), 0);

    // The same key logs in once the confirmation is left alone.
    ui_ = {};
    relay_->SetAlter({});
    Pick(keys_[0]);
    EXPECT_TRUE(LoginButton(ui_, session_, list_, Form(), dir_ / "cipher.ini"))
        << ::testing::PrintToString(ui_.MessageTexts());
}

TEST_F(AdminLoginPcsc, FormattingAComponentKeyAndEditingTheHolderOnARealKey) {
    VirtualKey& key = keys_[0];
    int index = PlugAndList(key);
    ASSERT_GE(index, 0);
    {
        // Make it a DMK component key with something in its component file.
        auto lock = list_.Lock();
        UKeyListEntry& e = list_.Entry(index);
        ULONG retries = 0;
        ASSERT_EQ(SKF_VerifyPIN(e.application, USER_TYPE, const_cast<LPSTR>(kPin), &retries), SAR_OK);
        DmkComponentRecord component{};
        std::memset(component.component, 0xA5, sizeof component.component);
        ASSERT_EQ(WriteRoleFile(3, &component, e.application), SAR_OK);
        UKeyBaseInfo info = e.baseInfo;
        info.role = 3;
        ASSERT_EQ(WriteBaseInfo(e.application, info), SAR_OK);
        e.baseInfo = info;
    }

    ui_.yesNo.push_back(true);
    ui_.pins.push_back([this](int i) {
        ULONG retries = 0;
        auto lock = list_.Lock();
        bool ok = SKF_VerifyPIN(list_.Entry(i).application, USER_TYPE, const_cast<LPSTR>(kPin), &retries) == SAR_OK;
        list_.Entry(i).pinVerified = ok ? 1 : 0;
        return ok;
    });
    ASSERT_TRUE(FormatUKey(ui_, list_, {index})) << ::testing::PrintToString(ui_.MessageTexts());
    EXPECT_EQ(ui_.MessageTexts().back(), "UKEY格式化成功");
    ASSERT_EQ(UpdateHolderId(ui_, list_, index, "张三"), SAR_OK);

    auto lock = list_.Lock();
    UKeyListEntry& e = list_.Entry(index);
    DmkComponentRecord wiped{};
    std::memset(&wiped, 0xFF, sizeof wiped);
    ASSERT_EQ(ReadRoleFile(3, &wiped, e.application), SAR_OK);
    EXPECT_EQ(std::count(wiped.component, wiped.component + 16, 0), 16);
    UKeyBaseInfo stored{};
    ASSERT_EQ(ReadBaseInfo(e.application, stored), SAR_OK);
    EXPECT_EQ(stored.role, 0u);
    EXPECT_EQ(FieldUtf8(stored.holderId), "张三");
    EXPECT_EQ(FieldUtf8(stored.issuerId), "VELD Technology");
    EXPECT_EQ(FieldText(stored.formatTime), FieldText(stored.makeTime));
}

}  // namespace

// The key managers' work over an administrator's SM4 session through a real token: symmetric
// keys generated, listed, composed and sent out under a ZMK; a private key file imported and a
// certificate request made for it.
TEST_F(AdminLoginPcsc, KeyWorkOverTheAdministratorsSm4Session) {
    VirtualKey& key = keys_[0];
    Register(key);
    Pick(key);
    ASSERT_TRUE(LoginButton(ui_, session_, list_, Form(), dir_ / "cipher.ini"))
        << ::testing::PrintToString(ui_.MessageTexts());
    ASSERT_EQ(session_.secureSession.load(), 1);
    ASSERT_EQ(cmd::FactoryInitialize(session_), 0u);

    keys::GeneratedKey made;
    ASSERT_TRUE(keys::GenerateSymmetric(session_, ui_, {3, "", 'R', "管理员会话中产生的密钥"}, &made))
        << ::testing::PrintToString(ui_.MessageTexts());
    const std::string zmk = "11223344556677889900AABBCCDDEEFF";
    std::vector<secret::Bytes> parts{secret::Bytes(zmk.begin(), zmk.end()), secret::Bytes(32, '0')};
    keys::GeneratedKey composed;
    ASSERT_EQ(keys::ComposeKey(session_, {"000-KEK/ZMK", 'R', 2, true, 9, "zmk"}, parts, &composed), 0u);
    std::vector<keys::SymmetricRow> rows;
    ASSERT_EQ(keys::RefreshSymmetricKeys(session_, &rows), 0u);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "管理员会话中产生的密钥");
    EXPECT_EQ(rows[0].checkValue, made.checkValue);
    EXPECT_EQ(rows[1].checkValue, composed.checkValue);
    keys::ZmkForm form;
    form.useStoredKey = true;
    form.keyIndex = 3;
    form.useStoredZmk = true;
    form.zmkIndex = 9;
    form.schemeText = "R - 16字节 SM4";
    keys::ZmkResult out;
    ASSERT_TRUE(keys::ZmkExport(session_, ui_, form, &out)) << ::testing::PrintToString(ui_.MessageTexts());
    EXPECT_EQ(out.checkValue, made.checkValue);

    testkeys::Pkey rsa(EVP_RSA_gen(1024));
    const std::string path = dir_ / "admin.rsa_1310";
    std::ofstream(path) << testkeys::Rsa1310Text(rsa.get());
    keys::KeyFileImport file;
    file.path = path;
    file.store = true;
    file.index = 4;
    file.label = "rsa";
    keys::ImportedKey imported;
    ASSERT_TRUE(keys::ImportKeyFile(session_, ui_, file, &imported)) << ::testing::PrintToString(ui_.MessageTexts());
    std::string request;
    ASSERT_TRUE(keys::RequestCertificate(session_, ui_, {"CN=admin", true, 4, ""}, &request))
        << ::testing::PrintToString(ui_.MessageTexts());
    EXPECT_FALSE(request.empty());
}
