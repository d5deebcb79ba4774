// The SM4-protected channel: the key lives in a virtual UKey, the machine side is a loopback peer
// that decrypts and encrypts with OpenSSL.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <optional>

#include "console/session/codec.h"
#include "console/commands/device_commands.h"
#include "console/session/secure_exchange.h"
#include "tests/console/session/loopback_peer.h"
#include "tests/console/session/virtual_ukey.h"
#include "tests/support/hex.h"
#include "tests/support/scripted_ui.h"

using namespace keldor;
using testsupport::Bytes;
using testsupport::Hex;
using testsupport::LoopbackPeer;
using Buffer = std::vector<uint8_t>;

namespace {

// The same 16 key bytes go into the virtual token and into the OpenSSL side, so wire bytes from
// either end must decrypt on the other.
const Buffer kSm4Key = Bytes("0123456789ABCDEFFEDCBA9876543210");

Buffer Sm4Ecb(const Buffer& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Plain SM4 in ECB mode with no IV, so equal plain blocks give equal cipher blocks and the
    // expected wire bytes can be computed here.
    EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, kSm4Key.data(), nullptr, encrypt ? 1 : 0);
    // Padding is off, so input must already be a whole number of 16-byte blocks; Pad16 does the
    // padding with the console's own PadBlock.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // One spare block of room for what EVP_CipherFinal_ex may write after the update.
    Buffer out(in.size() + 16);
    int len = 0, fin = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    // The result keeps only the bytes the update and the final step really wrote.
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

Buffer Pad16(const Buffer& in) {
    // Room for the input plus one extra 16-byte block; the buffer is then cut to the length
    // PadBlock reports.
    Buffer out(in.size() + 16);
    std::size_t len = 0;
    PadBlock(16, in.data(), in.size(), out.data(), &len);
    out.resize(len);
    return out;
}

class Sm4ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(key_.device(), nullptr) << key_.error();
        s.ui = &ui;
    }
    // Runs before the members are destroyed, so the session is reset while the virtual key is
    // still connected.
    ~Sm4ExchangeTest() override { SessionReset(s); }

    void StartSecureSession() {
        // Stores the token's key handle in the session, so the console's encryption runs inside
        // the token, not in OpenSSL.
        s.sessionKey = key_.SetSm4Key(kSm4Key.data());
        ASSERT_NE(s.sessionKey.load(), nullptr);
        s.secureSession = 1;
        // A password session underneath must not win over the secure session.
        s.passwordSession = kPasswordSessionTestLogin;
    }

    testsupport::VirtualUKey key_;
    testsupport::ScriptedUi ui;
    SessionState s;
};

TEST_F(Sm4ExchangeTest, WireBytesDecryptWithTheSessionKey) {
    // The peer answers only if the wire is whole blocks and decrypts to exactly the padded
    // command; anything else gets no reply, which makes GetDeviceTime fail.
    LoopbackPeer peer([](const Buffer& wire) -> std::optional<Buffer> {
        if (wire.size() % 16 != 0) return std::nullopt;
        Buffer plain = Sm4Ecb(wire, false);
        Buffer expected = Pad16(Bytes("C0002020"));
        if (plain != expected) return std::nullopt;
        // Four zero status bytes, then the time payload, padded and encrypted the way the console
        // expects.
        return Sm4Ecb(Pad16(Bytes("00000000 3230333031303230333034303530")), true);
    });
    peer.Connect(s);
    StartSecureSession();

    cmd::DeviceTime t;
    ASSERT_EQ(cmd::GetDeviceTime(s, &t), 0u);
    EXPECT_EQ(t.year, 2030);
    EXPECT_EQ(t.second, 50);
    ASSERT_EQ(peer.Received().size(), 1u);
    // With ECB and a shared key, the single request on the wire must equal OpenSSL's encryption of
    // the padded command.
    EXPECT_EQ(Hex(peer.Received()[0]), Hex(Sm4Ecb(Pad16(Bytes("C0002020")), true)));
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(Sm4ExchangeTest, BadLengthAndBadPaddingFailWithoutAStatus) {
    // First reply: 20 bytes, not a multiple of 16. Second reply: one whole block whose decrypted
    // content the console's unpadding rejects.
    std::vector<Buffer> replies = {Buffer(20, 0x33), Sm4Ecb(Bytes("00000000 00000000 00000000 00000001"), true)};
    std::size_t next = 0;
    // Each exchange takes the next scripted reply in turn.
    LoopbackPeer peer([&](const Buffer&) { return std::optional(replies[next++]); });
    peer.Connect(s);
    StartSecureSession();
    Buffer reply;
    EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), kStatusBadCipherLength);
    EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), kStatusMalformedReply);
    // Both failures come back only as status codes, with no message shown.
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(Sm4ExchangeTest, PulledKeyReleasesTheHandleAndRefuses) {
    LoopbackPeer peer([](const Buffer&) { return std::optional(Bytes("00000000")); });
    peer.Connect(s);
    StartSecureSession();
    HANDLE handle = s.sessionKey.load();
    EndSecureSession(s);
    // Ending the session clears the stored handle as well as freeing it inside the token.
    EXPECT_EQ(s.sessionKey.load(), nullptr);
    // The handle is gone from the library: using it now is an invalid-handle error.
    BLOCKCIPHERPARAM param{};
    EXPECT_EQ(SKF_EncryptInit(handle, param), static_cast<ULONG>(SAR_INVALIDHANDLEERR));

    Buffer reply;
    EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), kStatusAdminPulled);
    // The refusal comes before anything is encrypted or sent.
    EXPECT_TRUE(peer.Received().empty());
}

TEST_F(Sm4ExchangeTest, KeyPulledWhileTheReplyIsOnItsWay) {
    LoopbackPeer peer([this](const Buffer&) {
        // Ends the session while SecureExchange waits for this reply; the reply still arrives, but
        // the exchange must report the pull, not the decrypted status.
        EndSecureSession(s);  // the monitor, while the console waits for the reply
        return std::optional(Sm4Ecb(Pad16(Bytes("00000000")), true));
    });
    peer.Connect(s);
    StartSecureSession();
    Buffer reply;
    EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), kStatusAdminPulled);
    // The pull is shown exactly once, with the admin-pulled text.
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{kAdminPulledText});
}

TEST_F(Sm4ExchangeTest, TokenFailureIsShownAndReturned) {
    LoopbackPeer peer([](const Buffer&) { return std::optional(Bytes("00000000")); });
    peer.Connect(s);
    StartSecureSession();
    // A handle the library never gave out.
    HANDLE real = s.sessionKey.exchange(reinterpret_cast<HANDLE>(0x10));
    Buffer reply;
    // The token's error code is returned unchanged as the exchange status.
    EXPECT_EQ(SecureExchange(s, Bytes("C0000002"), reply), static_cast<uint32_t>(SAR_INVALIDHANDLEERR));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "无效的句柄");
    EXPECT_EQ(ui.messages[0].icon, UiIcon::Error);
    // Encryption fails inside the token, so nothing goes on the wire.
    EXPECT_TRUE(peer.Received().empty());
    // Puts the real handle back so the fixture's reset frees the handle the library gave out.
    s.sessionKey = real;
}

}  // namespace
