// The symmetric key flows against qtx-sim in a test login with the factory DMK.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include <algorithm>

#include "console/commands/device_commands.h"
#include "console/keys/symmetric_flows.h"
#include "console/keys/zmk_flows.h"
#include "console/session/codec.h"
#include "console/session/secure_exchange.h"
#include "tests/console/session/des_login.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/scripted_ui.h"

namespace keldor::keys {
namespace {

// The same setup as KeyFileFlows without an RSA key: a simulator in a temporary directory, a DES
// test login and a factory initialization.
class SymmetricFlows : public ::testing::Test {
protected:
    SymmetricFlows() : sim_(dir_.path()) {}
    void SetUp() override {
        ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", sim_.port()), 0u);
        ASSERT_EQ(cmd::FactoryInitialize(s), 0u);
    }
    ~SymmetricFlows() override { SessionReset(s); }

    // A nonzero status fails the test without stopping it, and the rows are returned either way.
    std::vector<SymmetricRow> Refresh() {
        std::vector<SymmetricRow> rows;
        EXPECT_EQ(RefreshSymmetricKeys(s, &rows), 0u);
        return rows;
    }

    qtxtest::TempDir dir_;
    qtxtest::SimProcess sim_;
    SessionState s;
    testsupport::ScriptedUi ui;
};

TEST_F(SymmetricFlows, GenerateListAndReplaceOnlyWhenAsked) {
    GeneratedKey key;
    // Scheme R gives 33 characters, its letter and 32 hex characters, plus a 16-character check
    // value.
    ASSERT_TRUE(GenerateSymmetric(s, ui, {1, "000-KEK/ZMK", 'R', "Test"}, &key));
    EXPECT_EQ(key.keyUnderLmk.size(), 33u);
    EXPECT_EQ(key.keyUnderLmk[0], 'R');
    EXPECT_EQ(key.checkValue.size(), 16u);
    ASSERT_TRUE(GenerateSymmetric(s, ui, {7, "001-ZPK", 'Y', "中文标签"}, &key));
    // Scheme Y gives 49 characters, its letter and 48 hex characters.
    EXPECT_EQ(key.keyUnderLmk.size(), 49u);
    const std::string check7 = key.checkValue;
    // Without storing: no index, no question, nothing listed.
    ASSERT_TRUE(GenerateSymmetric(s, ui, {0, "001-ZPK", 'Z', ""}, &key));
    EXPECT_EQ(ui.messages.back().text, "【产生新密钥 [001-ZPK]，成功】");
    EXPECT_TRUE(ui.questions.empty());

    // Only the two stored keys are listed, in index order 1 then 7.
    auto rows = Refresh();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].index, 1);
    EXPECT_EQ(rows[0].typeText, "000-KEK/ZMK");
    // Scheme R is listed as SM4 and scheme Y as DES3.
    EXPECT_EQ(rows[0].algorithm, "SM4");
    EXPECT_EQ(rows[0].label, "Test");
    EXPECT_EQ(rows[1].index, 7);
    EXPECT_EQ(rows[1].algorithm, "DES3");
    EXPECT_EQ(rows[1].label, "中文标签");
    EXPECT_EQ(rows[1].checkValue, check7);

    // An occupied index: No leaves the key as it was and sends no generation.
    const std::string before = rows[0].checkValue;
    ui.yesNo = {false};
    EXPECT_FALSE(GenerateSymmetric(s, ui, {1, "000-KEK/ZMK", 'R', "Other"}, &key));
    EXPECT_EQ(ui.questions.back(), "密钥索引[1]，密钥已经存在，是否覆盖？");
    // The check value is unchanged, so no generation reached index 1 after the No.
    EXPECT_EQ(Refresh()[0].checkValue, before);
    ui.yesNo = {true};
    ASSERT_TRUE(GenerateSymmetric(s, ui, {1, "000-KEK/ZMK", 'R', "Other"}, &key));
    rows = Refresh();
    EXPECT_EQ(rows[0].label, "Other");
    EXPECT_EQ(rows[0].checkValue, key.checkValue);
    // A stored key's success line includes its index.
    EXPECT_EQ(ui.lines.back().text, "【产生新密钥 [000-KEK/ZMK - 1]，成功】");
}

TEST_F(SymmetricFlows, DeleteReportsTheFailuresOnlyThenClearAll) {
    GeneratedKey key;
    for (int i : {1, 2}) ASSERT_TRUE(GenerateSymmetric(s, ui, {i, "000-KEK/ZMK", 'R', "k"}, &key));
    ui.yesNo = {true};
    // Index 3 holds nothing, so its deletion fails; the keys are deleted in the order given.
    ASSERT_TRUE(DeleteSymmetricKeys(s, ui, {1, 3, 2}));
    ASSERT_GE(ui.lines.size(), 4u);
    const auto n = ui.lines.size();
    EXPECT_EQ(ui.lines[n - 4].text, "【删除对称密钥】");
    EXPECT_EQ(ui.lines[n - 3].text, "删除 [ 0001 ] 成功");
    EXPECT_EQ(ui.lines[n - 2].text.rfind("删除 [ 0003 ] 失败，[0X", 0), 0u);
    EXPECT_EQ(ui.lines[n - 1].text, "删除 [ 0002 ] 成功");
    // The final box lists only the failed lines, each after a newline, followed by the completion
    // text.
    EXPECT_EQ(ui.messages.back().text, "\n" + ui.lines[n - 2].text + "\n删除对称密钥操作完成！");
    EXPECT_TRUE(Refresh().empty());

    ui.messages.clear();
    // An empty list is refused without asking anything.
    EXPECT_FALSE(DeleteSymmetricKeys(s, ui, {}));
    EXPECT_EQ(ui.messages.back().text, "您没有选中任何密钥，请重试！");

    ASSERT_TRUE(GenerateSymmetric(s, ui, {5, "000-KEK/ZMK", 'R', "k"}, &key));
    ui.yesNo = {true};
    ASSERT_TRUE(ClearAllSymmetricKeys(s, ui));
    EXPECT_EQ(ui.messages.back().text, "【清除全部对称密钥成功】");
    EXPECT_TRUE(Refresh().empty());
}

TEST_F(SymmetricFlows, DeletionStopsOnceTheSessionIsGone) {
    GeneratedKey key;
    for (int i : {1, 2, 3}) ASSERT_TRUE(GenerateSymmetric(s, ui, {i, "000-KEK/ZMK", 'R', "k"}, &key));
    ui.yesNo = {true};
    // Killing the simulator makes the next exchange fail at the transport.
    sim_.Kill(SIGKILL);
    // The flow still returns true; the failure is reported in lines, not in the return value.
    ASSERT_TRUE(DeleteSymmetricKeys(s, ui, {1, 2, 3}));
    // One failed attempt, then nothing more is tried; one box.
    int failures = 0;
    // Counts the lines that report a failure.
    for (const auto& l : ui.lines) failures += l.text.find("失败") != std::string::npos;
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(SessionGone(s, kStatusBadTransport));
    std::vector<SymmetricRow> rows;
    // Any later exchange on the session also counts as gone.
    EXPECT_TRUE(SessionGone(s, RefreshSymmetricKeys(s, &rows)));
}

TEST_F(SymmetricFlows, ComposedKeyHasTheCheckValueOfItsComponents) {
    const std::vector<std::string> parts = {"00112233445566778899AABBCCDDEEFF", "0f0e0d0c0b0a09080706050403020100",
                                            "FFFFFFFFFFFFFFFF0000000000000000"};
    std::vector<secret::Bytes> components;
    for (const auto& p : parts) components.emplace_back(p.begin(), p.end());
    // Type, scheme R, three components, stored at index 9 with the label "Cmps".
    ComposeAttributes a{"000-KEK/ZMK", 'R', 3, true, 9, "Cmps"};
    GeneratedKey key;
    ASSERT_EQ(ComposeKey(s, a, components, &key), 0u);

    // The expected check value: XOR the decoded components, encrypt 16 zero bytes under the result
    // with SM4-ECB, and keep the first 16 hex characters.
    uint8_t sum[16] = {};
    for (const auto& p : parts) {
        std::vector<uint8_t> b(16);
        // The third argument counts hex characters: 32 characters decode to 16 bytes.
        ASSERT_EQ(HexDecode(p.c_str(), b.data(), 32), 0);
        for (int i = 0; i < 16; ++i) sum[i] ^= b[i];
    }
    uint8_t zero[16] = {}, out[32] = {};
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, sum, nullptr), 1);
    // With padding off, exactly one 16-byte block comes out of the single update.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &len, zero, 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    char hex[17] = {};
    // Only 16 hex characters, the first 8 bytes of the block, are encoded, matching the
    // 16-character check value.
    HexEncode(out, hex, 16);
    EXPECT_EQ(key.checkValue, hex);
    auto rows = Refresh();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].index, 9);
    EXPECT_EQ(rows[0].checkValue, hex);
}

}  // namespace
}  // namespace keldor::keys

namespace keldor::keys {
namespace {

// A key of known value: two components whose XOR is value.
void ComposeKnown(SessionState& s, const char* type, int index, const std::string& value) {
    // The second component is all '0' characters, so the XOR of the two is value itself.
    std::vector<secret::Bytes> parts{secret::Bytes(value.begin(), value.end()),
                                     secret::Bytes(value.size(), '0')};
    GeneratedKey key;
    ASSERT_EQ(ComposeKey(s, {type, 'R', 2, true, index, "z"}, parts, &key), 0u);
}

// SM4-ECB without padding over hex data; the data must be a whole number of 16-byte blocks, and
// the output is cut to the length the cipher wrote.
std::vector<uint8_t> Sm4Ecb(const std::string& keyHex, const std::string& dataHex, bool encrypt) {
    uint8_t key[16];
    std::vector<uint8_t> data(dataHex.size() / 2), out(data.size() + 16);
    HexDecode(keyHex.c_str(), key, 32);
    HexDecode(dataHex.c_str(), data.data(), dataHex.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Encodes every byte, so the output is twice the byte count; as in HexDecode, the length argument
// counts hex characters.
std::string Hex(const std::vector<uint8_t>& b) {
    std::string out(b.size() * 2, '\0');
    std::vector<char> buf(out.size() + 1);
    HexEncode(b.data(), buf.data(), out.size());
    return std::string(buf.data(), out.size());
}

TEST_F(SymmetricFlows, ZmkExportDecryptsUnderTheZmkAndImportsElsewhere) {
    const std::string zmk = "11223344556677889900AABBCCDDEEFF";
    const std::string value = "0123456789ABCDEFFEDCBA9876543210";
    // The ZMK at index 10 and the key to export at 11, both with known values.
    ComposeKnown(s, "000-KEK/ZMK", 10, zmk);
    ComposeKnown(s, "001-ZPK", 11, value);

    ZmkForm form;
    form.useStoredKey = true;
    form.keyIndex = 11;
    form.typeText = "002-PVK/TPK/TMK";  // the stored key's own type goes out instead
    form.useStoredZmk = true;
    form.zmkIndex = 10;
    form.schemeText = "R - 16字节 SM4";
    ZmkResult exported;
    ASSERT_TRUE(ZmkExport(s, ui, form, &exported)) << (ui.messages.empty() ? "" : ui.messages.back().text);
    // 33 characters: the scheme letter 'R' and 32 hex characters.
    ASSERT_EQ(exported.keyUnderZmk.size(), 33u);
    EXPECT_EQ(exported.keyUnderZmk[0], 'R');
    // Decrypting the cipher after the letter under the ZMK gives back the key's value.
    EXPECT_EQ(Hex(Sm4Ecb(zmk, exported.keyUnderZmk.substr(1), false)), value);
    // 32 '0' characters are 16 zero bytes; the check value is the first 16 hex characters of that
    // block encrypted under the key.
    EXPECT_EQ(exported.checkValue, Hex(Sm4Ecb(value, std::string(32, '0'), true)).substr(0, 16));
    // The stored key's label comes back with the export.
    EXPECT_EQ(exported.label, "z");

    // Back in under the same ZMK at an occupied index: asked first, No sends nothing.
    ZmkForm in;
    in.useStoredKey = true;
    in.keyIndex = 10;
    in.typeText = "001-ZPK";
    in.useStoredZmk = true;
    in.zmkIndex = 10;
    in.schemeText = "R - 16字节 SM4";
    in.keyUnderZmk = exported.keyUnderZmk;
    in.label = "imported";
    ZmkResult imported;
    ui.yesNo = {false};
    // Index 10 is taken by the ZMK itself, so the import asks first.
    EXPECT_FALSE(ZmkImport(s, ui, in, &imported));
    EXPECT_EQ(ui.questions.back(), "输入的密钥索引[10]，密钥已经存在，是否覆盖？");
    in.keyIndex = 12;
    // Index 12 is free, so no question is asked.
    ASSERT_TRUE(ZmkImport(s, ui, in, &imported));
    EXPECT_EQ(imported.checkValue, exported.checkValue);
    auto rows = Refresh();
    // Indexes 10, 11 and 12, listed in that order.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].index, 12);
    EXPECT_EQ(rows[2].label, "imported");
    EXPECT_EQ(rows[2].checkValue, exported.checkValue);

    // A ZMK slot that holds another type of key is refused before anything is sent.
    form.zmkIndex = 11;
    EXPECT_FALSE(ZmkExport(s, ui, form, &exported));
    EXPECT_EQ(ui.messages.back().text, "输入的ZMK密钥索引[11],不是ZMK类型密钥");
    // 2049 is one past the range of 1 to 2048.
    form.zmkIndex = 2049;
    EXPECT_FALSE(ZmkExport(s, ui, form, &exported));
    EXPECT_EQ(ui.messages.back().text, "输入的ZMK密钥索引[2049]-超出了范围[1-2048]");
}

TEST(ZmkTypedCipher, RefusedBeforeSending) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"", false},          {"K0001", false},          {"R0123ABcd", true}, {"0123abcd", true},
        {"R", false},         {"R01 23", false},         {"X0G", false},      {"AB12", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // CheckTypedCipher returns an empty string when it accepts the text and a message when it
        // refuses it.
        EXPECT_EQ(CheckTypedCipher(c.text, "密文").empty(), c.ok);
    }
    // No device is reached: a session without a connection would answer a transport failure.
    SessionState s;
    testsupport::ScriptedUi ui;
    ZmkForm form;
    // A cipher starting with K is refused by the console's own check, before any exchange.
    form.keyUnderLmk = "K0001";
    form.zmkUnderLmk = "R00";
    ZmkResult r;
    EXPECT_FALSE(ZmkExport(s, ui, form, &r));
    EXPECT_EQ(ui.messages.back().text, "被导出密钥在LMK下加密的密文不能以K开头！");
}

}  // namespace
}  // namespace keldor::keys

namespace keldor::keys {
namespace {

// Under a 1 OF 1 mechanism the gate before composition and the ZMK exchange stays shut until an
// operator authorizes with the key, and shuts again once the authorization runs out.
TEST(AuthorizationGate, ShutUntilAuthorizedAndAgainAfterExpiry) {
    qtxtest::TempDir dir;
    // The simulator's minute is set to 200 ms, so the two-minute authorization below ends well
    // inside the 20-second wait.
    qtxtest::SimProcess sim(dir.path(), {"--minute-ms", "200"});
    SessionState s;
    testsupport::ScriptedUi ui;
    ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", sim.port()), 0u);
    ASSERT_EQ(cmd::FactoryInitialize(s), 0u);
    // Mode 1 is the 1 OF 1 mechanism named above.
    ASSERT_EQ(cmd::SetAuthorizationMode(s, 1), 0u);
    cmd::AuthorizationKey key;
    // key holds the issued key's data, which the verification below needs.
    ASSERT_EQ(cmd::IssueAuthorizationKey(s, 1, &key), 0u);

    EXPECT_FALSE(AuthorizationGate(s, ui, Gate::Compose));
    EXPECT_EQ(ui.messages.back().text, "【合成新密钥失败，未获取授权许可】");
    EXPECT_FALSE(AuthorizationGate(s, ui, Gate::ZmkExport));
    EXPECT_EQ(ui.messages.back().text, "【ZMK保护导出，未获取授权许可】");

    // Begin, verify the key, then authorize the categories, in that order.
    ASSERT_EQ(cmd::BeginAuthorization(s), 0u);
    bool before = false;
    // Whether the key was verified before is returned but not checked.
    ASSERT_EQ(cmd::VerifyAuthorizationKey(s, 1, key.data.data(), &before), 0u);
    cmd::AuthorizationWords words{};
    words.fill(1);  // keep the others as they are
    words[0] = 2;   // category 0 for two minutes of this machine's clock
    ASSERT_EQ(cmd::AuthorizeCategories(s, words), 0u);
    EXPECT_TRUE(AuthorizationGate(s, ui, Gate::Compose));
    EXPECT_EQ(ui.lines.back().text, "【合成新密钥 - 开始】");
    EXPECT_TRUE(AuthorizationGate(s, ui, Gate::ZmkImport));

    // Wait for the machine to say the authorization is over, then the gate is shut again.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    cmd::AuthorizationWords status{};
    for (;;) {
        ASSERT_EQ(cmd::GetAuthorizationStatus(s, &status), 0u);
        if (status[0] == 0 || std::chrono::steady_clock::now() > limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(status[0], 0u);
    EXPECT_FALSE(AuthorizationGate(s, ui, Gate::Compose));
    EXPECT_EQ(ui.messages.back().text, "【合成新密钥失败，未获取授权许可】");
    // Without a fixture, the session is reset here by hand.
    SessionReset(s);
}

}  // namespace
}  // namespace keldor::keys
