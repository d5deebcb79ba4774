// The test login with the default password against qtx-sim, a machine without administrators.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "console/session/des.h"
#include "console/commands/device_commands.h"
#include "console/login/login.h"
#include "console/session/secure_exchange.h"
#include "tests/console/login/sim_process.h"
#include "tests/console/login/wire_peers.h"
#include "tests/support/scripted_ui.h"

namespace {

using namespace keldor;
using testsupport::Relay;
using testsupport::WireBytes;

// Each test gets its own simulator with a fresh data folder under dir_, and the console reaches it
// only through the Relay, so every frame of the login and of later commands is recorded.
class TestLogin : public ::testing::Test {
protected:
    void SetUp() override {
        // The trailing true makes the constructor wait for the simulator's first output line,
        // which port() parses. Port 0 in "--listen" leaves the choice of port to the system.
        // Feature code 12 comes back as deviceFeatureCode in the first test.
        machine_ = std::make_unique<testsupport::SimProcess>(
            QTX_SIM_PROGRAM,
            std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", dir_ / "machine", "--feature-code", "12"},
            true);
        // A zero port means no usable listening line was read, and the line itself is printed to
        // show why.
        ASSERT_GT(machine_->port(), 0) << machine_->line();
        // The login form points at the relay's port, not the machine's, so even the first login
        // frame is captured.
        relay_ = std::make_unique<Relay>(machine_->port());
        session_.ui = &ui_;
        session_.limits.reply = std::chrono::milliseconds(5000);
    }
    // Runs before the members are destroyed, so the session is closed while the relay and the
    // simulator are still alive.
    void TearDown() override { SessionReset(session_); }
    LoginForm Form(std::string password = kDefaultPassword) {
        return LoginForm{"127.0.0.1", relay_->port(), std::move(password)};
    }
    // Reads the whole settings file back as one string so the first test can compare it byte for
    // byte.
    std::string Settings() {
        std::ifstream in(dir_ / "cipher.ini");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Declared first, so it is destroyed last, after the simulator that writes under it has been
    // stopped.
    testsupport::TempDir dir_{"login_sim"};
    std::unique_ptr<testsupport::SimProcess> machine_;
    std::unique_ptr<Relay> relay_;
    SessionState session_;
    UKeyList list_;
    testsupport::ScriptedUi ui_;
};

TEST_F(TestLogin, DefaultPasswordLogsInAndLaterCommandsTravelUnderTheDesSessionKey) {
    ASSERT_TRUE(LoginButton(ui_, session_, list_, Form(), dir_ / "cipher.ini"));
    const std::string text = "【TCP模式测试登录QTX[127.0.0.1]，成功】";
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{text});
    ASSERT_EQ(ui_.lines.size(), 1u);
    EXPECT_EQ(ui_.lines[0].text, text);
    EXPECT_EQ(ui_.lines[0].kind, OutputKind::Entry);
    EXPECT_EQ(session_.connected.load(), 1);
    EXPECT_EQ(session_.passwordSession, kPasswordSessionTestLogin);
    EXPECT_EQ(session_.desKeyLength, 16);
    EXPECT_EQ(session_.deviceFeatureCode.load(), 12);
    EXPECT_EQ(session_.dmkPresent.load(), 0);  // a fresh machine has no DMK
    EXPECT_EQ(session_.currentHost, "127.0.0.1");
    // After a successful login, only the host and the relay's port are saved, one line each.
    EXPECT_EQ(Settings(), "host=127.0.0.1\nport=" + std::to_string(relay_->port()) + "\n");

    // The password session itself went out in plain, with the console's half-key encrypted.
    auto frames = relay_->Frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(WireBytes(frames[0].payload.begin(), frames[0].payload.begin() + 4),
              (WireBytes{0xC0, 0x00, 0x00, 0x01}));
    // The request is a 4-byte command code followed by exactly 24 bytes.
    EXPECT_EQ(frames[0].payload.size(), 4u + 24u);

    // Clears the login frames so that index 0 below is the first request after the login.
    relay_->ClearFrames();
    cmd::DmkCheckValue dmk;
    ASSERT_EQ(cmd::GetDmkCheckValue(session_, &dmk), 0u);
    // The all-zero check value matches dmkPresent being 0 above.
    EXPECT_EQ(dmk.checkValue, "0000000000000000");
    frames = relay_->Frames();
    // One request and its reply.
    ASSERT_EQ(frames.size(), 2u);
    // On the wire: one 8-byte block that decrypts under the session key to the padded command.
    ASSERT_EQ(frames[0].payload.size(), 8u);
    uint8_t plain[8];
    int len = 0;
    // Decrypting with the 16-byte session key gives the 4-byte command code, then the 0x80 marker
    // and zeros. This is PadBlock's padding, filling exactly one 8-byte block.
    Crypto_DesDecryptDataECB_Raw(session_.desKey, 16, frames[0].payload.data(), 8, plain, &len);
    EXPECT_EQ(WireBytes(plain, plain + 8), (WireBytes{0xC0, 0x00, 0x00, 0x02, 0x80, 0, 0, 0}));
    // The reply is only checked for being made of whole blocks.
    EXPECT_EQ(frames[1].payload.size() % 8, 0u);
}

TEST_F(TestLogin, WrongOrEmptyPasswordEndsTheSession) {
    struct Case {
        const char* password;
        const char* text;
    };
    const Case cases[] = {{"12345678", "口令错误 "}, {"", "口令不能为空 "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both cases share one fixture, so the UI is emptied to compare only this attempt's
        // messages.
        ui_ = {};
        EXPECT_FALSE(LoginButton(ui_, session_, list_, Form(c.password), dir_ / "cipher.ini"));
        EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{c.text});
        EXPECT_EQ(ui_.LineTexts(), std::vector<std::string>{c.text});
        EXPECT_EQ(ui_.messages[0].icon, UiIcon::Error);
        EXPECT_EQ(session_.connected.load(), 0);
        // A refused login leaves no socket open.
        EXPECT_EQ(session_.socket, -1);
        EXPECT_EQ(session_.desKeyLength, 0);
        cmd::DmkCheckValue dmk;
        // With no connection, a later command fails at once and nothing reaches the machine.
        EXPECT_EQ(cmd::GetDmkCheckValue(session_, &dmk), kStatusBadTransport);
    }
    // A failed login never writes the settings file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cipher.ini"));
}

TEST_F(TestLogin, ATransportFailureResetsTheSession) {
    ASSERT_TRUE(LoginButton(ui_, session_, list_, Form(), dir_ / "cipher.ini"));
    bool reset = false;
    // Installed only after the login, so it counts only the reset caused by the dropped
    // connection.
    session_.onReset = [&] { reset = true; };
    // Shuts down the relay's side of the console's connection, so the next exchange meets a broken
    // socket.
    relay_->DropClient();
    cmd::DmkCheckValue dmk;
    uint32_t rv = cmd::GetDmkCheckValue(session_, &dmk);
    // Either status is accepted, because the broken connection may show up on the send or on the
    // receive.
    EXPECT_TRUE(rv == kStatusSendFailed || rv == kStatusReceiveFailed) << std::hex << rv;
    EXPECT_TRUE(reset);
    EXPECT_EQ(session_.connected.load(), 0);
    EXPECT_EQ(session_.socket, -1);
    // After the reset, commands fail locally until a new login.
    EXPECT_EQ(cmd::GetDmkCheckValue(session_, &dmk), kStatusBadTransport);
}

}  // namespace
