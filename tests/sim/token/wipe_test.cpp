// ukey-sim gives back no decrypted data unwiped: an answer carrying plaintext leaves no copy in
// freed memory (an allocator hook, tests/support/freed_memory.h).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "tests/sim/token/card_host.h"
#include "tests/support/freed_memory.h"

namespace {

using cardtest::Apdu;
using ukeysim::Bytes;

// The plaintext is the 8-byte marker repeated eight times, so any freed block still holding a
// piece of it is caught. The 64 bytes make four whole SM4 blocks, which lets the encryption run
// with padding off.
TEST(CardWiping, DecryptedAnswersLeaveNoPlaintextBehind) {
    ukeysim::Card card(cardtest::PersonalisedState());
    const Bytes key = testsupport::Bytes("0123456789ABCDEFFEDCBA9876543210");
    const uint8_t marker[8] = {'P', 'L', 'A', 'I', 'N', 0xA5, 0x3C, 0x77};
    Bytes plain(64);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = marker[i % 8];
    Bytes cipher(plain.size());
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(ctx && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1);
    EVP_CIPHER_CTX_free(ctx);

    // A device key (application and container 0), SM4-ECB, no padding.
    Bytes set_key = Bytes{0, 0, 0, 0, 0, 0, 4, 1};
    set_key.insert(set_key.end(), key.begin(), key.end());
    // The answer must be 4 bytes. Its first two bytes are used below as the key's identifier, and
    // the last two are left for the status word.
    const auto set = card.Transmit(Apdu(0xC0, 0x12, 0, 0, set_key, 2));
    ASSERT_EQ(set.size(), 4u);
    Bytes ids = {0, 0, 0, 0, set[0], set[1]};
    Bytes init = ids;
    init.insert(init.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // no IV, padding 0, feedback 0
    // Only the final status byte is checked here.
    ASSERT_EQ(card.Transmit(Apdu(0x80, 0xAC, 0, 0, init, 0)).back(), 0x00);
    Bytes update = ids;
    update.insert(update.end(), cipher.begin(), cipher.end());
    const Bytes command = Apdu(0x80, 0xB0, 0, 0, update, 0);

    // The check is armed only after all the setup, so only memory freed while the card decrypts,
    // or while its answer is released, is counted.
    testsupport::ArmFreedMemoryCheck(marker, sizeof marker);
    bool same = false;
    {
        const auto answer = card.Transmit(command);
        // The expected answer is 66 bytes, the 64 plaintext bytes followed by 0x90. The second
        // status byte is not checked.
        same = answer.size() == plain.size() + 2 && std::memcmp(answer.data(), plain.data(), plain.size()) == 0 &&
               answer[plain.size()] == 0x90;
    }
    EXPECT_EQ(testsupport::DisarmFreedMemoryCheck(), 0);
    EXPECT_TRUE(same) << "the card decrypts";
}

}  // namespace
