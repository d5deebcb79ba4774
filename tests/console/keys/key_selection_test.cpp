// The backup's key choice and the restore's target index against a stand-in machine.
#include <gtest/gtest.h>

#include "console/keys/key_selection.h"
#include "console/keys/key_tables.h"
#include "tests/console/session/loopback_peer.h"
#include "tests/support/scripted_ui.h"

namespace keldor::keys {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads a big-endian 32-bit value from four bytes starting at at, so bytes C0 00 10 1A give
// 0xC000101A; the caller must make sure four bytes are there.
uint32_t Be32(const Bytes& b, std::size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Appends v most significant byte first, so Put32(b, 7) adds 00 00 00 07; it is the inverse of
// Be32.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A machine with SM2 keys 1, 2 and 3 and symmetric keys 1 and 9, whose SM2 key 2 cannot be read.
std::optional<Bytes> Machine(const Bytes& request) {
    // The first four bytes of every request select the reply.
    const uint32_t code = Be32(request, 0);
    Bytes reply;
    switch (code) {
        case 0xC000101A:  // asymmetric map: a short map is all there is
            // Status 0 followed by one map byte; 0xE0 sets its top three bits, which stand for SM2
            // keys 1, 2 and 3.
            Put32(reply, 0);
            reply.push_back(0xE0);
            return reply;
        case 0xC000101B: {
            // The key index is read from byte 6, past the four-byte code and two more bytes.
            const uint32_t index = Be32(request, 6);
            if (index == 2) {
                // Index 2 gets a nonzero status and no body, which makes it the key that cannot be
                // read.
                Put32(reply, 0xE0000C01);
                return reply;
            }
            // Success reply: status 0, the value 7, a 16-byte label "k<index>" padded with '*',
            // then twenty '0' bytes; the test expects the label "k1", without the padding.
            Put32(reply, 0);
            Put32(reply, 7);
            const std::string label = "k" + std::to_string(index) + std::string(14, '*');
            reply.insert(reply.end(), label.begin(), label.end());
            reply.resize(reply.size() + 20, '0');
            return reply;
        }
        case 0xC0001000:  // symmetric map
            Put32(reply, 0);
            // Status 0 and a 256-byte map; 0x80 sets the first bit of the first two bytes, which
            // stand for indexes 1 and 9 at eight indexes per byte.
            reply.resize(4 + 256, 0);
            reply[4] = 0x80;
            reply[5] = 0x80;
            return reply;
        default:
            // Any other command gets a nonzero status, so a request the tests do not expect fails
            // instead of being answered.
            Put32(reply, 0xE0000001);
            return reply;
    }
}

class KeyChoiceTest : public ::testing::Test {
protected:
    // The peer is connected to s here, so every exchange the session makes is answered by Machine.
    KeyChoiceTest() : peer_(Machine) { peer_.Connect(s); }
    ~KeyChoiceTest() override { SessionReset(s); }
    testsupport::LoopbackPeer peer_;
    SessionState s;
    testsupport::ScriptedUi ui;
};

TEST_F(KeyChoiceTest, AKeyThatCannotBeReadIsNamedAndTheAdministratorDecides) {
    KeyChoice choice;
    choice.allSm2 = true;
    choice.allSymmetric = true;
    choice.toFile = true;
    KeySelection sel;
    // One queued answer: No to the question about the unreadable key.
    ui.yesNo = {false};
    EXPECT_FALSE(ResolveKeyChoice(s, ui, choice, &sel));
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0], "以下SM2密钥的信息读取失败，将不会被备份：\n索引[2] - [0XE0000C01]\n是否继续？");

    // Going on takes the keys that could be read, once each, even after the earlier attempt.
    ui.yesNo = {true};
    // The same sel from the refused call is passed again, so the checks below also show the second
    // call does not add duplicates.
    ASSERT_TRUE(ResolveKeyChoice(s, ui, choice, &sel));
    // With toFile set, the save mode comes back as 1.
    EXPECT_EQ(sel.saveMode, 1);
    EXPECT_EQ(sel.symmetric, (std::vector<int>{1, 9}));
    ASSERT_EQ(sel.asymmetric.size(), 2u);
    EXPECT_EQ(sel.asymmetric[0].index, 1);
    EXPECT_EQ(sel.asymmetric[0].keyClass, kClassSm2);
    EXPECT_EQ(sel.asymmetric[0].info.label, "k1");
    EXPECT_EQ(sel.asymmetric[1].index, 3);
}

TEST_F(KeyChoiceTest, RefusalsKeepTheDialogOpen) {
    struct Case {
        KeyChoice choice;
        std::string message;
    };
    KeyChoice badList;
    badList.rsa = true;
    // 65 is one past the RSA range of 1 to 64.
    badList.rsaText = "65";
    badList.toFile = true;
    KeyChoice nothing;
    nothing.symmetric = true;  // checked but empty: no keys chosen
    nothing.toFile = true;
    KeyChoice noTarget;
    noTarget.allRsa = true;
    KeyChoice missing;
    missing.sm2 = true;
    // An explicit list that includes the unreadable key 2 is refused with the machine's status,
    // whereas the "all" choice above asked the administrator instead.
    missing.sm2Text = "1-2";
    missing.toUKey = true;
    const Case cases[] = {
        {badList, "索引65超出范围[1-64]！-RSA密钥"},
        {nothing, "您没有选择任何密钥！"},
        {noTarget, "您没有选择任何保存方式！"},
        {missing, "获取SM2密钥[2]失败，[0XE0000C01],请检查此密钥是否存在"},
    };
    for (const auto& c : cases) {
        KeySelection sel;
        EXPECT_FALSE(ResolveKeyChoice(s, ui, c.choice, &sel));
        ASSERT_FALSE(ui.messages.empty());
        EXPECT_EQ(ui.messages.back().text, c.message);
    }
}

// ResolveTargetIndex returns 1 when it accepts and 0 when it refuses; target and rest are outputs.
TEST(TargetIndex, SameAsSourceRangeAndUnknownClass) {
    testsupport::ScriptedUi ui;
    int target = 0;
    bool rest = false;
    // With the sameness flag set, the target is the source index 7, and the choice is reported as
    // a line.
    EXPECT_EQ(ResolveTargetIndex(ui, kClassSymmetric, false, 7, true, 0, false, &target, &rest), 1);
    EXPECT_EQ(target, 7);
    EXPECT_EQ(ui.lines.back().text, "源密钥索引[7] - 目标密钥索引[7]");
    // Target 65 for an RSA key is refused as out of the range 1 to 64.
    EXPECT_EQ(ResolveTargetIndex(ui, kClassRsa, false, 7, false, 65, false, &target, &rest), 0);
    EXPECT_EQ(ui.messages.back().text, "输入目标密钥索引超出范围[1-64]");
    // With the second and last arguments true, the same 65 is accepted and rest comes back true.
    EXPECT_EQ(ResolveTargetIndex(ui, kClassRsa, true, 7, false, 65, true, &target, &rest), 1);
    EXPECT_EQ(target, 65);
    EXPECT_TRUE(rest);
    // Class 5 matches none of the known key classes and is refused.
    EXPECT_EQ(ResolveTargetIndex(ui, 5, false, 7, true, 0, false, &target, &rest), 0);
    EXPECT_EQ(ui.messages.back().text, "恢复密钥出错，发现未知密钥类型");
}

}  // namespace
}  // namespace keldor::keys
