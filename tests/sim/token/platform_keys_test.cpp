// The platform public key file shared with qtx-sim, and where ukey-sim init puts its keys.
#include <gtest/gtest.h>

#include "sim/token/personalise.h"
#include "sim/token/platform_keys.h"
#include "tests/support/hex.h"

namespace {

// kX is 64 lowercase hex digits and kY is 62 zeros followed by "Ff", so y[31] must parse to 0xFF
// whichever case each digit is written in.
const std::string kX(64, 'a'), kY = std::string(62, '0') + "Ff";

TEST(PlatformKeys, ParseAcceptsCommentsAndRefusesBadLines) {
    std::vector<ukeysim::PlatformKey> keys;
    std::string error;
    // The text mixes a comment line, a blank line, leading spaces, a tab separator and a CRLF
    // ending. The second line swaps the coordinates, so its x comes from kY and begins with 0x00.
    ASSERT_TRUE(ukeysim::ParsePlatformKeys("# exported\n\n  10\t" + kX + " " + kY + "\r\n0 " + kY + " " + kX + "\n",
                                           keys, error))
        << error;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].index, 10);
    EXPECT_EQ(keys[0].y[31], 0xFF);
    EXPECT_EQ(keys[1].x[0], 0x00);
    // What the writer produces, the parser reads back.
    std::vector<ukeysim::PlatformKey> again;
    ASSERT_TRUE(ukeysim::ParsePlatformKeys(ukeysim::FormatPlatformKeys(keys), again, error)) << error;
    EXPECT_EQ(ukeysim::FormatPlatformKeys(again), ukeysim::FormatPlatformKeys(keys));

    struct Bad {
        std::string text, complaint;
    };
    const Bad bad[] = {
        {"11 " + kX + " " + kY, "line 1: index out of range"},
        {"-1 " + kX + " " + kY, "line 1: index is not a number"},
        {"1 " + kX + " " + kY + "\n1 " + kX + " " + kY, "line 2: index 1 given twice"},
        {"1 " + kX.substr(2) + " " + kY, "line 1: x is not 64 hex digits"},
        {"1 " + kX + " " + kY.substr(0, 63) + "g", "line 1: y is not 64 hex digits"},
        {"1 " + kX, "line 1: expected"},
    };
    for (const Bad& b : bad) {
        // The vector still holds two keys from above when each bad text is parsed. The check below
        // shows that a refusal leaves it empty.
        EXPECT_FALSE(ukeysim::ParsePlatformKeys(b.text, keys, error)) << b.text;
        // rfind(complaint, 0) == 0 tests that the error starts with the complaint, so the
        // "expected" case passes whatever follows that word.
        EXPECT_EQ(error.rfind(b.complaint, 0), 0u) << error;
        EXPECT_TRUE(keys.empty());
    }
}

TEST(PlatformKeys, InitFillsTheTableOfTheRegistrationFile) {
    std::vector<ukeysim::PlatformKey> keys;
    std::string error;
    ASSERT_TRUE(ukeysim::ParsePlatformKeys("3 " + kX + " " + kY + "\n", keys, error)) << error;
    ukeysim::PersonaliseOptions o;
    o.serial = "PK-01";
    o.user_pin = "123456";
    o.platform_keys = keys;
    ukeysim::CardState state;
    ASSERT_TRUE(ukeysim::Personalise(o, state, error)) << error;
    const auto& manager = state.apps[0].files.back();
    ASSERT_EQ(manager.name, "FILENAME_MANAGER");
    // The table starts at byte 1156 with 132 bytes per index, so index 3 begins at 1156 + 396 =
    // 1552.
    const std::size_t entry = 1156 + 132 * 3;
    // 64 written as a 4-byte little-endian length gives 40 00 00 00.
    EXPECT_EQ(testsupport::Hex(manager.data.data() + entry, 4), "40000000") << "length 64, little-endian";
    EXPECT_EQ(testsupport::Hex(manager.data.data() + entry + 4, 64), testsupport::Hex(keys[0].x.data(), 32) +
                                                                       testsupport::Hex(keys[0].y.data(), 32));
    EXPECT_EQ(testsupport::Hex(manager.data.data() + 1156, 4), "00000000") << "entry 0 stays empty";

    // The same options and state are reused, with only the PIN changed, so the refusal comes from
    // the PIN's length alone.
    o.user_pin = "12345";  // shorter than the console's PIN prompt accepts
    EXPECT_FALSE(ukeysim::Personalise(o, state, error));
}

}  // namespace
