// ukeylink through the real pcscd to ukey-sim: the functions the console imports, on their main
// paths and their errors, checked against OpenSSL where a result can be computed independently.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/crypto/sm2_exchange.h"
#include "skf/interface/skf.h"
#include "tests/support/hex.h"
#include "tests/support/pcsc_ukey.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::Hex;

// This is the raw code that SKF_OpenContainer is expected to return for a container name the
// application does not have.
constexpr ULONG kNotFoundContainer = 0x0B000035;

// Copies the characters without a terminator.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Returns a copy of a with b appended, which lets byte strings be built with +.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Parses the same NUL-separated list of names as the other test file, here from a raw pointer. It
// stops at an empty name or at size.
std::vector<std::string> Names(const char* list, ULONG size) {
    std::vector<std::string> out;
    for (ULONG i = 0; i < size && list[i];) {
        out.emplace_back(list + i);
        i += static_cast<ULONG>(out.back().size()) + 1;
    }
    return out;
}

// An OpenSSL SM2 public key from the 32-byte coordinates.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> OpenSslPublic(const uint8_t* x, const uint8_t* y) {
    // 65 bytes hold the uncompressed point: 04, then X, then Y.
    uint8_t point[65] = {4};
    std::memcpy(point + 1, x, 32);
    std::memcpy(point + 33, y, 32);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    // If any OpenSSL step fails, key stays null and the returned pointer is empty, which callers
    // check with ASSERT_TRUE.
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return {key, EVP_PKEY_free};
}

// OpenSSL's verification of a signature over the 32-byte digest e as it stands.
bool OpenSslVerifyDigest(EVP_PKEY* key, const Bytes& e, const uint8_t* r, const uint8_t* s) {
    // r and s are joined into a 64-byte r || s and DER-encoded, because EVP_PKEY_verify takes the
    // DER form. A failed encoding, context or verification all give false.
    auto der = simcrypto::SignatureToDer(Bytes(r, r + 32) + Bytes(s, s + 32));
    if (!der) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der->data(), der->size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The fixture plugs a key with serial SKF-TEST-01 and PIN kPin, then opens VELD_UKEY. Every
// container handle opened through Container is kept in containers_ so TearDown can close it.
class SkfUkeyTest : public ::testing::Test {
  protected:
    static constexpr const char* kPin = "123456";

    void SetUp() override {
        testsupport::VirtualKeyOptions options;
        options.serial = "SKF-TEST-01";
        options.pin = kPin;
        key_ = std::make_unique<testsupport::VirtualKey>(UKEY_SIM_PATH, options);
        ASSERT_TRUE(key_->Plug()) << key_->error();
        ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(key_->reader().c_str()), &dev_), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>("VELD_UKEY"), &app_), SAR_OK);
    }
    void TearDown() override {
        for (HANDLE h : containers_) SKF_CloseContainer(h);
        if (app_) SKF_CloseApplication(app_);
        if (dev_) SKF_DisConnectDev(dev_);
    }

    HANDLE Container(int index) {
        // Index 0 has no number in its name, so 0 gives "SM2_Container" and 3 gives
        // "SM2_Container3".
        std::string name = index == 0 ? "SM2_Container" : "SM2_Container" + std::to_string(index);
        HANDLE con = nullptr;
        EXPECT_EQ(SKF_OpenContainer(app_, name.data(), &con), SAR_OK) << name;
        // A failed open is recorded as a test failure by EXPECT_EQ, but only non-null handles are
        // kept for closing.
        if (con) containers_.push_back(con);
        return con;
    }
    ULONG Verify(const char* pin, ULONG* retry) { return SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(pin), retry); }

    std::unique_ptr<testsupport::VirtualKey> key_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    std::vector<HANDLE> containers_;
};

TEST_F(SkfUkeyTest, EnumeratesConnectsAndReportsDeviceInformation) {
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // The extra 4096 bytes leave room if the shared reader list grows between the sizing call and
    // this one. size is reset to the whole buffer before the second call.
    std::vector<char> list(size + 4096);
    size = static_cast<ULONG>(list.size());
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    auto names = Names(list.data(), size);
    EXPECT_NE(std::find(names.begin(), names.end(), key_->reader()), names.end());

    DEVINFO info{};
    ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
    EXPECT_STREQ(info.SerialNumber, "SKF-TEST-01");
    EXPECT_STREQ(info.Label, "VELD UKEY");
    EXPECT_EQ(info.HWVersion.major, 2);
    EXPECT_EQ(ULONG{info.MaxBufferSize}, 1024u);
    EXPECT_GT(ULONG{info.FreeSpace}, 0u);
    EXPECT_LT(ULONG{info.FreeSpace}, ULONG{info.TotalSpace});
    EXPECT_EQ(SKF_GetDevInfo(dev_, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));

    DEVHANDLE none = nullptr;
    // An unknown reader name is reported as SAR_DEVICE_REMOVED, not as a parameter error.
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("KX7000 no such reader"), &none), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    HAPPLICATION missing = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev_, const_cast<char*>("NO_SUCH_APP"), &missing),
              static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
}

TEST_F(SkfUkeyTest, PinsAreCountedChangedAndLocked) {
    ULONG retry = 99;
    EXPECT_EQ(Verify("654321", &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    // Each wrong PIN reports the tries left: 10 minus one.
    EXPECT_EQ(retry, 9u);
    retry = 99;
    ASSERT_EQ(Verify(kPin, &retry), SAR_OK);
    EXPECT_EQ(retry, 99u) << "left untouched on success";

    EXPECT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>("000000"), const_cast<char*>("abcdef12"), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    // The correct verify above put the count back to 10, so this wrong old PIN again leaves 9.
    EXPECT_EQ(retry, 9u);
    ASSERT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>(kPin), const_cast<char*>("abcdef12"), &retry), SAR_OK);
    EXPECT_EQ(Verify(kPin, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    ASSERT_EQ(Verify("abcdef12", &retry), SAR_OK);

    // Wrong PINs after the successful verify count down from 9 to 1. The tenth is refused as
    // locked, with 0 tries left.
    for (ULONG left = 9; left > 0; --left) {
        ASSERT_EQ(Verify("999999", &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
        EXPECT_EQ(retry, left);
    }
    EXPECT_EQ(Verify("999999", &retry), static_cast<ULONG>(SAR_PIN_LOCKED));
    EXPECT_EQ(retry, 0u);
    EXPECT_EQ(Verify("abcdef12", &retry), static_cast<ULONG>(SAR_PIN_LOCKED)) << "locked: the right PIN too";
}

TEST_F(SkfUkeyTest, OpensSixteenContainersAndReadsWritesFiles) {
    // Containers 0 through 15 all open; index 16 is the first name that does not exist.
    for (int i = 0; i < 16; ++i) ASSERT_NE(Container(i), nullptr);
    HANDLE none = nullptr;
    EXPECT_EQ(SKF_OpenContainer(app_, const_cast<char*>("SM2_Container16"), &none), kNotFoundContainer);

    // The base info can be read before any PIN; a role file cannot.
    Bytes base(140);
    // len goes in as the buffer's room and comes back as the bytes read, 140 here.
    ULONG len = 257;
    ASSERT_EQ(SKF_ReadFile(app_, const_cast<char*>("FILENAME_BASEINFO"), 0, 140, base.data(), &len), SAR_OK);
    EXPECT_EQ(len, 140u);
    EXPECT_STREQ(reinterpret_cast<char*>(base.data() + 24), "VELD User");
    Bytes record(4004);
    // The write is refused before login just like the read, so nothing is written to the file
    // before the PIN.
    len = 24592;
    EXPECT_EQ(SKF_ReadFile(app_, const_cast<char*>("FILENAME_KEYCIPHER"), 0, 4004, record.data(), &len),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(SKF_WriteFile(app_, const_cast<char*>("FILENAME_KEYCIPHER"), 0, record.data(), 4004),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));

    ULONG retry = 0;
    ASSERT_EQ(Verify(kPin, &retry), SAR_OK);
    // Across several commands (1024 bytes each), then read back whole and in part.
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 31 + 7);
    ASSERT_EQ(SKF_WriteFile(app_, const_cast<char*>("FILENAME_KEYCIPHER"), 0, record.data(), 4004), SAR_OK);
    Bytes back(4004);
    // len is reset to the room before each read, since the previous call replaced it with the
    // bytes read.
    len = 24592;
    ASSERT_EQ(SKF_ReadFile(app_, const_cast<char*>("FILENAME_KEYCIPHER"), 0, 4004, back.data(), &len), SAR_OK);
    EXPECT_EQ(len, 4004u);
    EXPECT_EQ(back, record);
    Bytes middle(1500);
    len = 1500;
    // The read starts at offset 1000 and is 1500 bytes long, so it crosses the 1024-byte boundary
    // between commands.
    ASSERT_EQ(SKF_ReadFile(app_, const_cast<char*>("FILENAME_KEYCIPHER"), 1000, 1500, middle.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(record.begin() + 1000, record.begin() + 2500), middle);
    // A read longer than the file ends at its end.
    Bytes all(8000);
    len = 8000;
    ASSERT_EQ(SKF_ReadFile(app_, const_cast<char*>("FILENAME_MANAGER"), 0, 8000, all.data(), &len), SAR_OK);
    // 2608 is 1156 + 132 × 11, the size of eleven entries (indices 0 to 10) at the offsets the
    // platform key test reads.
    EXPECT_EQ(len, 2608u);
    // Formatting's 4096 zero bytes fit the role files.
    Bytes zeros(4096, 0);
    EXPECT_EQ(SKF_WriteFile(app_, const_cast<char*>("FILENAME_KEYCIPHER"), 0, zeros.data(), 4096), SAR_OK);
    // An offset of 4000 plus 97 bytes reaches 4097, one byte past the 4096 that the previous write
    // showed to fit.
    EXPECT_EQ(SKF_WriteFile(app_, const_cast<char*>("FILENAME_AUTH"), 4000, zeros.data(), 97),
              static_cast<ULONG>(SAR_NO_ROOM));
    Bytes base_write(140, 0);
    EXPECT_EQ(SKF_WriteFile(app_, const_cast<char*>("NO_SUCH_FILE"), 0, base_write.data(), 140),
              static_cast<ULONG>(SAR_FILE_NOT_EXIST));
}

TEST_F(SkfUkeyTest, GeneratesSignsAndVerifiesWithOpenSsl) {
    HANDLE con = Container(3);
    ECCPUBLICKEYBLOB blob{};
    // Before login the card refuses key generation. The code is one of the library's own, not a
    // SAR_ value.
    EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), static_cast<ULONG>(UKEY_ERR_NOT_VERIFIED));
    ULONG retry = 0;
    ASSERT_EQ(Verify(kPin, &retry), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &blob), SAR_OK);
    EXPECT_EQ(ULONG{blob.BitLen}, 256u);

    ECCPUBLICKEYBLOB exported{};
    ULONG size = sizeof exported;
    ASSERT_EQ(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&exported), &size), SAR_OK);
    EXPECT_EQ(size, sizeof(ECCPUBLICKEYBLOB));
    EXPECT_EQ(0, std::memcmp(&exported, &blob, sizeof blob));
    size = sizeof exported;
    // Generation made only the signing pair (TRUE), so the exchange public key is not found.
    EXPECT_EQ(SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&exported), &size),
              static_cast<ULONG>(SAR_KEYNOTFOUNTERR));

    Bytes digest = simcrypto::Sm3(Text("challenge from the machine"));
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ECCSignData(con, digest.data(), 32, &sig), SAR_OK);
    auto pkey = OpenSslPublic(blob.XCoordinate + 32, blob.YCoordinate + 32);
    ASSERT_TRUE(pkey);
    EXPECT_TRUE(OpenSslVerifyDigest(pkey.get(), digest, sig.r + 32, sig.s + 32));
    // A 31-byte digest is refused; signing needs the full 32-byte SM3 value.
    EXPECT_EQ(SKF_ECCSignData(con, digest.data(), 31, &sig), static_cast<ULONG>(SAR_MODULUSLENERR));
    EXPECT_EQ(SKF_ExtECCVerify(dev_, &blob, digest.data(), 32, &sig), SAR_OK);

    // An outside signature (OpenSSL's key through the kit), verified by the key; a changed one is not.
    auto outside = simcrypto::Sm2Key::Generate();
    ASSERT_TRUE(outside);
    auto outside_sig = simcrypto::SignDigest(*outside, digest);
    ASSERT_TRUE(outside_sig);
    ECCPUBLICKEYBLOB outside_blob{};
    outside_blob.BitLen = 256;
    std::memcpy(outside_blob.XCoordinate + 32, outside->PublicX().data(), 32);
    std::memcpy(outside_blob.YCoordinate + 32, outside->PublicY().data(), 32);
    ECCSIGNATUREBLOB their{};
    std::memcpy(their.r + 32, outside_sig->data(), 32);
    std::memcpy(their.s + 32, outside_sig->data() + 32, 32);
    EXPECT_EQ(SKF_ExtECCVerify(dev_, &outside_blob, digest.data(), 32, &their), SAR_OK);
    // Flipping the lowest bit of s's last byte must make verification fail.
    their.s[63] ^= 1;
    EXPECT_NE(SKF_ExtECCVerify(dev_, &outside_blob, digest.data(), 32, &their), SAR_OK);
}

TEST_F(SkfUkeyTest, EncryptsToAnOutsideKeyThatOpenSslDecrypts) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(raw, nullptr);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> outside(raw, EVP_PKEY_free);
    uint8_t point[65];
    size_t point_len = 0;
    // OpenSSL gives the public key as the 65-byte uncompressed point, whose halves go
    // right-aligned into the blob.
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len), 1);
    ASSERT_EQ(point_len, 65u);
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, point + 1, 32);
    std::memcpy(blob.YCoordinate + 32, point + 33, 32);

    const Bytes plain = Text("session secret: 16");
    // The room past the struct holds C2, which has the same length as the plaintext, as the
    // CipherLen check below shows.
    std::vector<uint8_t> storage(sizeof(ECCCIPHERBLOB) + plain.size());
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(storage.data());
    ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &blob, const_cast<uint8_t*>(plain.data()), static_cast<ULONG>(plain.size()),
                                cipher),
              SAR_OK);
    ASSERT_EQ(ULONG{cipher->CipherLen}, plain.size());
    // The blob's parts are put back into 04 || X || Y || C3 || C2, which CipherToDer turns into
    // the DER form that OpenSSL decrypts.
    Bytes c1c3c2 = {4};
    c1c3c2 = c1c3c2 + Bytes(cipher->XCoordinate + 32, cipher->XCoordinate + 64) +
             Bytes(cipher->YCoordinate + 32, cipher->YCoordinate + 64) + Bytes(cipher->HASH, cipher->HASH + 32) +
             Bytes(cipher->Cipher, cipher->Cipher + cipher->CipherLen);
    auto der = simcrypto::CipherToDer(c1c3c2);
    ASSERT_TRUE(der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(raw, nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    Bytes out(plain.size() + 64);
    size_t out_len = out.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &out_len, der->data(), der->size()), 1);
    EVP_PKEY_CTX_free(ctx);
    out.resize(out_len);
    EXPECT_EQ(out, plain);
    // A null public key blob is refused with SAR_INVALIDPARAMERR.
    EXPECT_EQ(SKF_ExtECCEncrypt(dev_, nullptr, const_cast<uint8_t*>(plain.data()), 4, cipher),
              static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

TEST_F(SkfUkeyTest, AgreesTheSm4KeyOfTheKitsSponsor) {
    HANDLE con = Container(0);
    ULONG retry = 0;
    ASSERT_EQ(Verify(kPin, &retry), SAR_OK);
    ECCPUBLICKEYBLOB own{};
    // The card's own signing pair in container 0 takes part in the agreement.
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &own), SAR_OK);

    auto sponsor = simcrypto::Sm2Key::Generate();
    auto sponsor_temp = simcrypto::Sm2Key::Generate();
    ASSERT_TRUE(sponsor && sponsor_temp);
    auto blob_of = [](const simcrypto::Sm2Key& k) {
        ECCPUBLICKEYBLOB b{};
        b.BitLen = 256;
        std::memcpy(b.XCoordinate + 32, k.PublicX().data(), 32);
        std::memcpy(b.YCoordinate + 32, k.PublicY().data(), 32);
        return b;
    };
    ECCPUBLICKEYBLOB sponsor_blob = blob_of(*sponsor), sponsor_temp_blob = blob_of(*sponsor_temp), own_temp{};
    Bytes sponsor_id = Text("192.168.1.10"), own_id = Text("1234567812345678");
    HANDLE session = nullptr;
    // The card answers as responder. It takes the sponsor's long-term and temporary public keys
    // and both identities, returns its own temporary public key in own_temp, and keeps the agreed
    // SM4 key behind session.
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(con, SGD_SM4_ECB, &sponsor_blob, &sponsor_temp_blob, &own_temp,
                                                      own_id.data(), static_cast<ULONG>(own_id.size()),
                                                      sponsor_id.data(), static_cast<ULONG>(sponsor_id.size()),
                                                      &session),
              SAR_OK);
    auto own_pub = simcrypto::Sm2Key::FromPublic(Bytes(own.XCoordinate + 32, own.XCoordinate + 64),
                                                 Bytes(own.YCoordinate + 32, own.YCoordinate + 64));
    auto own_temp_pub = simcrypto::Sm2Key::FromPublic(Bytes(own_temp.XCoordinate + 32, own_temp.XCoordinate + 64),
                                                      Bytes(own_temp.YCoordinate + 32, own_temp.YCoordinate + 64));
    ASSERT_TRUE(own_pub && own_temp_pub);
    // The kit plays the initiator with the sponsor's private keys and the card's public keys. It
    // must arrive at the same 16-byte key the card holds.
    auto agreed = simcrypto::Sm2Exchange(simcrypto::ExchangeRole::kInitiator, {*sponsor, *sponsor_temp, sponsor_id},
                                         {*own_pub, *own_temp_pub, own_id}, 16);
    ASSERT_TRUE(agreed);
    const simcrypto::ByteView k{agreed->key.data(), agreed->key.size()};

    // The key encrypts a padded request; the kit decrypts it. The kit encrypts; the key decrypts.
    BLOCKCIPHERPARAM param{};
    const Bytes request = Text("0000000A the request of a device command, 40 bytes.");
    Bytes padded = request;
    padded.push_back(0x80);
    while (padded.size() % 16) padded.push_back(0);
    // param is all zeros; in ECB mode no IV is used.
    ASSERT_EQ(SKF_EncryptInit(session, param), SAR_OK);
    Bytes enc(padded.size());
    ULONG enc_len = static_cast<ULONG>(enc.size());
    ASSERT_EQ(SKF_Encrypt(session, padded.data(), static_cast<ULONG>(padded.size()), enc.data(), &enc_len), SAR_OK);
    ASSERT_EQ(enc_len, padded.size());
    auto kit_plain = simcrypto::Sm4EcbDecrypt(k, enc);
    ASSERT_TRUE(kit_plain);
    EXPECT_EQ(Bytes(kit_plain->begin(), kit_plain->end()), padded);

    auto reply = simcrypto::Sm4EcbEncrypt(k, padded);
    ASSERT_TRUE(reply);
    ASSERT_EQ(SKF_DecryptInit(session, param), SAR_OK);
    Bytes dec(reply->size());
    ULONG dec_len = static_cast<ULONG>(dec.size());
    ASSERT_EQ(SKF_Decrypt(session, reply->data(), static_cast<ULONG>(reply->size()), dec.data(), &dec_len), SAR_OK);
    dec.resize(dec_len);
    EXPECT_EQ(dec, padded);
    // 15 bytes are not a whole block, so the length is refused.
    EXPECT_EQ(SKF_Decrypt(session, reply->data(), 15, dec.data(), &dec_len), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(SKF_CloseHandle(session), SAR_OK);
    // Once closed, the session handle is invalid for any further call.
    EXPECT_EQ(SKF_EncryptInit(session, param), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(SkfUkeyTest, DigestWithIdentityMatchesOpenSslAndPlainDigests) {
    // OpenSSL signs M with the identifier (e = SM3(Z || M) inside OpenSSL); the key's digest of M
    // under the same public key and identifier must be that e, so OpenSSL's signature verifies
    // against it as a bare digest.
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(raw, nullptr);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
    uint8_t point[65];
    size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len), 1);
    const Bytes id = Text("1234567812345678"), message = Text("login challenge 0123456789");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // EVP_DigestSignInit_ex with SM3 and the identifier set below makes OpenSSL hash Z and then M
    // itself.
    ASSERT_EQ(EVP_DigestSignInit_ex(md, &pctx, "SM3", nullptr, nullptr, raw, nullptr), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()), 1);
    Bytes der(128);
    size_t der_len = der.size();
    ASSERT_EQ(EVP_DigestSign(md, der.data(), &der_len, message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
    der.resize(der_len);
    auto rs = simcrypto::SignatureFromDer(der);
    ASSERT_TRUE(rs);

    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, point + 1, 32);
    std::memcpy(blob.YCoordinate + 32, point + 33, 32);
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, &blob, const_cast<uint8_t*>(id.data()), static_cast<ULONG>(id.size()), &hash),
              SAR_OK);
    Bytes e(32);
    ULONG e_len = 32;
    ASSERT_EQ(SKF_Digest(hash, const_cast<uint8_t*>(message.data()), static_cast<ULONG>(message.size()), e.data(), &e_len),
              SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
    // The signature verifies only if the card's e is the same digest OpenSSL computed.
    EXPECT_TRUE(OpenSslVerifyDigest(raw, e, rs->data(), rs->data() + 32));

    struct Plain {
        ULONG alg;
        const char* name;
    };
    for (const Plain& p : {Plain{SGD_SM3, "SM3"}, Plain{SGD_SHA1, "SHA1"}, Plain{SGD_SHA256, "SHA256"}}) {
        ASSERT_EQ(SKF_DigestInit(dev_, p.alg, nullptr, nullptr, 0, &hash), SAR_OK) << p.name;
        // 3000 bytes need several commands. The 32-byte buffer fits every digest here, and SHA-1's
        // 20 bytes come back through got_len.
        Bytes big(3000);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
        Bytes got(32);
        ULONG got_len = 32;
        ASSERT_EQ(SKF_Digest(hash, big.data(), static_cast<ULONG>(big.size()), got.data(), &got_len), SAR_OK) << p.name;
        got.resize(got_len);
        Bytes want(EVP_MAX_MD_SIZE);
        unsigned int want_len = 0;
        EVP_Digest(big.data(), big.size(), want.data(), &want_len, EVP_get_digestbyname(p.name), nullptr);
        want.resize(want_len);
        EXPECT_EQ(Hex(got), Hex(want)) << p.name << " over several commands";
        SKF_CloseHandle(hash);
    }
}

TEST_F(SkfUkeyTest, GivesRandomBytes) {
    Bytes a(8), b(8), big(2500);
    ASSERT_EQ(SKF_GenRandom(dev_, a.data(), 8), SAR_OK);
    ASSERT_EQ(SKF_GenRandom(dev_, b.data(), 8), SAR_OK);
    EXPECT_NE(a, b);
    ASSERT_EQ(SKF_GenRandom(dev_, big.data(), static_cast<ULONG>(big.size())), SAR_OK);
    std::set<uint8_t> distinct(big.begin(), big.end());
    // 2500 bytes covering more than 200 of the 256 byte values is only a coarse check of
    // randomness.
    EXPECT_GT(distinct.size(), 200u) << "2500 random bytes take most byte values";
    // A null output buffer is refused with SAR_INVALIDPARAMERR.
    EXPECT_EQ(SKF_GenRandom(dev_, nullptr, 8), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

// A key with old hardware and firmware: the library adds its exchange delay and computes the SM2
// identity digest itself (the key refuses the public key in DigestInit); the digest is the same.
TEST(SkfUkeyOldFirmware, DigestWithIdentityIsTheSame) {
    testsupport::VirtualKeyOptions options;
    options.serial = "OLD-FW-01";
    // These serve arguments start the simulated key with old hardware and firmware versions.
    options.serve_args = {"--hw-version", "1.0", "--fw-version", "1.81"};
    testsupport::VirtualKey key(UKEY_SIM_PATH, options);
    ASSERT_TRUE(key.Plug()) << key.error();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(key.reader().c_str()), &dev), SAR_OK);
    DEVINFO info{};
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_EQ(info.HWVersion.major, 1);
    EXPECT_EQ(info.FirmwareVersion.major, 1);
    // Firmware "1.81" gives minor version 81, which is 0x51.
    EXPECT_EQ(info.FirmwareVersion.minor, 0x51);
    auto pub = simcrypto::Sm2Key::Generate();
    ASSERT_TRUE(pub);
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, pub->PublicX().data(), 32);
    std::memcpy(blob.YCoordinate + 32, pub->PublicY().data(), 32);
    const Bytes id = Text("1234567812345678"), message = Text("abc");
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, &blob, const_cast<uint8_t*>(id.data()), 16, &hash), SAR_OK);
    Bytes e(32);
    ULONG e_len = 32;
    ASSERT_EQ(SKF_Digest(hash, const_cast<uint8_t*>(message.data()), 3, e.data(), &e_len), SAR_OK);
    // The library's own identity digest must equal the kit's ComputeE over the same key, message
    // and identifier.
    EXPECT_EQ(Hex(e), Hex(*simcrypto::ComputeE(*pub, message, id)));
    SKF_CloseHandle(hash);
    SKF_DisConnectDev(dev);
}

TEST(SkfUkeyEvents, InsertionAndRemovalReachWaitForDevEvent) {
    testsupport::VirtualKeyOptions options;
    options.serial = "EVENT-01";
    options.among_readers = testsupport::kPcscWatchedReaders;
    testsupport::VirtualKey key(UKEY_SIM_PATH, options);
    // Claim the reader and make the image before anyone waits; the key goes in afterwards.
    ASSERT_TRUE(key.Plug()) << key.error();
    // Plug claims the reader and makes the image, and Stop takes the key out again, so that the
    // real insertion happens while someone is waiting.
    ASSERT_TRUE(key.Stop()) << key.error();
    // A listing forgets readers whose key went out; a key that another test left in this reader
    // would otherwise still count as known, and its successor would not be news.
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);

    // Other people's keys come and go in other readers: wait for ours.
    auto wait_for = [&](ULONG wanted) {
        return std::async(std::launch::async, [&key, wanted]() -> ULONG {
            for (;;) {
                std::vector<char> names(1280);
                ULONG len = static_cast<ULONG>(names.size());
                ULONG event = 0;
                const ULONG rv = SKF_WaitForDevEvent(names.data(), &len, &event);
                if (rv != SAR_OK) return rv;
                auto list = Names(names.data(), len);
                if (event == wanted && std::find(list.begin(), list.end(), key.reader()) != list.end()) return SAR_OK;
            }
        });
    };
    auto inserted = wait_for(1);
    // The sleep lets the wait start before the key goes in, so the insertion is not missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the wait is under way
    ASSERT_TRUE(key.Plug()) << key.error();
    // If the event never arrives, cancelling the wait ends the blocked call. get() then returns
    // its error instead of hanging.
    if (inserted.wait_for(std::chrono::seconds(20)) != std::future_status::ready) SKF_CancelWaitForDevEvent();
    EXPECT_EQ(inserted.get(), SAR_OK) << "insertion of " << key.reader();

    auto removed = wait_for(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(key.Stop()) << key.error();
    if (removed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) SKF_CancelWaitForDevEvent();
    EXPECT_EQ(removed.get(), SAR_OK) << "removal of " << key.reader();
    // A last cancel makes sure no wait is left pending after the test.
    SKF_CancelWaitForDevEvent();
}

}  // namespace
