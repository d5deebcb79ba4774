/*
 * Checks the software SM4, MAC, padding, PIN block and key-derivation helpers, the SM2 identity
 * preimage and the RSA DER conversion against standard vectors or against OpenSSL computing the
 * same value. Where a helper encrypts or hashes, the test rebuilds the expected result with
 * OpenSSL's EVP calls or with sm4_ecb_encrypt, which the first SM4 test checks, and compares.
 * Layout tests read fixed offsets in the returned buffers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "skf/crypto/soft_crypto.h"
#include "tests/support/hex.h"

using testsupport::Hex;
using namespace ukeylink;
using Vec = std::vector<uint8_t>;

namespace {

// The 16-byte key of the standard SM4 example, shared by every SM4 test here; the same bytes are
// also that example's plaintext.
const auto kKey = testsupport::Bytes("0123456789ABCDEFFEDCBA9876543210");

// Decrypts whole 16-byte blocks with OpenSSL's SM4-ECB and padding off, so the result has exactly
// the input length and can be read byte by byte.
Vec Sm4Decrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size());
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(Sm4, StandardVectorEncryptsInPlace) {
    auto block = testsupport::Bytes("0123456789ABCDEFFEDCBA9876543210");
    // The same pointer is both source and destination, so the test shows the helper works in
    // place.
    sm4_ecb_encrypt(block.size(), block.data(), block.data(), kKey.data());
    EXPECT_EQ(Hex(block), "681EDF34D206965E86B3E94F536E4246");
}

TEST(Sm4, CbcMacFollowsTheChainAndPadsAWholeBlock) {
    // Chain of SM4-MAC-1 (two whole blocks, IV 0) ends in F6125F72...; the padding block
    // 80 00 .. 00 is chained once more.
    const auto msg = testsupport::Bytes("000000000000000000000000000000000123456789ABCDEFFEDCBA9876543210");
    auto last = testsupport::Bytes("F6125F7275CE552C3A2BBCF533DE8A3B");
    // The padding block is 80 followed by fifteen zeros, so XOR with it changes only the first
    // byte before the final encryption.
    last[0] ^= 0x80;
    sm4_ecb_encrypt(16, last.data(), last.data(), kKey.data());
    const uint8_t iv[16] = {};
    bool ok = false;
    const auto mac = sm4_cbc_mac(msg.size(), iv, kKey.data(), msg.data(), &ok);
    EXPECT_TRUE(ok);
    // Only the first four bytes of the MAC are compared.
    EXPECT_EQ(Hex(mac.data(), 4), Hex(last.data(), 4));
}

TEST(Sm4, CbcMacUsesTheInitialValue) {
    // One block XOR IV = the SM4-1 plaintext, so the first chaining block is the SM4-1 answer.
    const auto iv = testsupport::Bytes("0123456789ABCDEFFEDCBA9876543210");
    const std::vector<uint8_t> zero_data(16, 0);
    auto second = testsupport::Bytes("681EDF34D206965E86B3E94F536E4246");
    // As in the previous test, the whole-block padding adds one more chaining step over the known
    // block.
    second[0] ^= 0x80;
    sm4_ecb_encrypt(16, second.data(), second.data(), kKey.data());
    const auto mac = sm4_cbc_mac(16, iv.data(), kKey.data(), zero_data.data());
    EXPECT_EQ(Hex(mac.data(), 4), Hex(second.data(), 4));
}

TEST(Sm4, CbcMacRefusesDataBeyondItsWorkBuffer) {
    // A message exactly as long as the work buffer is refused; ok starts true so the test proves
    // the call writes false.
    std::vector<uint8_t> big(kMacWorkBuffer, 1);
    const uint8_t iv[16] = {};
    bool ok = true;
    (void)sm4_cbc_mac(big.size(), iv, kKey.data(), big.data(), &ok);
    EXPECT_FALSE(ok);
}

TEST(Padding, Iso9797Method2) {
    struct Case {
        std::size_t in, out;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
    for (const auto& c : cases) {
        std::vector<uint8_t> b(c.in, 0xAB);
        // The return value is the new length, and the vector itself is resized to it.
        EXPECT_EQ(pad_9797_m2(b), c.out) << c.in;
        ASSERT_EQ(b.size(), c.out);
        EXPECT_EQ(b[c.in], 0x80) << c.in;
        for (std::size_t i = c.in + 1; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << c.in;
    }
}

TEST(PinBlock, LayoutAndSize) {
    struct Case {
        std::size_t length, blocks;
    } cases[] = {{8, 1}, {13, 1}, {14, 2}, {16, 2}, {29, 2}, {30, 3}};
    for (const auto& c : cases) {
        std::vector<uint8_t> pin(c.length);
        for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<uint8_t>('0' + i % 10);
        const SecretBytes block = pin_block(kKey.data(), pin.data(), pin.size());
        ASSERT_EQ(block.size(), c.blocks * 16) << c.length;
        // Decrypting with the same key recovers that layout; the zeros after 80 fill out the last
        // block.
        const auto plain = Sm4Decrypt(kKey, std::vector<uint8_t>(block.data(), block.data() + block.size()));
        EXPECT_EQ(plain[0], c.length);
        EXPECT_EQ(plain[1], 0);
        EXPECT_EQ(0, std::memcmp(plain.data() + 2, pin.data(), pin.size()));
        EXPECT_EQ(plain[2 + c.length], 0x80);
        for (std::size_t i = 3 + c.length; i < plain.size(); ++i) EXPECT_EQ(plain[i], 0);
    }
}

// SHA-1 of the data cut to its first 16 bytes, the length at which the PIN keys are compared.
Vec Sha1Of(const std::vector<uint8_t>& data) {
    uint8_t d[20];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha1(), nullptr);
    return Vec(d, d + 16);
}

TEST(PinKey, HashedLengthPerCommand) {
    // Zero-pads or cuts the PIN to n bytes, the input each key derivation is expected to hash.
    auto padded = [](std::string pin, std::size_t n) {
        std::vector<uint8_t> b(pin.begin(), pin.end());
        b.resize(n, 0);
        return b;
    };
    auto as_vec = [](const SecretBytes& s) { return std::vector<uint8_t>(s.data(), s.data() + s.size()); };
    // Four characters: 16 bytes hashed, the PIN and twelve zeros.
    EXPECT_EQ(as_vec(verify_pin_key("1234")), Sha1Of(padded("1234", 16)));
    // Twenty characters: 20 bytes in VerifyPin, 16 in ChangePin.
    const std::string twenty = "abcdefghijklmnopqrst";
    EXPECT_EQ(as_vec(verify_pin_key(twenty)), Sha1Of(padded(twenty, 20)));
    // ChangePin hashes only 16 bytes, so the twenty-character PIN is cut to its first 16 there,
    // while VerifyPin keeps all 20.
    EXPECT_EQ(as_vec(change_pin_key(twenty)), Sha1Of(padded(twenty, 16)));
    // Cut to 32 characters.
    const std::string forty(40, 'x');
    EXPECT_EQ(as_vec(verify_pin_key(forty)), Sha1Of(padded(std::string(32, 'x'), 32)));
    // SHA-1 itself: FIPS 180 "abc".
    const std::string abc = "abc";
    // Unlike the PIN keys, sha1 returns the full 20-byte digest.
    const auto d = sha1(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
    EXPECT_EQ(Hex(d.data(), d.size()), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(Sm2Identity, PreimageLayout) {
    const auto id = testsupport::Bytes("31323334353637383132333435363738");
    std::vector<uint8_t> x(32, 0xAA), y(32, 0xBB);
    const auto pre = sm2_identity_preimage(id.data(), id.size(), x.data(), y.data());
    // Two length bytes, the ID and six 32-byte values (curve a, b, Gx, Gy, then the public x and
    // y) make 194 bytes beyond the ID.
    ASSERT_EQ(pre.size(), id.size() + 194);
    EXPECT_EQ(pre[0], 0x00);
    // The first two bytes give the ID length in bits: 16 bytes are 128, written 00 80.
    EXPECT_EQ(pre[1], 0x80);
    // Offset 18 follows the 2 length bytes and the 16-byte ID; Gy lies three 32-byte fields later
    // at 114, and x one field after that at 146.
    EXPECT_EQ(Hex(pre.data() + 18, 4), "FFFFFFFE");                          // a
    EXPECT_EQ(Hex(pre.data() + 18 + 96, 4), "BC3736A2");                    // Gy
    EXPECT_EQ(pre[18 + 128], 0xAA);
    EXPECT_EQ(pre.back(), 0xBB);
}

TEST(RsaDer, ConvertsAKeyAndRejectsGarbage) {
    // A fresh 1024-bit key on each run, so only layout properties are checked, never fixed bytes.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    ASSERT_NE(pkey, nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(pkey, &der);
    ASSERT_GT(len, 0);
    std::vector<uint8_t> blob(kRsaPrivateBlobSize);
    EXPECT_EQ(rsa_der_to_blob(der, static_cast<std::size_t>(len), blob.data()), 0);
    uint32_t alg = 0, bits = 0;
    std::memcpy(&alg, blob.data(), 4);
    std::memcpy(&bits, blob.data() + 4, 4);
    // The algorithm and bit count are read in host byte order from the first 8 bytes.
    EXPECT_EQ(alg, 0x00010000u);
    EXPECT_EQ(bits, 1024u);
    // 128-byte modulus right-aligned in 256: the first 128 bytes zero, the top bit set after.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(blob[8 + i], 0);
    EXPECT_NE(blob[8 + 128] & 0x80, 0);
    // The public exponent follows the 256-byte modulus at 8 + 256 = 264, in four bytes, and is
    // 65537 for an OpenSSL-generated key.
    EXPECT_EQ(Hex(blob.data() + 264, 4), "00010001");
    // p: 64 bytes right-aligned in its 128-byte field.
    const std::size_t prime1 = 8 + 256 + 4 + 256;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(blob[prime1 + i], 0);
    EXPECT_NE(blob[prime1 + 64] & 0x80, 0);
    OPENSSL_free(der);
    EVP_PKEY_free(pkey);

    const auto garbage = testsupport::Bytes("3003020100");
    // Input that does not parse as a private key returns 1 instead of 0.
    EXPECT_EQ(rsa_der_to_blob(garbage.data(), garbage.size(), blob.data()), 1);
}

}  // namespace
