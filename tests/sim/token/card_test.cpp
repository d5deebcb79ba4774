// The card fed with APDUs directly: malformed commands, PINs, files, enumerations, the image, and
// the cryptographic commands checked against independent computations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "sim/crypto/sm2_exchange.h"
#include "tests/sim/token/card_host.h"

namespace {

using cardtest::Apdu;
using cardtest::App;
using cardtest::Data;
using cardtest::Host;
using cardtest::Sw;
using cardtest::Text;
using ukeysim::Bytes;
using testsupport::Hex;

// Concatenation by value, used to assemble command data from fields.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A view into `b` with no bounds check. `b` must outlive the view.
simcrypto::ByteView ByteSpan(const Bytes& b, std::size_t at, std::size_t n) { return {b.data() + at, n}; }

// Each test gets a freshly personalised card with the default application already opened. `card`
// is declared before `host`, so it is built first. This matters because `host` keeps a reference
// to it.
class CardTest : public ::testing::Test {
  protected:
    CardTest() : card(cardtest::PersonalisedState()), host(card) { app = host.OpenApp(); }

    // Looks up a container by name. The first two answer bytes are its identifier. They are
    // returned even when the status check fails.
    Bytes Container(int index) {
        Bytes a = host.Send(Apdu(0x80, 0x42, 0, 0, App(app, Text(ukeysim::ContainerName(index))), 2));
        EXPECT_EQ(Sw(a), 0x9000);
        return Bytes(a.begin(), a.begin() + 2);
    }
    // The usual prefix of container commands: application identifier, container identifier, then
    // any further fields.
    Bytes AppCon(int index, Bytes rest = {}) {
        Bytes d = App(app, Container(index));
        d.insert(d.end(), rest.begin(), rest.end());
        return d;
    }

    ukeysim::Card card;
    Host host;
    uint16_t app = 0;
};

TEST_F(CardTest, MalformedCommandsGetAStatusWord) {
    // The hand-written commands below embed application 1, so the opened identifier must be 1.
    ASSERT_EQ(app, 1);
    struct Case {
        const char* apdu;
        uint16_t sw;
        const char* why;
    };
    const Case cases[] = {
        {"", 0x6700, "empty"},
        {"80", 0x6700, "one byte"},
        {"800400", 0x6700, "three bytes"},
        {"800400000000", 0x6700, "extended marker without a length"},
        {"8002000000000041", 0x6700, "extended Lc of zero"},
        {"8002000005 4142", 0x6700, "short Lc longer than the data"},
        {"800200000000104142", 0x6700, "extended Lc longer than the data"},
        {"8002000002414243 44", 0x6700, "two bytes after the data"},
        {"00A4040000", 0x6E00, "another class"},
        {"80FE000000", 0x6D00, "unknown instruction"},
        {"8004010000 0000", 0x6A86, "GetDevInfo with P1 1"},
        {"80500000000800", 0x6700, "GenRandom of 2048 bytes"},
        {"801800010000030001 41", 0x6700, "VerifyPin with a 1-byte block"},
        {"80180002000012 0001 00112233445566778899AABBCCDDEEFF", 0x6A86, "VerifyPin of PIN type 2"},
        {"8038000000000A 0001 0000 0010 0040 4142", 0x6700, "ReadFile whose name length passes the data"},
        {"803A000000000B 0001 0000 0002 4142 0010 41", 0x6700, "WriteFile whose data length passes the data"},
        {"80380000000015 0001 0000 0010 000D 46494C454E414D455F41555448", 0x6982,
         "ReadFile of a user file before login"},
        {"8038000000000C 0001 0000 0010 0004 4E4F4E45", 0x6A93, "ReadFile of no such file"},
        {"8038000000000C 0009 0000 0010 0004 4E4F4E45", 0x6A88, "ReadFile in no such application"},
        {"80760000000048 00000100" "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000 FFFFFFFF",
         0x6700, "ECCVerify with a data length of 4 GiB"},
        {"8076000000000C 00000100 0000000000000000", 0x6700, "ECCVerify cut inside the key"},
        {"80B8000000000141", 0x6985, "DigestUpdate before DigestInit"},
        {"80B4000700", 0x6A86, "DigestInit of algorithm 7"},
        {"80A8000000000A 0001 0001 0063 00112233", 0x6A8C, "EncryptUpdate with no such key"},
        {"80A4000000000A 0001 0001 0001 0010 0011", 0x6700, "EncryptInit with an IV length past the data"},
        {"80740200000004 00010001", 0x6700, "ECCSignData without a digest"},
        {"802600000000054142004344", 0x6700, "OpenApplication with a NUL inside the name"},
        {"80100000000010 00112233445566778899AABBCCDDEEFF", 0x6985, "DevAuth without a challenge"},
        {"841A010000000441424344", 0x6A81, "remote unblock"},
        {"805400000400000000", 0x6A81, "RSA key generation"},
    };
    // Every case must answer a bare status word. A reply with data, or with fewer than two bytes,
    // fails the case.
    for (const Case& c : cases) {
        Bytes a = host.Send(testsupport::Bytes(c.apdu));
        ASSERT_GE(a.size(), 2u) << c.why;
        EXPECT_EQ(Sw(a), c.sw) << c.why << ": answered " << Hex(a);
        EXPECT_EQ(a.size(), 2u) << c.why << ": an error carries no data";
    }
    // A command longer than the largest the key accepts.
    Bytes big = Apdu(0x80, 0x02, 0, 0, Bytes(1057, 0x41));
    EXPECT_EQ(Sw(host.Send(big)), 0x6700);
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x26, 0, 0, Bytes(33, 0x41), 10))), 0x6700) << "a 33-byte name";
}

// Commands of every class and instruction with random parameters and data, on a card that is
// logged in and holds keys, so that the deep paths are reached: each gets a status word.
TEST_F(CardTest, RandomCommandsAlwaysGetAStatusWord) {
    // Logging in and generating a key pair in container 1 lets random commands reach code that
    // needs rights and keys.
    ASSERT_EQ(host.Verify(app, 1, "123456"), 0x9000);
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0x70, 0, 0, AppCon(1, Bytes{0, 0, 1, 0}), 0))), 0x9000);
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator makes every run replay the same commands. Each
    // call yields bits 16-23 of the state.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    const uint8_t classes[] = {0x80, 0x84, 0xC0};
    for (int i = 0; i < 20000; ++i) {
        // One time in four the data is empty; otherwise its length is 0-199 bytes.
        Bytes data(next() % 4 == 0 ? 0 : next() % 200);
        for (auto& b : data) b = next();
        // Keep the application and container identifiers plausible half of the time.
        if (data.size() >= 4 && next() % 2) {
            data[0] = 0;
            data[1] = 1;
            data[2] = 0;
            data[3] = static_cast<uint8_t>(1 + next() % 16);
        }
        // One third of commands send no Le. The rest send Le 0 or a random 0-255, with equal odds.
        const int le = next() % 3 == 0 ? -1 : next() % 2 ? 0 : next();
        // The order in which these arguments call `next()` is unspecified, so the exact commands
        // may differ between compilers. The check holds for any of them.
        Bytes apdu = Apdu(classes[next() % 3], next(), next() % 4, next() % 4, data, le);
        // About one command in sixteen is cut to a random length, which can be zero.
        if (next() % 16 == 0) apdu.resize(next() % (apdu.size() + 1));  // cut anywhere
        Bytes a = host.Send(apdu);
        ASSERT_GE(a.size(), 2u) << Hex(apdu);
        // No answer, error or not, may exceed 2048 bytes.
        ASSERT_LE(a.size(), 2048u) << Hex(apdu);
    }
}

TEST_F(CardTest, WrongPinsCountDownLockAndUnblock) {
    // The low nibble of 63Cx is the tries left. Ten tries go to nine after the first wrong PIN.
    EXPECT_EQ(host.Verify(app, 1, "654321"), 0x63C9);
    EXPECT_EQ(host.Verify(app, 1, "654321"), 0x63C8);
    EXPECT_EQ(host.Verify(app, 1, "123456"), 0x9000);  // a right PIN restores the tries
    // The PIN information's third byte is 01 here and 00 after the PIN is replaced below.
    Bytes info = host.Send(Apdu(0x80, 0x14, 0, 1, App(app), 3));
    EXPECT_EQ(Hex(info), "0A0A019000");
    // Ten wrong PINs count from 63C9 down to 63C0, and the PIN is then locked.
    for (int left = 9; left >= 0; --left) EXPECT_EQ(host.Verify(app, 1, "000000"), 0x63C0 | left);
    EXPECT_EQ(host.Verify(app, 1, "123456"), 0x6983) << "locked: even the right PIN is refused";
    // The administrator PIN sets a new user PIN.
    EXPECT_EQ(host.NewPin(app, true, 0, "99999999", "abcdefgh"), 0x63C9) << "wrong administrator PIN";
    EXPECT_EQ(host.NewPin(app, true, 0, ukeysim::kDefaultAdminPin, "abcdefgh"), 0x9000);
    // Unblocking refilled the tries: the old PIN now costs one of ten again.
    EXPECT_EQ(host.Verify(app, 1, "123456"), 0x63C9);
    EXPECT_EQ(host.Verify(app, 1, "abcdefgh"), 0x9000);
    info = host.Send(Apdu(0x80, 0x14, 0, 1, App(app), 3));
    EXPECT_EQ(Hex(info), "0A0A009000") << "no longer the default PIN";
}

TEST_F(CardTest, ChangedPinsAndLongPinsFollowTheHostKeyRules) {
    // A PIN of 16 or more characters: VerifyPin hashes all of it, ChangePin only 16 bytes.
    const std::string long_pin = "0123456789ABCDEFGH";  // 18: longer than the card keeps
    // Eighteen characters are refused with 6A80, while sixteen are accepted.
    EXPECT_EQ(host.NewPin(app, false, 1, "123456", long_pin), 0x6A80);
    const std::string pin16 = "0123456789ABCDEF";
    EXPECT_EQ(host.NewPin(app, false, 1, "123456", pin16), 0x9000);
    EXPECT_EQ(host.Verify(app, 1, "123456"), 0x63C9);
    // With exactly 16 characters, Verify and ChangePin both hash 16 bytes and derive the same key.
    EXPECT_EQ(host.Verify(app, 1, pin16), 0x9000);
    EXPECT_EQ(host.NewPin(app, false, 1, "wrong-old", "7654321"), 0x63C9);
    EXPECT_EQ(host.NewPin(app, false, 1, pin16, "7654321"), 0x9000);
    EXPECT_EQ(host.Verify(app, 1, "7654321"), 0x9000);
    // A challenge serves one PIN command only.
    EXPECT_EQ(host.Verify(app, 1, "7654321"), 0x9000);
    // Host::Verify fetched and used a challenge above. This command asks for none, so the card has
    // none left and answers 6985.
    Bytes replay = Apdu(0x80, 0x18, 0, 1, App(app, Bytes(16, 0)));
    EXPECT_EQ(Sw(host.Send(replay)), 0x6985);
}

TEST_F(CardTest, FilesKeepTheirSizesAndRights) {
    const Bytes name = Text("FILENAME_DMKCMPNT");
    // ReadFile data: application, offset, size, name length, name. The size is repeated as Le.
    auto read = [&](uint16_t offset, uint16_t size) {
        Bytes d = App(app);
        ukeysim::Put16(d, offset);
        ukeysim::Put16(d, size);
        ukeysim::Put16(d, static_cast<uint32_t>(name.size()));
        d.insert(d.end(), name.begin(), name.end());
        return host.Send(Apdu(0x80, 0x38, 0, 0, d, size));
    };
    // WriteFile data: application, offset, name length, name, data length, data.
    auto write = [&](uint16_t offset, const Bytes& bytes) {
        Bytes d = App(app);
        ukeysim::Put16(d, offset);
        ukeysim::Put16(d, static_cast<uint32_t>(name.size()));
        d.insert(d.end(), name.begin(), name.end());
        ukeysim::Put16(d, static_cast<uint32_t>(bytes.size()));
        d.insert(d.end(), bytes.begin(), bytes.end());
        return Sw(host.Send(Apdu(0x80, 0x3A, 0, 0, d)));
    };
    // Writing before login is refused with 6982.
    EXPECT_EQ(write(0, Bytes(16, 1)), 0x6982);
    ASSERT_EQ(host.Verify(app, 1, "123456"), 0x9000);
    // The file holds 4096 bytes: 4090 + 6 ends exactly at the end, while 4090 + 7 passes it.
    EXPECT_EQ(write(4090, Bytes(6, 7)), 0x9000);
    EXPECT_EQ(write(4090, Bytes(7, 7)), 0x6A84) << "past the end of the file";
    // From 4088 only 8 bytes remain: two never-written zeros, then the six 07 bytes written above.
    Bytes tail = read(4088, 100);
    EXPECT_EQ(Hex(tail), "0000070707070707" "9000") << "a read past the end answers what there is";
    // An offset equal to the size reads nothing successfully. One byte beyond is refused.
    EXPECT_EQ(Hex(read(4096, 10)), "9000");
    EXPECT_EQ(Sw(read(4097, 10)), 0x6A80);
    // The formatting write of 4096 bytes fits every file the console wipes.
    for (const char* f : {"FILENAME_POWERON", "FILENAME_CONFIGURE", "FILENAME_DMKCMPNT", "FILENAME_AUTH",
                          "FILENAME_KEYBACKUP", "FILENAME_KEYCIPHER"}) {
        // P2 carries the application identifier's low byte. The first four info bytes are the file
        // size, 0x1000.
        Bytes info = host.Send(Apdu(0x80, 0x36, 0, static_cast<uint8_t>(app), Text(f), 12));
        EXPECT_EQ(Hex(Data(info)).substr(0, 8), "00001000") << f;
    }
    // Base info of an empty key and the registration file's free slots.
    const auto& files = card.state().apps[0].files;
    // The first file's data holds NUL-terminated strings at fixed offsets 4, 24, 56 and 88.
    const Bytes& base = files.front().data;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(base.data() + 24)), "VELD User");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(base.data() + 56)), "VELD Technology");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(base.data() + 4)), "2026-01-02 03:04:05");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(base.data() + 88)), "2026-01-02 03:04:05");
    // The last file is 2608 bytes: a zero four-byte header, then 72-byte slots from offset 4. Each
    // of the 16 slots shows FFFFFFFF at its offset 44 while free.
    const Bytes& manager = files.back().data;
    ASSERT_EQ(manager.size(), 2608u);
    EXPECT_EQ(Hex(manager.data(), 4), "00000000");
    for (int slot = 0; slot < 16; ++slot) EXPECT_EQ(Hex(manager.data() + 4 + 72 * slot + 44, 4), "FFFFFFFF");
}

TEST(CardEnumeration, LongListsContinueWith6A9E) {
    ukeysim::CardOptions options;
    // Caps the data of each enumeration answer at 40 bytes, forcing the list into many pieces.
    options.enum_chunk = 40;
    ukeysim::Card card(cardtest::PersonalisedState(), options);
    Host host(card);
    const uint16_t app = host.OpenApp();
    Bytes all;
    int pieces = 0;
    for (;; ++pieces) {
        // Stops a card that never answers 9000 from looping forever.
        ASSERT_LT(pieces, 50);
        Bytes a = host.Send(Apdu(0x80, 0x46, 0, 0, App(app)));
        Bytes d = Data(a);
        ASSERT_LE(d.size(), 40u);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.back(), 0) << "pieces end after a name";
        all.insert(all.end(), d.begin(), d.end());
        // 9000 ends the list, and 6A9E asks for the same command again to get the next piece.
        if (Sw(a) == 0x9000) break;
        ASSERT_EQ(Sw(a), 0x6A9E);
    }
    EXPECT_GT(pieces, 5);
    std::string expected;
    // Sixteen container names, each followed by its NUL.
    for (int i = 0; i < 16; ++i) expected += ukeysim::ContainerName(i) + '\0';
    EXPECT_EQ(std::string(all.begin(), all.end()), expected);
    // Another command in between starts the list again.
    Bytes first = Data(host.Send(Apdu(0x80, 0x46, 0, 0, App(app))));
    // Any other command between two enumerations restarts the list, so the next piece equals the
    // first.
    host.Send(Apdu(0x80, 0x50, 0, 0, {}, 8));
    EXPECT_EQ(Data(host.Send(Apdu(0x80, 0x46, 0, 0, App(app)))), first);
}

TEST(CardImage, ChangesAreSavedAndReloaded) {
    namespace fs = std::filesystem;
    // The process id keeps concurrent test runs from sharing an image.
    const fs::path dir = fs::temp_directory_path() / ("ukeysim-image-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "key.img").string();
    std::string error;
    ASSERT_TRUE(ukeysim::SaveImage(path, cardtest::PersonalisedState(), error)) << error;
    int saves = 0;
    {
        ukeysim::CardState state;
        ASSERT_TRUE(ukeysim::LoadImage(path, state, error)) << error;
        ukeysim::Card card(std::move(state));
        // `persist` counts each save and writes the image, so the test sees which commands change
        // the state.
        card.persist = [&](const ukeysim::CardState& s) {
            ++saves;
            return ukeysim::SaveImage(path, s, error);
        };
        Host host(card);
        const uint16_t app = host.OpenApp();
        EXPECT_EQ(saves, 0) << "reading changes nothing";
        EXPECT_EQ(host.Verify(app, 1, "badpin"), 0x63C9);
        // A wrong PIN changes the try count, so it is saved once.
        EXPECT_EQ(saves, 1);
        ASSERT_EQ(host.Verify(app, 1, "123456"), 0x9000);
        // Generates a key pair in container 3, which the reload finds at index 2.
        Bytes gen = host.Send(Apdu(0x80, 0x70, 0, 0, App(app, Bytes{0, 3, 0, 0, 1, 0})));
        ASSERT_EQ(Sw(gen), 0x9000);
        // A failing save turns the answer into 6581.
        card.persist = [](const ukeysim::CardState&) { return false; };
        EXPECT_EQ(host.Verify(app, 1, "badpin"), 0x6581);
    }
    ukeysim::CardState reloaded;
    ASSERT_TRUE(ukeysim::LoadImage(path, reloaded, error)) << error;
    const auto& con = reloaded.apps[0].containers[2];
    ASSERT_TRUE(con.sign.has_value());
    EXPECT_EQ(con.sign->x.size(), 32u);
    // The failed save left the image as it was after the right PIN: ten tries, not nine.
    EXPECT_EQ(reloaded.apps[0].user.remaining, 10u);
    EXPECT_FALSE(fs::exists(path + ".tmp." + std::to_string(getpid())));
    // A damaged image is refused with a reason, never half-loaded.
    {
        // Drops the image's last seven bytes to damage it.
        std::ifstream in(path, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << raw.substr(0, raw.size() - 7);
    }
    ukeysim::CardState broken;
    EXPECT_FALSE(ukeysim::LoadImage(path, broken, error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    // An earlier ASSERT returns from the test before reaching this, leaving the folder behind.
    fs::remove_all(dir);
}

TEST_F(CardTest, Sm4SessionKeysMatchOpenSsl) {
    const Bytes key = testsupport::Bytes("0123456789ABCDEFFEDCBA9876543210");
    const Bytes iv = testsupport::Bytes("000102030405060708090A0B0C0D0E0F");
    // Class C0 takes the raw key. The answer's first two bytes are the key identifier used in
    // every later command.
    Bytes set = host.Send(Apdu(0xC0, 0x12, 0, 0, Bytes{0, 0, 0, 0, 0, 0, 4, 2} + key, 2));
    ASSERT_EQ(Sw(set), 0x9000);
    const Bytes kid(set.begin(), set.begin() + 2);
    const Bytes ids = Bytes{0, 0, 0, 0} + kid;
    // 37 bytes are two whole blocks and five bytes, so PKCS#7 padding gives 48 bytes of
    // ciphertext.
    Bytes plain(37);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    // Expected: SM4-CBC with PKCS#7 padding from OpenSSL.
    Bytes expected(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, expected.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<std::size_t>(n1 + n2));

    // EncryptInit: identifiers, a two-byte IV length of 16, the IV, then eight further bytes.
    Bytes init = ids;
    ukeysim::Put16(init, 16);
    init = init + iv + Bytes{0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xA4, 0, 0, init))), 0x9000);
    // Update with 32 bytes and final with the last 5: 32 + 16 = 48 bytes, the same as OpenSSL.
    Bytes out = Data(host.Send(Apdu(0x80, 0xA8, 0, 0, ids + Bytes(plain.begin(), plain.begin() + 32), 0)));
    out = out + Data(host.Send(Apdu(0x80, 0xAA, 0, 0, ids + Bytes(plain.begin() + 32, plain.end()), 0)));
    EXPECT_EQ(Hex(out), Hex(expected));
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0xA8, 0, 0, ids + Bytes(16, 0), 0))), 0x6985) << "ended by the final";

    // Decrypting holds nothing back: the host sends the last block with the final command.
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xAC, 0, 0, init, 0))), 0x9000);
    // Two blocks go through update and the third through final, which strips the padding.
    Bytes back = Data(host.Send(Apdu(0x80, 0xB0, 0, 0, ids + Bytes(expected.begin(), expected.begin() + 32), 0)));
    back = back + Data(host.Send(Apdu(0x80, 0xB2, 0, 0, ids + Bytes(expected.begin() + 32, expected.end()), 0)));
    EXPECT_EQ(Hex(back), Hex(plain));
    // A wrong last block is refused, not handed out with bad padding.
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xAC, 0, 0, init, 0))), 0x9000);
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0xB2, 0, 0, ids + Bytes(16, 0x55), 0))), 0x6984);

    // MAC: data cut anywhere, CBC-MAC with PKCS#7 padding, the last block.
    Bytes mac_init = ids;
    ukeysim::Put16(mac_init, 16);
    mac_init = mac_init + Bytes(16, 0) + Bytes{0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xBC, 0, 0, mac_init))), 0x9000);
    // The data is split at 5 and 32 bytes, off block boundaries, to check that the card buffers
    // it.
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xC0, 0, 0, ids + Bytes(plain.begin(), plain.begin() + 5)))), 0x9000);
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xC0, 0, 0, ids + Bytes(plain.begin() + 5, plain.end())))), 0x9000);
    Bytes mac = Data(host.Send(Apdu(0x80, 0xC2, 0, 0, ids, 0)));
    // The expected MAC pads the 37 bytes with eleven bytes of 11 to 48, CBC-encrypts with a zero
    // IV, and keeps the last block.
    Bytes cbc_zero_iv = *simcrypto::Sm4CbcEncrypt(key, Bytes(16, 0), [&] {
        Bytes p = plain;
        p.insert(p.end(), 11, 11);
        return p;
    }());
    EXPECT_EQ(Hex(mac), Hex(Bytes(cbc_zero_iv.end() - 16, cbc_zero_iv.end())));
}

TEST_F(CardTest, SignVerifyEncryptAndAgreeWithTheKit) {
    ASSERT_EQ(host.Verify(app, 1, "123456"), 0x9000);
    Bytes gen = host.Send(Apdu(0x80, 0x70, 0, 0, AppCon(5, Bytes{0, 0, 1, 0}), 0));
    ASSERT_EQ(Sw(gen), 0x9000);
    // 64 bytes of X and Y, then the status word.
    ASSERT_EQ(gen.size(), 66u);
    auto pub = simcrypto::Sm2Key::FromPublic(ByteSpan(gen, 0, 32), ByteSpan(gen, 32, 32));
    ASSERT_TRUE(pub);
    Bytes exported = host.Send(Apdu(0x80, 0x88, 1, 0, AppCon(5), 0));
    EXPECT_EQ(Hex(Data(exported)), "00000100" + Hex(Bytes(gen.begin(), gen.begin() + 64)));
    // P1 1 exports the signing public key with a 00000100 prefix. P1 0 asks for the exchange pair,
    // which the container lacks.
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x88, 0, 0, AppCon(5), 0))), 0x6A8C) << "no exchange pair";

    const Bytes digest = simcrypto::Sm3(Text("message"));
    Bytes sig = host.Send(Apdu(0x80, 0x74, 2, 0, AppCon(5, digest)));
    ASSERT_EQ(Sw(sig), 0x9000);
    // A four-byte prefix, 64 bytes of r and s, then the status word.
    ASSERT_EQ(sig.size(), 70u);
    const Bytes rs(sig.begin() + 4, sig.begin() + 68);
    EXPECT_TRUE(simcrypto::VerifyDigest(*pub, digest, rs));
    // The card verifies it too, and refuses a changed digest.
    Bytes verify = Bytes{0, 0, 1, 0} + Bytes(gen.begin(), gen.begin() + 64) + Bytes{0, 0, 0, 32} + digest + rs;
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x76, 0, 0, verify))), 0x9000);
    verify[72] ^= 1;
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x76, 0, 0, verify))), 0x6A98);

    // Encryption to an outside key, decrypted by the kit.
    auto outside = simcrypto::Sm2Key::Generate();
    ASSERT_TRUE(outside);
    Bytes enc_cmd = Bytes{0, 0, 1, 0} + outside->PublicX() + outside->PublicY() + Bytes{0, 0, 0, 5} + Text("hello");
    Bytes token = Data(host.Send(Apdu(0x80, 0x7A, 0, 0, enc_cmd, 0)));
    // The token keeps a four-byte field at bytes 101-104 that the kit's format lacks. It is cut
    // out between the 97 leading bytes and the ciphertext.
    ASSERT_EQ(token.size(), 4u + 1 + 96 + 4 + 5);
    Bytes raw(token.begin() + 4, token.begin() + 101);
    raw.insert(raw.end(), token.begin() + 105, token.end());
    auto plain = simcrypto::Decrypt(*outside, raw);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello");

    // The key agreement: the kit as sponsor, the container's signing pair as the responder's.
    auto sponsor = simcrypto::Sm2Key::Generate();
    auto sponsor_temp = simcrypto::Sm2Key::Generate();
    const Bytes sponsor_id = Text("QTX-0001"), own_id = Text("1234567812345678");
    // After the container: a four-byte field, the sponsor's fixed and temporary public keys, then
    // both identifiers, each with a four-byte length.
    Bytes agree = AppCon(5, Bytes{0, 0, 4, 1});
    agree = agree + Bytes{0, 0, 1, 0} + sponsor->PublicX() + sponsor->PublicY();
    agree = agree + Bytes{0, 0, 1, 0} + sponsor_temp->PublicX() + sponsor_temp->PublicY();
    agree = agree + Bytes{0, 0, 0, 8} + sponsor_id + Bytes{0, 0, 0, 16} + own_id;
    Bytes answer = host.Send(Apdu(0x80, 0x84, 0, 0, agree, 0));
    ASSERT_EQ(Sw(answer), 0x9000);
    // 4 prefix bytes, the card's 64-byte temporary public key, a four-byte key identifier, and the
    // status word.
    ASSERT_EQ(answer.size(), 74u);
    auto card_temp = simcrypto::Sm2Key::FromPublic(ByteSpan(answer, 4, 32), ByteSpan(answer, 36, 32));
    ASSERT_TRUE(card_temp);
    // The kit derives the same 16-byte key as the initiator from its private keys and the card's
    // two public keys.
    auto agreed = simcrypto::Sm2Exchange(simcrypto::ExchangeRole::kInitiator, {*sponsor, *sponsor_temp, sponsor_id},
                                         {*pub, *card_temp, own_id}, 16);
    ASSERT_TRUE(agreed);
    // Encrypt one block with the card's key (ECB, no padding) and compare with the kit's key.
    const Bytes kid(answer.begin() + 70, answer.begin() + 72);
    EXPECT_EQ(Hex(answer.data() + 68, 2), "0000") << "the identifier's high half";
    const Bytes ids = App(app, Container(5)) + kid;
    // A zero IV length and eight more bytes. The single block then goes straight to the final
    // command.
    Bytes init = ids + Bytes{0, 0} + Bytes{0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xA4, 0, 0, init))), 0x9000);
    Bytes block = Data(host.Send(Apdu(0x80, 0xAA, 0, 0, ids + Bytes(16, 0x42), 0)));
    auto expected = simcrypto::Sm4EcbEncrypt({agreed->key.data(), agreed->key.size()}, Bytes(16, 0x42));
    EXPECT_EQ(Hex(block), Hex(*expected));
}

TEST_F(CardTest, DigestWithIdentityEqualsZThenMessage) {
    auto key = simcrypto::Sm2Key::Generate();
    const Bytes id = Text("1234567812345678");
    Bytes init = Bytes{0, 0, 1, 0} + key->PublicX() + key->PublicY() + Bytes{0, 0, 0, 16} + id;
    // P1 1 with a public key and identifier makes the digest start from Z.
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xB4, 0, 1, init))), 0x9000);
    Bytes h = Data(host.Send(Apdu(0x80, 0xB6, 0, 0, Text("abc"), 0)));
    EXPECT_EQ(Hex(h), Hex(*simcrypto::ComputeE(*key, Text("abc"), id)));
    // Split over update and final, and again after a result: the digest starts over from Z.
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xB8, 0, 0, Text("a")))), 0x9000);
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0xB8, 0, 0, Text("bc")))), 0x9000);
    // Update "a", update "bc", then final gives the same digest as one call over "abc". The
    // earlier result had restarted the digest from Z.
    EXPECT_EQ(Hex(Data(host.Send(Apdu(0x80, 0xBA, 0, 0, {}, 0)))), Hex(h));
    // Plain SHA-256 of "abc".
    ASSERT_EQ(Sw(host.Send(testsupport::Bytes("80B40003"))), 0x9000);
    EXPECT_EQ(Hex(Data(host.Send(Apdu(0x80, 0xB6, 0, 0, Text("abc"), 0)))),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(CardOldFirmware, RefusesTheKeyFormOfDigestInit) {
    ukeysim::CardOptions options;
    // An older firmware version, which changes what the device information reports and which
    // commands it accepts.
    options.fw_version = std::array<uint8_t, 2>{1, 0x51};
    ukeysim::Card card(cardtest::PersonalisedState(), options);
    Host host(card);
    Bytes info = Data(host.Send(testsupport::Bytes("80040000000000")));
    // Device information is 288 bytes. The version shows at offset 196.
    ASSERT_EQ(info.size(), 288u);
    EXPECT_EQ(Hex(info.data() + 196, 4), "02000151");
    EXPECT_EQ(Hex(info.data() + 224, 2), "0420");
    auto key = simcrypto::Sm2Key::Generate();
    Bytes init = Bytes{0, 0, 1, 0} + key->PublicX() + key->PublicY() + Bytes{0, 0, 0, 0};
    // The key form of DigestInit, here with a zero identifier length, is refused with 6700.
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0xB4, 0, 1, init))), 0x6700);
}

TEST_F(CardTest, ApplicationsNeedDeviceAuthentication) {
    Bytes record(80, 0);
    std::memcpy(record.data(), "OTHER", 5);
    std::memcpy(record.data() + 32, "admin123", 8);
    record[51] = 5;
    std::memcpy(record.data() + 52, "user1234", 8);
    record[71] = 5;
    record[75] = 0xFF;
    // Creating an application before device authentication is refused with 6982.
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x20, 0, 0, record))), 0x6982);
    auto chal = host.Challenge();
    Bytes block(16, 0);
    // The eight challenge bytes followed by eight zeros, encrypted with the default device key.
    std::memcpy(block.data(), chal.data(), 8);
    Bytes auth = *simcrypto::Sm4EcbEncrypt(Text(ukeysim::kDefaultDevAuthKey), block);
    Bytes bad = auth;
    bad[0] ^= 1;
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x10, 0, 0, bad))), 0x63C9);
    // The wrong try used up the challenge, so even the right cryptogram gets 6985.
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x10, 0, 0, auth))), 0x6985) << "the challenge served the try above";
    chal = host.Challenge();
    std::memcpy(block.data(), chal.data(), 8);
    auth = *simcrypto::Sm4EcbEncrypt(Text(ukeysim::kDefaultDevAuthKey), block);
    ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0x10, 0, 0, auth))), 0x9000);
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x20, 0, 0, record))), 0x9000);
    // A second application of the same name is refused with 6A89.
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x20, 0, 0, record))), 0x6A89);
    // Names come back NUL-terminated, the personalised application first.
    EXPECT_EQ(Hex(Data(host.Send(Apdu(0x80, 0x22, 0, 0, {}, 0)))), Hex(Text("VELD_UKEY") + Bytes{0} + Text("OTHER") + Bytes{0}));
    // After a reset the device authentication no longer holds, so deleting is refused.
    card.Reset();  // power cycle: the authentication is gone
    EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x24, 0, 0, Text("OTHER")))), 0x6982);
}

}  // namespace

namespace {

// Device authentication takes the challenge as it was issued: a host that asked for 16 bytes may
// encrypt all 16 (as common SKF clients do) or the first 8 padded with zeros; a host that asked
// for 8 only the padded form. Whatever the outcome, the challenge serves one try.
TEST_F(CardTest, DeviceAuthenticationTakesTheChallengeAsIssued) {
    struct Case {
        uint32_t asked;
        std::size_t encrypted;  // challenge bytes in the block, the rest zeros
        bool flip;              // a wrong cryptogram
        uint16_t sw;
    };
    const Case cases[] = {
        {8, 8, false, 0x9000},  {16, 16, false, 0x9000}, {16, 8, false, 0x9000}, {32, 16, false, 0x9000},
        {8, 16, false, 0x63C9}, {16, 16, true, 0x63C9},
    };
    for (const Case& k : cases) {
        Bytes random = Data(host.Send(Apdu(0x80, 0x50, 0, 0, {}, static_cast<int>(k.asked))));
        ASSERT_EQ(random.size(), k.asked);
        Bytes block(16, 0);
        // Asking for 8 leaves nothing beyond them: the "16-byte" form then carries made-up bytes.
        for (std::size_t i = 0; i < k.encrypted; ++i) block[i] = i < random.size() ? random[i] : 0x5A;
        Bytes auth = *simcrypto::Sm4EcbEncrypt(Text(ukeysim::kDefaultDevAuthKey), block);
        // Changing the last byte makes the cryptogram wrong while keeping it a full block.
        if (k.flip) auth[15] ^= 1;
        EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x10, 0, 0, auth))), k.sw) << k.asked << " asked, " << k.encrypted;
        EXPECT_EQ(Sw(host.Send(Apdu(0x80, 0x10, 0, 0, auth))), 0x6985) << "a challenge serves one try";
        // A good authentication gives the tries back; keep the count full for the next case.
        if (k.sw != 0x9000) {
            Bytes good(16, 0);
            Bytes fresh = Data(host.Send(Apdu(0x80, 0x50, 0, 0, {}, 8)));
            std::copy_n(fresh.begin(), 8, good.begin());
            ASSERT_EQ(Sw(host.Send(Apdu(0x80, 0x10, 0, 0, *simcrypto::Sm4EcbEncrypt(Text(ukeysim::kDefaultDevAuthKey), good)))),
                      0x9000);
        }
    }
}

}  // namespace
