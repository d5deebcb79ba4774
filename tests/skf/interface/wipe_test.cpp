// What the library frees holds no secret: a PIN change, an unblock, and data streamed through a
// session key leave no PIN or plaintext bytes in memory given back to the heap (an allocator hook,
// tests/support/freed_memory.h). The fake PC/SC service wipes its own copies, like a reader driver.
#include <cstring>
#include <vector>

#include "tests/skf/support/skf_fixture.h"
#include "tests/support/freed_memory.h"

namespace {

using fakepcsc::Bytes;
using testsupport::ArmFreedMemoryCheck;
using testsupport::DisarmFreedMemoryCheck;

// An answer built at its final size: the test's own card leaves no grown-out copy behind.
Bytes Answer(std::size_t n, uint8_t fill) {
    Bytes a(n + 2, fill);
    a[n] = 0x90;
    a[n + 1] = 0x00;
    return a;
}

// The data length of an extended APDU with a data field.
std::size_t DataLength(const Bytes& apdu) { return apdu.size() >= 7 ? static_cast<std::size_t>(apdu[5] << 8 | apdu[6]) : 0; }

class Wiping : public skftest::SkfTest {};

TEST_F(Wiping, TheHookSeesAnUnwipedBlock) {
    const char marker[] = "marker-7c1e";
    ArmFreedMemoryCheck(marker, sizeof marker - 1);
    {
        std::vector<char> plain(marker, marker + sizeof marker);
        plain.push_back('!');  // grows: the first block goes back unwiped
    }
    EXPECT_GE(DisarmFreedMemoryCheck(), 2);
}

TEST_F(Wiping, PinChangeAndUnblockLeaveNoPinBehind) {
    DEVHANDLE dev = Connect();
    HAPPLICATION app = OpenApp(dev);
    // The token's side is not under test: it takes whatever it is sent.
    token->script[0x8416] = [](const Bytes&) { return Answer(0, 0); };
    token->script[0x841A] = [](const Bytes&) { return Answer(0, 0); };
    for (const char* fresh : {"Qz9#new-PIN-4711", "Qz9#short", "Qz9#a-new-PIN-well-over-sixteen"}) {
        char new_pin[64];
        std::strcpy(new_pin, fresh);
        ULONG retry = 0;
        ArmFreedMemoryCheck(new_pin, std::strlen(new_pin));
        const ULONG changed = SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("12345678"), new_pin, &retry);
        const ULONG unblocked = SKF_UnblockPIN(app, const_cast<char*>("admin-pin"), new_pin, &retry);
        EXPECT_EQ(DisarmFreedMemoryCheck(), 0) << fresh;
        EXPECT_EQ(changed, SAR_OK) << fresh;
        EXPECT_EQ(unblocked, SAR_OK) << fresh;
    }
}

TEST_F(Wiping, StreamedPlaintextIsNotLeftBehind) {
    DEVHANDLE dev = Connect();
    HCONTAINER con = OpenCon(OpenApp(dev));
    ECCPUBLICKEYBLOB pub{}, temp{};
    HANDLE key = nullptr;
    auto new_key = [&] {
        key = nullptr;
        ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(con, SGD_SM4_ECB, &pub, &pub, &temp, nullptr, 0, nullptr, 0,
                                                         &key),
                  SAR_OK);
    };
    new_key();
    const uint8_t marker[8] = {'P', 'L', 'A', 'I', 'N', 0xA5, 0x3C, 0x77};
    // Plaintext is the marker over and over: any piece of 15 bytes or more holds it whole.
    std::vector<uint8_t> plain(4096);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = marker[i % 8];
    std::vector<uint8_t> out(plain.size() + 64);

    // Encrypting, up to the release of the key.
    token->script[0x80A8] = [](const Bytes&) { return Answer(0, 0); };
    token->script[0x80AA] = [](const Bytes&) { return Answer(0, 0); };
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF_EncryptInit(key, param), SAR_OK);
    ArmFreedMemoryCheck(marker, sizeof marker);
    ULONG rv = SAR_OK;
    // Less than a block waits in the key; more than its buffer holds follows.
    for (std::size_t done = 0, piece = 15; done < plain.size() && rv == SAR_OK; done += piece, piece = plain.size() - 15) {
        ULONG len = static_cast<ULONG>(out.size());
        rv = SKF_EncryptUpdate(key, plain.data() + done, static_cast<ULONG>(piece), out.data(), &len);
    }
    ULONG len = static_cast<ULONG>(out.size());
    if (rv == SAR_OK) rv = SKF_EncryptFinal(key, out.data(), &len);
    const ULONG closed = SKF_CloseHandle(key);
    EXPECT_EQ(DisarmFreedMemoryCheck(), 0) << "encryption";
    EXPECT_EQ(rv, SAR_OK);
    EXPECT_EQ(closed, SAR_OK);
    new_key();

    // Decrypting: the token's plaintext comes back over several commands in one call.
    token->script[0x80B0] = [&marker](const Bytes& apdu) {
        Bytes a = Answer(DataLength(apdu) - 6, 0);
        for (std::size_t i = 0; i + 2 < a.size(); ++i) a[i] = marker[i % 8];
        return a;
    };
    token->script[0x80B2] = [](const Bytes&) { return Answer(0, 0); };
    ASSERT_EQ(SKF_DecryptInit(key, param), SAR_OK);
    ArmFreedMemoryCheck(marker, sizeof marker);
    len = static_cast<ULONG>(out.size());
    rv = SKF_Decrypt(key, plain.data(), static_cast<ULONG>(plain.size()), out.data(), &len);
    EXPECT_EQ(DisarmFreedMemoryCheck(), 0) << "decryption";
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_EQ(len, plain.size());
    EXPECT_EQ(std::memcmp(out.data(), plain.data(), plain.size()), 0);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
}

}  // namespace
