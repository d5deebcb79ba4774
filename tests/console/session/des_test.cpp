/*
 * Checks the DES and SHA-1 routines against known-answer vectors and edge cases. The key length
 * picks the cipher: 8 bytes for single DES, 16 or 24 for triple DES. Both directions work in ECB
 * over whole 8-byte blocks only and report the input length back as given. Sha1 writes a 20-byte
 * digest into the caller's buffer, or into a shared one when no buffer is passed, and returns the
 * buffer it wrote.
 */
#include "console/session/des.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/hex.h"

using testsupport::Bytes;
using testsupport::Hex;

namespace {

// One known-answer case: key, plaintext and expected ciphertext in hex, with an id that tags
// failure messages.
struct Vector {
    const char* id;
    const char* key;
    const char* plain;
    const char* cipher;
};

// Single DES (8-byte keys), two-key triple DES (16) and three-key triple DES (24).
const Vector kVectors[] = {
    {"DES-1", "0123456789ABCDEF", "4E6F77206973207468652074696D6520666F7220616C6C20",
     "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
    {"DES-2", "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"DES-3", "0123456789ABCDEF", "1111111111111111", "17668DFC7292532D"},
    {"DES-4", "1111111111111111", "0123456789ABCDEF", "8A5AE1F81AB8F2DD"},
    {"DES-5", "FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
    {"DES-6", "0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"DES-7", "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    {"DES-8", "3000000000000000", "1000000000000001", "958E6E627A05557B"},
    {"DES-9", "1111111111111111", "1111111111111111", "F40379AB9E0EC533"},
    {"DES-10", "0123456789ABCDEF", "0000000000000000", "D5D44FF720683D0D"},
    {"DES-11", "0123456789ABCDEF", "0123456789ABCDEF", "56CC09E7CFDC4CEF"},
    {"DES-12", "0123456789ABCDEF", "FEDCBA9876543210", "12C626AF058B433B"},
    {"DES-13", "0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"DES-14", "0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"DES-15", "0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"DES-16", "0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"DES-17", "0401010101010101", "0000000000000000", "C02FAFFEC989D1FC"},
    {"DES-18", "0201010101010101", "0000000000000000", "4615AA1D33E72F10"},
    {"DES-19", "1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"DES-20", "1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"TDES-1", "0123456789ABCDEFFEDCBA9876543210", "4E6F77206973207468652074696D6520666F7220616C6C20",
     "D80A0D8B2BAE5E4E6A0094171ABCFC2775D2235A706E232C"},
    {"TDES-2", "0123456789ABCDEF0123456789ABCDEF", "4E6F77206973207468652074696D6520666F7220616C6C20",
     "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
    {"TDES-3", "0000000000000000FFFFFFFFFFFFFFFF", "0000000000000000", "9295B59BB384736E"},
    {"TDES-4", "0000000000000000FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "C197F558748A20E7"},
    {"TDES-5", "FFFFFFFFFFFFFFFF0000000000000000", "0000000000000000", "3E680AA78B75DF18"},
    {"TDES-6", "FFFFFFFFFFFFFFFF0000000000000000", "FFFFFFFFFFFFFFFF", "6D6A4A644C7B8C91"},
    {"TDES-7", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
     "54686520717566636B2062726F776E20666F78206A756D70", "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"},
    {"TDES-8", "616263646566676831323334353637384142434445464748", "3030303030303030", "E461B759688BFF66"},
    {"TDES-9", "616263646566676831323334353637384142434445464748", "3132333435363738", "DBD092DEF834FF58"},
    {"TDES-10", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
     "4E6F77206973207468652074696D6520666F7220616C6C20", "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
};

}  // namespace

// Each vector is checked both ways: plaintext to its ciphertext, then ciphertext back to the
// plaintext. TDES-2 and TDES-10 repeat one 8-byte key, and their expected ciphertext equals that
// of DES-1 with the same key.
TEST(Des, StandardVectorsBothWays) {
    for (const auto& v : kVectors) {
        auto key = Bytes(v.key), plain = Bytes(v.plain), cipher = Bytes(v.cipher);
        // out is sized from the plaintext; ECB keeps the length, so it also holds the decryption.
        std::vector<uint8_t> out(plain.size());
        // -1 is a sentinel: a call that never sets outLen fails the length check.
        int outLen = -1;
        ASSERT_EQ(Crypto_DesEncryptDataECB_Raw(key.data(), static_cast<int>(key.size()), plain.data(),
                                               static_cast<int>(plain.size()), out.data(), &outLen), 0)
            << v.id;
        EXPECT_EQ(Hex(out), v.cipher) << v.id;
        EXPECT_EQ(outLen, static_cast<int>(plain.size())) << v.id;
        ASSERT_EQ(Crypto_DesDecryptDataECB_Raw(key.data(), static_cast<int>(key.size()), cipher.data(),
                                               static_cast<int>(cipher.size()), out.data(), &outLen), 0)
            << v.id;
        EXPECT_EQ(Hex(out), Hex(plain)) << v.id;
    }
}

TEST(Des, WholeBlocksOnlyAndTheLengthAsGiven) {
    auto key = Bytes("0123456789ABCDEF");
    // Read as 12 bytes: one whole block and a 4-byte tail.
    auto in = Bytes("0123456789ABCDEF A1A2A3A4");
    uint8_t out[12];
    // The 0x5A fill marks every byte the routine leaves alone.
    std::memset(out, 0x5A, sizeof out);
    int outLen = 0;
    ASSERT_EQ(Crypto_DesEncryptDataECB_Raw(key.data(), 8, in.data(), 12, out, &outLen), 0);
    // The reported length is the full 12, although only 8 bytes were encrypted.
    EXPECT_EQ(outLen, 12);
    EXPECT_EQ(Hex(out, 8), "56CC09E7CFDC4CEF");
    EXPECT_EQ(Hex(out + 8, 4), "5A5A5A5A");  // the tail is neither read nor written
}

// A 10-byte key is no valid length, but it is refused with -1 only when there is at least one full
// block to process. With 7 bytes of input there is none, so the call returns 0 and reports length
// 7.
TEST(Des, KeyLengthIsCheckedOnlyWhenThereIsABlock) {
    uint8_t key[10] = {};
    uint8_t in[8] = {}, out[8] = {};
    int outLen = 0;
    EXPECT_EQ(Crypto_DesEncryptDataECB_Raw(key, 10, in, 8, out, &outLen), -1);
    EXPECT_EQ(Crypto_DesDecryptDataECB_Raw(key, 10, in, 8, out, &outLen), -1);
    EXPECT_EQ(Crypto_DesEncryptDataECB_Raw(key, 10, in, 7, out, &outLen), 0);
    EXPECT_EQ(outLen, 7);
}

// Digests range from the empty message to a million 'a' characters, which spans many 64-byte SHA-1
// blocks.
TEST(Sha1, StandardVectors) {
    struct {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const auto& c : cases) {
        uint8_t out[20];
        auto* data = reinterpret_cast<const uint8_t*>(c.msg.data());
        // The returned pointer must be the caller's own buffer.
        EXPECT_EQ(keldor::Sha1(data, c.msg.size(), out), out);
        EXPECT_EQ(Hex(out, 20), c.digest);
        // Without a buffer the shared one is written and returned.
        EXPECT_EQ(Hex(keldor::Sha1(data, c.msg.size()), 20), c.digest);
    }
}
