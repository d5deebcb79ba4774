// The asymmetric key flows against qtx-sim: generation, the list, deletion, clearing, wide mode.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "console/commands/device_commands.h"
#include "console/keys/asymmetric_flows.h"
#include "console/keys/key_tables.h"
#include "console/session/codec.h"
#include "console/session/secure_exchange.h"
#include "tests/console/session/des_login.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/scripted_ui.h"

namespace keldor::keys {
namespace {

// Two hex characters make one byte, so a trailing odd character is dropped. The decode status is
// only EXPECTed.
std::vector<uint8_t> Unhex(const std::string& hex) {
    std::vector<uint8_t> b(hex.size() / 2);
    EXPECT_EQ(HexDecode(hex.c_str(), b.data(), hex.size()), 0);
    return b;
}

class AsymmetricFlows : public ::testing::Test {
protected:
    // Extra arguments go straight to the simulator process; the wide fixture uses them to pass a
    // feature code.
    explicit AsymmetricFlows(std::vector<std::string> extra = {}) : sim_(dir_.path(), std::move(extra)) {}
    void SetUp() override {
        ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", sim_.port()), 0u);
        ASSERT_EQ(cmd::FactoryInitialize(s), 0u);
        // The session's feature code is set after factory initialization, so the narrow choices
        // and columns are used.
        s.deviceFeatureCode = 1;
    }
    // The session is reset in the destructor, which runs even when SetUp asserted.
    ~AsymmetricFlows() override { SessionReset(s); }

    std::vector<AsymmetricRow> Refresh() {
        std::vector<AsymmetricRow> rows;
        EXPECT_EQ(RefreshAsymmetricKeys(s, ui, &rows), 0u);
        return rows;
    }

    qtxtest::TempDir dir_;
    qtxtest::SimProcess sim_;
    SessionState s;
    testsupport::ScriptedUi ui;
};

TEST_F(AsymmetricFlows, GeneratedPairsParseAndListAsTheyShould) {
    GeneratedPair rsa, sm2, ecc;
    AsymmetricGenerateRequest r;
    r.choice = 0;
    r.index = 3;
    r.label = "rsa";
    r.modulusBits = 2048;
    r.exponent = 65537;
    ASSERT_TRUE(GenerateAsymmetric(s, ui, r, &rsa));
    EXPECT_EQ(ui.messages.back().text, "【产生索引号[3]RSA密钥，成功】 - 模长[2048], 指数[65537]");
    {
        // d2i_PublicKey advances p past the parsed bytes. The key must be 2048 bits with public
        // exponent 65537.
        const auto der = Unhex(rsa.publicKey);
        const unsigned char* p = der.data();
        EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
        BIGNUM* e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
        EXPECT_EQ(BN_get_word(e), 65537u);
        BN_free(e);
        EVP_PKEY_free(key);
    }
    r = {};
    r.choice = 1;  // SM2
    r.index = 5;
    r.label = "中文";
    ASSERT_TRUE(GenerateAsymmetric(s, ui, r, &sm2));
    EXPECT_EQ(ui.messages.back().text, "【产生索引号[5]SM2密钥，成功】");
    {
        // The SM2 public key is an encoded point that must decode and lie on the SM2 curve.
        const auto point = Unhex(sm2.publicKey);
        EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
        EC_POINT* pt = EC_POINT_new(g);
        EXPECT_EQ(EC_POINT_oct2point(g, pt, point.data(), point.size(), nullptr), 1);
        EXPECT_EQ(EC_POINT_is_on_curve(g, pt, nullptr), 1);
        EC_POINT_free(pt);
        EC_GROUP_free(g);
    }
    r = {};
    r.choice = 2;  // ECC_NISTP256, not stored
    // An ECC key with no index is not stored, so the list below holds only the RSA and SM2 rows.
    ASSERT_TRUE(GenerateAsymmetric(s, ui, r, &ecc));
    EXPECT_EQ(ui.messages.back().text, "【产生不存储的ECC密钥，成功】");

    auto rows = Refresh();
    ASSERT_EQ(rows.size(), 2u);
    // The columns are index, type, bits, exponent, curve, label and update time. The SM2 key is
    // listed as ECC with its curve name and no exponent.
    EXPECT_EQ(AsymmetricCells(rows[0], false),
              (std::vector<std::string>{"3", "RSA", "2048", "65537", "", "rsa", rows[0].updateTime}));
    EXPECT_EQ(AsymmetricCells(rows[1], false),
              (std::vector<std::string>{"5", "ECC", "256", "", "SM2_OSCCA_NEWFP_256", "中文", rows[1].updateTime}));

    // A device refusal is shown with its status; an occupied index is asked about first.
    r = {};
    r.choice = 0;
    r.index = 65;
    // The device refuses index 65, and the message ends with its status in hex after "[0X".
    EXPECT_FALSE(GenerateAsymmetric(s, ui, r, &rsa));
    EXPECT_EQ(ui.messages.back().text.rfind("【产生索引号[65]RSA密钥，失败】 - [0X", 0), 0u);
    r.index = 3;
    // Index 3 is occupied, so the overwrite question is asked first; the scripted "no" makes the
    // generation return false.
    ui.yesNo = {false};
    EXPECT_FALSE(GenerateAsymmetric(s, ui, r, &rsa));
    EXPECT_EQ(ui.questions.back(), "密钥索引[3]，密钥已经存在，是否覆盖？");
}

TEST_F(AsymmetricFlows, DeleteWithOneFailureThenClear) {
    GeneratedPair pair;
    AsymmetricGenerateRequest r;
    r.choice = 1;
    for (int i : {1, 2}) {
        r.index = i;
        ASSERT_TRUE(GenerateAsymmetric(s, ui, r, &pair));
    }
    ui.yesNo = {true};
    // RSA 2 does not exist and fails, yet the whole delete still returns true. Each key gets its
    // own line, and the closing message repeats only the failure line.
    ASSERT_TRUE(DeleteAsymmetricKeys(s, ui, {{"ECC", 1}, {"RSA", 2}, {"ECC", 2}}));
    const auto n = ui.lines.size();
    EXPECT_EQ(ui.lines[n - 3].text, "删除 [ ECC - 1 ] 成功");
    EXPECT_EQ(ui.lines[n - 2].text.rfind("删除 [ RSA - 2 ] 失败，[0X", 0), 0u);
    EXPECT_EQ(ui.messages.back().text, "\n" + ui.lines[n - 2].text + "\n删除非对称密钥操作完成！");
    EXPECT_TRUE(Refresh().empty());
    r.index = 7;
    ASSERT_TRUE(GenerateAsymmetric(s, ui, r, &pair));
    ui.yesNo = {true};
    // The clear also asks first, so a "yes" is scripted before it.
    ASSERT_TRUE(ClearAllAsymmetricKeys(s, ui));
    EXPECT_EQ(ui.messages.back().text, "【清除全部非对称密钥成功】");
    EXPECT_TRUE(Refresh().empty());
}

class WideAsymmetricFlows : public AsymmetricFlows {
protected:
    // Feature code 12 is passed to the simulator, while the session's feature code is set inside
    // the test.
    WideAsymmetricFlows() : AsymmetricFlows({"--feature-code", "12"}) {}
};

TEST_F(WideAsymmetricFlows, IndexLimitAndThePinColumn) {
    s.deviceFeatureCode = kWideLabelFeature;
    EXPECT_EQ(GenerationChoices(true).size(), 5u);
    EXPECT_EQ(ModulusChoices(true).back(), 4096);
    EXPECT_EQ(ModulusChoices(false).back(), 2048);
    GeneratedPair pair;
    AsymmetricGenerateRequest r;
    r.choice = 1;
    // Index 256 and a 32-character label are both accepted once the wide feature code is set.
    r.index = 256;
    r.label = std::string(32, 'w');
    ASSERT_TRUE(GenerateAsymmetric(s, ui, r, &pair)) << ui.messages.back().text;
    EXPECT_FALSE(pair.publicKey.empty());
    ASSERT_EQ(cmd::SetAsymmetricKeyPin(s, kClassSm2, 256, "12345678"), 0u);
    auto rows = Refresh();
    ASSERT_EQ(rows.size(), 1u);
    const auto cells = AsymmetricCells(rows[0], true);
    ASSERT_EQ(cells.size(), 8u);
    EXPECT_EQ(cells[5], std::string(32, 'w'));
    // With a PIN set, the extra eighth column shows "***" instead of the PIN.
    EXPECT_EQ(cells[7], "***");
    EXPECT_EQ(AsymmetricHeadings(true).back(), "PIN码");
}

}  // namespace
}  // namespace keldor::keys
