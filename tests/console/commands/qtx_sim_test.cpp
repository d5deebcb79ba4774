// The command builders against qtx-sim in a DES-protected test login session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "console/commands/device_commands.h"
#include "console/session/secure_exchange.h"
#include "tests/console/session/des_login.h"
#include "tests/sim/machine/sim_process.h"

using namespace keldor;
using namespace keldor::cmd;

namespace {

secret::Bytes Secret(std::string_view text) { return secret::Bytes(text.begin(), text.end()); }

// The index is 1-based and runs from 1 to 2048: index 7 gives bit 6, which is byte 0 under mask
// 0x80 >> 6 = 0x02, and index 9 gives bit 8, which is byte 1 under mask 0x80.
bool MapBit(const std::array<uint8_t, 256>& map, int index) {
    // The first key is the most significant bit of the first byte.
    int bit = index - 1;
    return (map[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

// Each test gets its own temporary directory and qtx-sim process, and a session that is logged in
// and factory-initialized before the test body runs.
class QtxSimTest : public ::testing::Test {
protected:
    // This relies on dir_ being declared before sim_, so the directory exists when the simulator
    // is started in it.
    QtxSimTest() : sim_(dir_.path()) {}
    void SetUp() override {
        // ASSERT inside SetUp ends the test before its body if the login or the initialization
        // fails.
        ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", sim_.port()), 0u);
        // FactoryInitialize gives every test the same starting state, and
        // LogExportReadsTheCommandsSent looks for this command in the device log.
        ASSERT_EQ(FactoryInitialize(s), 0u);
    }
    // The destructor body runs before the members are destroyed, so the session is reset while
    // sim_ is still running; sim_ then goes before dir_.
    ~QtxSimTest() override { SessionReset(s); }

    qtxtest::TempDir dir_;
    qtxtest::SimProcess sim_;
    SessionState s;
};

TEST_F(QtxSimTest, DmkFromComponents) {
    // After SetUp a DMK is present (DmkAndFeatureCode shows this), so it is cleared before
    // components are imported.
    ASSERT_EQ(ClearDmk(s), 0u);
    // The argument 2 is the number of components the import will take.
    ASSERT_EQ(BeginDmkComponentImport(s, 2), 0u);
    // A component travels with its DES check value: the first half of 8 zero bytes encrypted.
    const uint8_t parts[2][16] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                  {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};
    for (int k = 0; k < 2; ++k) {
        uint8_t zeros[8] = {}, check[8] = {};
        int len = 0;
        // Each 16-byte component serves as the DES key over 8 zero bytes, and check receives the 8
        // encrypted bytes.
        Crypto_DesEncryptDataECB_Raw(parts[k], 16, zeros, 8, check, &len);
        bool accepted = false;
        // Components are numbered from 1, so k + 1 is passed.
        ASSERT_EQ(ImportDmkComponent(s, static_cast<uint8_t>(k + 1), parts[k], check, &accepted), 0u);
        EXPECT_TRUE(accepted);
        if (k == 0) {
            // Sending component 1 again still returns status 0; the refusal comes back only
            // through accepted.
            ASSERT_EQ(ImportDmkComponent(s, 1, parts[0], check, &accepted), 0u);
            EXPECT_FALSE(accepted) << "a repeated component";
        }
    }
    DmkBlock dmk;
    ASSERT_EQ(ComposeDmk(s, &dmk), 0u);
    EXPECT_FALSE(dmk.block.empty());
    // The composed block has to be loaded before the check value reports a DMK.
    ASSERT_EQ(LoadDmk(s, dmk), 0u);
    DmkCheckValue v;
    ASSERT_EQ(GetDmkCheckValue(s, &v), 0u);
    EXPECT_TRUE(v.present());

    // Handed out again in three components: the count goes first, then which one.
    DmkComponent first, second;
    // The arguments are the component count (3) and which component (1-based).
    ASSERT_EQ(ExportDmkComponent(s, 3, 1, &first), 0u);
    ASSERT_EQ(ExportDmkComponent(s, 3, 2, &second), 0u);
    // word carries back the count that was asked for.
    EXPECT_EQ(second.word, 3u);
    EXPECT_NE(0, std::memcmp(first.component, second.component, 16));
    // Component 4 of 3 is out of range and gives a non-zero status.
    EXPECT_NE(ExportDmkComponent(s, 3, 4, &second), 0u);
}

TEST_F(QtxSimTest, DmkAndFeatureCode) {
    DmkCheckValue v;
    ASSERT_EQ(GetDmkCheckValue(s, &v), 0u);
    EXPECT_TRUE(v.present());
    // Right after the factory initialization there is a DMK with a non-zero feature code, and
    // ClearDmk removes it.
    EXPECT_NE(v.featureCode, 0);
    ASSERT_EQ(ClearDmk(s), 0u);
    ASSERT_EQ(GetDmkCheckValue(s, &v), 0u);
    EXPECT_FALSE(v.present());
}

TEST_F(QtxSimTest, SymmetricKeyLifecycle) {
    KeyUnderLmk made;
    // The arguments are index 7, type code "000", algorithm 'R' and a label with non-ASCII
    // characters; the key comes back as the algorithm letter followed by 32 characters, 33 in all.
    ASSERT_EQ(GenerateSymmetricKey(s, 7, "000", 'R', "测试key", &made), 0u);
    EXPECT_EQ(made.key.size(), 33u);
    EXPECT_EQ(made.key[0], 'R');

    std::array<uint8_t, 256> map{};
    // The map marks only index 7, so bit 8 stays clear.
    ASSERT_EQ(GetSymmetricKeyMap(s, &map), 0u);
    EXPECT_TRUE(MapBit(map, 7));
    EXPECT_FALSE(MapBit(map, 8));

    SymmetricKeyInfo info;
    ASSERT_EQ(GetSymmetricKeyInfo(s, 7, &info), 0u);
    // The UTF-8 label and the type code come back exactly as they were given.
    EXPECT_EQ(info.label, "测试key");
    EXPECT_EQ(info.algorithm, 'R');
    EXPECT_EQ(info.checkValue, made.checkValue);
    EXPECT_EQ(info.typeCode, "000");

    // A component-made key: two Z components.
    KeyUnderLmk composed;
    // Two 16-character components with algorithm 'Z' give a key of 17 characters, the letter plus
    // 16.
    ASSERT_EQ(ComposeSymmetricKey(s, 9, "000", 'Z', "c", {Secret("0123456789ABCDEF"), Secret("1111111111111111")}, &composed),
              0u);
    EXPECT_EQ(composed.key.size(), 17u);

    // Under a ZMK; the host service's refusal comes back as its two digits.
    ZmkKeyResult wrapped;
    // Key 9 is wrapped under itself as the ZMK; the result has the same length and the same check
    // value as the stored key.
    ASSERT_EQ(ExportKeyUnderZmk(s, "000", StoredKey(9), StoredKey(9), 'Z', &wrapped), 0u);
    EXPECT_EQ(wrapped.key.size(), 17u);
    EXPECT_EQ(wrapped.checkValue, composed.checkValue);
    // With 'R' the host service refuses, and its code 27 comes back as the status.
    EXPECT_EQ(ExportKeyUnderZmk(s, "000", StoredKey(9), StoredKey(9), 'R', &wrapped), 27u);

    // Deleting index 7 clears only its bit; index 9 stays and an info query on 7 fails.
    ASSERT_EQ(DeleteSymmetricKey(s, 7), 0u);
    ASSERT_EQ(GetSymmetricKeyMap(s, &map), 0u);
    EXPECT_FALSE(MapBit(map, 7));
    EXPECT_TRUE(MapBit(map, 9));
    EXPECT_NE(GetSymmetricKeyInfo(s, 7, &info), 0u);
}

TEST_F(QtxSimTest, AsymmetricKeyLifecycle) {
    KeyPairResult pair;
    // The arguments are ECC index 2, curve 7 and a label; the public key comes back as hex digits
    // only.
    ASSERT_EQ(GenerateEccKeyPair(s, 2, 7, "签名sm2", &pair), 0u);
    EXPECT_FALSE(pair.publicKey.empty());
    EXPECT_FALSE(pair.privateKey.empty());
    EXPECT_TRUE(std::all_of(pair.publicKey.begin(), pair.publicKey.end(), ::isxdigit));

    AsymmetricKeyInfo info;
    ASSERT_EQ(GetAsymmetricKeyInfoEx(s, kEccKey, 2, &info), 0u);
    EXPECT_EQ(info.curve, 7u);
    EXPECT_EQ(info.label, "签名sm2");
    // pinState is 2 while the key has no PIN and 1 after one is set; setting an empty PIN brings
    // it back to 2.
    EXPECT_EQ(info.pinState, 2);
    ASSERT_EQ(SetAsymmetricKeyPin(s, kEccKey, 2, "12345678"), 0u);
    ASSERT_EQ(GetAsymmetricKeyInfoEx(s, kEccKey, 2, &info), 0u);
    EXPECT_EQ(info.pinState, 1);
    ASSERT_EQ(SetAsymmetricKeyPin(s, kEccKey, 2, ""), 0u);
    ASSERT_EQ(GetAsymmetricKeyInfoEx(s, kEccKey, 2, &info), 0u);
    EXPECT_EQ(info.pinState, 2);

    // RSA slot 0 is given 1024 bits, public exponent 65537 and an empty label.
    ASSERT_EQ(GenerateRsaKeyPair(s, 0, 1024, 65537, "", &pair), 0u);
    EXPECT_FALSE(pair.publicKey.empty());

    ASSERT_EQ(DeleteAsymmetricKey(s, kEccKey, 2), 0u);
    // Once the ECC key is deleted, its info query fails.
    EXPECT_NE(GetAsymmetricKeyInfoEx(s, kEccKey, 2, &info), 0u);
}

TEST_F(QtxSimTest, ConfigurationAndDiagnostics) {
    HostPortConfig config;
    ASSERT_EQ(GetHostPortConfig(s, &config), 0u);
    // Only keepAlive is changed; the read-back checks it together with the unchanged ip.
    config.keepAlive = 120;
    ASSERT_EQ(SetHostPortConfig(s, config), 0u);
    HostPortConfig again;
    ASSERT_EQ(GetHostPortConfig(s, &again), 0u);
    EXPECT_EQ(again.keepAlive, 120u);
    EXPECT_EQ(again.ip, config.ip);

    // With a value and a null output the mode is set; with nullopt and an output it is read back.
    ASSERT_EQ(HostCipherMode(s, 1, nullptr), 0u);
    int mode = -1;
    ASSERT_EQ(HostCipherMode(s, std::nullopt, &mode), 0u);
    EXPECT_EQ(mode, 1);

    // The fields are year, month, day, hour, minute and second; only year and month are checked
    // because the clock keeps running.
    ASSERT_EQ(SetDeviceTime(s, {2030, 1, 2, 3, 4, 5}), 0u);
    DeviceTime t;
    ASSERT_EQ(GetDeviceTime(s, &t), 0u);
    EXPECT_EQ(t.year, 2030);
    EXPECT_EQ(t.month, 1);

    DeviceBaseInfo base;
    ASSERT_EQ(GetDeviceBaseInfo(s, &base), 0u);
    DmkCheckValue dmk;
    ASSERT_EQ(GetDmkCheckValue(s, &dmk), 0u);
    // The base info carries the same DMK check value as the dedicated query.
    EXPECT_EQ(base.dmkCheckValue, dmk.checkValue);

    // The array is filled with ones first, so an all-zero result proves every one of the five
    // entries was written.
    std::array<uint32_t, 5> selfTest{1, 1, 1, 1, 1};
    ASSERT_EQ(SelfTest(s, &selfTest), 0u);
    EXPECT_EQ(selfTest, (std::array<uint32_t, 5>{}));

    ServiceStatus status;
    ASSERT_EQ(GetServiceStatus(s, &status), 0u);
    EXPECT_GE(status.maxConnections, status.connectionsInUse);

    ResourceUsage usage;
    ASSERT_EQ(GetResourceUsage(s, &usage), 0u);
    // The reply is expected to hold six CPU figures.
    EXPECT_EQ(usage.cpu.size(), 6u);

    int authMode = -1;
    ASSERT_EQ(GetAuthorizationMode(s, &authMode), 0u);
    EXPECT_TRUE(authMode == 0 || authMode == 1 || authMode == 3 || authMode == 5);
}

TEST_F(QtxSimTest, LogExportReadsTheCommandsSent) {
    std::string log;
    uint32_t offset = 0;
    // The log is read in chunks of at most 2000 bytes, and each offset moves on by the bytes
    // received. Reading stops on continuation 0 or on the top bit, and after at most 100 chunks.
    for (int chunk = 0; chunk < 100; ++chunk) {
        LogChunk c;
        ASSERT_EQ(ExportLog(s, 2, offset, 2000, &c), 0u);
        log += c.text;
        offset += static_cast<uint32_t>(c.text.size());
        if (c.continuation == 0 || (c.continuation & 0x80000000u) != 0) break;
    }
    EXPECT_NE(log.find("C0005007"), std::string::npos);  // FactoryInitialize of SetUp
    ASSERT_EQ(ClearLog(s), 0u);
}

TEST_F(QtxSimTest, BackupExportAndRestore) {
    KeyUnderLmk made;
    // The key at index 11 is backed up under a backup key issued as shares 1 and 3, then deleted
    // and restored.
    ASSERT_EQ(GenerateSymmetricKey(s, 11, "000", 'R', "bk", &made), 0u);
    ASSERT_EQ(BeginKeyBackup(s), 0u);
    BackupKeyShare share1, share3;
    ASSERT_EQ(IssueBackupKeyShare(s, 1, &share1), 0u);
    ASSERT_EQ(IssueBackupKeyShare(s, 3, &share3), 0u);
    secret::Bytes blob;
    ASSERT_EQ(ExportKeyForBackup(s, 0, 11, &blob), 0u);  // class 0: symmetric
    ASSERT_EQ(EndKeyBackup(s), 0u);
    EXPECT_FALSE(blob.empty());

    ASSERT_EQ(DeleteSymmetricKey(s, 11), 0u);
    ASSERT_EQ(BeginKeyRestore(s), 0u);
    // Two of the three shares bring the backup key back; the 16 bytes and the 8 after them.
    bool accepted = false;
    // Each share record is passed as its first 16 bytes and the 8 bytes after them. The fifth
    // argument is 0 for share 1 and 2 for share 3, one less than the share number.
    ASSERT_EQ(LoadBackupKeyShare(s, 1, share1.record.data(), share1.record.data() + 16, 0, &accepted), 0u);
    EXPECT_TRUE(accepted);
    ASSERT_EQ(LoadBackupKeyShare(s, 3, share3.record.data(), share3.record.data() + 16, 2, &accepted), 0u);
    EXPECT_TRUE(accepted);
    ASSERT_EQ(ImportBackupKey(s, blob), 0u);
    ASSERT_EQ(EndKeyRestore(s), 0u);
    SymmetricKeyInfo info;
    ASSERT_EQ(GetSymmetricKeyInfo(s, 11, &info), 0u);
    // The restored key has the check value of the key that was generated.
    EXPECT_EQ(info.checkValue, made.checkValue);
}

}  // namespace
