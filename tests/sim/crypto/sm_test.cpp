/*
 * Tests SM3, SM4 in ECB, CBC and CBC-MAC use, the SM3-based KDF and the random source against
 * published answers and length rules. SM3 is checked three ways over the same input: one call, a
 * list of pieces, and a hasher fed byte by byte. Between them these cover buffering across pieces
 * and the reset done by Final. SM4 vectors reuse kKey as key, plaintext and IV. The CBC and
 * CBC-MAC outputs are tied together because they share their final block.
 */
#include "sim/crypto/sm.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace simcrypto {
namespace {

using testsupport::Hex;

Bytes FromHex(std::string_view hex) { return testsupport::Bytes(hex); }

std::string HexOf(const SecretBytes& v) { return Hex(v.data(), v.size()); }

const char* const kKey = "0123456789ABCDEFFEDCBA9876543210";

TEST(Sm3, KnownAnswers) {
    struct {
        const char* message;
        const char* digest;
    } const cases[] = {
        {"616263", "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
        {"61626364616263646162636461626364616263646162636461626364616263646162636461626364616263"
         "646162636461626364616263646162636461626364",
         "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
    };
    for (const auto& c : cases) {
        const auto msg = FromHex(c.message);
        EXPECT_EQ(Hex(Sm3(msg)), c.digest);
        // Pieces and the incremental hasher must give the same digest as one call.
        const ByteView v(msg);
        // Splitting after the first byte makes the hasher carry a partial block across the two
        // pieces.
        EXPECT_EQ(Hex(Sm3({v.first(1), v.subspan(1)})), c.digest);
        Sm3Hasher h;
        for (uint8_t b : msg) h.Update(ByteView(&b, 1));
        EXPECT_EQ(Hex(h.Final()), c.digest);
        // Final starts the hasher again.
        h.Update(msg);
        EXPECT_EQ(Hex(h.Final()), c.digest);
    }
}

TEST(Sm4, EcbAndCbcKnownAnswers) {
    const auto key = FromHex(kKey);
    const auto plain = FromHex(kKey);
    auto ecb = Sm4EcbEncrypt(key, plain);
    ASSERT_TRUE(ecb);
    EXPECT_EQ(Hex(*ecb), "681EDF34D206965E86B3E94F536E4246");
    auto back = Sm4EcbDecrypt(key, *ecb);
    ASSERT_TRUE(back);
    EXPECT_EQ(HexOf(*back), kKey);

    // Two copies of the block. The second ciphertext block, F6125F..., reappears as the CBC-MAC in
    // the next test.
    const auto two = FromHex("0123456789ABCDEFFEDCBA98765432100123456789ABCDEFFEDCBA9876543210");
    const auto iv = FromHex(kKey);
    auto cbc = Sm4CbcEncrypt(key, iv, two);
    ASSERT_TRUE(cbc);
    EXPECT_EQ(Hex(*cbc), "2677F46B09C122CC975533105BD4A22AF6125F7275CE552C3A2BBCF533DE8A3B");
    auto plainAgain = Sm4CbcDecrypt(key, iv, *cbc);
    ASSERT_TRUE(plainAgain);
    EXPECT_EQ(HexOf(*plainAgain), Hex(two));
}

// An empty IV acts as zero: one block with no IV gives the ECB ciphertext of that block. A zero
// block then kKey with no IV equals two kKey blocks under IV kKey, because in both cases E(0) is
// the first chained value and E(E(0) xor kKey) is the last. The MAC is that last block.
TEST(Sm4, CbcMacKnownAnswers) {
    struct Case {
        const char* iv;
        const char* message;
        const char* mac;
    } const cases[] = {
        {"", "000000000000000000000000000000000123456789ABCDEFFEDCBA9876543210",
         "F6125F7275CE552C3A2BBCF533DE8A3B"},
        {"", "0123456789ABCDEFFEDCBA9876543210", "681EDF34D206965E86B3E94F536E4246"},
        {kKey, "0123456789ABCDEFFEDCBA98765432100123456789ABCDEFFEDCBA9876543210",
         "F6125F7275CE552C3A2BBCF533DE8A3B"},
    };
    for (const auto& c : cases) {
        auto mac = Sm4CbcMac(FromHex(kKey), FromHex(c.message), FromHex(c.iv));
        ASSERT_TRUE(mac) << c.message;
        EXPECT_EQ(Hex(*mac), c.mac);
    }
}

TEST(Sm4, RejectsBadLengths) {
    const auto key = FromHex(kKey);
    const auto block = FromHex(kKey);
    // shortKey is 15 bytes and partial is 17, one short of and one past a 16-byte block.
    const auto shortKey = FromHex("0123456789ABCDEFFEDCBA98765432");
    const auto partial = FromHex("0123456789ABCDEFFEDCBA987654321000");
    EXPECT_EQ(Sm4EcbEncrypt(shortKey, block).error(), Error::kBadLength);
    EXPECT_EQ(Sm4EcbEncrypt(key, partial).error(), Error::kBadLength);
    EXPECT_EQ(Sm4EcbDecrypt(key, partial).error(), Error::kBadLength);
    EXPECT_EQ(Sm4CbcEncrypt(key, shortKey, block).error(), Error::kBadLength);
    // CBC decryption refuses an empty IV. Sm4CbcMac accepts an empty IV but refuses an empty
    // message.
    EXPECT_EQ(Sm4CbcDecrypt(key, {}, block).error(), Error::kBadLength);
    EXPECT_EQ(Sm4CbcMac(key, {}).error(), Error::kBadLength);
    EXPECT_EQ(Sm4CbcMac(key, partial).error(), Error::kBadLength);
    // Zero blocks is a whole number of blocks, so ECB on empty input succeeds with empty output.
    auto empty = Sm4EcbEncrypt(key, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The KDF against its definition, built from SM3 here, across a block boundary.
TEST(Kdf, MatchesCounterModeSm3) {
    const auto z = FromHex("C558B44BEE5301D9F52B44D939BB59584D75B9034DD6A9FC826872109A65739F");
    const uint8_t one[4] = {0, 0, 0, 1}, two[4] = {0, 0, 0, 2};
    // The expected stream is SM3(Z || 00000001) followed by SM3(Z || 00000002). A 40-byte request
    // therefore takes all 32 bytes of the first hash and 8 of the second, the first 80 hex
    // characters of expect.
    const std::string expect = Hex(Sm3({z, one})) + Hex(Sm3({z, two}));
    for (std::size_t len : {1u, 16u, 32u, 40u, 64u}) {
        auto k = Kdf(z, len);
        ASSERT_TRUE(k);
        EXPECT_EQ(HexOf(*k), expect.substr(0, 2 * len)) << len;
    }
    // A length of zero is valid and yields no bytes.
    auto none = Kdf(z, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Random, GivesFreshBytes) {
    auto a = RandomBytes(32), b = RandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two 32-byte draws that match would mean the source repeats.
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace simcrypto
