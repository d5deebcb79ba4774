// The exact command APDUs of the SKF functions the console uses, against the scripted token.
// PIN blocks and MACs are known answers computed apart from this library (SHA-1 and SM4 of
// the openssl command line) for the token's challenge 01 02 .. 08.
#include <cstring>
#include <functional>
#include <string>

#include "tests/skf/support/skf_fixture.h"
#include "tests/support/hex.h"

namespace {

using testsupport::Hex;

// Repeats one hex byte n times, as in Rep("5A", 3) giving "5A5A5A".
std::string Rep(const char* byte, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += byte;
    return s;
}

// Shared across the rows in order: later rows use the handles earlier ones filled in (dev, app,
// con, the key from the agreement row, hash), while pub, sig and id are fixed inputs.
struct Handles {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    HANDLE key = nullptr;
    HANDLE hash = nullptr;
    ECCPUBLICKEYBLOB pub{};
    ECCSIGNATUREBLOB sig{};
    uint8_t id[16];
};

// apdus lists, in hex, every command the call must send, in order; an empty list means it must
// send none.
struct Row {
    const char* call;
    std::function<ULONG(Handles&)> run;
    std::vector<std::string> apdus;
};

class ApduTable : public skftest::SkfTest {};

TEST_F(ApduTable, CommandsOfTheConsoleFunctions) {
    Handles h;
    // The 16 ASCII bytes appear in hex as the id string below, '1' being 0x31.
    std::memcpy(h.id, "1234567812345678", 16);
    // BitLen 256 is 0x100, sent as the four bytes 00000100 that open pub.
    h.pub.BitLen = 256;
    // Only the second half of each 64-byte field is filled, and only those 32 bytes appear in the
    // expected commands.
    std::memset(h.pub.XCoordinate + 32, 0x11, 32);
    std::memset(h.pub.YCoordinate + 32, 0x22, 32);
    std::memset(h.sig.r + 32, 0x33, 32);
    std::memset(h.sig.s + 32, 0x44, 32);
    const std::string pub = "00000100" + Rep("11", 32) + Rep("22", 32);
    const std::string id = "31323334353637383132333435363738";
    const std::string key_ids = "000100020007";
    // Gives ReadFile 140 bytes to return.
    token->files["FILENAME_BASEINFO"] = std::vector<uint8_t>(140, 0x42);

    const Row rows[] = {
        {"SKF_EnumDev", [](Handles&) {
             char names[256];
             ULONG size = sizeof names;
             return SKF_EnumDev(TRUE, names, &size);
         },
         {"80040000000000"}},
        {"SKF_ConnectDev", [](Handles& x) { return SKF_ConnectDev(const_cast<char*>(skftest::kReader), &x.dev); },
         {"80040000000000"}},
        {"SKF_GetDevInfo", [](Handles& x) {
             DEVINFO info;
             return SKF_GetDevInfo(x.dev, &info);
         },
         {"80040000000000"}},
        {"SKF_OpenApplication",
         [](Handles& x) { return SKF_OpenApplication(x.dev, const_cast<char*>("VELD_UKEY"), &x.app); },
         {"8026000000000956454C445F554B4559000A"}},
        {"SKF_VerifyPIN", [](Handles& x) {
             ULONG retry = 0;
             // The expected pair is an 8-byte challenge request followed by the PIN block computed
             // for that challenge.
             return SKF_VerifyPIN(x.app, USER_TYPE, const_cast<char*>("12345678"), &retry);
         },
         {"80500000000008", "8018000100001200" "01" "88D761037516258B23E09503E327A5AB"}},
        {"SKF_ChangePIN", [](Handles& x) {
             ULONG retry = 0;
             // Two challenge and response rounds: the old PIN is verified first, then the change
             // command carries the new block and a MAC.
             return SKF_ChangePIN(x.app, USER_TYPE, const_cast<char*>("12345678"), const_cast<char*>("87654321"),
                                  &retry);
         },
         {"80500000000008", "80180001000012000188D761037516258B23E09503E327A5AB", "80500000000008",
          "8416000100001600" "01" "CA26749871396AFA5C0E03357D74FF55" "8268C857"}},
        {"SKF_ReadFile", [](Handles& x) {
             BYTE buf[140];
             ULONG len = sizeof buf;
             // 140 is 0x8C and appears twice; the name FILENAME_BASEINFO has 17 characters,
             // 0x0011.
             return SKF_ReadFile(x.app, const_cast<char*>("FILENAME_BASEINFO"), 0, 140, buf, &len);
         },
         {"80380000000019" "0001" "0000" "008C" "0011" "46494C454E414D455F42415345494E464F" "008C"}},
        {"SKF_WriteFile", [](Handles& x) {
             BYTE data[3] = {0xAA, 0xBB, 0xCC};
             // The one-byte name F is 46 with length 0001, offset 0x10 is 0010, then the length
             // 0003 and the data.
             return SKF_WriteFile(x.app, const_cast<char*>("F"), 0x10, data, 3);
         },
         {"803A000000000C" "0001" "0010" "0001" "46" "0003" "AABBCC"}},
        {"SKF_OpenContainer",
         [](Handles& x) { return SKF_OpenContainer(x.app, const_cast<char*>("SM2_Container"), &x.con); },
         {"8042000000000F0001534D325F436F6E7461696E65720002"}},
        {"SKF_GenECCKeyPair", [](Handles& x) {
             ECCPUBLICKEYBLOB out;
             return SKF_GenECCKeyPair(x.con, SGD_SM2_1, &out);
         },
         {"80700000000008000100020000010000" "00"}},
        {"SKF_ExportPublicKey", [](Handles& x) {
             BYTE blob[sizeof(ECCPUBLICKEYBLOB)];
             ULONG len = sizeof blob;
             // TRUE asks for the signing key.
             return SKF_ExportPublicKey(x.con, TRUE, blob, &len);
         },
         {"8088010000000400010002" "0000"}},
        {"SKF_ECCSignData", [](Handles& x) {
             BYTE digest[32];
             // The 0x5A fill reappears as Rep("5A", 32).
             std::memset(digest, 0x5A, 32);
             ECCSIGNATUREBLOB sig;
             return SKF_ECCSignData(x.con, digest, 32, &sig);
         },
         {"80740200000024" "00010002" + Rep("5A", 32)}},
        {"SKF_ExtECCVerify", [](Handles& x) {
             BYTE data[32];
             std::memset(data, 0xAB, 32);
             // The data length 0xA8 is 168: 68 bytes of pub, 4 of length, 32 of data and 64 of
             // signature.
             return SKF_ExtECCVerify(x.dev, &x.pub, data, 32, &x.sig);
         },
         {"807600000000A8" + pub + "00000020" + Rep("AB", 32) + Rep("33", 32) + Rep("44", 32)}},
        {"SKF_ExtECCEncrypt", [](Handles& x) {
             BYTE plain[16];
             for (int i = 0; i < 16; ++i) plain[i] = static_cast<BYTE>(i + 1);
             // Extra room for the 16 ciphertext bytes after the fixed part; alignas(4) lets the
             // buffer be read as the blob struct.
             alignas(4) BYTE blob[sizeof(ECCCIPHERBLOB) + 16];
             return SKF_ExtECCEncrypt(x.dev, &x.pub, plain, 16, reinterpret_cast<PECCCIPHERBLOB>(blob));
         },
         {"807A0000000058" + pub + "00000010" + "0102030405060708090A0B0C0D0E0F10" + "0000"}},
        {"SKF_GenerateAgreementDataAndKeyWithECC", [](Handles& x) {
             ECCPUBLICKEYBLOB temp;
             // The same key serves as both public keys. The data length 0xB8 is 184: 4 + 4 + 68 +
             // 68 + 4 + 16 + 4 + 16.
             return SKF_GenerateAgreementDataAndKeyWithECC(x.con, SGD_SM4_ECB, &x.pub, &x.pub, &temp, x.id, 16, x.id,
                                                          16, &x.key);
         },
         {"808400000000B8" "00010002" "00000401" + pub + pub + "00000010" + id + "00000010" + id + "0000"}},
        {"SKF_GenRandom", [](Handles& x) {
             BYTE r[1030];
             // 1030 bytes go as two requests, 0x400 (1024) then 6.
             return SKF_GenRandom(x.dev, r, sizeof r);
         },
         {"80500000000400", "80500000000006"}},
        {"SKF_EncryptInit", [](Handles& x) {
             BLOCKCIPHERPARAM p{};
             p.IVLen = 16;
             // IVLen 16 is sent as 0010 followed by the 16 zero IV bytes; with the 6 key-id bytes
             // and two 4-byte fields that makes 0x20.
             return SKF_EncryptInit(x.key, p);
         },
         {"80A40000000020" + key_ids + "0010" + Rep("00", 16) + "00000000" + "00000000"}},
        {"SKF_Encrypt", [](Handles& x) {
             BYTE in[32], out[32];
             std::memset(in, 0x01, 32);
             ULONG len = sizeof out;
             // All 32 bytes go in one update (0x26 = 6 + 32), then a final command carrying only
             // the key ids.
             return SKF_Encrypt(x.key, in, 32, out, &len);
         },
         {"80A80000000026" + key_ids + Rep("01", 32) + "0000", "80AA0000000006" + key_ids + "0000"}},
        {"SKF_DecryptInit", [](Handles& x) {
             BLOCKCIPHERPARAM p{};
             p.IVLen = 16;
             // Padding type 1 is sent as 00000001.
             p.PaddingType = 1;
             return SKF_DecryptInit(x.key, p);
         },
         {"80AC0000000020" + key_ids + "0010" + Rep("00", 16) + "00000001" + "00000000" + "0000"}},
        {"SKF_Decrypt", [](Handles& x) {
             BYTE in[32], out[32];
             std::memset(in, 0x02, 32);
             ULONG len = sizeof out;
             // 32 bytes are split into 16 for the update and 16 for the final, each 0x16 = 6 + 16
             // long.
             return SKF_Decrypt(x.key, in, 32, out, &len);
         },
         // Padding type 1 keeps the last block for the final command.
         {"80B00000000016" + key_ids + Rep("02", 16) + "0000", "80B20000000016" + key_ids + Rep("02", 16) + "0000"}},
        {"SKF_DigestInit", [](Handles& x) { return SKF_DigestInit(x.dev, SGD_SM3, &x.pub, x.id, 16, &x.hash); },
         {"80040000000000", "80B40001000058" + pub + "00000010" + id}},
        {"SKF_Digest", [](Handles& x) {
             BYTE abc[3] = {'a', 'b', 'c'}, out[32];
             ULONG len = sizeof out;
             return SKF_Digest(x.hash, abc, 3, out, &len);
         },
         {"80B6000000000361626300" "00"}},
        {"SKF_CloseHandle (digest)", [](Handles& x) { return SKF_CloseHandle(x.hash); }, {}},
        {"SKF_CloseHandle (session key)", [](Handles& x) { return SKF_CloseHandle(x.key); },
         {"80C40000000006" + key_ids}},
        {"SKF_CloseContainer", [](Handles& x) { return SKF_CloseContainer(x.con); }, {"8044000000000400010002"}},
        {"SKF_CloseApplication", [](Handles& x) { return SKF_CloseApplication(x.app); }, {"80280000000002" "0001"}},
        {"SKF_DisConnectDev", [](Handles& x) { return SKF_DisConnectDev(x.dev); }, {}},
    };
    // Clearing before each row leaves only that row's commands to compare. ASSERT ends the loop at
    // the first failing call, because later rows need its handles.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        fakepcsc::ClearSent();
        ASSERT_EQ(row.run(h), SAR_OK);
        std::vector<std::string> sent;
        for (const auto& apdu : fakepcsc::Sent()) sent.push_back(Hex(apdu));
        EXPECT_EQ(sent, row.apdus);
    }
}

// Handles begin with a connected device; the application and key come from this table's own rows.
TEST_F(ApduTable, CommandsOfOtherExports) {
    Handles h;
    h.dev = Connect();
    // Script entries are keyed by a command's first two bytes, as the expected rows show.
    token->script[0x8010] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok(); };      // DevAuth
    token->script[0x8020] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok(); };      // CreateApplication
    token->script[0x8022] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok({'A', 0}); };  // EnumApplication
    token->script[0x8024] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok(); };      // DeleteApplication
    token->script[0x8030] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok(); };      // CreateFile
    token->script[0x8036] = [](const fakepcsc::Bytes&) {                                // GetFileInfo
        return fakepcsc::Ok({0, 0, 0, 140, 0, 0, 0, 0x10, 0, 0, 0, 0x11});
    };
    // The 00 09 answered here reappears as 000000000009 in the later MAC commands.
    token->script[0xC012] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok({0x00, 0x09}); };  // SetSessionKey
    token->script[0x80BC] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok(); };      // MacInit
    token->script[0x80C0] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok(); };      // MacUpdate
    token->script[0x80C2] = [](const fakepcsc::Bytes&) { return fakepcsc::Ok(std::vector<uint8_t>(16, 0xEE)); };
    const std::string name = "56454C445F554B4559";  // "VELD_UKEY"
    const Row rows[] = {
        {"SKF_DevAuth", [](Handles& x) {
             BYTE auth[16];
             std::memset(auth, 0xA5, 16);
             return SKF_DevAuth(x.dev, auth, 16);
         },
         {"80100000000010" + Rep("A5", 16)}},
        {"SKF_CreateApplication", [](Handles& x) {
             // The data length 0x50 is 80 = 32 + 16 + 4 + 16 + 4 + 4 + 4. The nine-byte name is
             // padded with 23 zeros, and the second command matches the one SKF_OpenApplication
             // sends.
             return SKF_CreateApplication(x.dev, const_cast<char*>("VELD_UKEY"), const_cast<char*>("88888888"), 10,
                                          const_cast<char*>("12345678"), 6, SECURE_USER_ACCOUNT, &x.app);
         },
         // Record: name (32), admin PIN (16), tries, user PIN (16), tries, rights, zero.
         {"80200000000050" + name + Rep("00", 23) + "3838383838383838" + Rep("00", 8) + "0000000A" +
              "3132333435363738" + Rep("00", 8) + "00000006" + "00000010" + "00000000",
          "80260000000009" + name + "000A"}},
        {"SKF_EnumApplication", [](Handles& x) {
             char list[16];
             ULONG size = sizeof list;
             return SKF_EnumApplication(x.dev, list, &size);
         },
         {"80220000000000"}},
        {"SKF_CreateFile", [](Handles& x) {
             // The name F1 is padded to 32 bytes and 140 becomes 0000008C, giving 0x2C = 44 bytes.
             return SKF_CreateFile(x.app, const_cast<char*>("F1"), 140, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
         },
         {"8030000100002C" "4631" + Rep("00", 30) + "0000008C" "000000FF" "00000010"}},
        {"SKF_GetFileInfo", [](Handles& x) {
             FILEATTRIBUTE info;
             // The command asks for 000C bytes, which is the length of the scripted answer.
             return SKF_GetFileInfo(x.app, const_cast<char*>("F1"), &info);
         },
         {"803600010000024631000C"}},
        {"SKF_SetSymmKey", [](Handles& x) {
             BYTE key[16];
             std::memset(key, 0x4B, 16);
             // 0x18 is 24: two 4-byte fields and the 16 key bytes.
             return SKF_SetSymmKey(x.dev, key, SGD_SM4_ECB, &x.key);
         },
         {"C0120000000018" "00000000" "00000401" + Rep("4B", 16) + "0000"}},
        {"SKF_MacInit and SKF_Mac", [](Handles& x) {
             BLOCKCIPHERPARAM p{};
             p.IVLen = 16;
             HANDLE mac = nullptr;
             if (ULONG rv = SKF_MacInit(x.key, &p, &mac)) return rv;
             BYTE data[16], out[16];
             std::memset(data, 0x61, 16);
             ULONG len = sizeof out;
             if (ULONG rv = SKF_Mac(mac, data, 16, out, &len)) return rv;
             // Closing the MAC keeps the session key: nothing is destroyed on the token.
             return SKF_CloseHandle(mac);
         },
         {"80BC0000000020" "000000000009" "0010" + Rep("00", 16) + "00000000" "00000000",
          "80C00000000016" "000000000009" + Rep("61", 16), "80C20000000006" "000000000009" "0000"}},
        {"SKF_GetDevState", [](Handles&) {
             ULONG state = 0;
             // It takes the reader's name rather than a handle, and the result is folded into
             // SAR_OK or SAR_FAIL for the loop's check.
             const ULONG rv = SKF_GetDevState(const_cast<char*>(skftest::kReader), &state);
             return rv == SAR_OK && state == DEV_PRESENT_STATE ? SAR_OK : SAR_FAIL;
         },
         {"C0020000000004"}},
        // Last: it drops the local application objects of that name.
        {"SKF_DeleteApplication", [](Handles& x) { return SKF_DeleteApplication(x.dev, const_cast<char*>("VELD_UKEY")); },
         {"80240000000009" + name}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        fakepcsc::ClearSent();
        ASSERT_EQ(row.run(h), SAR_OK);
        std::vector<std::string> sent;
        for (const auto& apdu : fakepcsc::Sent()) sent.push_back(Hex(apdu));
        EXPECT_EQ(sent, row.apdus);
    }
}

TEST_F(ApduTable, DigestInitOnOldFirmwareHashesTheIdentityThroughTheToken) {
    // Set before Connect so that the connection reads the older firmware.
    token->fw[0] = 1;
    token->fw[1] = 0x51;
    DEVHANDLE dev = Connect();
    ECCPUBLICKEYBLOB pub{};
    std::memset(pub.XCoordinate + 32, 0x11, 32);
    std::memset(pub.YCoordinate + 32, 0x22, 32);
    uint8_t id[16];
    std::memcpy(id, "1234567812345678", 16);
    HANDLE hash = nullptr;
    fakepcsc::ClearSent();
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, &pub, id, 16, &hash), SAR_OK);
    const auto sent = fakepcsc::Sent();
    std::vector<std::string> heads;
    // Only the first four bytes of each command are compared.
    for (const auto& apdu : sent) heads.push_back(Hex(apdu.data(), 4));
    const std::vector<std::string> expect = {"80040000", "80B40001", "80B80000", "80BA0000", "80B40001", "80B80000"};
    EXPECT_EQ(heads, expect);
    // The pre-image: ENTL 0080, the identifier, a, b, Gx, Gy, X, Y (210 bytes).
    const auto& pre = sent[2];
    // 0xD2 is 210 = 2 + 16 + 6 × 32.
    EXPECT_EQ(Hex(pre.data() + 4, 3), "0000D2");
    // 0x0080 is 128 bits, the 16-byte identifier.
    EXPECT_EQ(Hex(pre.data() + 7, 2), "0080");
    // The last command feeds Z, 32 bytes.
    EXPECT_EQ(Hex(sent[5].data() + 4, 3), "000020");
}

}  // namespace
