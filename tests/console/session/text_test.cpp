/*
 * Tests the UTF-8 and GBK conversions in both directions. Fixed pairs must round-trip byte for
 * byte, a long input must convert whole, and any text that cannot be converted must come back as
 * an empty optional rather than as partial output.
 */
#include "console/session/text.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

using namespace keldor;
using testsupport::Hex;

namespace {
// Reads the string's chars as raw bytes, so the GBK output can be compared as upper-case hex with
// the table below.
std::string HexOf(const std::string& s) { return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
}  // namespace

TEST(Gbk, RoundTrips) {
    // The empty case still has to give a value (an empty string), so an empty result and a failed
    // conversion stay distinct.
    struct {
        const char* utf8;
        const char* gbk;
    } cases[] = {
        {"", ""},
        {"VELD User", "56454C442055736572"},
        {"密码机", "C3DCC2EBBBFA"},
        {"获取设备当前时间，成功", "BBF1C8A1C9E8B1B8B5B1C7B0CAB1BCE4A3ACB3C9B9A6"},
        {"【QTX】", "A1BE515458A1BF"},
    };
    for (const auto& c : cases) {
        auto gbk = Utf8ToGbk(c.utf8);
        ASSERT_TRUE(gbk.has_value()) << c.utf8;
        EXPECT_EQ(HexOf(*gbk), c.gbk) << c.utf8;
        auto back = GbkToUtf8(*gbk);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.utf8);
    }
}

TEST(Gbk, LongTextGrowsTheBuffer) {
    std::string s;
    // Each "管理员" is three characters of two GBK bytes each, so 5000 copies must give 5000 × 6 =
    // 30000 bytes.
    for (int i = 0; i < 5000; ++i) s += "管理员";
    auto gbk = Utf8ToGbk(s);
    ASSERT_TRUE(gbk.has_value());
    EXPECT_EQ(gbk->size(), 5000u * 6);
    EXPECT_EQ(GbkToUtf8(*gbk), s);
}

TEST(Gbk, ConversionFailuresAreReported) {
    EXPECT_FALSE(Utf8ToGbk("emoji \xF0\x9F\x98\x80").has_value());  // not in GBK
    EXPECT_FALSE(Utf8ToGbk("한국어").has_value());                  // Hangul syllables: not in GBK
    EXPECT_FALSE(Utf8ToGbk("bad \xC3").has_value());                 // cut-off UTF-8
    EXPECT_FALSE(Utf8ToGbk("bad \xFF\xFE").has_value());             // not UTF-8 at all
    EXPECT_FALSE(GbkToUtf8("\xC3").has_value());                     // half a GBK character
    EXPECT_FALSE(GbkToUtf8("\x81\x20").has_value());                 // bad trail byte
}
