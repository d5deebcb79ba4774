// SKF behaviour against the scripted token: buffer conventions, chunking at M, streaming sizes,
// PIN retry reporting, handle rules and the answers a token must not be trusted with.
#include <cstring>
#include <functional>
#include <string>

#include "tests/skf/support/skf_fixture.h"
#include "tests/support/hex.h"

namespace {

using fakepcsc::Bytes;
using fakepcsc::Ok;
using fakepcsc::Sw;
using testsupport::Hex;

// Fixture helpers that inspect the APDUs the library sent and set up a session key. Commands are
// matched on their first two bytes taken as one 16-bit key, CLA high and INS low, so 0x80 0x38
// matches 0x8038.
class Behaviour : public skftest::SkfTest {
protected:
    // Commands sent since the last ClearSent whose CLA INS match.
    int Count(int cla_ins) {
        int n = 0;
        // Sent() holds only what went out since the last ClearSent, so each count covers just the
        // calls a test made after clearing.
        for (const auto& a : fakepcsc::Sent())
            if ((a[0] << 8 | a[1]) == cla_ins) ++n;
        return n;
    }
    // Same matching as Count, but keeps the whole APDUs so a test can read their offsets, lengths
    // and data fields.
    std::vector<Bytes> Of(int cla_ins) {
        std::vector<Bytes> out;
        for (const auto& a : fakepcsc::Sent())
            if ((a[0] << 8 | a[1]) == cla_ins) out.push_back(a);
        return out;
    }
    // Runs ECC key agreement for an SM4 ECB key and passes pub as both public-key arguments. It
    // uses EXPECT rather than ASSERT, so on failure the test goes on and gets back whatever key
    // then holds, starting from nullptr.
    HANDLE SessionKey(HCONTAINER con) {
        ECCPUBLICKEYBLOB pub{}, temp{};
        HANDLE key = nullptr;
        EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(con, SGD_SM4_ECB, &pub, &pub, &temp, nullptr, 0, nullptr, 0,
                                                         &key),
                  SAR_OK);
        return key;
    }
};

// The size query without a buffer gives an estimate of 32 bytes per reader plus 2, which is 34 for
// one reader. A too-small buffer then gets the exact size, and a buffer of that size gets the
// list.
TEST_F(Behaviour, EnumDevSizes) {
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u * 32 + 2);  // an estimate from the reader count
    // Multi-string list: each name ends in a NUL and one more NUL closes the list.
    const std::string exact = std::string(skftest::kReader) + '\0' + '\0';
    char small[8];
    size = sizeof small;
    EXPECT_EQ(SKF_EnumDev(TRUE, small, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, exact.size());
    std::vector<char> names(size);
    EXPECT_EQ(SKF_EnumDev(TRUE, names.data(), &size), SAR_OK);
    EXPECT_EQ(std::string(names.data(), size), exact);

    // A reader outside the token model is never listed; no reader at all gives size 0.
    fakepcsc::AddReader("Other Reader");
    fakepcsc::InsertCard("Other Reader", std::make_shared<fakepcsc::TokenDouble>());
    size = 64;
    char list[64];
    ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), exact);
    // With the only matching reader removed, the size is 0, not even the two closing NULs.
    fakepcsc::RemoveReader(skftest::kReader);
    size = 64;
    EXPECT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
}

// Readers' names longer than 30 characters: the size asked for first must still hold the list.
TEST_F(Behaviour, EnumDevSizeHoldsLongReaderNames) {
    const std::string long_name = "KX7000 USB Token Reader With A Long Product Name 00 00";
    fakepcsc::AddReader(long_name);
    fakepcsc::InsertCard(long_name, std::make_shared<fakepcsc::TokenDouble>());
    const std::string exact = std::string(skftest::kReader) + '\0' + long_name + '\0' + '\0';
    ASSERT_GT(exact.size(), 2u * 32 + 2);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // The size from the query must be at least the exact list, whatever the per-reader estimate
    // would give.
    EXPECT_GE(size, exact.size());
    std::vector<char> names(size);
    ASSERT_EQ(SKF_EnumDev(TRUE, names.data(), &size), SAR_OK);
    EXPECT_EQ(std::string(names.data(), size), exact);
    // With the short reader gone the list is one long name: still more than readers x 32 + 2.
    fakepcsc::RemoveReader(skftest::kReader);
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // For one reader the estimate would be 34, but the size is the name, its NUL and the closing
    // NUL.
    EXPECT_EQ(size, long_name.size() + 2);
}

// An empty name is a parameter error, while an unknown name reads as a removed device.
TEST_F(Behaviour, ConnectDevArguments) {
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(""), &dev), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("KX7000 Nowhere"), &dev), SAR_DEVICE_REMOVED);
    // Each connect is a new handle.
    DEVHANDLE a = Connect(), b = Connect();
    EXPECT_NE(a, b);
    EXPECT_EQ(SKF_DisConnectDev(a), SAR_OK);
    // A second disconnect of the same handle gives a parameter error, not an invalid-handle error.
    EXPECT_EQ(SKF_DisConnectDev(a), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DisConnectDev(b), SAR_OK);
}

// max_data 0x0420 is 1056: MaxBufferSize is 1056 - 32 = 1024 and MaxECCBufferSize is 1056 - 101 =
// 955. The other fields are read back from the token model.
TEST_F(Behaviour, DevInfoFieldsAndM) {
    token->max_data = 0x0420;
    DEVHANDLE dev = Connect();
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    // Unary plus passes the field's value to EXPECT_EQ rather than a reference to the struct
    // member.
    EXPECT_EQ(+info.MaxBufferSize, 0x0420u - 32);
    EXPECT_EQ(+info.MaxECCBufferSize, 0x0420u - 101);
    EXPECT_EQ(+info.TotalSpace, 0x00010000u);
    EXPECT_EQ(+info.FreeSpace, 0x00008000u);
    EXPECT_EQ(std::string(info.SerialNumber), "SN-0001");
    EXPECT_EQ(std::string(info.Manufacturer), "Test maker");
    EXPECT_EQ(info.HWVersion.major, 2);
    EXPECT_EQ(SKF_GetDevInfo(dev, nullptr), SAR_INVALIDPARAMERR);
}

// File F has 200 bytes whose values count up from 0, so any misplaced chunk shows in the compare.
// SHORT is 100 bytes of 7.
TEST_F(Behaviour, ReadFileChunksAtM) {
    token->max_data = 96;  // M = 64
    Bytes file(200);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
    token->files["F"] = file;
    token->files["SHORT"] = Bytes(100, 7);
    HAPPLICATION app = OpenApp(Connect());
    struct Case {
        const char* name;
        ULONG size;
        int commands;
        ULONG received;
    } cases[] = {
        {"F", 63, 1, 63}, {"F", 64, 1, 64}, {"F", 129, 3, 129}, {"SHORT", 129, 2, 100}, {"F", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " of " + c.name);
        fakepcsc::ClearSent();
        std::vector<BYTE> out(256);
        ULONG len = static_cast<ULONG>(out.size());
        ASSERT_EQ(SKF_ReadFile(app, const_cast<char*>(c.name), 0, c.size, out.data(), &len), SAR_OK);
        EXPECT_EQ(Count(0x8038), c.commands);
        EXPECT_EQ(len, c.received);
        // Only F is compared byte for byte; SHORT's content is uniform.
        if (std::string(c.name) == "F") {
            EXPECT_EQ(0, std::memcmp(out.data(), file.data(), len));
        }
    }
    // The chunks go at increasing offsets, M bytes each.
    fakepcsc::ClearSent();
    std::vector<BYTE> out(129);
    ULONG len = 129;
    ASSERT_EQ(SKF_ReadFile(app, const_cast<char*>("F"), 0, 129, out.data(), &len), SAR_OK);
    const auto chunks = Of(0x8038);
    ASSERT_EQ(chunks.size(), 3u);
    // The four bytes from offset 9 of each read APDU form a 16-bit offset and a 16-bit length:
    // 0/64, 64/64 and 128/1.
    EXPECT_EQ(Hex(chunks[0].data() + 9, 4), "00000040");
    EXPECT_EQ(Hex(chunks[1].data() + 9, 4), "00400040");
    EXPECT_EQ(Hex(chunks[2].data() + 9, 4), "00800001");
    // A buffer smaller than the request: the size and SAR_BUFFER_TOO_SMALL, nothing sent.
    fakepcsc::ClearSent();
    // A buffer of 10 for a 20-byte request is refused up front, and len is set to 20.
    len = 10;
    EXPECT_EQ(SKF_ReadFile(app, const_cast<char*>("F"), 0, 20, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(Count(0x8038), 0);
}

TEST_F(Behaviour, WriteFileChunksAtM) {
    token->max_data = 96;  // M = 64
    HAPPLICATION app = OpenApp(Connect());
    Bytes data(150);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    fakepcsc::ClearSent();
    ASSERT_EQ(SKF_WriteFile(app, const_cast<char*>("W"), 0, data.data(), 150), SAR_OK);
    // 150 bytes at M = 64 go as 64 + 64 + 22, so three write commands.
    EXPECT_EQ(Count(0x803A), 3);
    EXPECT_EQ(token->files["W"], data);
    // A long name takes its excess over 24 bytes from the chunk: no command exceeds M + 32 bytes.
    const std::string longName(32, 'N');
    fakepcsc::ClearSent();
    ASSERT_EQ(SKF_WriteFile(app, const_cast<char*>(longName.c_str()), 0, data.data(), 150), SAR_OK);
    const auto sent = Of(0x803A);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& apdu : sent) EXPECT_LE(fakepcsc::TokenDouble::DataOf(apdu).size(), 96u);
    EXPECT_EQ(fakepcsc::TokenDouble::DataOf(sent[0]).size(), 96u);
    EXPECT_EQ(token->files[longName], data);
    fakepcsc::ClearSent();
    // A zero-length write sends no command.
    EXPECT_EQ(SKF_WriteFile(app, const_cast<char*>("W"), 0, data.data(), 0), SAR_OK);
    EXPECT_EQ(Count(0x803A), 0);
    // The token's offsets are 16-bit: a write past them is refused, not wrapped.
    EXPECT_EQ(SKF_WriteFile(app, const_cast<char*>("W"), 0xFFF0, data.data(), 32), SAR_INVALIDPARAMERR);
    // The first failure stops the chunks.
    token->script[0x803A] = [](const Bytes&) { return Sw(0x6A84); };
    fakepcsc::ClearSent();
    EXPECT_EQ(SKF_WriteFile(app, const_cast<char*>("W"), 0, data.data(), 150), SAR_NO_ROOM);
    EXPECT_EQ(Count(0x803A), 1);
}

// A 16-byte IV with PaddingType 1 on the SM4 ECB session key from SessionKey.
TEST_F(Behaviour, StreamingSizes) {
    token->max_data = 96;  // M = 64: portions of 48 bytes (64 - 6 identifiers, whole blocks)
    HAPPLICATION app = OpenApp(Connect());
    HANDLE key = SessionKey(OpenCon(app));
    BLOCKCIPHERPARAM p{};
    p.IVLen = 16;
    p.PaddingType = 1;
    ASSERT_EQ(SKF_EncryptInit(key, p), SAR_OK);
    BYTE in[200], out[256];
    for (int i = 0; i < 200; ++i) in[i] = static_cast<BYTE>(i);
    ULONG len = 0;
    ASSERT_EQ(SKF_Encrypt(key, in, 32, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 48u);  // padding adds a whole block to 32 bytes
    len = 47;
    // One byte short of the 48 needed: refused, and len is set to 48.
    EXPECT_EQ(SKF_Encrypt(key, in, 32, out, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 48u);
    len = 0;
    // 200 is 12 x 16 + 8, so padding rounds it to 13 blocks, which is 208.
    ASSERT_EQ(SKF_Encrypt(key, in, 200, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 208u);
    fakepcsc::ClearSent();
    len = sizeof out;
    ASSERT_EQ(SKF_Encrypt(key, in, 200, out, &len), SAR_OK);
    EXPECT_EQ(len, 208u);
    // Four 0x80A8 commands at 48 bytes cover 192 bytes. The remaining 8 go with the single 0x80AA.
    EXPECT_EQ(Count(0x80A8), 4);
    EXPECT_EQ(Count(0x80AA), 1);

    // Back through DecryptInit/Decrypt: the padding is removed by the token.
    ASSERT_EQ(SKF_DecryptInit(key, p), SAR_OK);
    BYTE plain[256];
    ULONG plain_len = sizeof plain;
    ASSERT_EQ(SKF_Decrypt(key, out, len, plain, &plain_len), SAR_OK);
    EXPECT_EQ(plain_len, 200u);
    EXPECT_EQ(0, std::memcmp(plain, in, 200));

    // Without padding an ECB key needs whole blocks; decryption checks before sending anything.
    p.PaddingType = 0;
    ASSERT_EQ(SKF_EncryptInit(key, p), SAR_OK);
    len = sizeof out;
    EXPECT_EQ(SKF_Encrypt(key, in, 20, out, &len), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_DecryptInit(key, p), SAR_OK);
    fakepcsc::ClearSent();
    plain_len = sizeof plain;
    EXPECT_EQ(SKF_Decrypt(key, out, 20, plain, &plain_len), SAR_INDATALENERR);
    EXPECT_TRUE(fakepcsc::Sent().empty());
    // 32 whole bytes need 32 of output, so a buffer of 8 gets back 32.
    plain_len = 8;
    EXPECT_EQ(SKF_Decrypt(key, out, 32, plain, &plain_len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(plain_len, 32u);
}

// The x in 63Cx is reported as the retries left, and 63C0 means locked with 0. 6983 is also locked
// but leaves retry alone, as do statuses that are not 63Cx.
TEST_F(Behaviour, PinRetriesFrom63Cx) {
    HAPPLICATION app = OpenApp(Connect());
    struct Case {
        int sw;
        ULONG sar;
        ULONG retry;  // 99: left untouched
    } cases[] = {
        {0x63C2, SAR_PIN_INCORRECT, 2},
        {0x63C1, SAR_PIN_INCORRECT, 1},
        {0x63C0, SAR_PIN_LOCKED, 0},
        {0x6983, SAR_PIN_LOCKED, 99},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS, 99},
        {0x9000, SAR_OK, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(Sw(c.sw)));
        // sw is captured by value, so each case's script answers its own status.
        token->script[0x8018] = [sw = c.sw](const Bytes&) { return Sw(sw); };
        ULONG retry = 99;
        EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("000000"), &retry), c.sar);
        EXPECT_EQ(retry, c.retry);
    }
    // The model's own count: a wrong PIN with two tries left, then the last try.
    token->script.clear();
    token->user_tries = 3;
    ULONG retry = 99;
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("bad"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 2u);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("bad"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("bad"), &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);
    // A 63Cx answer to ChangePin is reported the same way.
    token->user_tries = 5;
    // The model holds 5 tries, but the 63C4 answer makes retry 4, so the count comes from the
    // status word.
    token->script[0x8416] = [](const Bytes&) { return Sw(0x63C4); };
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("12345678"), const_cast<char*>("1"), &retry),
              SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 4u);
    // PIN type 2 is refused before anything is sent, while USER_TYPE is accepted.
    EXPECT_EQ(SKF_VerifyPIN(app, 2, const_cast<char*>("12345678"), &retry), SAR_INVALIDPARAMERR);
}

// The new 20-character PIN is stored whole by the model, and the next VerifyPIN accepts it.
TEST_F(Behaviour, ChangePinThenVerifyWithTheNewPin) {
    HAPPLICATION app = OpenApp(Connect());
    ULONG retry = 0;
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("12345678"), const_cast<char*>("a-new-pin-20-chars.."),
                            &retry),
              SAR_OK);
    EXPECT_EQ(token->user_pin, "a-new-pin-20-chars..");
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("a-new-pin-20-chars.."), &retry), SAR_OK);
}

// Two opens of one application give distinct handles, and a PIN check through one does not count
// for a container opened from the other.
TEST_F(Behaviour, KeyGenerationNeedsAPinCheckThroughTheSameObject) {
    DEVHANDLE dev = Connect();
    HAPPLICATION first = OpenApp(dev), second = OpenApp(dev);
    EXPECT_NE(first, second);
    HCONTAINER con = OpenCon(first);
    ECCPUBLICKEYBLOB pub;
    fakepcsc::ClearSent();
    // Before any login, the same error code is returned and no 0x8070 command is sent.
    EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), 0x0B000033u);
    EXPECT_EQ(Count(0x8070), 0);
    Login(second);
    EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), 0x0B000033u);
    Login(first);
    // An algorithm other than SGD_SM2_1 is refused with a parameter error even after login.
    EXPECT_EQ(SKF_GenECCKeyPair(con, 0x00020400, &pub), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
    EXPECT_EQ(+pub.BitLen, 256u);
    // Coordinates are right-aligned in their 64-byte fields: byte 31 is padding and the 32-byte
    // value starts at byte 32.
    EXPECT_EQ(pub.XCoordinate[31], 0);
    EXPECT_EQ(pub.XCoordinate[32], 0x11);
    EXPECT_EQ(pub.YCoordinate[63], 0x22);
    EXPECT_EQ(SKF_GenECCKeyPair(nullptr, SGD_SM2_1, &pub), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CloseApplication(first), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(second), SAR_OK);
    // Closing an application a second time gives an invalid handle. Its container handle is no
    // longer valid either.
    EXPECT_EQ(SKF_CloseApplication(first), SAR_INVALIDHANDLEERR);
    // The container went with its application.
    EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_INVALIDHANDLEERR);
}

TEST_F(Behaviour, ExportPublicKeySizes) {
    HCONTAINER con = OpenCon(OpenApp(Connect()));
    ULONG len = 0;
    ASSERT_EQ(SKF_ExportPublicKey(con, TRUE, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, sizeof(ECCPUBLICKEYBLOB));
    BYTE blob[sizeof(RSAPUBLICKEYBLOB)];
    len = 100;
    EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, blob, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 132u);
    len = 132;
    ASSERT_EQ(SKF_ExportPublicKey(con, TRUE, blob, &len), SAR_OK);
    EXPECT_EQ(len, 132u);
    // A longer answer is an RSA key: 2048-bit modulus right-aligned, exponent after it.
    token->script[0x8088] = [](const Bytes&) {
        Bytes a = {0, 0, 8, 0};
        a.resize(4 + 256, 0xC1);
        a.insert(a.end(), {0, 1, 0, 1});
        return Ok(a);
    };
    len = sizeof blob;
    ASSERT_EQ(SKF_ExportPublicKey(con, FALSE, blob, &len), SAR_OK);
    ASSERT_EQ(len, sizeof(RSAPUBLICKEYBLOB));
    RSAPUBLICKEYBLOB rsa;
    std::memcpy(&rsa, blob, sizeof rsa);
    EXPECT_EQ(+rsa.AlgID, SGD_RSA);
    EXPECT_EQ(+rsa.BitLen, 2048u);
    // Modulus[0] is 0xC1, so the 256 modulus bytes fill the field from its start.
    EXPECT_EQ(rsa.Modulus[0], 0xC1);
    EXPECT_EQ(Hex(rsa.PublicExponent, 4), "00010001");
}

// A close that the token answers with 6A8C returns SAR_KEYNOTFOUNTERR and leaves the handle
// usable. Only a successful close invalidates it.
TEST_F(Behaviour, SessionKeyCloseThatFailsKeepsTheHandle) {
    HCONTAINER con = OpenCon(OpenApp(Connect()));
    HANDLE key = SessionKey(con);
    token->script[0x80C4] = [](const Bytes&) { return Sw(0x6A8C); };
    EXPECT_EQ(SKF_CloseHandle(key), SAR_KEYNOTFOUNTERR);
    BLOCKCIPHERPARAM p{};
    p.IVLen = 16;
    EXPECT_EQ(SKF_EncryptInit(key, p), SAR_OK);
    token->script.erase(0x80C4);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
    EXPECT_EQ(SKF_EncryptInit(key, p), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_INVALIDHANDLEERR);
}

// Each fake object has a pointer followed by a kind word. The kind word never makes it a handle:
// only objects the library itself holds in its lists are accepted.
TEST_F(Behaviour, UnknownHandleValuesAreInvalidWhateverTheirKindWord) {
    Connect();
    // Objects shaped like a handle, with each kind word, that no list holds.
    struct Forged {
        void* vtable;
        int32_t kind;
    };
    for (int32_t kind : {0, 1, 3, 7}) {
        Forged forged{nullptr, kind};
        EXPECT_EQ(SKF_CloseHandle(&forged), SAR_INVALIDHANDLEERR) << kind;
        BYTE out[32];
        ULONG len = sizeof out;
        EXPECT_EQ(SKF_Digest(&forged, out, 1, out, &len), SAR_INVALIDHANDLEERR) << kind;
        EXPECT_EQ(SKF_MacUpdate(&forged, out, 1), SAR_INVALIDHANDLEERR) << kind;
    }
    EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
    int stray = 0;
    EXPECT_EQ(SKF_CloseApplication(&stray), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseContainer(&stray), SAR_INVALIDHANDLEERR);
    // With an unknown handle and a null output pointer, the parameter error is what comes back.
    EXPECT_EQ(SKF_GetDevInfo(&stray, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(Behaviour, AnswersLongerThanTheirBufferAreErrors) {
    DEVHANDLE dev = Connect();
    // A 12-byte answer to the open command fails the open, and app stays nullptr. A 4-byte answer
    // fails too.
    token->script[0x8026] = [](const Bytes&) { return Ok(Bytes(12, 1)); };
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev, const_cast<char*>("VELD_UKEY"), &app), SAR_FAIL);
    EXPECT_EQ(app, nullptr);
    token->script[0x8026] = [](const Bytes&) { return Ok(Bytes(4, 1)); };  // too short to hold APP
    EXPECT_EQ(SKF_OpenApplication(dev, const_cast<char*>("VELD_UKEY"), &app), SAR_FAIL);
    token->script.erase(0x8026);
    app = OpenApp(dev);
    token->script[0x8014] = [](const Bytes&) { return Ok({3, 2, 1, 0}); };
    ULONG max = 0, left = 0;
    EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, nullptr), SAR_FAIL);
    // A three-byte answer maps to the maximum tries, the tries left and the default-PIN flag: 6, 5
    // and TRUE.
    token->script[0x8014] = [](const Bytes&) { return Ok({6, 5, 1}); };
    BOOL def = FALSE;
    ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(max, 6u);
    EXPECT_EQ(left, 5u);
    EXPECT_EQ(def, TRUE);
    // A random answer of the wrong length is not passed on as random bytes.
    token->script[0x8050] = [](const Bytes&) { return Ok(Bytes(3, 1)); };
    BYTE r[8];
    // A 3-byte answer to an 8-byte request is not reported as success.
    EXPECT_NE(SKF_GenRandom(dev, r, 8), SAR_OK);
}

TEST_F(Behaviour, EnumerationsFollowTheContinuation) {
    HAPPLICATION app = OpenApp(Connect());
    int round = 0;
    token->script[0x8046] = [&round](const Bytes& apdu) {
        // EnumContainers carries APP and no Le field.
        EXPECT_EQ(apdu.size(), 9u);
        // The first answer ends in 6A9E and is followed by another command. The second ends in
        // 9000 and closes the list.
        return ++round == 1 ? Bytes{'A', 0, 'B', 'B', 0, 0x6A, 0x9E} : Bytes{'C', 0, 0x90, 0x00};
    };
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
    // A\0BB\0 plus C\0 plus the closing NUL makes 8 bytes.
    EXPECT_EQ(size, 8u);
    char list[8];
    // The size query already ran both rounds, so the counter is reset for the real call.
    round = 0;
    ASSERT_EQ(SKF_EnumContainer(app, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("A\0BB\0C\0\0", 8));
    // A token that never finishes is cut off rather than followed for ever.
    token->script[0x8046] = [](const Bytes&) { return Bytes{'A', 0, 0x6A, 0x9E}; };
    EXPECT_EQ(SKF_EnumContainer(app, list, &size), SAR_FAIL);
}

TEST_F(Behaviour, DigestSizesAndResult) {
    DEVHANDLE dev = Connect();
    HANDLE hash = nullptr;
    // Algorithm 3 is refused at init, and SGD_SM3 is accepted.
    EXPECT_EQ(SKF_DigestInit(dev, 3, nullptr, nullptr, 0, &hash), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    ULONG len = 0;
    // The size query without data or output gives 32, and a 31-byte buffer is refused.
    ASSERT_EQ(SKF_Digest(hash, nullptr, 0, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    BYTE out[32];
    len = 31;
    EXPECT_EQ(SKF_Digest(hash, out, 3, out, &len), SAR_BUFFER_TOO_SMALL);
    BYTE abc[3] = {'a', 'b', 'c'};
    len = sizeof out;
    ASSERT_EQ(SKF_Digest(hash, abc, 3, out, &len), SAR_OK);
    // The digest of "abc" is compared with a fixed expected value. After CloseHandle the hash
    // handle is invalid.
    EXPECT_EQ(Hex(out, len), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
    EXPECT_EQ(SKF_Digest(hash, abc, 3, out, &len), SAR_INVALIDHANDLEERR);
}

TEST_F(Behaviour, SessionKeyAlgorithmsAreTranslatedBeforeUse) {
    DEVHANDLE dev = Connect();
    // SetSessionKey is scripted with a fixed two-byte answer so that every row gets a handle back.
    token->script[0xC012] = [](const Bytes&) { return Ok({0x00, 0x09}); };  // SetSessionKey
    struct Row {
        ULONG id;
        const char* code;  // sent to the token
        std::size_t key_bytes, block_bytes;
    } rows[] = {
        {0x801, "80000211", 8, 8},       {0x802, "80000212", 8, 8},
        {0x1001, "80000221", 16, 8},     {0x1002, "80000222", 16, 8},
        {1, "80000241", 24, 8},          {2, "80000242", 24, 8},
        {0x2001, "80000241", 24, 8},     {0x2002, "80000242", 24, 8},
        {0x4001, "80000111", 16, 16},    {0x4002, "80000112", 16, 16},
        {0x8001, "80000121", 24, 16},    {0x8002, "80000122", 24, 16},
        {0x10001, "80000141", 32, 16},   {0x10002, "80000142", 32, 16},
        {SGD_SM4_ECB, "00000401", 16, 16}, {SGD_SM1_CBC, "00000102", 16, 16},
    };
    // 32 bytes cover the largest key here; the algorithm decides how many of them are sent.
    BYTE key[32];
    std::memset(key, 0x4B, sizeof key);
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "algorithm 0x" << std::hex << row.id);
        fakepcsc::ClearSent();
        HANDLE h = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(dev, key, row.id, &h), SAR_OK);
        const auto sent = Of(0xC012);
        ASSERT_EQ(sent.size(), 1u);
        const Bytes data = fakepcsc::TokenDouble::DataOf(sent[0]);
        ASSERT_EQ(data.size(), 8 + row.key_bytes);  // APP, CON, algorithm, the key
        EXPECT_EQ(Hex(data.data() + 4, 4), row.code);
        // The block size shows in the output size: padding adds one whole block to aligned data.
        BLOCKCIPHERPARAM p{};
        p.IVLen = 16;
        p.PaddingType = 1;
        ASSERT_EQ(SKF_EncryptInit(h, p), SAR_OK);
        ULONG len = 0;
        ASSERT_EQ(SKF_Encrypt(h, key, 32, nullptr, &len), SAR_OK);
        // 32 bytes are aligned for both block sizes, so padding adds exactly one block: 40 for
        // 8-byte blocks and 48 for 16-byte blocks.
        EXPECT_EQ(len, 32 + row.block_bytes);
        EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    }
}

TEST_F(Behaviour, OnlyThePinFunctionsReadRetryCounts) {
    DEVHANDLE dev = Connect();
    HAPPLICATION app = OpenApp(dev);
    // DevAuth is scripted to succeed and runs once before the table is tested.
    token->script[0x8010] = [](const Bytes&) { return Ok(); };  // DevAuth
    BYTE auth[16] = {};
    ASSERT_EQ(SKF_DevAuth(dev, auth, sizeof auth), SAR_OK);
    struct Row {
        const char* call;
        int cla_ins;  // the command that answers 63C3
        // A std::function lets lambdas that capture app, dev and auth share one row type.
        std::function<ULONG(ULONG*)> run;
        ULONG sar;
        ULONG retry;  // 99: left untouched
    } rows[] = {
        {"SKF_VerifyPIN", 0x8018,
         [&](ULONG* r) { return SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("1234"), r); }, SAR_PIN_INCORRECT, 3},
        {"SKF_UnblockPIN", 0x841A,
         [&](ULONG* r) { return SKF_UnblockPIN(app, const_cast<char*>("admin"), const_cast<char*>("1234"), r); },
         SAR_PIN_INCORRECT, 3},
        {"SKF_RemoteUnblockPIN", 0x841A,
         [&](ULONG* r) { return SKF_RemoteUnblockPIN(app, auth, sizeof auth, r); }, SAR_PIN_INCORRECT, 3},
        {"SKF_ChangeDevAuthKey", 0xC036, [&](ULONG*) { return SKF_ChangeDevAuthKey(dev, auth, sizeof auth); },
         SAR_FAIL, 99},
        {"SKF_ClearSecureState", 0x801C, [&](ULONG*) { return SKF_ClearSecureState(app); }, SAR_FAIL, 99},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        // The row's command answers 63C3. The three PIN calls report 3 tries left, while the other
        // two report SAR_FAIL and leave retry at 99.
        token->script[row.cla_ins] = [](const Bytes&) { return Sw(0x63C3); };
        ULONG retry = 99;
        EXPECT_EQ(row.run(&retry), row.sar);
        EXPECT_EQ(retry, row.retry);
        // Removed after each row; SKF_UnblockPIN and SKF_RemoteUnblockPIN both use 0x841A.
        token->script.erase(row.cla_ins);
    }
}

TEST_F(Behaviour, TransmitHandsBackTheWholeAnswer) {
    DEVHANDLE dev = Connect();
    // A 7-byte APDU with CLA 0x80 and INS 0x50, which the model answers with four data bytes.
    BYTE apdu[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x04};
    ULONG len = 0;
    // The size query sends nothing (the command would run twice) and answers the largest answer.
    fakepcsc::ClearSent();
    ASSERT_EQ(SKF_Transmit(dev, apdu, sizeof apdu, nullptr, &len), SAR_OK);
    // The size query returns 2048 and sends nothing.
    EXPECT_EQ(len, 2048u);
    EXPECT_TRUE(fakepcsc::Sent().empty());
    BYTE out[16];
    len = 5;
    // A buffer of 5 is refused, and len is set to 6: four data bytes plus the two-byte status
    // word.
    EXPECT_EQ(SKF_Transmit(dev, apdu, sizeof apdu, out, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 6u);
    len = sizeof out;
    ASSERT_EQ(SKF_Transmit(dev, apdu, sizeof apdu, out, &len), SAR_OK);
    // The status word 9000 is handed back with the data.
    EXPECT_EQ(Hex(out, len), "010203049000");
    // An answer without a whole status word is a failed transmit, not data.
    token->script[0x8050] = [](const Bytes&) { return Bytes{0x90}; };
    len = sizeof out;
    EXPECT_EQ(SKF_Transmit(dev, apdu, sizeof apdu, out, &len), SAR_FAIL);
}

}  // namespace
