// Application keys over TCP: symmetric keys, ZMK exchange, key pairs, files and requests.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/core_names.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "tests/sim/machine/fixture.h"

namespace qtxtest {
namespace {

// Exercises the application key commands of a simulator that already holds the test DMK: symmetric
// keys in numbered slots, keys composed from hex components, export and import under a zone master
// key, RSA and ECC key pairs, PEM, PKCS#12 and field-by-field private key imports, and certificate
// requests. Results are checked against OpenSSL. Requests mix big-endian numbers with fixed-width
// ASCII text. Label pads text with '*' to a width, 16 by default or 32 under feature code 12, so
// Label("Test") is "Test" plus twelve stars. WideLabelTest and NoFeatureTest only replace the
// simulator arguments.
std::string Label(const std::string& text, std::size_t width = 16) {
    std::string f(width, '*');
    f.replace(0, text.size(), text);
    return f;
}

// Writes every byte as two upper-case hex digits; the machine takes components in this form.
std::string Hex(const Bytes& b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

class KeysTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        c_ = PasswordSession();
        ASSERT_EQ(c_->Call(Request(0xC0005007)).status, 0u);  // the test DMK
    }
    // A label follows only for a non-zero index. Index 0 returns the key without storing it, and
    // that answer is 1 + 16 + 16 bytes.
    Answer Generate(uint32_t index, const std::string& type, char letter, const std::string& label = "") {
        Bytes req = Request(0xC0001003);
        Be32(req, index);
        Text(req, type);
        req.push_back(static_cast<uint8_t>(letter));
        if (index != 0) Text(req, Label(label));
        return c_->Call(req);
    }
    Answer Info(uint32_t index) {
        Bytes req = Request(0xC0001001);
        Be32(req, index);
        return c_->Call(req);
    }
    // The optional text prefix goes before the big-endian index.
    Answer WithIndex(uint32_t code, uint32_t index, const std::string& prefix = "") {
        Bytes req = Request(code);
        Text(req, prefix);
        Be32(req, index);
        return c_->Call(req);
    }
    std::unique_ptr<RawClient> c_;
};

TEST_F(KeysTest, SymmetricKeysAreStoredListedAndDeleted) {
    Answer a = Generate(5, "001", 'R', "Test");
    ASSERT_EQ(a.status, 0u);
    // The answer is the algorithm letter, 32 bytes not inspected here, then the 16-character check
    // value at offset 33.
    ASSERT_EQ(a.data.size(), 1u + 32u + 16u);
    EXPECT_EQ(a.data[0], 'R');
    std::string check = AsText(a.data, 33, 16);

    a = Info(5);
    ASSERT_EQ(a.status, 0u);
    // Info is the type and letter, the check value, the 16-byte label, then a 20-character update
    // time. Offset 36 + 4 is the dash after the year.
    ASSERT_EQ(a.data.size(), 3u + 1u + 16u + 16u + 20u);
    EXPECT_EQ(AsText(a.data, 0, 4), "001R");
    EXPECT_EQ(AsText(a.data, 4, 16), check);
    EXPECT_EQ(AsText(a.data, 20, 16), Label("Test"));
    EXPECT_EQ(a.data[36 + 4], '-') << "update time as YYYY-MM-DD";

    EXPECT_EQ(Generate(0, "000", 'Z').data.size(), 1u + 16u + 16u) << "not stored, no label";
    // Stored slots run from 1 to 2048: 2049 is refused while 2048 is accepted below.
    EXPECT_EQ(Generate(2049, "000", 'R', "x").status, 0xE0000609u);
    EXPECT_EQ(Generate(7, "000", 'K', "x").status, 0xE0000600u) << "unknown algorithm letter";
    ASSERT_EQ(Generate(2048, "000", 'N', "last").status, 0u);

    Answer map = c_->Call(Request(0xC0001000));
    // The map is 2048 bits, most significant bit first, with index 1 at 0x80 of byte 0. Index 5 is
    // therefore 0x80 >> 4 = 0x08. Index 2048 is bit 2047, the lowest bit of byte 255.
    ASSERT_EQ(map.data.size(), 256u);
    EXPECT_EQ(map.data[0], 0x08) << "index 5";
    EXPECT_EQ(map.data[255], 0x01) << "index 2048";

    EXPECT_EQ(WithIndex(0xC0001004, 5).status, 0u);
    // A second delete gives 45, the status Info also gives for an empty slot. 0xC0001005 then
    // empties every slot.
    EXPECT_EQ(WithIndex(0xC0001004, 5).status, 45u) << "no key there any more";
    EXPECT_EQ(Info(5).status, 45u);
    ASSERT_EQ(c_->Call(Request(0xC0001005)).status, 0u);
    EXPECT_EQ(c_->Call(Request(0xC0001000)).data, Bytes(256, 0));
}

TEST_F(KeysTest, ComposedKeyHasTheCheckValueOfItsComponents) {
    Bytes c1 = RandomBytes(16), c2 = RandomBytes(16), c3 = RandomBytes(16);
    Bytes key(16);
    for (int i = 0; i < 16; ++i) key[i] = c1[i] ^ c2[i] ^ c3[i];
    Bytes req = Request(0xC0001002);
    Be32(req, 9);
    // Compose text: type 000, letter R, the label, a count of 003, then each 16-byte component as
    // 32 hex characters.
    Text(req, "000R" + Label("Composed") + "003" + Hex(c1) + Hex(c2) + Hex(c3));
    Answer a = c_->Call(req);
    ASSERT_EQ(a.status, 0u);
    Bytes zero(16, 0);
    // The printed check value is the first eight bytes of SM4-ECB over a zero block under the XOR
    // of the components.
    Bytes cv = *simcrypto::Sm4EcbEncrypt(V(key), V(zero));
    EXPECT_EQ(AsText(a.data, 33, 16), Hex(Bytes(cv.begin(), cv.begin() + 8)));

    Bytes bad = Request(0xC0001002);
    Be32(bad, 0);
    // The third component keeps its 32-character length, but its last two characters are "G1". The
    // non-hex character is refused with 0xE0000707.
    Text(bad, "000R003" + Hex(c1) + Hex(c2) + Hex(c3).substr(0, 30) + "G1");
    EXPECT_EQ(c_->Call(bad).status, 0xE0000707u);
}

TEST_F(KeysTest, KeysTravelUnderAZoneMasterKey) {
    ASSERT_EQ(Generate(1, "000", 'X', "ZMK").status, 0u);
    ASSERT_EQ(Generate(2, "001", 'X', "PIN key").status, 0u);
    ASSERT_EQ(Generate(3, "001", 'R', "not a ZMK").status, 0u);
    std::string check = AsText(Info(2).data, 4, 16);

    Bytes exp = Request(0xC0001006);
    Text(exp, "A8001K0001K0002X");
    Answer a = c_->Call(exp);
    ASSERT_EQ(a.status, 0u);
    ASSERT_EQ(AsText(a.data, 0, 2), "00");
    // The answer is a two-character result code, the key under the ZMK, then a 16-character check
    // value. The middle is therefore size minus 2 + 16 = 18.
    std::string underZmk = AsText(a.data, 2, a.data.size() - 18);
    EXPECT_EQ(underZmk.size(), 33u);
    EXPECT_EQ(AsText(a.data, a.data.size() - 16, 16), check);

    Bytes imp = Request(0xC0001007);
    // Imports the exported text under ZMK slot 1 into K0004, with the five-character label
    // "copy2". A matching check value shows the key came through unchanged.
    Text(imp, "A6001K0001" + underZmk + "XK000405copy2");
    a = c_->Call(imp);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(AsText(a.data, 0, 2), "00");
    EXPECT_EQ(AsText(a.data, a.data.size() - 16, 16), check);
    EXPECT_EQ(AsText(Info(4).data, 4, 16), check) << "stored with the same key";

    Bytes notZmk = Request(0xC0001006);
    Text(notZmk, "A8001K0003K0002X");
    a = c_->Call(notZmk);
    // These failures show in the text result code, not the status. Slot 3, generated with letter
    // R, gives "26", and the missing slot 99 gives "45".
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(AsText(a.data, 0, 2), "26");
    Bytes missing = Request(0xC0001006);
    Text(missing, "A8001K0001K0099X");
    EXPECT_EQ(AsText(c_->Call(missing).data, 0, 2), "45");
}

TEST_F(KeysTest, KeyPairsAreRealAndListedByClass) {
    // The RSA pair goes in slot 1 with 1024 bits and exponent 65537. The answer is a big-endian
    // length n and n bytes that d2i_PublicKey must parse as an RSA key.
    Bytes req = Request(0xC0001012);
    Be32(req, 1);
    Be32(req, 1024);
    Be32(req, 65537);
    Text(req, Label("rsa"));
    Answer a = c_->Call(req);
    ASSERT_EQ(a.status, 0u);
    uint32_t n = ReadBe32(a.data, 0);
    const uint8_t* p = a.data.data() + 4;
    EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, n);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 1024);
    EVP_PKEY_free(pub);

    // The ECC pair goes in slot 2 with curve number 7. The answer is a 65-byte point that must
    // load as an SM2 public key.
    Bytes ecc = Request(0xC0001013);
    Be32(ecc, 2);
    Be32(ecc, 7);
    Text(ecc, Label("sm2"));
    a = c_->Call(ecc);
    ASSERT_EQ(a.status, 0u);
    ASSERT_EQ(ReadBe32(a.data, 0), 65u);
    EXPECT_TRUE(simcrypto::Sm2Key::FromPublicPoint(simcrypto::ByteView(a.data.data() + 4, 65)).ok());

    Bytes frp = Request(0xC0001013);
    Be32(frp, 3);
    Be32(frp, 1062);
    Text(frp, Label("x"));
    EXPECT_EQ(c_->Call(frp).status, 3u) << "a curve OpenSSL does not have";
    Bytes big = Request(0xC0001012);
    Be32(big, 65);
    Be32(big, 1024);
    Be32(big, 3);
    Text(big, Label("x"));
    EXPECT_EQ(c_->Call(big).status, 0xE0000609u) << "index 65 outside the normal mode's range";

    // Class "01" selects RSA pairs and "02" ECC pairs. RSA info gives bits, exponent, then the
    // label.
    Answer info = c_->Call([&] {
        Bytes r = Request(0xC000101B);
        Text(r, "01");
        Be32(r, 1);
        return r;
    }());
    ASSERT_EQ(info.status, 0u);
    EXPECT_EQ(ReadBe32(info.data, 0), 1024u);
    EXPECT_EQ(ReadBe32(info.data, 4), 65537u);
    EXPECT_EQ(AsText(info.data, 8, 16), Label("rsa"));

    Bytes pin = Request(0xC000101D);
    Text(pin, "02");
    Be32(pin, 2);
    Text(pin, Label("1234"));
    ASSERT_EQ(c_->Call(pin).status, 0u);
    Bytes ex = Request(0xC000101C);
    Text(ex, "02");
    Be32(ex, 2);
    info = c_->Call(ex);
    ASSERT_EQ(info.status, 0u);
    // Export info for ECC slot 2 is 60 bytes: the curve number, a 32-byte label field, 20 more
    // bytes, then a flag at offset 56. The flag is 1 once a PIN is set and 2 without one, as
    // WideLabelTest shows.
    ASSERT_EQ(info.data.size(), 4u + 32u + 20u + 4u);
    EXPECT_EQ(ReadBe32(info.data, 0), 7u);
    EXPECT_EQ(ReadBe32(info.data, 56), 1u) << "a PIN is set";

    Bytes map = Request(0xC000101A);
    Text(map, "02");
    // Same most-significant-first layout as the symmetric map, so slot 2 is 0x40.
    EXPECT_EQ(c_->Call(map).data.at(0), 0x40);
    Bytes del = Request(0xC0001014);
    Text(del, "01");
    Be32(del, 2);
    EXPECT_EQ(c_->Call(del).status, 45u) << "index 2 holds an SM2 key, not an RSA key";
}

TEST_F(KeysTest, ImportedPemKeyAndCertificateRequest) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    // The key is written as PEM encrypted with AES-128-CBC under "secret" and copied out of the
    // memory BIO as text.
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                       const_cast<char*>("secret")),
              1);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);

    // Request text: kind 02, the password length as two digits and the password, the PEM length as
    // four digits and the PEM, then slot 0003 with the six-character label "pemkey". For example
    // "secret" gives "0206secret".
    auto import = [&](const std::string& password) {
        char head[16];
        std::snprintf(head, sizeof head, "02%02zu", password.size());
        Bytes req = Request(0xC000A00B);
        Text(req, head + password);
        char flen[8];
        std::snprintf(flen, sizeof flen, "%04zu", pem.size());
        Text(req, flen + pem + "000306pemkey");
        return c_->Call(req);
    };
    EXPECT_NE(import("wrong").status, 0u);
    Answer a = import("secret");
    ASSERT_EQ(a.status, 0u);
    // The answer is a four-digit decimal length, then a public key that must equal OpenSSL's own
    // DER encoding of the generated key.
    uint32_t n = std::stoul(AsText(a.data, 0, 4));
    unsigned char* mine = nullptr;
    int mineLen = i2d_PublicKey(key, &mine);
    EXPECT_EQ(Bytes(a.data.begin() + 4, a.data.begin() + 4 + n), Bytes(mine, mine + mineLen));
    OPENSSL_free(mine);

    Bytes req = Request(0xC000A00D);
    // Certificate request for slot 3 with a 16-character subject. The answer is a four-digit
    // length, then a PEM request that must verify with the generated key.
    Text(req, "00030016CN=Test,O=Keldor");
    a = c_->Call(req);
    ASSERT_EQ(a.status, 0u);
    std::string text = AsText(a.data, 4, std::stoul(AsText(a.data, 0, 4)));
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509_REQ* csr = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(csr, nullptr);
    EXPECT_EQ(X509_REQ_verify(csr, key), 1) << "signed by the imported key";
    X509_REQ_free(csr);
    EVP_PKEY_free(key);

    Bytes missing = Request(0xC000A00D);
    Text(missing, "00090016CN=Test,O=Keldor");
    // Slot 9 holds no key and gives 45. The four-character subject "abcd" gets 0xFFFFFFFF.
    EXPECT_EQ(c_->Call(missing).status, 45u);
    Bytes badSubject = Request(0xC000A00D);
    Text(badSubject, "00030004abcd");
    EXPECT_EQ(c_->Call(badSubject).status, 0xFFFFFFFFu);
}

// Feature code 12: 32-byte labels and 256 key pair indexes.
class WideLabelTest : public KeysTest {
protected:
    // This replaces the fixture's arguments entirely, so the clock and lock settings are not
    // passed either.
    std::vector<std::string> Args() override { return {"--feature-code", "12"}; }
};

TEST_F(WideLabelTest, LabelsAreThirtyTwoBytesAndKeyPairsReach256) {
    Answer dmk = c_->Call(Request(0xC0000002));
    // Byte 41 of the DMK answer carries the feature code. Byte 40 is 0 here and 1 under code 0.
    EXPECT_EQ(dmk.data.at(40), 0);
    EXPECT_EQ(dmk.data.at(41), 12);
    std::string label = "a label longer than sixteen";
    Bytes req = Request(0xC0001003);
    Be32(req, 3);
    Text(req, "000X" + Label(label, 32));
    ASSERT_EQ(c_->Call(req).status, 0u);
    Answer a = Info(3);
    // With 32-byte labels, info is 3 + 1 + 16 + 32 + 20 = 72 bytes.
    ASSERT_EQ(a.data.size(), 3u + 1u + 16u + 32u + 20u);
    EXPECT_EQ(AsText(a.data, 20, 32), Label(label, 32));

    Bytes ecc = Request(0xC0001013);
    Be32(ecc, 256);
    Be32(ecc, 415);
    Text(ecc, Label("p256", 32));
    ASSERT_EQ(c_->Call(ecc).status, 0u);
    Bytes ex = Request(0xC000101C);
    Text(ex, "02");
    Be32(ex, 256);
    a = c_->Call(ex);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(AsText(a.data, 4, 32), Label("p256", 32));
    EXPECT_EQ(ReadBe32(a.data, 56), 2u) << "no PIN";
    Bytes beyond = Request(0xC0001013);
    Be32(beyond, 257);
    Be32(beyond, 415);
    Text(beyond, Label("x", 32));
    // 257 is one past the 256 key pair indexes this feature code allows.
    EXPECT_EQ(c_->Call(beyond).status, 0xE0000609u);
}

class NoFeatureTest : public KeysTest {
protected:
    std::vector<std::string> Args() override { return {"--feature-code", "0"}; }
};

TEST_F(NoFeatureTest, FeatureCodeZeroIsReportedByTheFlag) {
    Answer a = c_->Call(Request(0xC0000002));
    EXPECT_EQ(a.data.at(40), 1);
}

TEST_F(KeysTest, Pkcs12AndRsaFieldImports) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    unsigned char* mine = nullptr;
    int mineLen = i2d_PublicKey(key, &mine);
    Bytes expected(mine, mine + mineLen);
    OPENSSL_free(mine);
    // Reads the four-digit decimal length, then that many public key bytes.
    auto publicOf = [](const Answer& a) {
        uint32_t n = std::stoul(AsText(a.data, 0, 4));
        return Bytes(a.data.begin() + 4, a.data.begin() + 4 + n);
    };

    PKCS12* p12 = PKCS12_create("pw", "k", key, nullptr, nullptr, NID_aes_128_cbc, NID_aes_128_cbc, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    unsigned char* der = nullptr;
    int derLen = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    char head[16];
    // Kind 01 with password length 02 and "pw", then the DER length as four digits. The raw DER
    // follows, then the trailer "9999" and label length "00".
    std::snprintf(head, sizeof head, "0102pw%04d", derLen);
    Bytes req = Request(0xC000A00B);
    Text(req, head);
    req.insert(req.end(), der, der + derLen);
    OPENSSL_free(der);
    Text(req, "999900");
    Answer a = c_->Call(req);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(publicOf(a), expected);

    // The rsa_1310 fields: bits, m, e, d, then p, q, dp, dq, qinv of half the length.
    auto number = [&](const char* name, std::size_t len) {
        // BN_bn2binpad left-pads each number with zeros to its fixed width. n and d take 128 bytes
        // for a 1024-bit key; the five CRT values take 64.
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        Bytes b(len);
        BN_bn2binpad(bn, b.data(), static_cast<int>(len));
        BN_clear_free(bn);
        return b;
    };
    Bytes fields = Request(0xC000A00B);
    Text(fields, "031024");
    Put(fields, number(OSSL_PKEY_PARAM_RSA_N, 128));
    Be32(fields, 65537);
    Put(fields, number(OSSL_PKEY_PARAM_RSA_D, 128));
    for (const char* n : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        Put(fields, number(n, 64));
    }
    // The field block has no trailer yet, so it can be sent twice. It is stored once in slot 7
    // with label "fields", and sent again, corrupted, with "999900".
    Bytes stored = fields;
    Text(stored, "000706fields");
    a = c_->Call(stored);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(publicOf(a), expected);
    Bytes info = Request(0xC000101B);
    Text(info, "01");
    Be32(info, 7);
    EXPECT_EQ(AsText(c_->Call(info).data, 8, 16), Label("fields"));

    Bytes broken = fields;
    broken[200] ^= 0x40;  // inside d: the numbers no longer make a key
    Text(broken, "999900");
    // The changed bit makes the import fail with 0xE0000607.
    EXPECT_EQ(c_->Call(broken).status, 0xE0000607u);
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace qtxtest
