/*
 * Checks the APDU encoder, the command table, the status-word map and the name-list normaliser
 * through their public functions. The encoder rows build each command from a form code, Lc, Le and
 * hex data, then compare the bytes written, or the error returned, with the table. The other tests
 * read fixed table rows or feed byte strings that hold embedded NULs.
 */
#include <gtest/gtest.h>

#include <string>

#include "skf/commands/apdu.h"
#include "skf/commands/commands.h"
#include "skf/interface/common.h"
#include "tests/support/hex.h"

using namespace ukeylink;
using testsupport::Hex;

namespace {

// One encoder row: the form code and lengths go straight into apdu_command, and error is zero
// exactly when expect holds the bytes the encoder must write.
struct EncodeCase {
    const char* what;
    int form;
    int lc;
    int le;
    const char* data;
    const char* expect;  // hex, or empty when an error is expected
    int error;
};

// Turns a hex string into SecretBytes by way of the plain byte vector from testsupport; an empty
// string gives empty data, which the header and Le rows rely on.
SecretBytes Data(const char* hex) {
    const auto bytes = testsupport::Bytes(hex);
    return SecretBytes(bytes.begin(), bytes.end());
}

TEST(Encoder, FormsAndErrors) {
    // Every row shares CLA 80 and INS 04 with P1 and P2 left as built, so each expected encoding
    // starts 80040000. Extended lengths are one 00 byte then two bytes, so Le 300 becomes 00 01
    // 2C, while Le 65536 (extended) or 256 (short) wraps to zeros.
    const EncodeCase cases[] = {
        {"GetDevInfo, extended Le 0", kFormExtLe, 0, 0, "", "80040000000000", 0},
        {"GenRandom of 8 (INS 50 below)", kFormExtLe, 0, 8, "", "80500000000008", 0},
        {"Le 65536 is 00 00", kFormExtLe, 0, 65536, "", "80040000000000", 0},
        {"header only", kFormHeader, 0, kNoLe, "", "80040000", 0},
        {"data only", kFormExtData, 2, kNoLe, "0001", "800400000000020001", 0},
        {"data and Le", kFormExtDataLe, 2, 10, "0001", "800400000000020001000A", 0},
        {"short Le 256 is 00", kFormShortLe, 0, 256, "", "8004000000", 0},
        {"short data", kFormShortData, 1, kNoLe, "AA", "8004000001AA", 0},
        {"short data and Le", kFormShortDataLe, 1, 4, "AA", "8004000001AA04", 0},
        {"automatic stays short", kFormAutoLe, 0, 16, "", "8004000010", 0},
        {"automatic goes extended", kFormAutoLe, 0, 300, "", "8004000000012C", 0},
        {"data form without data", kFormExtData, 0, kNoLe, "", "", kEncodeBadCommand},
        {"data form with Le", kFormExtData, 1, 4, "AA", "", kEncodeBadCommand},
        {"Lc differs from the data", kFormExtData, 2, kNoLe, "AA", "", kEncodeBadCommand},
        {"header with Le", kFormHeader, 0, 8, "", "", kEncodeBadCommand},
        {"Le form with data", kFormExtLe, 1, 8, "AA", "", kEncodeBadCommand},
        {"Le beyond 65536", kFormExtLe, 0, 65537, "", "", kEncodeBadCommand},
        {"short Le beyond 256", kFormShortLe, 0, 257, "", "", kEncodeBadCommand},
        {"unknown form", 7, 0, kNoLe, "", "", kEncodeBadForm},
    };
    for (const auto& c : cases) {
        apdu_command a;
        a.form = c.form;
        a.cla = 0x80;
        a.ins = 0x04;
        a.lc = c.lc;
        a.le = c.le;
        a.data = Data(c.data);
        // The one row with a different INS is picked by its label, so the table keeps a single
        // layout.
        if (std::string(c.what).starts_with("GenRandom")) a.ins = 0x50;
        // 64 bytes is above the longest expected encoding, so no row here meets the no-room error.
        uint8_t out[64];
        const int n = encode_apdu(a, out, sizeof out);
        if (c.error) {
            EXPECT_EQ(n, c.error) << c.what;
        } else {
            // A successful encode returns the count of bytes written, which bounds the hex
            // compared.
            ASSERT_GT(n, 0) << c.what;
            EXPECT_EQ(Hex(out, static_cast<std::size_t>(n)), c.expect) << c.what;
        }
    }
}

TEST(Encoder, TooSmallAnOutputBuffer) {
    apdu_command a;
    a.form = kFormExtData;
    a.cla = 0x80;
    a.ins = 0x02;
    a.data = Data("0102030405");
    a.lc = 5;
    // Extended data needs 4 header bytes, a 00, two Lc bytes and the 5 data bytes, 12 in all, so 8
    // bytes of room fail and exactly 12 succeed.
    uint8_t out[8];
    EXPECT_EQ(encode_apdu(a, out, sizeof out), kEncodeNoRoom);
    uint8_t enough[12];
    EXPECT_EQ(encode_apdu(a, enough, sizeof enough), 12);
}

TEST(CommandTable, FormsOfNotableCommands) {
    // EnumContainers goes without an Le field; ReadFile and OpenApplication with one.
    EXPECT_EQ(command_info(Cmd::EnumContainers).form, kFormExtData);
    EXPECT_EQ(command_info(Cmd::EnumContainers).le, kNoLe);
    EXPECT_EQ(command_info(Cmd::OpenApplication).le, 10);
    EXPECT_EQ(command_info(Cmd::ChangePin).cla, 0x84);
    EXPECT_EQ(command_info(Cmd::GetFSMaxCap).cla, 0xC0);
    EXPECT_EQ(command_info(Cmd::ECCSignData).p1, 0x02);
    // The name field holds the full command name as a C string, with nothing cut from it.
    EXPECT_STREQ(command_info(Cmd::GenerateAgreementDataAndKeyWithECC).name, "GenerateAgreementDataAndKeyWithECC");
}

// Each row pairs a status word with the SAR code it must map to; codes with no named constant in
// scope are written as raw numbers, and several words share one code, such as 6A88 and 6A8B.
TEST(StatusWords, TableAsData) {
    const struct {
        int sw;
        ULONG sar;
    } rows[] = {
        {0x9000, SAR_OK},
        {0x6581, SAR_UNKNOWNERR},
        {0x6A86, SAR_UNKNOWNERR},
        {0x6E00, SAR_UNKNOWNERR},
        {0x6700, SAR_INDATALENERR},
        {0x6982, SAR_USER_NOT_LOGGED_IN},
        {0x6983, SAR_PIN_LOCKED},
        {0x6984, SAR_INDATAERR},
        {0x6A80, SAR_INVALIDPARAMERR},
        {0x6A84, SAR_NO_ROOM},
        {0x6A88, SAR_APPLICATION_NOT_EXISTS},
        {0x6A8B, SAR_APPLICATION_NOT_EXISTS},
        {0x6A89, SAR_APPLICATION_EXISTS},
        {0x6A8C, SAR_KEYNOTFOUNTERR},
        {0x6A95, SAR_KEYNOTFOUNTERR},
        {0x6A91, 0x0B000035},
        {0x6A94, 0x0B000035},
        {0x6A92, SAR_FILE_ALREADY_EXIST},
        {0x6A93, SAR_FILE_NOT_EXIST},
        {0x6A96, SAR_CERTNOTFOUNTERR},
        {0x6A98, SAR_HASHNOTEQUALERR},
        {0x6A9A, 0x0B000038},
        {0x6B00, 0x0B000034},
        {0x6E01, SAR_BUFFER_TOO_SMALL},
        {0x6E02, 0x0B000036},
        {0x6F01, 0x0B000039},
        {0x6F02, 0x0B000040},
        {0x6D00, SAR_FAIL},
        {0x63C2, SAR_FAIL},
        {0x8001, SAR_FAIL},
        {0x8002, SAR_FAIL},
        {0x8003, SAR_FAIL},
        {0x8004, SAR_FAIL},
        {0x8005, SAR_FAIL},
    };
    // On failure the status word is printed in hex so the failing row can be found.
    for (const auto& r : rows) EXPECT_EQ(sar_for_status_word(r.sw), r.sar) << std::hex << r.sw;
}

TEST(NameList, NormalisedWithOneFinalNul) {
    // Wraps name_list so cases can be written as std::string values with explicit lengths, since
    // the embedded NULs would otherwise end each literal early.
    auto list = [](std::string raw) {
        const auto out = name_list(std::vector<uint8_t>(raw.begin(), raw.end()));
        return std::string(out.begin(), out.end());
    };
    EXPECT_EQ(list(std::string("A\0BB\0", 5)), std::string("A\0BB\0\0", 6));
    // Runs of NULs between names collapse to one and the missing end terminator is added, so both
    // inputs give A, BB and the final double NUL.
    EXPECT_EQ(list(std::string("A\0\0\0BB", 6)), std::string("A\0BB\0\0", 6));
    // An empty input still yields one NUL, the end mark of an empty list.
    EXPECT_EQ(list(""), std::string("\0", 1));
}

}  // namespace
