/*
 * Exercises SecureExchange, which sends one request on the session's socket and returns the
 * reply's first four bytes as the status, with the rest as data. In plain mode the bytes travel as
 * given. Once a DES key is set, the request is padded and ECB-encrypted and the reply decrypted
 * and unpadded, so each LoopbackPeer decrypts or builds its replies with the same kDesKey.
 * Transport failures reset the session through SessionReset and onReset. Malformed replies fail
 * without a reset, and after a pulled administrator key requests stay on this side. Fixture owns
 * the session and a scripted UI, and resets the session when it is destroyed.
 */
#include "console/session/secure_exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "console/session/codec.h"
#include "console/session/des.h"
#include "tests/console/session/loopback_peer.h"
#include "tests/support/hex.h"
#include "tests/support/scripted_ui.h"

using namespace keldor;
using testsupport::Bytes;
using testsupport::Hex;
using testsupport::LoopbackPeer;
using Buffer = std::vector<uint8_t>;

namespace {

// A 16-byte key, so DES here means two-key triple DES; the peers use the same key.
const Buffer kDesKey = Bytes("0123456789ABCDEF FEDCBA9876543210");

// One ECB pass whose direction is chosen by encrypt. The status and length are ignored, so in must
// be whole 8-byte blocks.
Buffer DesEcb(const Buffer& key, const Buffer& in, bool encrypt) {
    Buffer out(in.size());
    int len = 0;
    if (encrypt) {
        Crypto_DesEncryptDataECB_Raw(key.data(), int(key.size()), in.data(), int(in.size()), out.data(), &len);
    } else {
        Crypto_DesDecryptDataECB_Raw(key.data(), int(key.size()), in.data(), int(in.size()), out.data(), &len);
    }
    return out;
}

// Makes room for the worst case of one extra block, then trims to what PadBlock wrote; 4 bytes
// become 8.
Buffer Pad8(const Buffer& in) {
    Buffer out(in.size() + 8);
    std::size_t len = 0;
    PadBlock(8, in.data(), in.size(), out.data(), &len);
    out.resize(len);
    return out;
}

// Leaves the session as a successful password login would: kDesKey, length 16, test-login session.
void StartDesSession(SessionState& s) {
    std::copy(kDesKey.begin(), kDesKey.end(), s.desKey);
    s.desKeyLength = 16;
    s.passwordSession = kPasswordSessionTestLogin;
}

struct Fixture : ::testing::Test {
    SessionState s;
    testsupport::ScriptedUi ui;
    int resets = 0;
    Fixture() {
        s.ui = &ui;
        // Counts resets so a test can tell whether a failure reset the session.
        s.onReset = [this] { ++resets; };
    }
    ~Fixture() override { SessionReset(s); }
};

using SecureExchangeTest = Fixture;

TEST_F(SecureExchangeTest, PlainModeSendsAsIsAndDeliversDataWhateverTheStatus) {
    // A refused password still carries the remaining tries after the status.
    LoopbackPeer peer([](const Buffer&) { return std::optional(Bytes("E0000605 00000003")); });
    peer.Connect(s);
    Buffer reply;
    // The status 0xE0000605 comes from the reply's first four bytes, and the remaining bytes still
    // reach reply although the status is not 0.
    EXPECT_EQ(SecureExchange(s, Bytes("C0000001 AABB"), reply), 0xE0000605u);
    EXPECT_EQ(Hex(reply), "00000003");
    ASSERT_EQ(peer.Received().size(), 1u);
    EXPECT_EQ(Hex(peer.Received()[0]), "C0000001AABB");
}

TEST_F(SecureExchangeTest, DesModeEncryptsPaddedRequestAndDecryptsReply) {
    LoopbackPeer peer([](const Buffer& wire) -> std::optional<Buffer> {
        Buffer plain = DesEcb(kDesKey, wire, false);
        // The 4-byte command plus the 0x80 marker and three zeros make exactly one block; any
        // other request makes the peer hang up.
        if (Hex(plain) != "C0002020" "80000000") return std::nullopt;
        // A zero status followed by the data the test reads back as text below.
        return DesEcb(kDesKey, Pad8(Bytes("00000000 3230323631323132313832393330")), true);
    });
    peer.Connect(s);
    StartDesSession(s);
    // A key handle without the secure-session flag (mid-login) must not switch to SM4.
    s.sessionKey = reinterpret_cast<void*>(0x1);
    Buffer reply;
    EXPECT_EQ(SecureExchange(s, Bytes("C0002020"), reply), 0u);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "20261212182930");
    ASSERT_EQ(peer.Received().size(), 1u);
    EXPECT_EQ(peer.Received()[0].size(), 8u);
    // Cleared before the fixture's reset sees the handle.
    s.sessionKey = nullptr;
}

// Each case gets a fresh peer and ends with SessionReset, so the next case starts unconnected.
TEST_F(SecureExchangeTest, MalformedProtectedRepliesFailWithoutResettingTheSession) {
    struct Case {
        const char* what;
        Buffer wire;
        uint32_t expected;
    } cases[] = {
        {"length not a multiple of 8", Buffer(12, 0x55), kStatusBadCipherLength},
        {"padding without its marker", DesEcb(kDesKey, Bytes("00000000 11223344"), true),
         kStatusMalformedReply},
        {"all-zero final block", DesEcb(kDesKey, Bytes("00000000 00000000"), true), kStatusMalformedReply},
        {"fewer than 4 status bytes", DesEcb(kDesKey, Pad8(Bytes("000000")), true), kStatusMalformedReply},
        {"empty reply", Buffer{}, kStatusMalformedReply},
    };
    for (const Case& c : cases) {
        LoopbackPeer peer([&](const Buffer&) { return std::optional(c.wire); });
        peer.Connect(s);
        StartDesSession(s);
        // reply starts non-empty, to show that a failed exchange clears it.
        Buffer reply(3, 0xEE);
        EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), c.expected) << c.what;
        EXPECT_TRUE(reply.empty()) << c.what;
        // The transport mode is still TCP, so no reset happened.
        EXPECT_EQ(s.transportMode, kTransportTcp) << c.what;
        SessionReset(s);
    }
}

TEST_F(SecureExchangeTest, TransportFailureResetsSessionAndLaterRequestsStayLocal) {
    // The peer closes without answering, so the receive fails.
    LoopbackPeer peer([](const Buffer&) { return std::nullopt; });
    peer.Connect(s);
    StartDesSession(s);
    s.connected = 1;
    s.dmkPresent = 1;
    s.adminSlot = 3;
    Buffer reply;
    EXPECT_EQ(SecureExchange(s, Bytes("C0003002"), reply), kStatusReceiveFailed);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(s.socket, -1);
    EXPECT_EQ(s.transportMode, kTransportNone);
    // The key bytes themselves are zeroed, not only the length.
    EXPECT_EQ(Hex(s.desKey, 16), std::string(32, '0'));
    EXPECT_EQ(s.desKeyLength, 0);
    EXPECT_EQ(s.passwordSession, kPasswordSessionNone);
    EXPECT_EQ(s.connected, 0);
    EXPECT_EQ(s.dmkPresent, 0);
    EXPECT_EQ(s.adminSlot, -1);

    // The second request fails locally; the peer still has only one request.
    EXPECT_EQ(SecureExchange(s, Bytes("C0003002"), reply), kStatusBadTransport);
    EXPECT_EQ(peer.Received().size(), 1u);
}

TEST_F(SecureExchangeTest, PulledAdministratorKeyRefusesWithMessageAndSendsNothing) {
    LoopbackPeer peer([](const Buffer&) { return std::optional(Bytes("00000000")); });
    peer.Connect(s);
    s.secureSession = 1;
    // Ending the secure session raises the pulled-key flag and leaves the socket open.
    EndSecureSession(s);
    EXPECT_EQ(s.adminPulledFlag, kAdminPulled);
    EXPECT_EQ(s.secureSession, 0);
    EXPECT_EQ(s.socket >= 0, true);  // the socket stays open until a new login

    Buffer reply;
    // While the flag is set, SecureExchange returns all ones and shows the error text, and nothing
    // is sent.
    EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), 0xFFFFFFFFu);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "与QTX通讯失败，请检查管理员UKEY是否插好，并重新登陆");
    EXPECT_EQ(ui.messages[0].icon, UiIcon::Error);
    EXPECT_TRUE(peer.Received().empty());
}

TEST_F(SecureExchangeTest, OversizedRequestIsRefusedBeforeSending) {
    LoopbackPeer peer([](const Buffer&) { return std::optional(DesEcb(kDesKey, Pad8(Bytes("00000000")), true)); });
    peer.Connect(s);
    StartDesSession(s);
    Buffer reply;
    // 9215 bytes pad to 9216 and fit; padding always adds a byte, so 9216 needs another block.
    EXPECT_EQ(SecureExchange(s, Buffer(kMaxMessage - 1, 0x41), reply), 0u);
    // kMaxMessage bytes would pad to a block past the limit, so the request is refused before
    // anything is sent and the peer sees only the first one.
    EXPECT_EQ(SecureExchange(s, Buffer(kMaxMessage, 0x41), reply), kStatusOutOfRange);
    EXPECT_EQ(peer.Received().size(), 1u);
}

TEST_F(SecureExchangeTest, ReplyLargerThanCallerBufferIsNotCopied) {
    LoopbackPeer peer([](const Buffer&) { return std::optional(Bytes("00000000 0102030405")); });
    peer.Connect(s);
    uint8_t data[4] = {};
    std::size_t len = sizeof data;
    // In the pointer form, len carries the buffer's capacity in and the copied length out. The 5
    // data bytes do not fit in 4, so len becomes 0 and data is left as it was.
    EXPECT_EQ(SecureExchange(s, Bytes("C0000002").data(), 4, data, &len), kStatusOutOfRange);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Hex(data, 4), "00000000");
}

}  // namespace

namespace {

// A connection that carried an administrator login never falls back to plain once its key is
// gone: whether the pulled-key notice took the flag the proper way (ending the session) or some
// code cleared it by hand, the next command stays on this side and finds no session.
TEST_F(SecureExchangeTest, AfterThePulledKeyNoticeNoCommandGoesOutInPlain) {
    struct Case {
        const char* what;
        std::function<void(SessionState&)> notice;
    } cases[] = {
        {"the notice takes the flag", [](SessionState& st) { EXPECT_TRUE(ClearAdminPulled(st)); }},
        {"the flag cleared by hand", [](SessionState& st) { st.adminPulledFlag = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPeer peer([](const Buffer&) { return std::optional(Bytes("00000000")); });
        peer.Connect(s);
        // Marks the connection as one that carried an administrator login.
        StartSecureSession(s);  // the login's last step
        s.connected = 1;
        EndSecureSession(s);    // the monitor: the administrator's key was pulled out
        // Both ways leave the flag at 0, which the next line requires before anything else is
        // checked.
        c.notice(s);
        ASSERT_EQ(s.adminPulledFlag.load(), 0);
        // Drops earlier messages, so the empty check below covers only this exchange.
        ui.messages.clear();

        Buffer reply;
        // Even with the flag gone, nothing is sent and no message is shown; the exchange returns
        // kStatusBadTransport and the socket is closed.
        EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), kStatusBadTransport);
        // kStatusBadTransport counts as a session that is gone, the same test command loops use to
        // stop.
        EXPECT_TRUE(SessionGone(s, kStatusBadTransport));
        EXPECT_TRUE(peer.Received().empty());
        EXPECT_TRUE(ui.messages.empty());
        EXPECT_EQ(s.socket, -1);
        EXPECT_EQ(s.connected.load(), 0);
        EXPECT_FALSE(ClearAdminPulled(s));  // one notice per pull
    }
}

// SessionReset forgets the administrator connection: the next login's password session talks in
// DES as it should.
TEST_F(SecureExchangeTest, SessionResetForgetsTheAdministratorConnection) {
    // The reset clears the administrator-connection mark set just before it, so the DES exchange
    // below goes out to the peer.
    StartSecureSession(s);
    SessionReset(s);
    // A valid encrypted reply carrying status 0 and no data.
    LoopbackPeer peer([](const Buffer&) { return std::optional(DesEcb(kDesKey, Pad8(Bytes("00000000")), true)); });
    peer.Connect(s);
    StartDesSession(s);
    Buffer reply;
    EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), 0u);
    EXPECT_EQ(peer.Received().size(), 1u);
}

}  // namespace
