/*
 * Tests the device command builders and reply parsers against a loopback peer that stands in for
 * the machine in plain mode. Each test queues canned replies, calls one command function on the
 * shared SessionState, and checks the returned status, the exact plaintext request the peer
 * received, or the decoded fields. The refusal test checks that validation happens before any
 * request goes out. The malformed-reply and truncation tests require each parser to return
 * kStatusMalformedReply when a reply is short or has a length field that overruns it. The reply
 * queue is shared between the test body and the peer's responder and is guarded by a mutex.
 */
#include "console/commands/device_commands.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "console/session/secure_exchange.h"
#include "tests/console/session/loopback_peer.h"
#include "tests/support/hex.h"

using namespace keldor;
using namespace keldor::cmd;
using testsupport::Bytes;
using testsupport::Hex;
using testsupport::LoopbackPeer;
using Buffer = std::vector<uint8_t>;

namespace {

// Copies the characters byte for byte with no terminator, so Ascii("05") is 0x30 0x35; requests
// carry their digit and label fields in this text form.
Buffer Ascii(std::string_view text) { return Buffer(text.begin(), text.end()); }

// Secret bytes: from hexadecimal (Hexed) or as the characters of a text (Secret).
secret::Bytes Hexed(std::string_view hex) {
    // Bytes parses the hex into a plain buffer, which is then copied into secret::Bytes.
    Buffer b = Bytes(hex);
    return secret::Bytes(b.begin(), b.end());
}
secret::Bytes Secret(std::string_view text) { return secret::Bytes(text.begin(), text.end()); }

// Joins the parts in the order given. An empty list gives an empty buffer. Tests use it to put a
// status word in front of a payload.
Buffer Cat(std::initializer_list<Buffer> parts) {
    Buffer out;
    for (const Buffer& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A machine in plain mode that answers from a queue (status 0 and no data when it runs dry).
class BuilderTest : public ::testing::Test {
protected:
    // The responder ignores the request and pops the oldest queued reply. When nothing is queued
    // it answers 00000000, a zero status with no data, so commands that expect no payload still
    // succeed.
    BuilderTest()
        : peer_([this](const Buffer&) -> std::optional<Buffer> {
              std::lock_guard lock(mutex_);
              if (replies_.empty()) return Bytes("00000000");
              Buffer r = replies_.front();
              replies_.pop_front();
              return r;
          }) {
        // Every test and every case lambda works on this one connected session, so state a case
        // changes in s carries over to later cases unless the case restores it.
        peer_.Connect(s);
    }
    // Resets the session after each test, including sessions that RestartDevice has already ended.
    ~BuilderTest() override { SessionReset(s); }

    // Replies are consumed first in, first out, one for each request that reaches the peer.
    // Refused calls consume none.
    void Answer(const Buffer& reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(reply);
    }
    // Takes back(), so this is only meaningful after at least one request has been sent.
    std::string LastRequest() { return Hex(peer_.Received().back()); }
    // A count of zero after a run of calls shows that none of them reached the peer.
    std::size_t Sent() { return peer_.Received().size(); }

    // Public so the case lambdas can receive it by reference from the loops.
    SessionState s;

private:
    std::mutex mutex_;
    std::deque<Buffer> replies_;
    // Declared after mutex_ and replies_, so both exist before the responder that peer_ holds can
    // run.
    LoopbackPeer peer_;
};

// Fixed patterns that are easy to spot in hex: k16 counts upward, k8 runs A0 to A7, and k32 is all
// 0x11.
const uint8_t k16[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t k8[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
const uint8_t k32[32] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

// One request-layout case: the name tags failure messages, call runs one command on the session,
// and expected is the hex of the request.
struct RequestCase {
    const char* name;
    std::function<uint32_t(SessionState&)> call;
    std::string expected;  // hex of the plaintext request
};

// Each case queues the nonzero status E0000601 and expects it back unchanged. That shows the
// request was sent and the reply's status became the result; the last request is then compared
// byte for byte.
TEST_F(BuilderTest, RequestBytes) {
    // Both labels hold Test1, which is 5 characters: 11 stars pad it to a 16-byte field, and 27
    // stars pad it to the 32-byte field used under kWideLabelFeature.
    const std::string stars11 = Hex(Ascii(std::string(11, '*')));
    const std::string stars27 = Hex(Ascii(std::string(27, '*')));
    const RequestCase cases[] = {
        {"OpenPasswordSession",
         [](SessionState& s) { PasswordSessionReply r; return OpenPasswordSession(s, k16, k8, &r); },
         "C0000001" + Hex(k16, 16) + Hex(k8, 8)},
        {"GetDmkCheckValue", [](SessionState& s) { DmkCheckValue v; return GetDmkCheckValue(s, &v); },
         "C0000002"},
        {"LoginLookup",
         [](SessionState& s) { LoginLookupReply r; return LoginLookup(s, "SN123", &r); },
         "C6000007" + Hex(Ascii("05SN123"))},
        {"LoginRequest holder ID NUL-filled",
         [](SessionState& s) {
             LoginRequestReply r;
             // Only the first 12 bytes of the first k16 are sent, then "ab" zero-filled to 32
             // bytes (2 + 30, shown as 60 hex zeros), then all 16 bytes of the second k16.
             return LoginRequest(s, k16, "ab", k16, &r);
         },
         "C6000001" + Hex(k16, 12) + "6162" + std::string(60, '0') + Hex(k16, 16)},
        {"LoginConfirm",
         [](SessionState& s) {
             LoginConfirmRequest q;
             q.registrationId = 0x01020304;
             // The 2-byte c2 ends a 98-byte field whose length word is 0x62: 96 zero bytes, then
             // BBBB, then 64 zero bytes more, because the other fields are left at their defaults.
             q.c2 = Bytes("BBBB");
             return LoginConfirm(s, q);
         },
         "C6000002" "01020304" "00000062" + std::string(192, '0') + "BBBB" + std::string(128, '0')},
        {"RegisterConfirm",
         [](SessionState& s) {
             RegisterConfirmReply r;
             // The 3 goes out as the two digits 03, the serial as its two-digit length 03 followed
             // by SN1, and the data as a 4-byte length word followed by its bytes.
             return RegisterConfirm(s, 3, "SN1", Bytes("0A0B"), k32, k32, &r);
         },
         "C6000004" + Hex(Ascii("0303SN1")) + "00000002" "0A0B" + Hex(k32, 32) + Hex(k32, 32)},
        {"GetAdministratorEntry",
         [](SessionState& s) { AdministratorEntry e; return GetAdministratorEntry(s, 12, &e); },
         "C6000006" + Hex(Ascii("0012"))},
        {"UpdateAdministratorKey",
         [](SessionState& s) { return UpdateAdministratorKey(s, 7, Bytes("CAFE")); },
         "C3000008" "00000007" "00000002" "CAFE"},
        {"ImportDmkComponent",
         [](SessionState& s) { bool ok; return ImportDmkComponent(s, 4, k16, k8, &ok); },
         "C2000002" "04" + Hex(k16, 16) + Hex(k8, 8)},
        {"SyncAuthorizationInfo",
         [](SessionState& s) { return SyncAuthorizationInfo(s, 5, 0x21, k8, Bytes("0102")); },
         "C2000005" "05" "21" + Hex(k8, 8) + "00000002" "0102"},
        {"AuthorizeCategories",
         [](SessionState& s) { return AuthorizeCategories(s, {1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF}); },
         "C0006004" "00000001000000020000000300000004000000050000000600000007FFFFFFFF"},
        {"GenerateSymmetricKey normal width",
         [](SessionState& s) { KeyUnderLmk k; return GenerateSymmetricKey(s, 5, "000", 'R', "Test1", &k); },
         "C0001003" "00000005" + Hex(Ascii("000R")) + Hex(Ascii("Test1")) + stars11},
        {"GenerateSymmetricKey wide labels",
         [](SessionState& s) {
             // Wide labels apply only while the feature code is set. It is cleared again because s
             // is shared, and the later GenerateSymmetricKey cases expect 16-byte labels.
             s.deviceFeatureCode = kWideLabelFeature;
             KeyUnderLmk k;
             // With the feature set, Test1 is padded by 27 stars to 32 bytes instead of 11 stars
             // to 16.
             uint32_t rv = GenerateSymmetricKey(s, 5, "000", 'R', "Test1", &k);
             s.deviceFeatureCode = 0;
             return rv;
         },
         "C0001003" "00000005" + Hex(Ascii("000R")) + Hex(Ascii("Test1")) + stars27},
        {"GenerateSymmetricKey index 0 sends no label",
         [](SessionState& s) { KeyUnderLmk k; return GenerateSymmetricKey(s, 0, "001", 'X', "Test1", &k); },
         "C0001003" "00000000" + Hex(Ascii("001X"))},
        {"GenerateSymmetricKey GBK label",
         [](SessionState& s) { KeyUnderLmk k; return GenerateSymmetricKey(s, 1, "000", 'R', "密钥", &k); },
         "C0001003" "00000001" + Hex(Ascii("000R")) + "C3DCD4BF" + Hex(Ascii(std::string(12, '*')))},
        {"ComposeSymmetricKey",
         [](SessionState& s) {
             KeyUnderLmk k;
             // Label L is padded by 15 stars to 16 bytes. The component count follows as three
             // digits, 002, and then the two 16-character components as text, in order.
             return ComposeSymmetricKey(s, 2, "000", 'Z', "L", {Secret("0123456789ABCDEF"), Secret("FEDCBA9876543210")}, &k);
         },
         "C0001002" "00000002" + Hex(Ascii("000ZL" + std::string(15, '*') + "002" +
                                             "0123456789ABCDEFFEDCBA9876543210"))},
        {"ExportKeyUnderZmk",
         [](SessionState& s) {
             ZmkKeyResult r;
             // StoredKey(1) and StoredKey(25) appear as K0001 and K0025, between the A8 prefix and
             // type code 000 and the trailing mode character 1.
             return ExportKeyUnderZmk(s, "000", StoredKey(1), StoredKey(25), '1', &r);
         },
         "C0001006" + Hex(Ascii("A8000K0001K00251"))},
        {"ImportKeyUnderZmk stored",
         [](SessionState& s) {
             ZmkKeyResult r;
             // Target index 7 is sent as K0007, and the label as its two-digit length 03 followed
             // by lab. The key text ABCD goes out unchanged.
             return ImportKeyUnderZmk(s, "000", StoredKey(1), "ABCD", '0', 7, "lab", &r);
         },
         "C0001007" + Hex(Ascii("A6000K0001ABCD0K000703lab"))},
        {"GenerateRsaKeyPair",
         [](SessionState& s) { KeyPairResult r; return GenerateRsaKeyPair(s, 3, 2048, 65537, "", &r); },
         "C0001012" "00000003" "00000800" "00010001" + Hex(Ascii(std::string(16, '*')))},
        {"GenerateEccKeyPair not stored",
         [](SessionState& s) { KeyPairResult r; return GenerateEccKeyPair(s, 0, 0x0A, "pin", &r); },
         "C0001013" "00000000" "0000000A"},
        {"DeleteAsymmetricKey",
         [](SessionState& s) { return DeleteAsymmetricKey(s, kEccKey, 300); },
         "C0001014" + Hex(Ascii("02")) + "0000012C"},
        {"SetAsymmetricKeyPin empty",
         [](SessionState& s) { return SetAsymmetricKeyPin(s, kRsaKey, 1, ""); },
         "C000101D" + Hex(Ascii("01")) + "00000001" + Hex(Ascii(std::string(16, '*')))},
        {"ImportPrivateKey file",
         [](SessionState& s) {
             PrivateKeyImport k;
             // The file form of the request is kind 01, password length 02 with pw, file length
             // 0002 with the two file bytes, target 0012 as four digits, and label length 02 with
             // ab.
             k.kind = 1;
             k.password = Secret("pw");
             k.file = Hexed("3082");
             k.targetIndex = 12;
             k.label = "ab";
             KeyPairResult r;
             return ImportPrivateKey(s, k, &r);
         },
         "C000A00B" + Hex(Ascii("0102pw0002")) + "3082" + Hex(Ascii("001202ab"))},
        {"ImportPrivateKey components",
         [](SessionState& s) {
             PrivateKeyImport k;
             k.kind = 3;
             // The component sizes here fit 32 bits: 4 bytes each for m and d, and 2 bytes each
             // for p, q, dp, dq and qinv, which are sent back to back as ten bytes. The empty
             // components in the refusal test are rejected instead.
             k.modulusBits = 32;
             k.m = Hexed("01020304");
             k.e = 3;
             k.d = Hexed("05060708");
             k.p = k.q = k.dp = k.dq = k.qinv = Hexed("0909");
             KeyPairResult r;
             // The kind and modulus bits go out as the digit text 03 and 0032, e as a 4-byte word,
             // and the components as raw bytes.
             return ImportPrivateKey(s, k, &r);
         },
         "C000A00B" + Hex(Ascii("030032")) + "01020304" "00000003" "05060708" "09090909090909090909" +
             Hex(Ascii("999900"))},
        {"GenerateCertificateRequest stored",
         [](SessionState& s) { std::string r; return GenerateCertificateRequest(s, 5, {}, "CN=a", &r); },
         "C000A00D" + Hex(Ascii("00050004CN=a"))},
        {"ExportKeyForBackup",
         [](SessionState& s) { secret::Bytes b; return ExportKeyForBackup(s, 2, 9, &b); },
         "C0001022" "02" "00000009"},
        {"RestoreKeyFromUkey",
         [](SessionState& s) { return RestoreKeyFromUkey(s, 42, Bytes("AABB")); },
         "C0001034" + Hex(Ascii("0042")) + "00000002" "AABB"},
        {"LoadBackupKeyShare",
         [](SessionState& s) { bool ok; return LoadBackupKeyShare(s, 2, k16, k8, 2, &ok); },
         "C3000004" "02" + Hex(k16, 16) + Hex(k8, 8) + "02"},
        {"SetHostPortConfig empty gateway",
         [](SessionState& s) {
             HostPortConfig c{"10.0.0.5", 8000, "255.255.255.0", "", 2, 1, 300, 1};
             return SetHostPortConfig(s, c);
         },
         "C0002011" + Hex(Ascii("10.0.0.5")) + std::string(16, '0') + "00001F40" +
             Hex(Ascii("255.255.255.0")) + "000000" "2A" + std::string(30, '0') +
             "00000002" "00000001" "0000012C" "00000001"},
        {"HostCipherMode set", [](SessionState& s) { return HostCipherMode(s, 1, nullptr); },
         "C9000010" + Hex(Ascii("11"))},
        {"HostCipherMode get", [](SessionState& s) { int m; return HostCipherMode(s, std::nullopt, &m); },
         "C9000010" + Hex(Ascii("0"))},
        {"SetDeviceTime",
         [](SessionState& s) { return SetDeviceTime(s, {2026, 1, 2, 3, 4, 5}); },
         "C0002021" + Hex(Ascii("20260102030405"))},
        {"ExportLog",
         [](SessionState& s) { LogChunk c; return ExportLog(s, 1, 4000, 2000, &c); },
         "C0003012" "01" "00000FA0" "000007D0"},
        {"RegisterRequest for a key without a serial sent",
         [](SessionState& s) { RegisterRequestReply r; return RegisterRequest(s, "", &r); },
         "C6000003" + Hex(Ascii("00"))},
        {"LoadDmk",
         [](SessionState& s) {
             // The block's length word 00000002 comes first, then its two bytes, then the 8-byte
             // tail copied from k8.
             DmkBlock b;
             b.block = Hexed("0102");
             std::copy(k8, k8 + 8, b.tail);
             return LoadDmk(s, b);
         },
         "C3000002" "00000002" "0102" + Hex(k8, 8)},
        {"ExportDmkComponent",
         [](SessionState& s) { DmkComponent c; return ExportDmkComponent(s, 2, 0x31, &c); },
         "C3000001" "02" "31"},
        {"VerifyAuthorizationKey",
         [](SessionState& s) { bool again; return VerifyAuthorizationKey(s, 3, k16, &again); },
         "C8000001" "03" + Hex(k16, 16)},
        {"SetAuthorizationMode", [](SessionState& s) { return SetAuthorizationMode(s, 5); }, "C0006008" "05"},
        {"PrintComponent",
         [](SessionState& s) { PrintedComponent c; return PrintComponent(s, 'K', 2, 16, &c); },
         "C0007002" "4B" + Hex(Ascii("2"))},
        {"GetAsymmetricKeyInfo",
         [](SessionState& s) { AsymmetricKeyInfo i; return GetAsymmetricKeyInfo(s, kRsaKey, 17, &i); },
         "C000101B" + Hex(Ascii("01")) + "00000011"},
        {"GenerateCertificateRequest key data",
         [](SessionState& s) { std::string r; return GenerateCertificateRequest(s, -1, Bytes("3059"), "CN=b", &r); },
         "C000A00D" + Hex(Ascii("0002")) + "3059" + Hex(Ascii("0004CN=b"))},
        {"ImportBackupKey",
         [](SessionState& s) { return ImportBackupKey(s, Bytes("0A0B0C")); },
         "C0001032" "00000003" "0A0B0C"},
        {"IssueBackupKeyShare",
         [](SessionState& s) { BackupKeyShare k; return IssueBackupKeyShare(s, 3, &k); }, "C3000003" "03"},
    };
    // Each case queues its own reply before calling, so one case's reply never answers another
    // case's request.
    for (const RequestCase& c : cases) {
        Answer(Bytes("E0000601"));
        EXPECT_EQ(c.call(s), 0xE0000601u) << c.name;
        EXPECT_EQ(LastRequest(), c.expected) << c.name;
    }
}

TEST_F(BuilderTest, InvalidValuesAreRefusedWithoutSending) {
    // Nothing is queued for these cases: a request that got through would be answered with status
    // 0 and fail the expected value. The final Sent() check confirms that no case reached the
    // peer. The limits tested are labels over 16 characters, type codes not of 3 characters,
    // four-digit slots, serials of 100 characters, and IP text of 16 characters.
    const struct {
        const char* name;
        std::function<uint32_t(SessionState&)> call;
        uint32_t expected;
    } cases[] = {
        {"label too long", [](SessionState& s) { KeyUnderLmk k; return GenerateSymmetricKey(s, 1, "000", 'R', std::string(17, 'x'), &k); }, kStatusOutOfRange},
        {"label GBK cannot hold", [](SessionState& s) { KeyUnderLmk k; return GenerateSymmetricKey(s, 1, "000", 'R', "😀", &k); }, kStatusBadDigits},
        {"type code not 3 characters", [](SessionState& s) { KeyUnderLmk k; return GenerateSymmetricKey(s, 1, "00", 'R', "a", &k); }, kStatusOutOfRange},
        {"component of wrong length", [](SessionState& s) { KeyUnderLmk k; return ComposeSymmetricKey(s, 1, "000", 'R', "a", {Secret("0123")}, &k); }, kStatusOutOfRange},
        {"component not hexadecimal", [](SessionState& s) { KeyUnderLmk k; return ComposeSymmetricKey(s, 1, "000", 'Z', "a", {Secret("0123456789ABCDEG")}, &k); }, kStatusBadDigits},
        {"ten components", [](SessionState& s) { KeyUnderLmk k; return ComposeSymmetricKey(s, 1, "000", 'Z', "a", std::vector<secret::Bytes>(10, Secret("0123456789ABCDEF")), &k); }, kStatusOutOfRange},
        {"slot over 4 digits", [](SessionState& s) { AdministratorEntry e; return GetAdministratorEntry(s, 10000, &e); }, kStatusOutOfRange},
        {"serial over 99", [](SessionState& s) { LoginLookupReply r; return LoginLookup(s, std::string(100, '1'), &r); }, kStatusOutOfRange},
        {"authorization mode 2", [](SessionState& s) { return SetAuthorizationMode(s, 2); }, kStatusOutOfRange},
        {"month 100", [](SessionState& s) { return SetDeviceTime(s, {2026, 100, 1, 0, 0, 0}); }, kStatusOutOfRange},
        {"IP text too long", [](SessionState& s) { return SetHostPortConfig(s, {"1234567890123456", 1, "", "", 0, 0, 0, 0}); }, kStatusOutOfRange},
        {"component sizes", [](SessionState& s) { PrivateKeyImport k; k.kind = 3; k.modulusBits = 32; KeyPairResult r; return ImportPrivateKey(s, k, &r); }, kStatusOutOfRange},
        {"no output", [](SessionState& s) { return GetSymmetricKeyInfo(s, 1, nullptr); }, kStatusNoOutput},
        {"no output Ex", [](SessionState& s) { return GetAsymmetricKeyInfoEx(s, 1, 1, nullptr); }, kStatusNoOutput},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(s), c.expected) << c.name;
    }
    // A single request sent by any case would fail this check, so every refusal here comes from
    // validation alone.
    EXPECT_EQ(Sent(), 0u);
}

// The reply holds only the payload; the loop puts the zero status in front of it.
struct MalformedCase {
    const char* name;
    std::function<uint32_t(SessionState&)> call;
    std::string reply;  // hex after the status 00000000
};

// Each payload is one unit short of a fixed layout or has a length field pointing past the data.
// For example, the 41 bytes for GetDmkCheckValue fall one short of the 16 + 24 + 1 + 1 = 42 bytes
// that DmkCheckValueAndFeatureCode parses.
TEST_F(BuilderTest, ShortOrMalformedRepliesAreRejected) {
    const MalformedCase cases[] = {
        {"OpenPasswordSession 11 bytes",
         [](SessionState& s) { PasswordSessionReply r; return OpenPasswordSession(s, k16, k8, &r); },
         std::string(22, '0')},
        {"GetDmkCheckValue 41 bytes", [](SessionState& s) { DmkCheckValue v; return GetDmkCheckValue(s, &v); },
         std::string(82, '0')},
        {"LoginLookup without identifier",
         [](SessionState& s) { LoginLookupReply r; return LoginLookup(s, "S", &r); }, Hex(Ascii("03"))},
        {"LoginRequest D past the data",
         [](SessionState& s) { LoginRequestReply r; return LoginRequest(s, k16, "a", k16, &r); },
         std::string(66, '0') + "7FFFFFFF" + std::string(256, '0')},
        {"LoginRequest D below a key",
         [](SessionState& s) { LoginRequestReply r; return LoginRequest(s, k16, "a", k16, &r); },
         std::string(66, '0') + "00000010" + std::string(32 + 128, '0')},
        {"RegisterConfirm 35 bytes",
         [](SessionState& s) { RegisterConfirmReply r; return RegisterConfirm(s, 0, "S", {}, k32, k32, &r); },
         std::string(70, '0')},
        {"GetAdministratorMap 8192 bytes",
         [](SessionState& s) { Buffer m; return GetAdministratorMap(s, &m); }, std::string(16384, '0')},
        {"GetAdministratorEntry serial past data",
         [](SessionState& s) { AdministratorEntry e; return GetAdministratorEntry(s, 1, &e); },
         Hex(Ascii("40ABC"))},
        {"ImportDmkComponent empty", [](SessionState& s) { bool r; return ImportDmkComponent(s, 1, k16, k8, &r); }, ""},
        {"ComposeDmk block past data", [](SessionState& s) { DmkBlock b; return ComposeDmk(s, &b); },
         "00000020" + std::string(40, '0')},
        {"ExportDmkComponent 27 bytes",
         [](SessionState& s) { DmkComponent c; return ExportDmkComponent(s, 1, 0, &c); }, std::string(54, '0')},
        {"IssueAuthorizationKey data past end",
         [](SessionState& s) { AuthorizationKey k; return IssueAuthorizationKey(s, 1, &k); },
         "01" + std::string(16, '0') + "00000008" "0102"},
        // Whole, but more than a key's record holds.
        {"IssueAuthorizationKey data of 17 bytes",
         [](SessionState& s) { AuthorizationKey k; return IssueAuthorizationKey(s, 1, &k); },
         "01" + std::string(16, '0') + "00000011" + std::string(34, '0')},
        {"GetAuthorizationStatus 7 words",
         [](SessionState& s) { AuthorizationWords w; return GetAuthorizationStatus(s, &w); }, std::string(56, '0')},
        {"GetSymmetricKeyMap 255 bytes",
         [](SessionState& s) { std::array<uint8_t, 256> m; return GetSymmetricKeyMap(s, &m); }, std::string(510, '0')},
        {"GetSymmetricKeyInfo without time",
         [](SessionState& s) { SymmetricKeyInfo i; return GetSymmetricKeyInfo(s, 1, &i); },
         Hex(Ascii("000R0123456789ABCDEF" + std::string(16, '*')))},
        {"GetSymmetricKeyInfo wide label cut",
         [](SessionState& s) {
             // The same reply would be whole for a normal-width label. With wide labels set, the
             // wider label field leaves it short. The code is cleared again for the cases that
             // follow.
             s.deviceFeatureCode = kWideLabelFeature;
             SymmetricKeyInfo i;
             uint32_t rv = GetSymmetricKeyInfo(s, 1, &i);
             s.deviceFeatureCode = 0;
             return rv;
         },
         Hex(Ascii("000R0123456789ABCDEF" + std::string(16, '*') + std::string(20, '0')))},
        {"GenerateSymmetricKey key cut",
         [](SessionState& s) { KeyUnderLmk k; return GenerateSymmetricKey(s, 0, "000", 'M', "", &k); },
         Hex(Ascii("M" + std::string(48, 'A') + "0123456789ABCDE"))},
        {"GenerateSymmetricKey empty", [](SessionState& s) { KeyUnderLmk k; return GenerateSymmetricKey(s, 0, "000", 'R', "", &k); }, ""},
        {"ExportKeyUnderZmk 17 bytes",
         [](SessionState& s) { ZmkKeyResult r; return ExportKeyUnderZmk(s, "000", "K0001", "K0002", '0', &r); },
         Hex(Ascii("00" + std::string(15, 'A')))},
        {"ExportKeyUnderZmk 1 byte",
         [](SessionState& s) { ZmkKeyResult r; return ExportKeyUnderZmk(s, "000", "K0001", "K0002", '0', &r); },
         Hex(Ascii("2"))},
        {"GenerateRsaKeyPair private past end",
         [](SessionState& s) { KeyPairResult r; return GenerateRsaKeyPair(s, 0, 1024, 3, "", &r); },
         "00000001" "AA" "00000004" "BBBB"},
        {"GetAsymmetricKeyInfo ECC cut",
         [](SessionState& s) { AsymmetricKeyInfo i; return GetAsymmetricKeyInfo(s, kEccKey, 1, &i); },
         "00000007" + Hex(Ascii(std::string(16, '*')))},
        {"GetAsymmetricKeyInfoEx without PIN word",
         [](SessionState& s) { AsymmetricKeyInfo i; return GetAsymmetricKeyInfoEx(s, kRsaKey, 1, &i); },
         "00000800" "00010001" + Hex(Ascii(std::string(32, '*') + std::string(20, '0')))},
        {"ImportPrivateKey length text past end",
         [](SessionState& s) {
             PrivateKeyImport k;
             // The call's fields are mostly left at their defaults. In the reply, the first length
             // text 0002 is satisfied by AABB, but the second says 0009 when only the single byte
             // CC follows.
             k.file = Hexed("00");
             KeyPairResult r;
             return ImportPrivateKey(s, k, &r);
         },
         Hex(Ascii("0002")) + "AABB" + Hex(Ascii("0009")) + "CC"},
        {"GenerateCertificateRequest text cut",
         [](SessionState& s) { std::string r; return GenerateCertificateRequest(s, 1, {}, "CN=a", &r); },
         Hex(Ascii("0010abc"))},
        {"ExportKeyForBackup cut",
         [](SessionState& s) { secret::Bytes b; return ExportKeyForBackup(s, 1, 1, &b); }, "00000003" "AABB"},
        // A key is never backed up as an empty record.
        {"ExportKeyForBackup empty",
         [](SessionState& s) { secret::Bytes b; return ExportKeyForBackup(s, 1, 1, &b); }, "00000000"},
        {"ExportKeyForBackup no data",
         [](SessionState& s) { secret::Bytes b; return ExportKeyForBackup(s, 1, 1, &b); }, "80000000"},
        {"IssueBackupKeyShare 31 bytes",
         [](SessionState& s) { BackupKeyShare k; return IssueBackupKeyShare(s, 1, &k); }, std::string(62, '0')},
        {"GetHostPortConfig 67 bytes",
         [](SessionState& s) { HostPortConfig c; return GetHostPortConfig(s, &c); }, std::string(134, '0')},
        {"HostCipherMode get empty", [](SessionState& s) { int m; return HostCipherMode(s, std::nullopt, &m); }, ""},
        {"GetDeviceTime 13 digits", [](SessionState& s) { DeviceTime t; return GetDeviceTime(s, &t); },
         Hex(Ascii("2026121218293"))},
        {"GetDeviceBaseInfo 39 bytes", [](SessionState& s) { DeviceBaseInfo i; return GetDeviceBaseInfo(s, &i); },
         std::string(78, '0')},
        {"GetServiceStatus 8 bytes", [](SessionState& s) { ServiceStatus v; return GetServiceStatus(s, &v); },
         std::string(16, '0')},
        {"GetResourceUsage 11 bytes", [](SessionState& s) { ResourceUsage u; return GetResourceUsage(s, &u); },
         Hex(Ascii("00001200003"))},
        {"SelfTest 19 bytes", [](SessionState& s) { std::array<uint32_t, 5> r; return SelfTest(s, &r); },
         std::string(38, '0')},
        {"ExportLog without continuation", [](SessionState& s) { LogChunk c; return ExportLog(s, 1, 0, 2000, &c); },
         "00000002" "4142"},
    };
    // The zero status means any failure must come from parsing the payload, not from a refusal
    // status.
    for (const MalformedCase& c : cases) {
        Answer(Bytes("00000000" + c.reply));
        EXPECT_EQ(c.call(s), kStatusMalformedReply) << c.name;
    }
}

// Each case's data is exactly as long as its layout needs. If it were longer, some prefix could
// still parse, and the loop over every shorter length would report a wrong failure.
TEST_F(BuilderTest, EveryTruncationOfAValidReplyIsRejected) {
    const struct {
        const char* name;
        std::function<uint32_t(SessionState&)> call;
        Buffer data;  // a complete reply, exactly as long as the layout needs
    } cases[] = {
        {"LoginRequest",
         [](SessionState& s) { LoginRequestReply r; return LoginRequest(s, k16, "a", k16, &r); },
         Cat({Buffer(33, 1), Bytes("00000040"), Buffer(64 + 64, 2)})},
        {"GetSymmetricKeyInfo",
         [](SessionState& s) { SymmetricKeyInfo i; return GetSymmetricKeyInfo(s, 1, &i); },
         Ascii("000R0123456789ABCDEFlabel***********2026-12-12 18:00:00" + std::string(1, '\0'))},
        {"GetHostPortConfig", [](SessionState& s) { HostPortConfig c; return GetHostPortConfig(s, &c); },
         Buffer(68, 0x31)},
        {"GenerateRsaKeyPair",
         [](SessionState& s) { KeyPairResult r; return GenerateRsaKeyPair(s, 0, 1024, 3, "", &r); },
         Bytes("00000002 AABB 00000003 CCDDEE")},
        {"IssueAuthorizationKey",
         [](SessionState& s) { AuthorizationKey k; return IssueAuthorizationKey(s, 1, &k); },
         Cat({Buffer(9, 7), Bytes("00000004 01020304")})},
        {"ImportPrivateKey",
         [](SessionState& s) { PrivateKeyImport k; KeyPairResult r; return ImportPrivateKey(s, k, &r); },
         Cat({Ascii("0002"), Bytes("AABB"), Ascii("0001"), Bytes("CC")})},
        {"ExportLog", [](SessionState& s) { LogChunk c; return ExportLog(s, 1, 0, 2000, &c); },
         Bytes("00000003 414243 00000000")},
    };
    // GenerateRsaKeyPair's data is 4 + 2 + 4 + 3 = 13 bytes, so it gets one complete call and then
    // 13 cut calls, for lengths 0 to 12. Each call uses its own queued reply.
    for (const auto& c : cases) {
        Answer(Cat({Bytes("00000000"), c.data}));
        EXPECT_EQ(c.call(s), 0u) << c.name << " complete";
        for (std::size_t len = 0; len < c.data.size(); ++len) {
            // The cast turns len into the signed type used for iterator arithmetic; len is always
            // below data.size(), so the prefix is in range.
            Answer(Cat({Bytes("00000000"), Buffer(c.data.begin(), c.data.begin() + static_cast<long>(len))}));
            EXPECT_EQ(c.call(s), kStatusMalformedReply) << c.name << " cut to " << len;
        }
    }
}

TEST_F(BuilderTest, DmkCheckValueAndFeatureCode) {
    const Buffer tail(24, 0);
    // Layout: a 16-character check value, 24 more bytes, a flag byte, then the feature code byte
    // 0x0C.
    Answer(Cat({Bytes("00000000"), Ascii("0000000000000000"), tail, Bytes("01 0C")}));
    DmkCheckValue v;
    ASSERT_EQ(GetDmkCheckValue(s, &v), 0u);
    // With flag 01, the check value counts as absent and the feature code reads 0, even though
    // 0x0C was sent.
    EXPECT_EQ(v.featureCode, 0);  // flag 1 wins over the code
    EXPECT_FALSE(v.present());

    Answer(Cat({Bytes("00000000"), Ascii("1234567890ABCDEF"), tail, Bytes("00 0C")}));
    ASSERT_EQ(GetDmkCheckValue(s, &v), 0u);
    // With flag 00, the code byte 0x0C is read as 12 and the check value is kept as text.
    EXPECT_EQ(v.featureCode, 12);
    EXPECT_TRUE(v.present());
    EXPECT_EQ(v.checkValue, "1234567890ABCDEF");
}

TEST_F(BuilderTest, PasswordAndLoginTriesComeWithTheRefusal) {
    // A refusal status followed by one word carries the remaining tries, so the caller gets both
    // the status and the count.
    Answer(Bytes("E0000605 00000004"));
    PasswordSessionReply r;
    EXPECT_EQ(OpenDefaultSession(s, k8, k32, &r), 0xE0000605u);
    EXPECT_EQ(r.remainingTries, 4u);

    Answer(Bytes("E0000605 00000002"));
    uint32_t tries = 0;
    // LoginConfirm reports the count through its optional third argument, a pointer.
    EXPECT_EQ(LoginConfirm(s, LoginConfirmRequest{}, &tries), 0xE0000605u);
    EXPECT_EQ(tries, 2u);
}

TEST_F(BuilderTest, LoginRequestSplitsTheSignedPart) {
    // The reply is a flag byte, a 16-byte console random, 16 bytes of 0xDD, a length word of 0x44
    // (68), 68 bytes of device data, then r and s of 32 bytes each.
    Buffer data = Cat({Bytes("01"), Buffer(k16, k16 + 16), Buffer(16, 0xDD), Bytes("00000044"),
                       Buffer(68, 0x55), Buffer(32, 0x0F), Buffer(32, 0xF0)});
    Answer(Cat({Bytes("00000000"), data}));
    LoginRequestReply r;
    ASSERT_EQ(LoginRequest(s, k16, "admin", k16, &r), 0u);
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(Hex(r.consoleRandom, 16), Hex(k16, 16));
    EXPECT_EQ(r.deviceData.size(), 68u);
    // signedPart covers the 37-byte header (1 + 16 + 16 + 4) plus the 68 data bytes, 105 bytes in
    // all. r and s are excluded.
    EXPECT_EQ(r.signedPart, Buffer(data.begin(), data.begin() + 37 + 68));
    EXPECT_EQ(Hex(r.r, 32), Hex(Buffer(32, 0x0F)));
    EXPECT_EQ(Hex(r.s, 32), Hex(Buffer(32, 0xF0)));
}

TEST_F(BuilderTest, AdministratorMapAndEntry) {
    // Slot n is bit (n - 1) % 8 of byte (n - 1) / 8, counted from the top bit. So 0x81 in byte 0
    // gives slots 1 and 8, and 0x40 in byte 8192 gives 8192 × 8 + 2 = 65538.
    Buffer map(8193, 0);
    map[0] = 0x81;  // slots 1 and 8
    map[8192] = 0x40;  // slot 65538
    EXPECT_EQ(AdministratorSlots(map), (std::vector<int>{1, 8, 65538}));

    // The serial comes as a two-digit length followed by the text, then a 16-character time and a
    // trailing word. The length 05 picks out SN001.
    Answer(Cat({Bytes("00000000"), Ascii("05SN001"), Ascii("2026-12-12 18:00"), Bytes("00000001")}));
    AdministratorEntry e;
    ASSERT_EQ(GetAdministratorEntry(s, 1, &e), 0u);
    EXPECT_EQ(e.serial, "SN001");
    EXPECT_EQ(e.registrationTime, "2026-12-12 18:00");
}

TEST_F(BuilderTest, KeyInfoLabelsLoseTheirPadding) {
    // The 16-byte label field holds lab, the 4 bytes C3DCD4BF and 9 stars. The parser strips the
    // star padding and converts the rest to UTF-8 text, giving lab密钥.
    Answer(Cat({Bytes("00000000"), Ascii("001Z0123456789ABCDEFlab"), Bytes("C3DCD4BF"),
                Ascii(std::string(9, '*')), Ascii("2026-12-12 18:00:00"), Bytes("00")}));
    SymmetricKeyInfo i;
    ASSERT_EQ(GetSymmetricKeyInfo(s, 3, &i), 0u);
    EXPECT_EQ(i.typeCode, "001");
    EXPECT_EQ(i.algorithm, 'Z');
    EXPECT_EQ(i.checkValue, "0123456789ABCDEF");
    EXPECT_EQ(i.label, "lab密钥");
    EXPECT_EQ(i.updateTime, "2026-12-12 18:00:00");

    // The words give modulus bits 0x400 (1024) and exponent 3, followed by a 32-byte label of rsa
    // and 29 stars, a time, a 00 byte and the PIN-state word 1.
    Answer(Cat({Bytes("00000000 00000400 00000003"), Ascii("rsa" + std::string(29, '*')),
                Ascii("2026-12-12 18:00:00"), Bytes("00 00000001")}));
    AsymmetricKeyInfo a;
    ASSERT_EQ(GetAsymmetricKeyInfoEx(s, kRsaKey, 3, &a), 0u);
    EXPECT_EQ(a.modulusBits, 1024u);
    EXPECT_EQ(a.exponent, 3u);
    EXPECT_EQ(a.label, "rsa");
    EXPECT_EQ(a.pinState, 1);
}

TEST_F(BuilderTest, KeyResultsAsText) {
    // For algorithm Z the key is the 17-character text Z plus 16 hex digits. The 16-character
    // check value that follows is kept separately.
    Answer(Cat({Bytes("00000000"), Ascii("Z0123456789ABCDEF" "FEDCBA9876543210")}));
    KeyUnderLmk k;
    ASSERT_EQ(GenerateSymmetricKey(s, 0, "000", 'Z', "", &k), 0u);
    EXPECT_EQ(k.key, "Z0123456789ABCDEF");
    EXPECT_EQ(k.checkValue, "FEDCBA9876543210");

    // A length with its top bit set stands for no data.
    Answer(Bytes("00000000 00000002 0A1B 80000000"));
    KeyPairResult p;
    ASSERT_EQ(GenerateEccKeyPair(s, 0, 1, "", &p), 0u);
    // Key data comes back as hex text: the 2 bytes 0A 1B become 0A1B.
    EXPECT_EQ(p.publicKey, "0A1B");
    EXPECT_EQ(p.privateKey, "");

    // The host service's two digits are the result when they are not "00".
    Answer(Cat({Bytes("00000000"), Ascii("45" + std::string(16, '0'))}));
    ZmkKeyResult z;
    EXPECT_EQ(ExportKeyUnderZmk(s, "000", "K0001", "K0002", '0', &z), 45u);
    // A refusal may carry nothing but its two digits.
    Answer(Cat({Bytes("00000000"), Ascii("26")}));
    EXPECT_EQ(ExportKeyUnderZmk(s, "000", "K0001", "K0002", '0', &z), 26u);
    Answer(Cat({Bytes("00000000"), Ascii("96")}));
    EXPECT_EQ(ImportKeyUnderZmk(s, "000", "K0001", "X0123", '0', 7, "lab", &z), 96u);
    // When the two leading digits are 00, the rest of the reply is split into the key text X0123
    // and the 16-character check value.
    Answer(Cat({Bytes("00000000"), Ascii("00" "X0123" "89ABCDEF89ABCDEF")}));
    ASSERT_EQ(ImportKeyUnderZmk(s, "000", "K0001", "X0123", '0', -1, "", &z), 0u);
    EXPECT_EQ(z.key, "X0123");
    EXPECT_EQ(z.checkValue, "89ABCDEF89ABCDEF");

    // A request longer than any the machine makes is a damaged reply, never the machine's -1.
    Answer(Cat({Bytes("00000000"), Ascii("4097"), Buffer(4097, 'A')}));
    std::string csr;
    EXPECT_EQ(GenerateCertificateRequest(s, 1, {}, "CN=a", &csr), kStatusMalformedReply);
}

TEST_F(BuilderTest, DeviceTimeNeedsDigits) {
    Answer(Cat({Bytes("00000000"), Ascii("20261212182930")}));
    DeviceTime t;
    ASSERT_EQ(GetDeviceTime(s, &t), 0u);
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.second, 30);
    // Separators in place of digits give kStatusBadDigits. By contrast, the 13-digit reply in the
    // malformed test is rejected on its length as kStatusMalformedReply.
    Answer(Cat({Bytes("00000000"), Ascii("2026-12-12 18:2")}));
    EXPECT_EQ(GetDeviceTime(s, &t), kStatusBadDigits);
}

TEST_F(BuilderTest, RestartDeviceEndsTheSession) {
    // The machine answers before going down: still the end of this session.
    EXPECT_EQ(RestartDevice(s), 0u);
    // The socket is cleared and the transport mode set to none, so the session counts as ended
    // even though the machine answered.
    EXPECT_EQ(s.socket, -1);
    EXPECT_EQ(s.transportMode, kTransportNone);
}

TEST(RestartDevice, DroppedConnectionCountsAsSuccess) {
    // The responder returns no reply at all; RestartDevice still returns 0 and ends the session.
    LoopbackPeer peer([](const Buffer&) { return std::nullopt; });
    SessionState s;
    peer.Connect(s);
    EXPECT_EQ(RestartDevice(s), 0u);
    EXPECT_EQ(s.socket, -1);
}

}  // namespace
