// The flows of the machine itself with the Ui port scripted: against qtx-sim in a test login, and
// against stand-ins for what qtx-sim never answers (failing self tests, a stopped service, a log
// reply that makes no progress, a machine that drops the line).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>

#include "console/device/device_flows.h"
#include "console/session/secure_exchange.h"
#include "tests/console/session/des_login.h"
#include "tests/console/session/loopback_peer.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/scripted_ui.h"

using namespace keldor;
using namespace keldor::device;
namespace fs = std::filesystem;
using Buffer = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

namespace {

// The whole file is read as binary; a file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command code is the first four bytes, big-endian: {0xC0, 0x00, 0x30, 0x12, ...} gives
// 0xC0003012. A request shorter than four bytes gives 0.
uint32_t CodeOf(const Buffer& request) {
    return request.size() < 4 ? 0 : uint32_t{request[0]} << 24 | uint32_t{request[1]} << 16 | request[2] << 8 | request[3];
}

// The value is appended most significant byte first: 8018 becomes 00 00 1F 52.
void Be32(Buffer& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A reply: the status, then data.
Buffer Reply(uint32_t status, const Buffer& data = {}) {
    Buffer r;
    Be32(r, status);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Buffer Text(std::string_view t) { return Buffer(t.begin(), t.end()); }

// Each word is appended big-endian, 4 bytes apiece, with no length prefix.
Buffer Words(std::initializer_list<uint32_t> words) {
    Buffer b;
    for (uint32_t w : words) Be32(b, w);
    return b;
}

// A log reply: n bytes, then the continuation field.
Buffer LogReply(const std::string& bytes, uint32_t continuation) {
    // LogReply("abc", 7) gives status 0, then 00 00 00 03, then 'a' 'b' 'c', then 00 00 00 07.
    Buffer d;
    Be32(d, static_cast<uint32_t>(bytes.size()));
    d.insert(d.end(), bytes.begin(), bytes.end());
    Be32(d, continuation);
    return Reply(0, d);
}

// The layout is IP (16 bytes, NUL-padded), port word, mask (16), gateway (16, "*") and four words.
// The dialog reads them as header length 2 and ASCII, and
// AFailedWriteKeepsTheOldValuesAsTheReference shows that the last two are keep-alive and access
// control. The field is 16 bytes + 4 + 16 + 16 + 16 of words = 68 bytes of data.
Buffer HostReply(uint32_t keepAlive) {
    Buffer d;
    auto field = [&](std::string_view t) {
        Buffer f(16, 0);
        std::copy(t.begin(), t.end(), f.begin());
        d.insert(d.end(), f.begin(), f.end());
    };
    field("10.1.2.3");
    Be32(d, 8018);
    field("255.255.0.0");
    field("*");
    for (uint32_t w : {2u, 1u, keepAlive, 1u}) Be32(d, w);
    return Reply(0, d);
}

// A log of every byte value, NULs and CR LF among them, longer than two chunks.
std::string BinaryLog() {
    std::string log;
    // Because 7 and 256 share no factor, every byte value appears within each run of 256. The loop
    // stops at exactly 4500 bytes, which is two 2000-byte chunks and 500 more.
    for (int i = 0; log.size() < 4500; ++i) log += static_cast<char>(i * 7 % 256);
    return log;
}

// A machine stand-in in plain mode: answers by command code from the test's table; a command
// without an answer gets status 0 and no data, and an answer of nullopt drops the line.
class StandIn {
public:
    using Answer = std::function<std::optional<Buffer>(const Buffer& request)>;

    // The lambda uses mutex_ and answers_, which are declared before peer_; they therefore exist
    // before the peer starts serving and are destroyed after it.
    StandIn()
        : peer_([this](const Buffer& request) -> std::optional<Buffer> {
              std::lock_guard lock(mutex_);
              auto it = answers_.find(CodeOf(request));
              // A code without an answer gets status 0 and no data.
              if (it == answers_.end()) return Reply(0);
              return it->second(request);
          }) {
        // The session is joined to the loopback peer in plain mode and marked connected, with the
        // scripted ui attached, as the flows expect of a live session.
        peer_.Connect(s);
        s.connected = 1;
        s.ui = &ui;
    }
    // The session is reset before peer_ and the answer table are destroyed.
    ~StandIn() { SessionReset(s); }

    // A later On for the same code replaces the earlier answer; AFailedWrite relies on this to
    // turn a refusal into success.
    void On(uint32_t code, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[code] = std::move(answer);
    }
    // The reply is copied into the lambda, so every request with that code gets the same bytes.
    void On(uint32_t code, const Buffer& reply) {
        On(code, [reply](const Buffer&) { return std::optional<Buffer>(reply); });
    }
    // The codes come back in the order the peer received the requests, which lets tests compare
    // the exact sequence sent.
    std::vector<uint32_t> Codes() {
        std::vector<uint32_t> out;
        for (const Buffer& r : peer_.Received()) out.push_back(CodeOf(r));
        return out;
    }
    std::vector<Buffer> Requests() { return peer_.Received(); }

    SessionState s;
    testsupport::ScriptedUi ui;

private:
    std::mutex mutex_;
    std::map<uint32_t, Answer> answers_;
    testsupport::LoopbackPeer peer_;
};

// qtx-sim in a test login.
class OnSim : public ::testing::Test {
protected:
    // sim_ is held by pointer so a test can restart the simulator and then call Login again.
    void SetUp() override {
        sim_ = std::make_unique<qtxtest::SimProcess>(dir_.path());
        Login();
    }
    void TearDown() override { SessionReset(s); }
    void Login() {
        // The reset comes first so Login can be called a second time on a used session, as after
        // sim_->Restart().
        SessionReset(s);
        ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", sim_->port()), 0u);
        s.connected = 1;
        s.ui = &ui;
    }

    qtxtest::TempDir dir_;
    qtxtest::TempDir files_;
    std::unique_ptr<qtxtest::SimProcess> sim_;
    SessionState s;
    testsupport::ScriptedUi ui;
};

// The form takes the reference values as text, so a reset with an untouched form changes nothing;
// each test then alters just the field it tests.
HostConfigForm FormOf(const HostConfigState& st) {
    HostConfigForm f;
    f.keepAlive = std::to_string(st.reference.config.keepAlive);
    f.headerLength = std::to_string(st.reference.config.headerLength);
    f.encoding = st.reference.config.encoding;
    f.mode = st.reference.mode;
    return f;
}

// ---- host settings ----

TEST_F(OnSim, HostSettingsAreReadChangedAndKeptWithTheHiddenValuesUnchanged) {
    HostConfigState st = ReadHostConfig(ui, s);
    ASSERT_TRUE(st.loaded);
    EXPECT_EQ(ui.LineTexts(), (Lines{"【获取设备主机服务端口属性，成功】", "KEEP_ALIVE: 300", "消息头长  : 2",
                                     "编码格式  : ASCII", "主机服务通讯方式: 明文通讯"}));
    cmd::HostPortConfig before = st.reference.config;
    // The gateway field comes through as an empty string.
    EXPECT_EQ(before.gateway, "");  // the machine's '*' is no gateway

    // Only the keep-alive: the host service must restart.
    HostConfigForm form = FormOf(st);
    form.keepAlive = "120";
    ui = {};
    // Only a changed keep-alive calls for a restart of the host service and shows no message box.
    EXPECT_EQ(ResetHostConfig(ui, s, st, form), kRestartHostService);
    EXPECT_EQ(ui.LineTexts(), (Lines{"【重置QTX主机服务端口属性，成功】", "KEEP_ALIVE: 120", "消息头长  : 2",
                                     "编码格式  : ASCII", "主机服务通讯方式  : 明文通讯"}));
    EXPECT_TRUE(ui.messages.empty());
    // The same again: the mode is still sent, then nothing is left to change.
    ui = {};
    // kRestartNone here shows that the first successful reset made 120 the new reference in st.
    EXPECT_EQ(ResetHostConfig(ui, s, st, form), kRestartNone);
    EXPECT_EQ(ui.MessageTexts(), Lines{"配置没有任何变更，无需重置。"});

    // Only the mode: the machine must restart.
    form.mode = kModeCipher;
    ui = {};
    // A changed communication mode calls for a restart of the whole machine rather than of the
    // host service.
    EXPECT_EQ(ResetHostConfig(ui, s, st, form), kRestartDevice);
    EXPECT_EQ(ui.LineTexts().back(), "主机服务通讯方式  : 密文通讯");

    ui = {};
    HostConfigState again = ReadHostConfig(ui, s);
    EXPECT_EQ(again.reference.mode, kModeCipher);
    cmd::HostPortConfig after = again.reference.config;
    EXPECT_EQ(after.keepAlive, 120u);
    // keepAlive is put back so the tie checks that every other field, the hidden ones among them,
    // came back unchanged.
    after.keepAlive = before.keepAlive;
    EXPECT_EQ(std::tie(after.ip, after.port, after.mask, after.gateway, after.headerLength, after.encoding,
                       after.keepAlive, after.accessControl),
              std::tie(before.ip, before.port, before.mask, before.gateway, before.headerLength, before.encoding,
                       before.keepAlive, before.accessControl));
}

// Keep-alive must be 60 to 600 and header length 0 to 127. The value 99999999999 gets the range
// message rather than the integer message, and "3O0" holds a letter O, so it is no integer.
TEST(HostSettings, FieldsOutOfRangeAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::string keepAlive, headerLength, message;
    } cases[] = {
        {"59", "2", "请输入一个 60 至 600 之间的整数。"},
        {"601", "2", "请输入一个 60 至 600 之间的整数。"},
        {"-300", "2", "请输入一个 60 至 600 之间的整数。"},
        {"99999999999", "2", "请输入一个 60 至 600 之间的整数。"},
        {"", "2", "请输入一个整数。"},
        {"3O0", "2", "请输入一个整数。"},
        {"300", "128", "请输入一个 0 至 127 之间的整数。"},
        {"300", "x", "请输入一个整数。"},
    };
    StandIn m;
    // 0xC0002010 answers the settings read and 0xC9000010 the mode read, both sent by
    // ReadHostConfig.
    m.On(0xC0002010, HostReply(300));
    m.On(0xC9000010, Reply(0, Text("0")));
    HostConfigState st = ReadHostConfig(m.ui, m.s);
    ASSERT_TRUE(st.loaded);
    std::size_t sent = m.Codes().size();
    for (const Case& c : cases) {
        HostConfigForm form = FormOf(st);
        form.keepAlive = c.keepAlive;
        form.headerLength = c.headerLength;
        m.ui = {};
        EXPECT_EQ(ResetHostConfig(m.ui, m.s, st, form), kRestartNone);
        EXPECT_EQ(m.ui.MessageTexts(), Lines{c.message}) << c.keepAlive << " " << c.headerLength;
    }
    // Every refusal happens before anything is sent: the request count stays where the read left
    // it.
    EXPECT_EQ(m.Codes().size(), sent);
}

TEST(HostSettings, AModeThatCannotBeReadIsNeverSent) {
    struct Case {
        const char* name;
        Buffer modeReply;
        std::string line;
    } cases[] = {
        {"refused", Reply(0xE0000001), "【获取主机服务通讯方式，失败】 - [0XE0000001]"},
        {"neither 0 nor 1", Reply(0, Text("7")), "【获取主机服务通讯方式，失败】 - [0XD0000016]"},
    };
    for (const Case& c : cases) {
        StandIn m;
        m.On(0xC0002010, HostReply(300));
        // Whether the mode is refused or comes back as an unknown value, the reference is left
        // with no mode.
        m.On(0xC9000010, c.modeReply);
        HostConfigState st = ReadHostConfig(m.ui, m.s);
        EXPECT_EQ(m.ui.LineTexts().back(), c.line) << c.name;
        EXPECT_FALSE(st.reference.mode.has_value()) << c.name;
        HostConfigForm form = FormOf(st);
        form.keepAlive = "400";
        m.ui = {};
        EXPECT_EQ(ResetHostConfig(m.ui, m.s, st, form), kRestartHostService) << c.name;
        // The reset then sends the settings write 0xC0002011 only; no mode write follows the two
        // reads.
        EXPECT_EQ(m.Codes(), (std::vector<uint32_t>{0xC0002010, 0xC9000010, 0xC0002011})) << c.name;
    }
}

TEST(HostSettings, AFailedWriteKeepsTheOldValuesAsTheReference) {
    StandIn m;
    m.On(0xC0002010, HostReply(300));
    m.On(0xC9000010, Reply(0, Text("1")));
    m.On(0xC0002011, Reply(0xE0000802));
    HostConfigState st = ReadHostConfig(m.ui, m.s);
    HostConfigForm form = FormOf(st);
    form.keepAlive = "400";
    m.ui = {};
    // The failed write leaves st.reference at 300, so the same form still differs in the second
    // reset.
    EXPECT_EQ(ResetHostConfig(m.ui, m.s, st, form), kRestartNone);
    EXPECT_EQ(m.ui.MessageTexts(), Lines{"重置QTX主机服务端口属性失败 - [0XE0000802]"});
    EXPECT_EQ(m.ui.LineTexts(), Lines{"【重置QTX主机服务端口属性，失败】 - [0XE0000802]"});

    m.On(0xC0002011, Reply(0));
    m.ui = {};
    EXPECT_EQ(ResetHostConfig(m.ui, m.s, st, form), kRestartHostService);
    EXPECT_TRUE(m.ui.messages.empty());
    // Every reset sends the mode, then the settings; the one sent is the mode chosen (cipher).
    EXPECT_EQ(m.Codes(), (std::vector<uint32_t>{0xC0002010, 0xC9000010, 0xC9000010, 0xC0002011, 0xC9000010,
                                                0xC0002011}));
    // The first mode write is six bytes: the code followed by two characters, the last being the
    // mode chosen.
    EXPECT_EQ(m.Requests()[2], (Buffer{0xC9, 0x00, 0x00, 0x10, '1', '1'}));
    // The hidden values go back as the machine gave them: access control 1, gateway "*".
    Buffer set = m.Requests().back();
    // The set request is the code (4), IP (16), port (4), mask (16), gateway (16) and four words
    // (16), 72 bytes in all.
    ASSERT_EQ(set.size(), 4u + 16 + 4 + 16 + 16 + 16);
    EXPECT_EQ(Buffer(set.begin() + 4, set.begin() + 12), Text("10.1.2.3"));
    // The gateway starts at offset 40 = 4 + 16 + 4 + 16 and still holds the machine's "*".
    EXPECT_EQ(Buffer(set.begin() + 40, set.begin() + 42), (Buffer{'*', 0}));
    // The last two words are the new keep-alive 400 and access control 1, as the machine gave it.
    EXPECT_EQ(Buffer(set.end() - 8, set.end()), Words({400, 1}));
}

TEST(HostSettings, AFailedReadLeavesTheDialogEmptyAndItsResetStopsAtTheAddress) {
    StandIn m;
    m.On(0xC0002010, Reply(0xE0000001));
    HostConfigState st = ReadHostConfig(m.ui, m.s);
    EXPECT_FALSE(st.loaded);
    EXPECT_EQ(m.ui.LineTexts(), Lines{"【获取设备主机服务端口属性，失败】 - [0XE0000001]"});
    m.ui = {};
    // With nothing loaded the form is empty, so the reset stops at the empty IP address. The mode
    // read was never sent either, because the settings read failed.
    EXPECT_EQ(ResetHostConfig(m.ui, m.s, st, HostConfigForm{}), kRestartNone);
    EXPECT_EQ(m.ui.MessageTexts(), Lines{"主机服务IP地址不能为空！"});
    EXPECT_EQ(m.Codes(), std::vector<uint32_t>{0xC0002010});
}

TEST(HostSettings, AFailedModeWriteStops) {
    StandIn m;
    m.On(0xC0002010, HostReply(300));
    // A mode read is 5 bytes and gets "0"; any other length, which is the mode write, is refused.
    m.On(0xC9000010, [](const Buffer& r) {
        return std::optional<Buffer>(r.size() == 5 ? Reply(0, Text("0")) : Reply(0xE0000009));
    });
    HostConfigState st = ReadHostConfig(m.ui, m.s);
    HostConfigForm form = FormOf(st);
    form.keepAlive = "400";
    m.ui = {};
    EXPECT_EQ(ResetHostConfig(m.ui, m.s, st, form), kRestartNone);
    EXPECT_EQ(m.ui.MessageTexts(), Lines{"重置QTX主机服务通讯方式失败 - [0XE0000009]"});
    EXPECT_EQ(m.ui.LineTexts(), Lines{"重置QTX主机服务通讯方式失败 - [0XE0000009]"});
    // The last code is the refused mode write, so the settings write is never sent.
    EXPECT_EQ(m.Codes().back(), 0xC9000010u);
}

// ---- restart ----

TEST_F(OnSim, RestartingTheMachineEndsTheSessionAndTheHostServiceDoesNot) {
    ui = {};
    // A host-service restart keeps the session, and its line is of kind FollowUp.
    RestartNow(ui, s, kRestartHostService);
    EXPECT_EQ(ui.MessageTexts(), Lines{"密码机主机服务已成功重启。"});
    EXPECT_EQ(ui.LineTexts(), Lines{"重启密码机主机服务，新设置生效"});
    EXPECT_EQ(ui.lines[0].kind, OutputKind::FollowUp);
    EXPECT_EQ(s.connected.load(), 1);

    ui = {};
    // A device restart ends the session: connected drops to 0 and the socket is set to -1.
    RestartNow(ui, s, kRestartDevice);
    EXPECT_EQ(ui.MessageTexts(), Lines{"密码机已重启，该终端管理软件将断开连接，稍候请重新连接登录。"});
    EXPECT_EQ(ui.LineTexts(), Lines{"重启密码机以使新配置生效，终端管理软件断开连接"});
    EXPECT_EQ(s.connected.load(), 0);
    EXPECT_EQ(s.socket, -1);

    ui = {};
    RestartLater(ui);
    EXPECT_EQ(ui.LineTexts(), Lines{"【稍候请手动重启密码机，以使新配置生效】"});
    EXPECT_EQ(ui.lines[0].kind, OutputKind::FollowUp);
}

TEST(Restart, AMachineThatRefusesTheRestartStillEndsTheSession) {
    StandIn m;
    // Each restart command is refused; going by the messages, 0xC00020FF is the device restart and
    // 0xC00020F0 the host-service restart.
    m.On(0xC00020FF, Reply(0xE0000001));
    m.On(0xC00020F0, Reply(0xE0000002));
    RestartNow(m.ui, m.s, kRestartHostService);
    EXPECT_EQ(m.ui.MessageTexts(), Lines{"重启密码机主机服务失败 - [0XE0000002]"});
    EXPECT_EQ(m.s.connected.load(), 1);
    m.ui = {};
    // Even when the machine refuses the device restart, the session is ended.
    RestartNow(m.ui, m.s, kRestartDevice);
    EXPECT_EQ(m.ui.MessageTexts(), Lines{"重启密码机失败 - [0XE0000001]"});
    EXPECT_EQ(m.ui.LineTexts(), Lines{"重启密码机失败 - [0XE0000001]"});
    EXPECT_EQ(m.s.connected.load(), 0);
    EXPECT_EQ(m.s.socket, -1);
}

// ---- the clock ----

TEST_F(OnSim, TheClockIsSetReadBackAndOutlivesARestart) {
    // The time is shown zero-padded as YYYY-MM-DD hh:mm:ss, both in the line and in the message.
    EXPECT_TRUE(ResetDeviceTime(ui, s, {2031, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ui.LineTexts(), (Lines{"【重置设备当前时间，成功】", "当前设备时间: 2031-02-03 04:05:06"}));
    EXPECT_EQ(ui.MessageTexts(), Lines{"重置设备当前时间，成功"});

    // The set clock has to survive a restart of the simulator, after which a fresh login is
    // needed.
    sim_->Restart();
    Login();
    ui = {};
    std::optional<cmd::DeviceTime> t = ReadDeviceTime(ui, s);
    ASSERT_TRUE(t);
    // The clock went on from what was set; the test does not take an hour.
    EXPECT_EQ((std::vector<int>{t->year, t->month, t->day, t->hour}), (std::vector<int>{2031, 2, 3, 4}));
    // 5 * 60 + 6 is 04:05:06 in seconds past the hour; the check holds as long as the test stays
    // within that hour.
    EXPECT_GE(t->minute * 60 + t->second, 5 * 60 + 6);
    ASSERT_EQ(ui.LineTexts().size(), 2u);
    EXPECT_EQ(ui.LineTexts()[0], "【获取设备当前时间，成功】");
    EXPECT_TRUE(std::regex_match(ui.LineTexts()[1], std::regex("当前设备时间: 2031-02-03 04:[0-5][0-9]:[0-5][0-9]")));

    // A date the machine refuses is reported and leaves the dialog open.
    ui = {};
    // The machine refuses a 1969 date; its E-prefixed status appears once, with the same text in
    // the message and in the line.
    EXPECT_FALSE(ResetDeviceTime(ui, s, {1969, 12, 31, 23, 59, 59}));
    ASSERT_EQ(ui.MessageTexts().size(), 1u);
    EXPECT_TRUE(ui.MessageTexts()[0].starts_with("【重置设备当前时间，失败】 - [0XE"));
    EXPECT_EQ(ui.LineTexts(), ui.MessageTexts());
}

TEST(Clock, AnUnreadableClockIsAFailure) {
    StandIn m;
    m.On(0xC0002020, Reply(0, Text("2026-1-0203040")));
    // Clock text that does not parse is a failure with the console's own status, reported as a
    // line and with no message box.
    EXPECT_FALSE(ReadDeviceTime(m.ui, m.s));
    EXPECT_EQ(m.ui.LineTexts(), Lines{"【获取设备当前时间，失败】 - [0XD0000050]"});
    EXPECT_TRUE(m.ui.messages.empty());
}

// ---- diagnostics ----

using Command = void (*)(UiPort&, SessionState&);

// A case with no answers runs against qtx-sim through the fixture's session; any other case runs
// against a fresh StandIn.
struct DiagnosticsCase {
    const char* name;
    Command command;
    std::map<uint32_t, Buffer> answers;  // empty: qtx-sim answers
    Lines lines;
    Lines messages;
};

TEST_F(OnSim, DiagnosticsWriteTheirExactLines) {
    const uint32_t kRefused = 0xE0000001;
    // This is the DMK check value qtx-sim reports in this session, which had no factory
    // initialization.
    std::string noDmk(16, '0');
    // A non-zero self-test word prints as "Failed!" with its hex value. A service-status reply
    // that marks the service as not started gives a single detail line. Versions that are all NUL
    // print as empty text, and usage text that will not parse is a failure.
    const DiagnosticsCase cases[] = {
        {"base info from qtx-sim", ShowDeviceBaseInfo, {},
         {"【获取设备基础信息，成功】", "设备主密钥校验值: " + noDmk, "主机服务版本号  : HS-1.2.0",
          "管理服务版本号  : MS-1.4.2", "加密卡版本号    : CC-2.0.1"},
         {"【获取设备基础信息，成功】"}},
        {"self test of qtx-sim", RunSelfTest, {},
         {"【设备自检，成功】", "物理噪声源检测  : OK", "SM2算法单元检测 : OK", "SM3算法单元检测 : OK",
          "SM4算法单元检测 : OK", "密钥库完整性检测: OK"},
         {}},
        {"service status of qtx-sim", ShowServiceStatus, {},
         {"【获取服务连接状态，完成】", "主机服务: 正常", "支持的最大连接数: 64", "当前已使用连接数: 1",
          "剩余可用连接数  : 63"},
         {"【获取服务连接状态，完成】"}},
        {"base info with empty versions", ShowDeviceBaseInfo,
         {{0xC0003003, Reply(0, Text(std::string(16, 'A') + std::string(24, '\0')))}, {0xC0003007, Reply(kRefused)}},
         {"【获取设备基础信息，成功】", "设备主密钥校验值: AAAAAAAAAAAAAAAA", "主机服务版本号  : ",
          "管理服务版本号  : ", "加密卡版本号    : "},
         {"【获取设备基础信息，成功】"}},
        {"self test failures", RunSelfTest, {{0xC0003006, Reply(0, Words({0, 0xAB, 0, 0x80000000, 0x1F}))}},
         {"【设备自检，成功】", "物理噪声源检测  : OK", "SM2算法单元检测 : Failed! 0xAB", "SM3算法单元检测 : OK",
          "SM4算法单元检测 : Failed! 0x80000000", "密钥库完整性检测: Failed! 0x1F"},
         {}},
        {"service not started", ShowServiceStatus, {{0xC0003002, Reply(0, Buffer{1, 0, 0, 0, 64, 0, 0, 0, 0})}},
         {"【获取服务连接状态，完成】", "主机服务: 未启动"}, {"【获取服务连接状态，完成】"}},
        {"high usage", ShowResourceUsage, {{0xC0003005, Reply(0, Text("080.00 50   "))}},
         {"【获取密码机资源占用信息，成功】", "内存占用率: 50.00%", "CPU占用率 : 65.00%"}, {}},
        {"full usage", ShowResourceUsage, {{0xC0003005, Reply(0, Text("100.0099.99 "))}},
         {"【获取密码机资源占用信息，成功】", "内存占用率: 75.00%", "CPU占用率 : 75.00%"}, {}},
        {"unreadable usage", ShowResourceUsage, {{0xC0003005, Reply(0, Text("12.50 n/a   "))}},
         {"【获取密码机资源占用信息，失败】 - [0XD0000050]"}, {"【获取密码机资源占用信息，失败】 - [0XD0000050]"}},
        {"base info refused", ShowDeviceBaseInfo, {{0xC0003003, Reply(kRefused)}},
         {"【获取设备基础信息，失败】 - [0XE0000001]"}, {"【获取设备基础信息，失败】 - [0XE0000001]"}},
        {"self test refused", RunSelfTest, {{0xC0003006, Reply(kRefused)}},
         {"【设备自检，失败】 - [0XE0000001]"}, {"【设备自检，失败】 - [0XE0000001]"}},
        {"service status refused", ShowServiceStatus, {{0xC0003002, Reply(kRefused)}},
         {"【获取服务连接状态，失败】 - [0XE0000001]"}, {"【获取服务连接状态，失败】 - [0XE0000001]"}},
        {"usage refused", ShowResourceUsage, {{0xC0003005, Reply(kRefused)}},
         {"【获取密码机资源占用信息，失败】 - [0XE0000001]"}, {"【获取密码机资源占用信息，失败】 - [0XE0000001]"}},
    };
    for (const DiagnosticsCase& c : cases) {
        testsupport::ScriptedUi* out = &ui;
        std::unique_ptr<StandIn> standIn;
        ui = {};
        if (c.answers.empty()) {
            c.command(ui, s);
        } else {
            standIn = std::make_unique<StandIn>();
            for (const auto& [code, reply] : c.answers) standIn->On(code, reply);
            out = &standIn->ui;
            c.command(standIn->ui, standIn->s);
        }
        EXPECT_EQ(out->LineTexts(), c.lines) << c.name;
        EXPECT_EQ(out->MessageTexts(), c.messages) << c.name;
        // The first line of every run is an Entry and every line after it a Detail.
        if (!out->lines.empty()) {
            EXPECT_EQ(out->lines[0].kind, OutputKind::Entry) << c.name;
        }
        for (std::size_t i = 1; i < out->lines.size(); ++i) EXPECT_EQ(out->lines[i].kind, OutputKind::Detail) << c.name;
    }

    // qtx-sim's own figures change from run to run; their form does not.
    ui = {};
    // qtx-sim's live figures change, so only their shape is checked.
    ShowResourceUsage(ui, s);
    ASSERT_EQ(ui.LineTexts().size(), 3u) << testing::PrintToString(ui.LineTexts());
    EXPECT_EQ(ui.LineTexts()[0], "【获取密码机资源占用信息，成功】");
    EXPECT_TRUE(std::regex_match(ui.LineTexts()[1], std::regex(R"(内存占用率: \d{1,2}\.\d\d%)")));
    EXPECT_TRUE(std::regex_match(ui.LineTexts()[2], std::regex(R"(CPU占用率 : \d{1,2}\.\d\d%)")));
}

// ---- the device log ----

class LogOnSim : public OnSim {
protected:
    fs::path Target(const char* name = "out.log") { return fs::path(files_.path()) / name; }
    // qtx-sim keeps the error log as error.log in its own directory, so the test can write that
    // log directly and compare the export with it.
    fs::path SimLog() { return fs::path(dir_.path()) / "error.log"; }
};

TEST_F(LogOnSim, TheExportEqualsTheMachinesLogByteForByte) {
    std::string log = BinaryLog();
    std::ofstream(SimLog(), std::ios::binary | std::ios::trunc) << log;
    // savePaths scripts the answer to the file chooser.
    ui.savePaths.push_back(Target().string());
    std::string path;
    ASSERT_TRUE(ChooseLogFile(ui, &path));
    EXPECT_EQ(ui.saveRequests,
              Lines{"Log Files (*.log)|*.log|Text Files (*.txt)|*.txt|All Files(*.*)|*.*|| .log"});
    EXPECT_EQ(ExportDeviceLog(ui, s, kErrorLogCategory, path), 0u);
    EXPECT_EQ(ReadFile(Target()), log);
    std::string done = "【导出日志，成功】 - 存储到文件 [ " + path + " ]";
    EXPECT_EQ(ui.LineTexts(), Lines{done});
    EXPECT_EQ(ui.MessageTexts(), Lines{done});
    EXPECT_EQ(ui.progressTexts.size(), 1u);
    // The progress steps are cumulative byte counts, one per chunk: 2000, 4000 and 4500.
    EXPECT_EQ(ui.progressSteps, (std::vector<uint64_t>{2000, 4000, 4500}));
    EXPECT_FALSE(ui.progressUp);
    // Exactly one file is left in the folder, so the export leaves nothing else behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator()), 1);

    // Cleared: nothing without a Yes, then an empty log.
    ui = {};
    // The first question is answered No and nothing happens; the second is answered Yes and clears
    // the log.
    ui.yesNo = {false, true};
    ClearDeviceLog(ui, s);
    EXPECT_TRUE(ui.lines.empty());
    EXPECT_EQ(ReadFile(SimLog()), log);
    ClearDeviceLog(ui, s);
    EXPECT_EQ(ui.questions, (Lines{"确定要清除全部日志？", "确定要清除全部日志？"}));
    EXPECT_EQ(ui.LineTexts(), Lines{"【清除日志内容，成功】"});
    EXPECT_EQ(ReadFile(SimLog()), "");
    ui = {};
    // An empty log still exports, giving an empty file and one progress text.
    EXPECT_EQ(ExportDeviceLog(ui, s, kErrorLogCategory, Target().string()), 0u);
    EXPECT_EQ(ReadFile(Target()), "");
    EXPECT_EQ(ui.progressTexts.size(), 1u);
}

// A disk that fills up: the process may write no file past 3000 bytes.
class FileSizeLimit {
public:
    // Only the soft limit is lowered. SIGXFSZ is ignored, so a write past the limit fails with an
    // error instead of killing the process; the destructor restores both the limit and the
    // handler.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit r = old_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

TEST_F(LogOnSim, AFailingDiskIsAFailureAndTheChosenFileIsLeftAsItWas) {
    std::ofstream(SimLog(), std::ios::binary | std::ios::trunc) << BinaryLog();
    std::ofstream(Target(), std::ios::binary) << "an earlier log";
    {
        FileSizeLimit limit(3000);
        // The 3000-byte limit falls inside the 4500-byte log, so the write fails partway through.
        EXPECT_EQ(ExportDeviceLog(ui, s, kErrorLogCategory, Target().string()), kStatusFileWriteFailed);
    }
    EXPECT_EQ(ui.LineTexts(), Lines{"【导出日志，失败】 - [0XD0000061]"});
    EXPECT_EQ(ui.MessageTexts(), Lines{"【导出日志，失败】 - [0XD0000061]"});
    // After the failed export the chosen file still holds its earlier content, and no extra file
    // is left in the folder.
    EXPECT_EQ(ReadFile(Target()), "an earlier log");
    EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(ui.progressUp);
}

// Each bad path is refused without a request or a progress window: an empty path, more than 255
// characters, a directory, and a folder that does not exist.
TEST_F(LogOnSim, PathsThatCannotBeUsedAreRefusedWithoutAsking) {
    struct Case {
        std::string path;
        Lines messages;
        Lines lines;
    } cases[] = {
        {"", {"请选择日志导出后另存的目标文件！"}, {}},
        {files_.path() + "/" + std::string(300, 'a'), {"导出文件的路径超过255个字符，请选择较短的路径！"}, {}},
        {files_.path(), {"【导出日志失败，打开文件错】"}, {"【导出日志失败，打开文件错】"}},
        {files_.path() + "/no/such/folder.log", {"【导出日志失败，打开文件错】"}, {"【导出日志失败，打开文件错】"}},
    };
    for (const Case& c : cases) {
        ui = {};
        EXPECT_NE(ExportDeviceLog(ui, s, kErrorLogCategory, c.path), 0u);
        EXPECT_EQ(ui.MessageTexts(), c.messages) << c.path;
        EXPECT_EQ(ui.LineTexts(), c.lines) << c.path;
        EXPECT_TRUE(ui.progressTexts.empty());
    }
    // The limit counts characters: a path of more than 255 bytes in fewer characters is taken.
    std::string fifty;
    // Each 日 is three bytes in UTF-8, so the path is longer than 255 bytes while having far fewer
    // characters.
    for (int i = 0; i < 50; ++i) fifty += "日";
    fs::path folder = fs::path(files_.path()) / fifty;
    fs::create_directory(folder);
    std::string path = (folder / (fifty + ".log")).string();
    ASSERT_GT(path.size(), 255u);
    ui = {};
    EXPECT_EQ(ExportDeviceLog(ui, s, kErrorLogCategory, path), 0u) << testing::PrintToString(ui.MessageTexts());
    EXPECT_TRUE(fs::exists(path));
}

TEST(DeviceLog, RequestsFollowTheOffsetsAndAnUnknownCategorySendsNothing) {
    qtxtest::TempDir files;
    std::string path = files.path() + "/x.log";
    StandIn m;
    std::deque<Buffer> replies = {LogReply(std::string(2000, 'a'), 1), LogReply(std::string(2000, 'b'), 0x10),
                                  LogReply(std::string(500, 'c'), 0)};
    m.On(0xC0003012, [&](const Buffer&) {
        Buffer r = replies.front();
        replies.pop_front();
        return std::optional<Buffer>(r);
    });
    // Category 3 is refused with kStatusOutOfRange before any request is sent, so the reply queue
    // is left whole.
    EXPECT_EQ(ExportDeviceLog(m.ui, m.s, 3, path), kStatusOutOfRange);
    EXPECT_TRUE(m.Codes().empty());
    EXPECT_EQ(m.ui.LineTexts(), Lines{"【导出日志，失败】 - [0XD0000003]"});

    EXPECT_EQ(ExportDeviceLog(m.ui, m.s, 2, path), 0u);
    auto requests = m.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Each request is the code, the category byte 2, the offset (0, 2000, 4000) and the length
    // 2000; the run ends on continuation 0.
    for (std::size_t i = 0; i < 3; ++i) {
        Buffer expected{0xC0, 0x00, 0x30, 0x12, 2};
        Buffer words = Words({static_cast<uint32_t>(2000 * i), 2000});
        expected.insert(expected.end(), words.begin(), words.end());
        EXPECT_EQ(requests[i], expected) << i;
    }
    EXPECT_EQ(ReadFile(path), std::string(2000, 'a') + std::string(2000, 'b') + std::string(500, 'c'));
}

// In every failing case two requests are sent. A reply with no data while more is pending is
// malformed, while no data with the top bit set is a normal end. A dropped line ends the session,
// and a refusal passes the machine's status through.
TEST(DeviceLog, ARunThatMakesNoProgressOrLosesTheMachineEndsWithOneReport) {
    struct Case {
        const char* name;
        std::vector<std::optional<Buffer>> replies;  // nullopt: the machine drops the line
        uint32_t status;
        std::size_t requests;
        bool sessionGone;
    } cases[] = {
        {"no data while more is pending", {LogReply("abc", 7), LogReply("", 7), LogReply("", 7)}, kStatusMalformedReply, 2, false},
        {"no data, top bit: the end", {LogReply("abc", 7), LogReply("", 0x80000000)}, 0, 2, false},
        {"line dropped", {LogReply(std::string(2000, 'x'), 1), std::nullopt, LogReply("", 0)}, kStatusReceiveFailed, 2, true},
        {"refused", {LogReply(std::string(2000, 'x'), 1), Reply(0xE0000005)}, 0xE0000005, 2, false},
    };
    for (const Case& c : cases) {
        qtxtest::TempDir files;
        StandIn m;
        auto replies = std::make_shared<std::deque<std::optional<Buffer>>>(c.replies.begin(), c.replies.end());
        // The last reply is given again for as long as the console keeps asking.
        m.On(0xC0003012, [replies](const Buffer&) {
            std::optional<Buffer> r = replies->front();
            if (replies->size() > 1) replies->pop_front();
            return r;
        });
        uint32_t rv = ExportDeviceLog(m.ui, m.s, kErrorLogCategory, files.path() + "/x.log");
        EXPECT_EQ(rv, c.status) << c.name;
        EXPECT_EQ(m.Codes().size(), c.requests) << c.name;
        EXPECT_EQ(m.ui.messages.size(), 1u) << c.name;
        EXPECT_EQ(m.ui.lines.size(), 1u) << c.name;
        EXPECT_EQ(SessionGone(m.s, rv), c.sessionGone) << c.name;
        // The target file exists only when the export succeeds.
        EXPECT_EQ(fs::exists(files.path() + "/x.log"), c.status == 0) << c.name;
    }
}

}  // namespace
