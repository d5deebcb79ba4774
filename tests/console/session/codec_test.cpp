/*
 * Checks the block padding, its removal and the hex codec against fixed examples. PadBlock adds a
 * 0x80 marker and then zeros up to the next block boundary, always adding at least one byte, so a
 * full block gains a whole extra block. UnpadBlock reverses this and refuses malformed input
 * without writing its output length. The hex tests count in digits, not bytes, and check how an
 * odd count and a bad character are handled.
 */
#include "console/session/codec.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

using namespace keldor;
using testsupport::Bytes;
using testsupport::Hex;

namespace {

// Turns hex in and hex out. The 64-byte output buffer holds at most 64 padded bytes, which is
// enough for every input used here.
std::string Pad(int block, const std::string& hex) {
    auto in = Bytes(hex);
    uint8_t out[64];
    std::size_t n = 0;
    EXPECT_EQ(PadBlock(block, in.data(), in.size(), out, &n), 0);
    return Hex(out, n);
}

}  // namespace

TEST(PadBlock, AddsMarkerThenZerosToTheBlock) {
    EXPECT_EQ(Pad(8, "01020304050607"), "0102030405060780");
    // Eight bytes already fill the block, so the marker opens a second one, giving 16 bytes.
    EXPECT_EQ(Pad(8, "0102030405060708"), "01020304050607088000000000000000");
    EXPECT_EQ(Pad(16, "000102030405060708090A0B0C0D0E"), "000102030405060708090A0B0C0D0E80");
    // Empty input still gets one full block: the marker and seven zeros.
    EXPECT_EQ(Pad(8, ""), "8000000000000000");
    EXPECT_EQ(Pad(16, "41"), "41800000000000000000000000000000");
}

TEST(UnpadBlock, Cases) {
    struct Case {
        int block;
        const char* in;
        int rc;
        const char* out;
    } cases[] = {
        {8, "1122334441800000", 0, "11223344 41"},
        {8, "0102030405060780", 0, "01020304050607"},
        {8, "01020304050607088000000000000000", 0, "0102030405060708"},
        {16, "000102030405060708090A0B0C0D0E80", 0, "000102030405060708090A0B0C0D0E"},
        {8, "8000000000000000", 0, ""},
        {8, "1122334441420000", -1, ""},   // last non-zero byte is not the marker
        {8, "0000000000000000", -1, ""},   // no marker at all
        {8, "11223344418000", -1, ""},     // not a multiple of 8
        {8, "", -1, ""},
        // The marker must lie within the last block: a padding run longer than a block is refused.
        {8, "41800000000000000000000000000000", -1, ""},
    };
    for (const auto& c : cases) {
        auto in = Bytes(c.in);
        uint8_t out[64] = {};
        // n starts at a sentinel so a failed call can be shown to leave it untouched.
        std::size_t n = 12345;
        EXPECT_EQ(UnpadBlock(c.block, in.data(), in.size(), out, &n), c.rc) << c.in;
        if (c.rc == 0) {
            EXPECT_EQ(Hex(out, n), Hex(Bytes(c.out))) << c.in;
        } else {
            EXPECT_EQ(n, 12345u) << "nothing is written on failure: " << c.in;
        }
    }
}

TEST(PadBlock, RoundTripsEveryLength) {
    uint8_t data[40], padded[64], back[64];
    // Gives the 40 bytes distinct values rather than zeros.
    for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i * 37 + 1);
    for (int block : {8, 16}) {
        // Lengths 0 to 40 cover empty input, exact multiples of both block sizes and every
        // remainder in between.
        for (std::size_t len = 0; len <= 40; ++len) {
            std::size_t n = 0, m = 0;
            PadBlock(block, data, len, padded, &n);
            ASSERT_EQ(n % block, 0u);
            // Padding always lengthens the data, even when len is already a multiple of block.
            ASSERT_GT(n, len);
            ASSERT_EQ(UnpadBlock(block, padded, n, back, &m), 0) << len;
            ASSERT_EQ(Hex(back, m), Hex(data, len));
        }
    }
}

TEST(HexEncode, UpperCaseHighNibbleFirst) {
    const uint8_t b[] = {0x0A, 0xFF, 0x5c};
    char out[16];
    // The third argument counts hex digits, so 4 digits encode the first two bytes.
    EXPECT_EQ(HexEncode(b, out, 4), 0);
    EXPECT_STREQ(out, "0AFF");
    HexEncode(b, out, 6);
    EXPECT_STREQ(out, "0AFF5C");
    HexEncode(b, out, 5);  // odd: the high nibble of the last byte used
    EXPECT_STREQ(out, "0AFF5");
    HexEncode(b, out, 0);
    EXPECT_STREQ(out, "");
}

TEST(HexDecode, Cases) {
    struct Case {
        const char* text;
        std::size_t digits;
        int rc;
        const char* bytes;  // what was written
    } cases[] = {
        {"0aFf", 4, 0, "0AFF"},
        {"0AFF5C", 6, 0, "0AFF5C"},
        {"0AFF5C", 4, 0, "0AFF"},     // reads only the digit count
        {"0AF", 3, 0, "0AF0"},        // odd count: the high nibble
        {"0G12", 4, -1, ""},          // stops at the first bad character for good
        {"12 4", 4, -1, "12"},
        {"1234zz56", 8, -1, "1234"},
    };
    for (const auto& c : cases) {
        uint8_t out[8];
        // Every byte starts as 0xEE so that bytes the decoder did not write stay recognisable.
        std::fill(std::begin(out), std::end(out), 0xEE);
        EXPECT_EQ(HexDecode(c.text, out, c.digits), c.rc) << c.text;
        auto want = Bytes(c.bytes);
        // With "0AF" and 3 digits, the lone last digit fills a high nibble and the low nibble is
        // written as zero, giving 0A F0.
        EXPECT_EQ(Hex(out, want.size()), Hex(want)) << c.text;
        // Checks the byte just past the expected output. For "12 4", only 0x12 is written before
        // the space stops decoding.
        EXPECT_EQ(out[want.size()], 0xEE) << "nothing written past the good bytes: " << c.text;
    }
}
