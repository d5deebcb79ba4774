// ukeylink's other functions against ukey-sim through pcscd: administration, files and containers,
// certificates, MACs, session-key export and import, and key-pair import. They prove that what the
// library sends is what the card expects for the commands the console does not use.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/crypto/sm2.h"
#include "skf/interface/skf.h"
#include "tests/support/pcsc_ukey.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Walks a list of NUL-terminated names. It stops at an empty name or at size, and each step skips
// the name plus its terminator. For example, "A\0BC\0\0" with size 7 gives {"A", "BC"}. The i <
// size test comes first, so list[size] is never read.
std::vector<std::string> Names(const std::vector<char>& list, ULONG size) {
    std::vector<std::string> out;
    for (ULONG i = 0; i < size && list[i];) {
        out.emplace_back(list.data() + i);
        i += static_cast<ULONG>(out.back().size()) + 1;
    }
    return out;
}

// The blob's 64-byte coordinate fields take the 32-byte coordinates right-aligned at offset 32.
// The upper halves stay zero from the value initialisation.
ECCPUBLICKEYBLOB BlobOf(const simcrypto::Sm2Key& k) {
    ECCPUBLICKEYBLOB b{};
    b.BitLen = 256;
    std::memcpy(b.XCoordinate + 32, k.PublicX().data(), 32);
    std::memcpy(b.YCoordinate + 32, k.PublicY().data(), 32);
    return b;
}

// An ECCCIPHERBLOB (with room for the cipher) from raw C1 || C3 || C2.
std::vector<uint8_t> CipherBlob(const Bytes& raw) {
    // raw starts with a 65-byte point (the 04 byte, X and Y) and a 32-byte C3, so 97 bytes come
    // before C2. A 6-byte message gives 103 bytes and len 6. raw must hold at least 97 bytes.
    const std::size_t len = raw.size() - 97;
    // The len extra bytes past the struct give Cipher room for all of C2.
    std::vector<uint8_t> storage(sizeof(ECCCIPHERBLOB) + len);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(storage.data());
    // Offset 1 skips the leading 04 byte of the point.
    std::memcpy(blob->XCoordinate + 32, raw.data() + 1, 32);
    std::memcpy(blob->YCoordinate + 32, raw.data() + 33, 32);
    std::memcpy(blob->HASH, raw.data() + 65, 32);
    const ULONG cipher_len = static_cast<ULONG>(len);
    std::memcpy(&blob->CipherLen, &cipher_len, 4);
    std::memcpy(blob->Cipher, raw.data() + 97, len);
    return storage;
}

// Every test plugs a fresh virtual key with serial SKF-MORE-01, connects to its reader and opens
// VELD_UKEY. TearDown closes the container, the application and the device in that order. Any test
// that closes con_ itself must set it back to null.
class SkfMoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::VirtualKeyOptions options;
        options.serial = "SKF-MORE-01";
        key_ = std::make_unique<testsupport::VirtualKey>(UKEY_SIM_PATH, options);
        ASSERT_TRUE(key_->Plug()) << key_->error();
        ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(key_->reader().c_str()), &dev_), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>("VELD_UKEY"), &app_), SAR_OK);
    }
    void TearDown() override {
        if (con_) SKF_CloseContainer(con_);
        if (app_) SKF_CloseApplication(app_);
        if (dev_) SKF_DisConnectDev(dev_);
    }
    void Login() {
        ULONG retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>("123456"), &retry), SAR_OK);
    }
    // Calls the enumerator twice: first with a null buffer to learn the size, then to fill a
    // buffer of that size. The result is split with Names.
    std::vector<std::string> List(ULONG (*fn)(HANDLE, LPSTR, ULONG*), HANDLE h) {
        ULONG size = 0;
        EXPECT_EQ(fn(h, nullptr, &size), SAR_OK);
        std::vector<char> list(size);
        EXPECT_EQ(fn(h, list.data(), &size), SAR_OK);
        return Names(list, size);
    }

    std::unique_ptr<testsupport::VirtualKey> key_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER con_ = nullptr;
};

TEST_F(SkfMoreTest, AdministersPinsApplicationsAndTheDevice) {
    ULONG max = 0, left = 0;
    BOOL is_default = FALSE;
    ASSERT_EQ(SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &is_default), SAR_OK);
    // A freshly plugged key reports a user PIN with 10 tries, all left, still at its default.
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(left, 10u);
    EXPECT_EQ(is_default, TRUE);
    ULONG retry = 0;
    // A wrong unblock code costs a try, so 9 are reported. The correct code "12345678" then sets
    // the user PIN to "fresh-pin", and the PIN is no longer the default afterwards.
    EXPECT_EQ(SKF_UnblockPIN(app_, const_cast<char*>("00000000"), const_cast<char*>("fresh-pin"), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 9u);
    ASSERT_EQ(SKF_UnblockPIN(app_, const_cast<char*>("12345678"), const_cast<char*>("fresh-pin"), &retry), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>("fresh-pin"), &retry), SAR_OK);
    ASSERT_EQ(SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &is_default), SAR_OK);
    EXPECT_EQ(is_default, FALSE);
    // Clearing the secure state undoes the login from VerifyPIN, so the protected FILENAME_AUTH
    // can no longer be read.
    ASSERT_EQ(SKF_ClearSecureState(app_), SAR_OK);
    Bytes record(64);
    ULONG len = 64;
    EXPECT_EQ(SKF_ReadFile(app_, const_cast<char*>("FILENAME_AUTH"), 0, 64, record.data(), &len),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));

    // Device authentication opens application management.
    BYTE random[8];
    // Device authentication takes the device's 8 random bytes, zero-padded to one 16-byte block
    // and SM4-ECB encrypted under the key that IdOf derives from the 16-character authentication
    // key. That ciphertext is what DevAuth accepts.
    ASSERT_EQ(SKF_GenRandom(dev_, random, 8), SAR_OK);
    Bytes block(16, 0);
    std::memcpy(block.data(), random, 8);
    const std::string auth_key = "1234567812345678";
    auto auth = simcrypto::Sm4EcbEncrypt(simcrypto::IdOf(auth_key), block);
    ASSERT_TRUE(auth);
    ASSERT_EQ(SKF_DevAuth(dev_, auth->data(), 16), SAR_OK);
    HAPPLICATION other = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev_, const_cast<char*>("SECOND_APP"), const_cast<char*>("admin-pin"), 5,
                                    const_cast<char*>("user-pin"), 5, SECURE_ANYONE_ACCOUNT, &other),
              SAR_OK);
    EXPECT_EQ(List(SKF_EnumApplication, dev_), (std::vector<std::string>{"VELD_UKEY", "SECOND_APP"}));
    // A second create under the same name is refused with SAR_APPLICATION_EXISTS rather than
    // opening the existing application.
    EXPECT_EQ(SKF_CreateApplication(dev_, const_cast<char*>("SECOND_APP"), const_cast<char*>("admin-pin"), 5,
                                    const_cast<char*>("user-pin"), 5, SECURE_ANYONE_ACCOUNT, &other),
              static_cast<ULONG>(SAR_APPLICATION_EXISTS));
    // The handle from the first create is closed before the application is deleted.
    SKF_CloseApplication(other);
    ASSERT_EQ(SKF_DeleteApplication(dev_, const_cast<char*>("SECOND_APP")), SAR_OK);
    EXPECT_EQ(List(SKF_EnumApplication, dev_), (std::vector<std::string>{"VELD_UKEY"}));

    ASSERT_EQ(SKF_SetLabel(dev_, const_cast<char*>("Relabelled")), SAR_OK);
    DEVINFO info{};
    ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "Relabelled");
    ULONG state = 0;
    // GetDevState takes the reader name, not a device handle.
    ASSERT_EQ(SKF_GetDevState(const_cast<char*>(key_->reader().c_str()), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));
}

TEST_F(SkfMoreTest, ManagesFilesContainersAndCertificates) {
    Login();
    // The new file is 300 bytes, readable by anyone and writable only by the user.
    ASSERT_EQ(SKF_CreateFile(app_, const_cast<char*>("EXTRA_FILE"), 300, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_OK);
    FILEATTRIBUTE attr{};
    ASSERT_EQ(SKF_GetFileInfo(app_, const_cast<char*>("EXTRA_FILE"), &attr), SAR_OK);
    EXPECT_EQ(ULONG{attr.FileSize}, 300u);
    EXPECT_EQ(ULONG{attr.ReadRights}, static_cast<ULONG>(SECURE_ANYONE_ACCOUNT));
    EXPECT_EQ(ULONG{attr.WriteRights}, static_cast<ULONG>(SECURE_USER_ACCOUNT));
    auto files = List(SKF_EnumFiles, app_);
    // Ten names with EXTRA_FILE last means the personalised application lists nine files and new
    // files are listed after them.
    EXPECT_EQ(files.size(), 10u);
    EXPECT_EQ(files.back(), "EXTRA_FILE");
    ASSERT_EQ(SKF_DeleteFile(app_, const_cast<char*>("EXTRA_FILE")), SAR_OK);
    EXPECT_EQ(SKF_GetFileInfo(app_, const_cast<char*>("EXTRA_FILE"), &attr), static_cast<ULONG>(SAR_FILE_NOT_EXIST));

    ASSERT_EQ(SKF_CreateContainer(app_, const_cast<char*>("Extra container"), &con_), SAR_OK);
    ULONG type = 9;
    ASSERT_EQ(SKF_GetContainerType(con_, &type), SAR_OK);
    // An empty container reports type 0, and type 2 once it holds an SM2 pair.
    EXPECT_EQ(type, 0u);
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &pub), SAR_OK);
    ASSERT_EQ(SKF_GetContainerType(con_, &type), SAR_OK);
    EXPECT_EQ(type, 2u);
    // The 16 personalised containers plus the new one make 17. The count drops back to 16 after
    // the delete below.
    EXPECT_EQ(List(SKF_EnumContainer, app_).size(), 17u);

    Bytes cert(600);
    // i ^ 0x5A gives bytes that change along the certificate, so a shifted or truncated round trip
    // would not compare equal.
    for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i ^ 0x5A);
    ASSERT_EQ(SKF_ImportCertificate(con_, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
    Bytes back(1000);
    ULONG back_len = static_cast<ULONG>(back.size());
    ASSERT_EQ(SKF_ExportCertificate(con_, TRUE, back.data(), &back_len), SAR_OK);
    back.resize(back_len);
    EXPECT_EQ(back, cert);
    back_len = 1000;
    // Only the signing certificate (TRUE) was imported, so asking for the other one (FALSE) finds
    // nothing.
    EXPECT_EQ(SKF_ExportCertificate(con_, FALSE, back.data(), &back_len), static_cast<ULONG>(SAR_CERTNOTFOUNTERR));

    // The container is closed and con_ cleared before the delete, so TearDown does not close the
    // handle a second time.
    SKF_CloseContainer(con_);
    con_ = nullptr;
    ASSERT_EQ(SKF_DeleteContainer(app_, const_cast<char*>("Extra container")), SAR_OK);
    EXPECT_EQ(List(SKF_EnumContainer, app_).size(), 16u);
}

TEST_F(SkfMoreTest, MacsExportsImportsAndDecrypts) {
    Login();
    // A MAC under a key given in clear, against the kit's CBC-MAC.
    const Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    HANDLE sym = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<uint8_t*>(key.data()), SGD_SM4_CBC, &sym), SAR_OK);
    // The value initialisation leaves the 16-byte IV all zeros.
    BLOCKCIPHERPARAM param{};
    param.IVLen = 16;
    HANDLE mac = nullptr;
    ASSERT_EQ(SKF_MacInit(sym, &param, &mac), SAR_OK);
    Bytes data(48);
    // 48 bytes make exactly three SM4 blocks, filled with 0, 3, 6 and so on.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(3 * i);
    Bytes got(16);
    ULONG got_len = 16;
    ASSERT_EQ(SKF_Mac(mac, data.data(), static_cast<ULONG>(data.size()), got.data(), &got_len), SAR_OK);
    auto want = simcrypto::Sm4CbcMac(key, data);
    ASSERT_TRUE(want);
    EXPECT_EQ(got, *want);
    SKF_CloseHandle(mac);
    SKF_CloseHandle(sym);

    // An exchange pair put in clear, a session key exported to it and imported back.
    ASSERT_EQ(SKF_OpenContainer(app_, const_cast<char*>("SM2_Container7"), &con_), SAR_OK);
    auto exchange = simcrypto::Sm2Key::Generate();
    ASSERT_TRUE(exchange);
    ECCPUBLICKEYBLOB pub = BlobOf(*exchange);
    ECCPRIVATEKEYBLOB pri{};
    pri.BitLen = 256;
    auto d = exchange->PrivateKey();
    // The private key sits right-aligned in the 64-byte field, like the coordinates.
    std::memcpy(pri.PrivateKey + 32, d.data(), 32);
    ASSERT_EQ(SKF_ImportExtECCKeyPair(con_, FALSE, &pub, &pri), SAR_OK);
    // The blob gets 64 spare bytes for the cipher, more than the 16 that the SM4 session key
    // takes.
    std::vector<uint8_t> wrapped(sizeof(ECCCIPHERBLOB) + 64);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data());
    HANDLE exported = nullptr, imported = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(con_, SGD_SM4_ECB, &pub, blob, &exported), SAR_OK);
    ASSERT_EQ(ULONG{blob->CipherLen}, 16u);
    // The buffer is cut down so the length given to ImportSessionKey covers only the blob with its
    // 16 cipher bytes.
    wrapped.resize(sizeof(ECCCIPHERBLOB) - 1 + 16);
    ASSERT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), &imported),
              SAR_OK);
    BLOCKCIPHERPARAM ecb{};
    // The handles from export and import must hold the same key. 32 bytes are two ECB blocks, so
    // no padding is needed for one to undo the other.
    Bytes plain(32, 0x3C), enc(32), dec(32);
    ULONG enc_len = 32, dec_len = 32;
    ASSERT_EQ(SKF_EncryptInit(exported, ecb), SAR_OK);
    ASSERT_EQ(SKF_Encrypt(exported, plain.data(), 32, enc.data(), &enc_len), SAR_OK);
    ASSERT_EQ(SKF_DecryptInit(imported, ecb), SAR_OK);
    ASSERT_EQ(SKF_Decrypt(imported, enc.data(), 32, dec.data(), &dec_len), SAR_OK);
    EXPECT_EQ(dec, plain);

    // Decryption with the exchange pair of something the kit encrypted to it.
    auto cipher = simcrypto::Encrypt(*exchange, Bytes{'s', 'e', 'c', 'r', 'e', 't'});
    ASSERT_TRUE(cipher);
    auto storage = CipherBlob(*cipher);
    Bytes out(16);
    ULONG out_len = 16;
    // The 16-byte output buffer is larger than the 6-byte secret, and out_len then trims the
    // result to the plaintext's length.
    ASSERT_EQ(SKF_ECCPrvKeyDecrypt(con_, FALSE, reinterpret_cast<ECCCIPHERBLOB*>(storage.data()), out.data(), &out_len),
              SAR_OK);
    out.resize(out_len);
    EXPECT_EQ(out, (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
}

TEST_F(SkfMoreTest, ImportsAnEnvelopedKeyPair) {
    Login();
    ASSERT_EQ(SKF_OpenContainer(app_, const_cast<char*>("SM2_Container9"), &con_), SAR_OK);
    ECCPUBLICKEYBLOB sign{};
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &sign), SAR_OK);
    // The kit only needs the card-generated signing key's public half, to encrypt the SM4 key to
    // it.
    auto signer = simcrypto::Sm2Key::FromPublic(Bytes(sign.XCoordinate + 32, sign.XCoordinate + 64),
                                                Bytes(sign.YCoordinate + 32, sign.YCoordinate + 64));
    auto pair = simcrypto::Sm2Key::Generate();
    ASSERT_TRUE(signer && pair);
    // The private key under a random SM4 key; that key encrypted to the container's signing key.
    const Bytes sym = *simcrypto::RandomBytes(16);
    // The private key is right-aligned in a 64-byte field, which is four SM4 blocks, so the ECB
    // encryption needs no padding.
    Bytes field(64, 0);
    auto d = pair->PrivateKey();
    std::memcpy(field.data() + 32, d.data(), 32);
    auto encrypted = simcrypto::Sm4EcbEncrypt(sym, field);
    auto wrapped = simcrypto::Encrypt(*signer, sym);
    ASSERT_TRUE(encrypted && wrapped);
    auto cipher_storage = CipherBlob(*wrapped);
    // The 16 bytes past the struct give room for the encrypted 16-byte SM4 key inside the
    // envelope's cipher blob.
    std::vector<uint8_t> storage(sizeof(ENVELOPEDKEYBLOB) + 16);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    std::memcpy(env->cbEncryptedPriKey, encrypted->data(), 64);
    ECCPUBLICKEYBLOB pub = BlobOf(*pair);
    std::memcpy(&env->PubKey, &pub, sizeof pub);
    std::memcpy(&env->ECCCipherBlob, cipher_storage.data(), cipher_storage.size());
    ASSERT_EQ(SKF_ImportECCKeyPair(con_, env), SAR_OK);
    ECCPUBLICKEYBLOB exported{};
    ULONG size = sizeof exported;
    ASSERT_EQ(SKF_ExportPublicKey(con_, FALSE, reinterpret_cast<BYTE*>(&exported), &size), SAR_OK);
    // The imported pair is the exchange key (FALSE), and its public half must come back exactly as
    // the envelope gave it.
    EXPECT_EQ(0, std::memcmp(&exported, &pub, sizeof pub));
}

}  // namespace
