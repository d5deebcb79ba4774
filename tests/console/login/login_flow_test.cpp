// The login and registration buttons against scripted machines and the in-process token.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "console/session/codec.h"
#include "console/session/des.h"
#include "console/commands/device_commands.h"
#include "console/login/login.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/login/sim_process.h"
#include "tests/console/login/wire_peers.h"
#include "tests/console/ukey/fake_token.h"
#include "tests/console/ukey/lock_checking_ui.h"
#include "tests/support/scripted_ui.h"

namespace {

using namespace keldor;
using testsupport::ScriptedMachine;
using testsupport::WireBytes;

constexpr uint32_t kOpenPassword = 0xC0000001;
constexpr uint32_t kOpenDefault = 0xC0000005;
constexpr uint32_t kLoginLookup = 0xC6000007;
constexpr uint32_t kLoginRequest = 0xC6000001;

// CodeOf reads the first four bytes as one big-endian value, the layout Status writes, so bytes C6
// 00 00 07 give kLoginLookup. A request shorter than four bytes gives 0, which equals none of the
// codes the handlers below compare against.
uint32_t CodeOf(const WireBytes& request) {
    return request.size() < 4 ? 0
                              : static_cast<uint32_t>(request[0]) << 24 | request[1] << 16 |
                                    request[2] << 8 | request[3];
}

// Status builds a reply as the four status bytes, most significant first, followed by any data
// bytes. For example, Status(0, {9}) gives 00 00 00 00 09, and Status(kStatusWrongLoginPassword,
// Be32(2)) appends a four-byte count after the status.
WireBytes Status(uint32_t status, WireBytes data = {}) {
    WireBytes out{static_cast<uint8_t>(status >> 24), static_cast<uint8_t>(status >> 16),
                  static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

WireBytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// A machine with administrators: both password sessions are refused.
std::optional<WireBytes> RefusesPasswordSessions(const WireBytes& request) {
    // Any request other than the two password-session opens gets no reply from this handler.
    uint32_t code = CodeOf(request);
    if (code == kOpenPassword || code == kOpenDefault) return Status(kStatusHasAdministrators);
    return std::nullopt;
}

// The machine's side of the default-password session, then a DES-protected GetDmkCheckValue that
// reports the given check value, flag and code.
class DesMachine {
public:
    // Plaintext request to plaintext reply, for the commands after the session other than
    // GetDmkCheckValue; nullopt closes the connection.
    using Handler = std::function<std::optional<WireBytes>(const WireBytes& request)>;

    // An empty Handler is allowed: then every command other than GetDmkCheckValue gets no reply,
    // because the call in operator() falls back to nullopt.
    DesMachine(std::string checkValue, uint8_t flag, uint8_t code, Handler other = {})
        : checkValue_(std::move(checkValue)), flag_(flag), code_(code), other_(std::move(other)) {}

    // The int argument from ScriptedMachine is ignored. The DesMachine object itself carries key_
    // from the session open into every later request, so one instance must serve the whole
    // conversation.
    std::optional<WireBytes> operator()(int, const WireBytes& request) {
        const uint32_t code = CodeOf(request);
        if (code == kOpenPassword) return Status(0xE0000600);  // so the console tries the other one
        // The default-password open is answered in the clear. k2 is the SHA-1 of the first 8 bytes
        // of kDefaultPassword, and only its first 8 bytes serve as the DES key. The console's 8
        // bytes after the code are decrypted into key_[0..7], and the fixed r2 fills key_[8..15].
        if (code == kOpenDefault) {
            uint8_t k2[20];
            Sha1(reinterpret_cast<const uint8_t*>(kDefaultPassword), 8, k2);
            int len = 0;
            Crypto_DesDecryptDataECB_Raw(k2, 8, request.data() + 4, 8, key_, &len);
            const uint8_t r2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            std::memcpy(key_ + 8, r2, 8);
            WireBytes data(12);
            Crypto_DesEncryptDataECB_Raw(k2, 8, r2, 8, data.data(), &len);
            // The 12 reply data bytes are r2 encrypted under k2, then the first 4 bytes of a zero
            // block encrypted under the full 16-byte key. The console can derive the same key and
            // compare these 4 bytes.
            uint8_t zeros[8] = {}, check[8];
            Crypto_DesEncryptDataECB_Raw(key_, 16, zeros, 8, check, &len);
            std::memcpy(data.data() + 8, check, 4);
            return Status(0, data);
        }
        // Everything after the password session is under the agreed key.
        WireBytes plain(request.size()), unpadded(request.size());
        int len = 0;
        std::size_t n = 0;
        Crypto_DesDecryptDataECB_Raw(key_, 16, request.data(), static_cast<int>(request.size()), plain.data(), &len);
        if (UnpadBlock(8, plain.data(), plain.size(), unpadded.data(), &n) != 0) return std::nullopt;
        unpadded.resize(n);
        WireBytes reply;
        // Only a 4-byte plaintext carrying code 0xC0000002 is treated as GetDmkCheckValue. Its
        // data is the check-value text zero-filled to 42 bytes, with the flag at byte 40 and the
        // code at byte 41. For "1234567890ABCDEF", bytes 0 to 15 hold the text and bytes 16 to 39
        // are zero.
        if (n == 4 && CodeOf(unpadded) == 0xC0000002) {
            WireBytes data(checkValue_.begin(), checkValue_.end());
            data.resize(42, 0);
            data[40] = flag_;
            data[41] = code_;
            reply = Status(0, data);
        } else if (auto answer = other_ ? other_(unpadded) : std::nullopt) {
            reply = *answer;
        } else {
            return std::nullopt;
        }
        // The buffers are 8 bytes longer than the reply, so padding of up to one whole block fits.
        // PadBlock sets n to the padded length, and wire is trimmed to exactly that before it is
        // sent.
        WireBytes padded(reply.size() + 8), wire(reply.size() + 8);
        PadBlock(8, reply.data(), reply.size(), padded.data(), &n);
        Crypto_DesEncryptDataECB_Raw(key_, 16, padded.data(), static_cast<int>(n), wire.data(), &len);
        wire.resize(n);
        return wire;
    }

private:
    std::string checkValue_;
    uint8_t flag_, code_;
    Handler other_;
    // key_ is filled by the kOpenDefault exchange and then used for every later request and reply.
    uint8_t key_[16] = {};
};

class LoginFlowTest : public ::testing::Test {
protected:
    // The fake token is reset before each test, the session reports through the scripted UI, and
    // replies may take up to 3000 ms.
    void SetUp() override {
        faketoken::Reset();
        session_.ui = &ui_;
        session_.limits.reply = std::chrono::milliseconds(3000);
    }
    // The order matters: the session is reset first, then every listed key is closed under the
    // list lock, then the list is emptied and the fake token reset. The LoginFlags test relies on
    // this when it calls TearDown and SetUp in the middle of a test to start a fresh pass.
    void TearDown() override {
        SessionReset(session_);
        auto lock = list_.Lock();
        for (int i = 0; i < list_.Count(); ++i) CloseUKey(list_.Entry(i));
        list_.Clear();
        faketoken::Reset();
    }
    // Each login targets the loopback address on the given port with the default password.
    LoginForm Form(int port) { return LoginForm{"127.0.0.1", port, kDefaultPassword}; }

    // An administrator key registered in slot 0 (or with every slot used).
    int AddAdministratorKey(const std::string& name, bool full = false) {
        // In the manager file, each slot's inUse holds its own index when used and kSlotFree
        // otherwise. With full, all kAdminSlots are used and count is 16; otherwise only slot 0 is
        // used and count is 1. Slot 0 gets registration ID 7 and platform key 0 of length 64. The
        // struct's raw bytes become the key's manager file, and the key is plugged and announced
        // to the list. The function returns the key's index found by name.
        auto key = faketoken::MakeKey("SN-" + name, 8);
        AdminRegistrationFile file{};
        for (int i = 0; i < kAdminSlots; ++i) file.slots[i].inUse = full || i == 0 ? i : kSlotFree;
        file.count = full ? 16 : 1;
        file.slots[0].registrationId = 7;
        file.slots[0].platformKeyIndex = 0;
        file.platformKeys[0].length = 64;
        auto* bytes = reinterpret_cast<const uint8_t*>(&file);
        key.files[kFileManager].assign(bytes, bytes + sizeof file);
        faketoken::Plug(name, key, false);
        HandleUKeyInserted(list_, name.c_str());
        return list_.Find(name);
    }
    // The picker's answer: the key at index, PIN verified.
    void PickAnswer(int index) {
        // Each call queues exactly one picker answer. Under the list lock, it selects the key,
        // marks its PIN verified and accepts, so a test needs one PickAnswer per login that opens
        // the picker.
        ui_.picks.push_back([this, index](const testsupport::ScriptedUi::Pick&) {
            auto lock = list_.Lock();
            list_.selected = index;
            list_.Entry(index).pinVerified = 1;
            return true;
        });
    }

    testsupport::TempDir dir_{"login_flow"};
    SessionState session_;
    UKeyList list_;
    testsupport::ScriptedUi ui_;
};

// A wrong-password status on the first open is final. Only one request reaches the machine, the
// default-password open is never tried, and the session ends closed and not connected.
TEST_F(LoginFlowTest, WrongPasswordOnThePasswordSessionIsNotRetriedWithTheDefaultOne) {
    ScriptedMachine machine([](int, const WireBytes&) -> std::optional<WireBytes> {
        return Status(kStatusWrongLoginPassword, Be32(2));
    });
    EXPECT_FALSE(LoginButton(ui_, session_, list_, Form(machine.port()), dir_ / "cipher.ini"));
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"通讯失败,请检查网络"});
    ASSERT_EQ(machine.Received().size(), 1u);
    EXPECT_EQ(CodeOf(machine.Received()[0]), kOpenPassword);
    EXPECT_EQ(session_.socket, -1);
    EXPECT_EQ(session_.connected.load(), 0);
}

// Only when both opens report administrators does the login go on to the picker: role 8, Use mode,
// PIN forced. Any other status on either open ends with the network-failure text. Both opens are
// sent in every case, over one connection.
TEST_F(LoginFlowTest, WhichPasswordSessionAnswerLeadsWhere) {
    struct Case {
        uint32_t first, second;
        bool picker;
    };
    const Case cases[] = {
        {kStatusHasAdministrators, kStatusHasAdministrators, true},
        {0xE0000600, kStatusHasAdministrators, false},  // the first refusal is kept
        {kStatusHasAdministrators, 0xE0000600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " " << c.second);
        // The UI is reset for each case so that messages and pick requests from earlier cases are
        // not counted again.
        ui_ = {};
        ScriptedMachine machine([&](int, const WireBytes& request) -> std::optional<WireBytes> {
            return Status(CodeOf(request) == kOpenPassword ? c.first : c.second);
        });
        // The picker is queued only for the case that expects it, and it declines. This checks
        // that declining shows nothing further.
        if (c.picker) ui_.picks.push_back([](const testsupport::ScriptedUi::Pick&) { return false; });
        EXPECT_FALSE(LoginButton(ui_, session_, list_, Form(machine.port()), dir_ / "cipher.ini"));
        EXPECT_EQ(machine.Received().size(), 2u);
        if (c.picker) {
            ASSERT_EQ(ui_.pickRequests.size(), 1u);
            EXPECT_EQ(ui_.pickRequests[0].role, 8);
            EXPECT_EQ(ui_.pickRequests[0].mode, PickMode::Use);
            EXPECT_TRUE(ui_.pickRequests[0].forcePin);
            EXPECT_TRUE(ui_.messages.empty());  // cancelled: nothing more
        } else {
            EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"通讯失败,请检查网络"});
        }
        EXPECT_EQ(machine.connections(), 1);
    }
}

// The machine is destroyed when the block ends, so the first login is aimed at a port the test no
// longer serves.
TEST_F(LoginFlowTest, ConnectionRefusedAndBadFields) {
    int closedPort;
    {
        ScriptedMachine gone([](int, const WireBytes&) { return std::nullopt; });
        closedPort = gone.port();
    }
    EXPECT_FALSE(LoginButton(ui_, session_, list_, Form(closedPort), dir_ / "cipher.ini"));
    EXPECT_FALSE(LoginButton(ui_, session_, list_, {"300.1.1.1", 8013, kDefaultPassword}));
    EXPECT_FALSE(LoginButton(ui_, session_, list_, {"127.0.0.1", 0, kDefaultPassword}));
    EXPECT_EQ(ui_.MessageTexts(), (std::vector<std::string>{"通讯失败,请检查网络", "请输入正确的IP地址",
                                                            "请输入1到65535之间的端口号"}));
}

// As the cases show, an all-'0' check-value text gives dmkPresent 0 and any other gives 1. A flag
// of 1 turns the feature code into 0 whatever code the machine sends. Each success counts as a
// test login.
TEST_F(LoginFlowTest, TestLoginTakesTheDmkFlagAndFeatureCodeTheMachineReports) {
    struct Case {
        const char* checkValue;
        uint8_t flag, code;
        int dmkPresent, featureCode;
    };
    const Case cases[] = {
        {"0000000000000000", 0, 12, 0, 12},
        {"1234567890ABCDEF", 0, 12, 1, 12},
        {"1234567890ABCDEF", 1, 12, 1, 0},  // the flag disables the key commands whatever the code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkValue + std::string(" ") + std::to_string(c.flag));
        ui_ = {};
        DesMachine device(c.checkValue, c.flag, c.code);
        // The lambda forwards every request to the same DesMachine, so the key agreed on the first
        // connection's open is kept for the check-value request.
        ScriptedMachine machine([&](int n, const WireBytes& request) { return device(n, request); });
        ASSERT_TRUE(LoginButton(ui_, session_, list_, Form(machine.port()), dir_ / "cipher.ini"));
        EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"【TCP模式测试登录QTX[127.0.0.1]，成功】"});
        EXPECT_EQ(session_.dmkPresent.load(), c.dmkPresent);
        EXPECT_EQ(session_.deviceFeatureCode.load(), c.featureCode);
        EXPECT_EQ(session_.connected.load(), 1);
        EXPECT_EQ(session_.passwordSession, kPasswordSessionTestLogin);
        ASSERT_EQ(machine.Received().size(), 3u);  // both password sessions, then the check value
    }
}

// Both opens get 12 bytes of 0x42, whose trailing 4 bytes do not equal the check derived from the
// agreed key. Each open reports kStatusKeyCheckFailed, and the session keeps a zero key length and
// all 16 key bytes zero. The socket is connected directly, without LoginButton.
TEST_F(LoginFlowTest, DeviceKeyCheckMismatchKeepsNoDesKey) {
    ScriptedMachine machine([](int, const WireBytes&) -> std::optional<WireBytes> {
        return Status(0, WireBytes(12, 0x42));  // a half key and a check value that cannot match
    });
    session_.socket = TcpConnect("127.0.0.1", machine.port(), nullptr);
    session_.transportMode = kTransportTcp;
    uint32_t tries = 0;
    EXPECT_EQ(OpenPasswordSession(session_, "127.0.0.1", &tries), kStatusKeyCheckFailed);
    EXPECT_EQ(OpenDefaultSession(session_, &tries), kStatusKeyCheckFailed);
    EXPECT_EQ(session_.desKeyLength, 0);
    EXPECT_EQ(std::count(session_.desKey, session_.desKey + 16, 0), 16);
}

// Each case: the answer to LoginLookup and to LoginRequest, and the text the login shows.
TEST_F(LoginFlowTest, AdministratorLoginFailuresEndTheConnection) {
    // The device identifier is 12 bytes: "QTX-1" followed by zeros. lookupOk puts two slot
    // characters before it in a successful lookup reply.
    WireBytes identifier(12, 0);
    std::memcpy(identifier.data(), "QTX-1", 5);
    auto lookupOk = [&](const char* slot) {
        WireBytes data{static_cast<uint8_t>(slot[0]), static_cast<uint8_t>(slot[1])};
        data.insert(data.end(), identifier.begin(), identifier.end());
        return Status(0, data);
    };
    // The reply layout is a zero byte, 16 bytes of Rc echo, 16 bytes of Rd, a big-endian length of
    // 64, then 128 bytes of 0x33. The last case echoes 0x12 where the key produced 0x11, and the
    // login then shows [0XFFFFFFFE].
    auto requestReply = [](uint8_t echo) {
        WireBytes data{0};
        data.insert(data.end(), 16, echo);  // Rc echoed (the key's random bytes are all 0x11)
        data.insert(data.end(), 16, 0x22);  // Rd
        WireBytes d = Be32(64);
        data.insert(data.end(), d.begin(), d.end());
        data.insert(data.end(), 64 + 64, 0x33);
        return Status(0, data);
    };
    struct Case {
        WireBytes lookup;
        WireBytes request;
        const char* text;
    };
    const Case cases[] = {
        {Status(kStatusUnknownAdministrator), {}, "【TCP模式登录QTX[127.0.0.1]，失败】 - 管理员信息不存在，请重新注册"},
        {lookupOk("05"), {}, "【TCP模式登录QTX[127.0.0.1]，失败】 - 管理员信息不存在，请重新注册"},
        {lookupOk("00"), Status(kStatusWrongLoginPassword, Be32(3)),
         "【TCP模式登录QTX[127.0.0.1]，失败】 - 口令错误，剩余可尝试次数[3]"},
        {lookupOk("00"), Status(kStatusServiceLocked), "【TCP模式登录QTX[127.0.0.1]，失败】 - TCP管理服务已被锁定"},
        {lookupOk("00"), requestReply(0x12), "【TCP模式登录QTX[127.0.0.1]，失败】 - [0XFFFFFFFE]"},
    };
    // The key is added once. Each case queues its own picker answer, because every login opens the
    // picker again.
    int index = AddAdministratorKey("R0");
    WireBytes lastRequest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ui_ = {};
        // Lookup and request get the case's answers, and both password opens are refused with
        // administrators. Anything else gets no reply. lastRequest keeps the most recent
        // LoginRequest the machine saw.
        ScriptedMachine machine([&](int, const WireBytes& request) -> std::optional<WireBytes> {
            switch (CodeOf(request)) {
                case kLoginLookup: return c.lookup;
                case kLoginRequest: lastRequest = request; return c.request;
                default: return RefusesPasswordSessions(request);
            }
        });
        PickAnswer(index);
        EXPECT_FALSE(LoginButton(ui_, session_, list_, Form(machine.port()), dir_ / "cipher.ini"));
        EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{c.text});
        EXPECT_EQ(ui_.LineTexts(), std::vector<std::string>{c.text});
        // Each failed login makes two connections to the machine. It ends with the session fully
        // reset (no socket, transport, session key, secure session or connection) and with no
        // administrator index in the list.
        EXPECT_EQ(machine.connections(), 2);
        EXPECT_EQ(session_.socket, -1);
        EXPECT_EQ(session_.transportMode, kTransportNone);
        EXPECT_EQ(session_.sessionKey.load(), nullptr);
        EXPECT_EQ(session_.secureSession.load(), 0);
        EXPECT_EQ(session_.connected.load(), 0);
        EXPECT_EQ(list_.adminIndex, -1);
    }
    // The LoginRequest carried the identifier the device gave, the holder ID and Rc.
    WireBytes expected = Be32(kLoginRequest);
    // The expected LoginRequest is the code, the 12-byte identifier, a 32-byte holder field
    // ("holder" then zeros) and 16 bytes of 0x11. Cases three to five all reach it; lastRequest
    // comes from the last of them.
    expected.insert(expected.end(), identifier.begin(), identifier.end());
    WireBytes holder(32, 0);
    std::memcpy(holder.data(), "holder", 6);
    expected.insert(expected.end(), holder.begin(), holder.end());
    expected.insert(expected.end(), 16, 0x11);
    EXPECT_EQ(lastRequest, expected);
    // No login succeeded, so the settings file was never written.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cipher.ini"));
}

// Each case: the machine's answers to RegisterRequest and RegisterConfirm, and the one text the
// registration shows. Every refusal ends the session and leaves the key's files as they were.
TEST_F(LoginFlowTest, RegistrationRefusals) {
    constexpr uint32_t kRegisterRequest = 0xC6000003;
    constexpr uint32_t kRegisterConfirm = 0xC6000004;
    // The RegisterRequest reply is a zero byte, the already-registered flag and the
    // has-administrator flag, zero-filled to 67 bytes.
    auto requestReply = [](uint8_t registered, uint8_t hasAdministrator) {
        WireBytes data{0, registered, hasAdministrator};
        data.resize(67, 0);
        return Status(0, data);
    };
    struct Case {
        WireBytes request;
        WireBytes confirm;
        const char* text;
    };
    const Case cases[] = {
        {Status(0xE0000600), {}, "【TCP模式注册初始化QTX[127.0.0.1]，失败[0XE0000600]，请检查UKEY是否插好"},
        {requestReply(1, 0), {}, "【TCP模式注册QTX[127.0.0.1]，失败，该UKEY【SN-R0】已注册过该QTX"},
        {requestReply(0, 1), {}, "【TCP模式注册QTX，失败，QTX已有管理员"},
        {requestReply(0, 0), Status(kStatusPlatformKeyMismatch), "【TCP模式注册QTX[127.0.0.1]，失败，平台密钥对不匹配"},
        {requestReply(0, 0), Status(0xE0000600), "【TCP模式注册QTX[127.0.0.1]，失败，请检查UKEY是否插好"},
    };
    // before is a copy of the key's files taken before any case runs. It is compared after every
    // case to show that refusals change nothing on the key.
    int index = AddAdministratorKey("R0");
    const auto before = faketoken::Get().keys["R0"].files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ui_ = {};
        std::vector<WireBytes> sent;
        // The check value is all '0' and the flag and code are zero. The handler records every
        // decrypted request so the test can check what the registration sent.
        DesMachine device("0000000000000000", 0, 0, [&](const WireBytes& request) -> std::optional<WireBytes> {
            sent.push_back(request);
            switch (CodeOf(request)) {
                case kRegisterRequest: return c.request;
                case kRegisterConfirm: return c.confirm;
                default: return std::nullopt;
            }
        });
        ScriptedMachine machine([&](int n, const WireBytes& request) { return device(n, request); });
        PickAnswer(index);
        EXPECT_NE(RegisterButton(ui_, session_, list_, Form(machine.port())), 0u);
        EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{c.text});
        EXPECT_EQ(session_.socket, -1);
        EXPECT_EQ(session_.passwordSession, kPasswordSessionNone);
        EXPECT_EQ(faketoken::Get().keys["R0"].files, before);
        // The key is an administrator's already: its serial number goes with the request.
        ASSERT_FALSE(sent.empty());
        WireBytes expected = Be32(kRegisterRequest);
        for (char ch : std::string("05SN-R0")) expected.push_back(static_cast<uint8_t>(ch));
        EXPECT_EQ(sent[0], expected);
        // RegisterConfirm is sent only in the cases that give it an answer, that is, after the
        // request step succeeded.
        EXPECT_EQ(sent.size(), c.confirm.empty() ? 1u : 2u);
    }
}

TEST_F(LoginFlowTest, KeyWithSixteenRegistrationsIsRefusedBeforeAnyConnection) {
    // A key with every slot used is built. The picker must be asked in Make mode for role 8, and
    // it selects the key without marking a PIN verified.
    int index = AddAdministratorKey("R0", true);
    ScriptedMachine machine([](int, const WireBytes&) { return std::nullopt; });
    ui_.picks.push_back([this, index](const testsupport::ScriptedUi::Pick& pick) {
        EXPECT_EQ(pick.mode, PickMode::Make);
        EXPECT_EQ(pick.role, 8);
        list_.selected = index;
        return true;
    });
    EXPECT_NE(RegisterButton(ui_, session_, list_, Form(machine.port())), 0u);
    EXPECT_EQ(ui_.MessageTexts(), std::vector<std::string>{"该管理员UKEY已达到注册上限"});
    EXPECT_EQ(machine.connections(), 0);
}

// The flags of an administrator login are set under the list lock and only while its key is still
// the session's: a key pulled after AdminLogin returned (the monitor ended the session in between)
// leaves no connected flag, feature code or DMK flag behind.
TEST_F(LoginFlowTest, LoginFlagsAreSetOnlyWhileTheAdministratorKeyIsThere) {
    // Each pass builds the state a successful AdminLogin leaves behind, with the key still plugged
    // or pulled in between. Only then does it call CommitLogin.
    for (bool pulled : {false, true}) {
        SCOPED_TRACE(pulled ? "pulled in between" : "key still there");
        int index = AddAdministratorKey("R0");
        {
            // Where a successful AdminLogin leaves the list and the session.
            auto lock = list_.Lock();
            list_.adminIndex = index;
        }
        // Any non-null sessionKey value gives StartSecureSession a session to start here.
        session_.sessionKey = reinterpret_cast<void*>(0x5E55);
        StartSecureSession(session_);
        if (pulled) {
            faketoken::Pull("R0");
            HandleUKeyRemoved(list_, session_, "R0");  // the monitor, between the two steps
        }
        // CommitLogin returns true and sets the connected, feature-code and DMK flags only while
        // the key is still the session's. After the pull, it leaves all three at 0, and
        // adminPulledFlag holds kAdminPulled.
        EXPECT_EQ(CommitLogin(session_, list_, true, 1, 12), !pulled);
        EXPECT_EQ(session_.connected.load(), pulled ? 0 : 1);
        EXPECT_EQ(session_.deviceFeatureCode.load(), pulled ? 0 : 12);
        EXPECT_EQ(session_.dmkPresent.load(), pulled ? 0 : 1);
        EXPECT_EQ(session_.adminPulledFlag.load(), pulled ? kAdminPulled : 0);
        // TearDown then SetUp gives the next pass a fresh list, session and token. The pulled flag
        // is cleared by hand so the next pass starts without it.
        TearDown();
        SetUp();
        session_.adminPulledFlag = 0;
    }
    // A test login has no key to lose.
    EXPECT_TRUE(CommitLogin(session_, list_, false, 0, 12));
    EXPECT_EQ(session_.connected.load(), 1);
}

// What the exchange shows while AdminLogin holds the key list (here the refusal of a pull whose
// notice has not run yet) waits until the list is unlocked: the monitor needs the lock for every
// key event.
TEST_F(LoginFlowTest, AdminLoginShowsNoBoxWhileItHoldsTheKeyList) {
    // LockCheckingUi records any text shown while list_ is locked, once check is on.
    int index = AddAdministratorKey("R0");
    ScriptedMachine machine([](int, const WireBytes& request) { return RefusesPasswordSessions(request); });
    testsupport::LockCheckingUi ui(list_);
    ui.check = true;
    session_.ui = &ui;
    // The preset pulled flag makes AdminLogin stop with kStatusAdminPulled before sending
    // anything. Its text must appear once and never while the list is locked, and session_.ui must
    // still point at the same UI afterwards.
    session_.adminPulledFlag = kAdminPulled;
    list_.selected = index;
    EXPECT_EQ(AdminLogin(session_, list_, "127.0.0.1", machine.port(), nullptr), kStatusAdminPulled);
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{kAdminPulledText});
    EXPECT_TRUE(ui.shownUnderLock.empty()) << testing::PrintToString(ui.shownUnderLock);
    EXPECT_TRUE(machine.Received().empty());
    EXPECT_EQ(session_.ui, &ui);
    session_.adminPulledFlag = 0;
    // The flag is cleared and session_.ui is pointed back at ui_ before ui goes out of scope,
    // since TearDown resets the session.
    session_.ui = &ui_;
}

}  // namespace
