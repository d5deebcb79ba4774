/*
 * Checks the SM2 key, signature and encryption routines against the recommended-curve examples and
 * against inputs altered to fail. Many tests start from VectorKey, which rebuilds the example key
 * pair from kD. They then either compare hex output with the constants at the top, or feed a
 * routine a copy with one byte or field changed and expect a specific Error. Results come back as
 * Result values, so each test checks success before dereferencing, and failure cases read error()
 * to pin down which check refused the input. Raw and DER forms are converted both ways, so each
 * format must give back the bytes it came from.
 */
#include "sim/crypto/sm2.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace simcrypto {
namespace {

using testsupport::Hex;

Bytes FromHex(std::string_view hex) { return testsupport::Bytes(hex); }
// Hex is given the data pointer and size so that SecretBytes results, such as PrivateKey(),
// compare as hex strings.
std::string HexOf(const SecretBytes& v) { return Hex(v.data(), v.size()); }

// The key of the recommended-curve signature and encryption examples.
const char* const kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
const char* const kX = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
const char* const kY = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
// kN serves below as the group order n and kP as the field prime p. The rejection cases build d =
// n, d = n-1 and x = p from them.
const char* const kN = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
const char* const kP = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";

// r and s are 32 bytes each. The raw signature form used throughout is their 64-byte concatenation
// r||s.
const char* const kSigR = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
const char* const kSigS = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";

// Raw ciphertext in C1||C3||C2 order: a 65-byte uncompressed point beginning with 04, a 32-byte
// SM3 value, then 19 bytes of C2. C2 has one byte per character of the 19-character plaintext
// checked in the decryption test.
const char* const kEncC1C3C2 =
    "0404EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73E858F9D81E5430A57B36DAAB8F950A"
    "3C64E6EE6A63094D99283AFF767E124DF059983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD87"
    "6621886CA989CA9C7D58087307CA93092D651EFA";
// The same ciphertext in DER, a SEQUENCE of 0x7C = 124 bytes. x is 02 20, since its first byte 04
// has the top bit clear. y is 02 21 00, since its first byte E8 needs a zero pad to stay positive.
// Then come 04 20 for the hash and 04 13 for the 19 cipher bytes: 34 + 35 + 34 + 21 = 124.
const char* const kEncDer =
    "307C022004EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73022100E858F9D81E5430A5"
    "7B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0042059983C18F809E262923C53AEC295D30383B54E39D6"
    "09D160AFCB1908D0BD8766041321886CA989CA9C7D58087307CA93092D651EFA";

// Builds the example key on the default curve. It uses EXPECT_TRUE rather than ASSERT_TRUE because
// gtest's fatal assertions only compile in functions returning void.
Sm2Key VectorKey() {
    auto key = Sm2Key::FromPrivate(FromHex(kD));
    EXPECT_TRUE(key) << ErrorText(key.error());
    return *key;
}

TEST(Sm2Key, FromPrivateDerivesThePublicPoint) {
    Sm2Key key = VectorKey();
    EXPECT_TRUE(key.HasPrivate());
    EXPECT_EQ(Hex(key.PublicX()), kX);
    EXPECT_EQ(Hex(key.PublicY()), kY);
    // The public point is the 65-byte uncompressed form 04 || X || Y.
    EXPECT_EQ(Hex(key.PublicPoint()), std::string("04") + kX + kY);
    EXPECT_EQ(HexOf(key.PrivateKey()), kD);

    // FromKeyPair must accept d together with the point it derives to. The mismatch case in
    // RejectsBadKeys checks the other direction.
    auto pair = Sm2Key::FromKeyPair(FromHex(kD), FromHex(kX), FromHex(kY));
    ASSERT_TRUE(pair);
    auto pub = Sm2Key::FromPublicPoint(key.PublicPoint());
    ASSERT_TRUE(pub);
    EXPECT_FALSE(pub->HasPrivate());
    EXPECT_EQ(pub->PublicX(), key.PublicX());
    EXPECT_FALSE(key.PublicOnly().HasPrivate());
}

TEST(Sm2Key, GeneratedKeysAreValidAndDistinct) {
    for (Curve curve : {Curve::kRecommended, Curve::kTest}) {
        // Two keys from the generator on the same curve must differ in X, or the random source has
        // repeated.
        auto a = Sm2Key::Generate(curve), b = Sm2Key::Generate(curve);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->PublicX(), b->PublicX());
        // Re-deriving from the exported halves must give the same key back.
        auto again = Sm2Key::FromKeyPair(a->PrivateKey(), a->PublicX(), a->PublicY(), curve);
        EXPECT_TRUE(again) << ErrorText(again.error());
    }
}

TEST(Sm2Key, RejectsBadKeys) {
    // The last byte of n is 0x23, so subtracting one there gives n-1 with no borrow. Flipping the
    // lowest bit of y gives a y the curve equation rejects for this x. Flipping the lowest bit of
    // d gives a scalar that no longer matches kX and kY.
    Bytes nMinus1 = FromHex(kN);
    nMinus1.back() -= 1;
    Bytes offCurveY = FromHex(kY);
    offCurveY.back() ^= 1;
    Bytes otherD = FromHex(kD);
    otherD.back() ^= 1;
    const Bytes zero(32, 0);
    // Replacing the 04 tag with 02 presents the uncompressed coordinates as a compressed point,
    // which FromPublicPoint must refuse.
    Bytes compressedTag = VectorKey().PublicPoint();
    compressedTag[0] = 0x02;

    // Each case is built when the table is initialized, so every constructor runs before the loop
    // checks it. The d = n-1 case expects kBadKey because SM2 private keys lie in [1, n-2]. The
    // last case puts a recommended-curve point on the test curve, where it does not satisfy that
    // curve's equation.
    struct {
        const char* what;
        Result<Sm2Key> got;
        Error want;
    } const cases[] = {
        {"d = 0", Sm2Key::FromPrivate(zero), Error::kBadKey},
        {"d = n-1", Sm2Key::FromPrivate(nMinus1), Error::kBadKey},
        {"d = n", Sm2Key::FromPrivate(FromHex(kN)), Error::kBadKey},
        {"d of 31 bytes", Sm2Key::FromPrivate(ByteView(FromHex(kD)).first(31)), Error::kBadLength},
        {"point off the curve", Sm2Key::FromPublic(FromHex(kX), offCurveY), Error::kBadPoint},
        {"x = p", Sm2Key::FromPublic(FromHex(kP), FromHex(kY)), Error::kBadPoint},
        {"(0, 0)", Sm2Key::FromPublic(zero, zero), Error::kBadPoint},
        {"compressed point tag", Sm2Key::FromPublicPoint(compressedTag), Error::kBadPoint},
        {"point of 63 bytes", Sm2Key::FromPublicPoint(ByteView(VectorKey().PublicPoint()).first(63)),
         Error::kBadLength},
        {"d and P disagree", Sm2Key::FromKeyPair(otherD, FromHex(kX), FromHex(kY)), Error::kBadKey},
        {"vector point on the test curve", Sm2Key::FromPublic(FromHex(kX), FromHex(kY), Curve::kTest),
         Error::kBadPoint},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.got) << c.what;
        EXPECT_EQ(c.got.error(), c.want) << c.what << ": " << ErrorText(c.got.error());
    }
}

// Z is the SM3 hash over the identifier's bit length, the identifier, the curve parameters and the
// public key, and e is SM3(Z || M). The cases fix both for one key per curve, with the same
// message.
TEST(Sm2Z, KnownAnswersOnBothCurves) {
    struct {
        Curve curve;
        const char *d, *id, *z, *e;
    } const cases[] = {
        {Curve::kRecommended, kD, "31323334353637383132333435363738",
         "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3",
         "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640"},
        {Curve::kTest, "128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263",
         "414C494345313233405941484F4F2E434F4D",
         "F4A38489E32B45B6F876E3AC2168CA392362DC8F23459C1D1146FC3DBFB7BC9A",
         "B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76"},
    };
    const Bytes message = FromHex("6D65737361676520646967657374");
    for (const auto& c : cases) {
        auto key = Sm2Key::FromPrivate(FromHex(c.d), c.curve);
        ASSERT_TRUE(key);
        auto z = ComputeZ(*key, FromHex(c.id));
        auto e = ComputeE(*key, message, FromHex(c.id));
        ASSERT_TRUE(z && e);
        EXPECT_EQ(Hex(*z), c.z);
        EXPECT_EQ(Hex(*e), c.e);
    }
    // The default identifier is the 16-digit one.
    EXPECT_EQ(Hex(*ComputeZ(VectorKey())), cases[0].z);
    // 8192 bytes are 65536 bits, one more than the two-byte bit-length field in Z can hold, so the
    // identifier is refused with kBadLength.
    EXPECT_EQ(ComputeZ(VectorKey(), Bytes(8192, 'a')).error(), Error::kBadLength);
}

TEST(Sm2Sign, PublishedSignatureVerifiesAndRoundTrips) {
    const Sm2Key key = VectorKey();
    const Sm2Key pub = key.PublicOnly();
    const Bytes message = FromHex("6D65737361676520646967657374");
    // The published r and s are joined into the raw 64-byte form that Verify and SignatureToDer
    // take.
    const Bytes published = FromHex(std::string(kSigR) + kSigS);
    EXPECT_TRUE(Verify(pub, message, published));
    // VerifyDigest with the e computed from the public key must agree with Verify, which hashes Z
    // and the message itself.
    EXPECT_TRUE(VerifyDigest(pub, *ComputeE(pub, message), published));

    auto der = SignatureToDer(published);
    ASSERT_TRUE(der);
    // Both r (first byte F5) and s (first byte B1) have the top bit set, so each DER INTEGER gets
    // a zero pad. Each is 02 21 00 plus 32 bytes, 35 bytes in all, and the SEQUENCE length is 0x46
    // = 70.
    EXPECT_EQ(Hex(*der), std::string("3046022100") + kSigR + "022100" + kSigS);
    auto raw = SignatureFromDer(*der);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, published);

    // Signing draws a fresh random value, so the result is not compared with the published
    // signature. It must instead be 64 bytes long and verify under the same identifier.
    auto sig = Sign(key, message, IdOf("ALICE123@YAHOO.COM"));
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), kSm2SignatureSize);
    EXPECT_TRUE(Verify(pub, message, *sig, IdOf("ALICE123@YAHOO.COM")));
    EXPECT_FALSE(Verify(pub, message, *sig));  // another identifier, another Z

    // SignDigest and VerifyDigest take the 32-byte value as given. A plain SM3 of the message with
    // no Z therefore still round-trips, as long as both sides use it.
    const Bytes digest = Sm3(message);
    auto dsig = SignDigest(key, digest);
    ASSERT_TRUE(dsig);
    EXPECT_TRUE(VerifyDigest(pub, digest, *dsig));
}

TEST(Sm2Sign, RejectsWhatDoesNotCheck) {
    const Sm2Key key = VectorKey();
    const Bytes message = FromHex("6D65737361676520646967657374");
    const Bytes good = FromHex(std::string(kSigR) + kSigS);
    // Returns a copy of the good signature with the low bit of one byte flipped. Byte 0 lies in r
    // and byte 63 is the last byte of s.
    auto flipped = [&](std::size_t at) {
        Bytes s = good;
        s[at] ^= 1;
        return s;
    };
    // s = 0 and r = n both fall outside [1, n-1], and the last list entry is a 63-byte signature,
    // so every candidate in the loop must fail.
    Bytes zeroS = good;
    std::fill(zeroS.begin() + 32, zeroS.end(), 0);
    const Bytes rIsN = FromHex(std::string(kN) + kSigS);
    Bytes otherMessage = message;
    otherMessage[0] ^= 1;
    auto other = Sm2Key::Generate();
    ASSERT_TRUE(other);

    // A different message or a freshly generated key must each make the published signature fail.
    EXPECT_FALSE(Verify(key, otherMessage, good));
    EXPECT_FALSE(Verify(*other, message, good));
    for (const Bytes& sig : {flipped(0), flipped(63), zeroS, rIsN, Bytes(good.begin(), good.end() - 1)}) {
        EXPECT_FALSE(Verify(key, message, sig)) << Hex(sig);
    }
    // A 31-byte digest is refused here by VerifyDigest, and below by SignDigest with kBadLength.
    EXPECT_FALSE(VerifyDigest(key, ByteView(good).first(31), good));
    // A default-constructed key holds no point, so verification returns false.
    EXPECT_FALSE(Verify(Sm2Key{}, message, good));

    EXPECT_EQ(SignDigest(key, ByteView(good).first(31)).error(), Error::kBadLength);
    // The error tells the cases apart. A public-only key gives kNoPrivateKey and an empty key
    // gives kBadKey. A generated test-curve key gives kUnsupportedCurve, even though ComputeZ
    // accepts that curve.
    EXPECT_EQ(Sign(key.PublicOnly(), message).error(), Error::kNoPrivateKey);
    EXPECT_EQ(Sign(Sm2Key{}, message).error(), Error::kBadKey);
    auto testKey = Sm2Key::Generate(Curve::kTest);
    ASSERT_TRUE(testKey);
    EXPECT_EQ(Sign(*testKey, message).error(), Error::kUnsupportedCurve);

    // SignatureToDer checks the range of r and s, not only the length, so s = 0 and r = n fail
    // encoding. SignatureFromDer refuses any byte after the SEQUENCE.
    EXPECT_EQ(SignatureToDer(zeroS).error(), Error::kBadEncoding);
    EXPECT_EQ(SignatureToDer(rIsN).error(), Error::kBadEncoding);
    Bytes der = *SignatureToDer(good);
    der.push_back(0);
    EXPECT_EQ(SignatureFromDer(der).error(), Error::kBadEncoding);
}

TEST(Sm2Encrypt, PublishedCiphertextDecryptsAndConverts) {
    const Sm2Key key = VectorKey();
    const Bytes raw = FromHex(kEncC1C3C2);
    auto plain = Decrypt(key, raw);
    ASSERT_TRUE(plain) << ErrorText(plain.error());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "encryption standard");

    auto der = CipherToDer(raw);
    ASSERT_TRUE(der);
    EXPECT_EQ(Hex(*der), kEncDer);
    // Converting back must restore the exact raw bytes. That means adding back C1's 04 tag, which
    // DER does not carry, and dropping y's zero pad.
    auto back = CipherFromDer(*der);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);

    // The fields hold x and y without the 04 tag, 32 bytes each here, with hash as C3 and cipher
    // as C2.
    auto fields = ToEccCipherFields(raw);
    ASSERT_TRUE(fields);
    EXPECT_EQ(Hex(fields->x), "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73");
    EXPECT_EQ(Hex(fields->hash), "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
    EXPECT_EQ(Hex(fields->cipher), "21886CA989CA9C7D58087307CA93092D651EFA");
    // A blob carries x and y left-padded to 64 bytes.
    EccCipherFields padded = *fields;
    padded.x.insert(padded.x.begin(), 32, 0);
    padded.y.insert(padded.y.begin(), 32, 0);
    // The 32 leading zeros must be stripped and the 04 tag added back, for the padded fields to
    // join to the same raw bytes.
    auto joined = FromEccCipherFields(padded);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, raw);
}

TEST(Sm2Encrypt, RoundTripsThroughThePublicKey) {
    auto key = Sm2Key::Generate();
    ASSERT_TRUE(key);
    // The lengths cover one byte, half a KDF block, one byte past a 32-byte block and a long
    // message. Each ciphertext must be the fixed overhead plus the message length and begin with
    // C1's 04 tag.
    for (std::size_t len : {1u, 16u, 33u, 1000u}) {
        Bytes message(len);
        // Bytes are i * 7 truncated to eight bits, so a byte misplaced during decryption shows up
        // in the comparison.
        for (std::size_t i = 0; i < len; ++i) message[i] = static_cast<uint8_t>(i * 7);
        auto c = Encrypt(key->PublicOnly(), message);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->size(), kSm2CipherOverhead + len);
        EXPECT_EQ((*c)[0], 0x04);
        auto p = Decrypt(*key, *c);
        ASSERT_TRUE(p) << ErrorText(p.error());
        EXPECT_EQ(Bytes(p->begin(), p->end()), message);
    }
}

TEST(Sm2Encrypt, RejectsBadCiphertexts) {
    const Sm2Key key = VectorKey();
    const Bytes raw = FromHex(kEncC1C3C2);
    auto at = [&](std::size_t i) {
        Bytes c = raw;
        c[i] ^= 1;
        return c;
    };
    // The offsets follow the C1||C3||C2 layout. kSm2PointSize is where C3 starts, so flipping
    // there changes the first hash byte. One less flips the last byte of C1's y, and offset 0
    // flips the 04 tag. A ciphertext exactly kSm2CipherOverhead long has no C2 and fails on
    // length.
    struct {
        const char* what;
        Bytes cipher;
        Error want;
    } const cases[] = {
        {"tampered C3", at(kSm2PointSize), Error::kDecryptFailed},
        {"tampered C2", at(raw.size() - 1), Error::kDecryptFailed},
        {"C1 off the curve", at(kSm2PointSize - 1), Error::kBadPoint},
        {"C1 not uncompressed", at(0), Error::kBadPoint},
        {"no C2", Bytes(raw.begin(), raw.begin() + kSm2CipherOverhead), Error::kBadLength},
    };
    for (const auto& c : cases) {
        auto got = Decrypt(key, c.cipher);
        EXPECT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.want) << c.what << ": " << ErrorText(got.error());
    }
    // A public-only key cannot decrypt. Encrypting an empty message is refused rather than
    // producing a C2 of zero bytes.
    EXPECT_EQ(Decrypt(key.PublicOnly(), raw).error(), Error::kNoPrivateKey);
    EXPECT_EQ(Encrypt(key, {}).error(), Error::kBadLength);

    const Bytes der = FromHex(kEncDer);
    Bytes trailing = der;
    trailing.push_back(0);
    // The same DER with C3 one byte short. The hash OCTET STRING is 04 1F (31 bytes) and the
    // SEQUENCE length drops from 7C to 7B, so only the hash length is wrong.
    Bytes shortHash = FromHex(
        "307B022004EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73022100E858F9D81E5430A5"
        "7B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0041F59983C18F809E262923C53AEC295D30383B54E39D6"
        "09D160AFCB1908D0BD87041321886CA989CA9C7D58087307CA93092D651EFA");
    // Byte 38 is the pad after 30 7C, then 02 20 with 32 bytes of x, then 02 21: 2 + 2 + 32 + 2 =
    // 38.
    Bytes negativeY = der;
    negativeY[38] = 0x80;  // the 00 before y's high bit becomes a sign bit
    for (const Bytes& bad : {Bytes(der.begin(), der.end() - 1), trailing, shortHash, negativeY,
                             Bytes{0x30, 0x00}}) {
        EXPECT_EQ(CipherFromDer(bad).error(), Error::kBadEncoding) << Hex(bad);
    }
    // FromEccCipherFields checks the hash length itself, so a 31-byte hash fails with kBadLength.
    EccCipherFields fields = *ToEccCipherFields(raw);
    fields.hash.pop_back();
    EXPECT_EQ(FromEccCipherFields(fields).error(), Error::kBadLength);
}

}  // namespace
}  // namespace simcrypto
