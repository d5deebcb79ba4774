// The backup and restore ceremony end to end: qtx-sim as the machine, nine ukey-sim keys behind the
// real pcscd in the readers the token library watches (an administrator, three backup-key shares,
// five key-storage keys), the console's UKey monitor following them, an administrator's SM4
// session, and the flows driven as the wizard pages drive them. The machine's own store is read at
// the end of each restore for the public keys, which no management command returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <tuple>

#include "console/backup/backup_flows.h"
#include "console/commands/device_commands.h"
#include "console/keys/asymmetric_flows.h"
#include "console/keys/key_tables.h"
#include "console/keys/symmetric_flows.h"
#include "console/login/login.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"
#include "console/ukey/ukey_monitor.h"
#include "sim/machine/state.h"
#include "sim/machine/store.h"
#include "tests/console/login/sim_process.h"
#include "tests/support/monitored_ukeys.h"
#include "tests/support/pcsc_ukey.h"
#include "tests/support/scripted_ui.h"

namespace {

using namespace keldor;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::SimProcess;

constexpr char kPin[] = "11223344";

// What the console shows of a symmetric or asymmetric key, keyed by class and index.
using KeyView = std::map<std::pair<int, int>, std::string>;

class BackupCeremonyPcsc : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string platform = dir_ / "platform.txt";
        ASSERT_EQ(testsupport::RunProgram(QTX_SIM_PROGRAM,
                                          {"export-platform-keys", "--data", Data(), "--out", platform}),
                  0);
        StartMachine();
        const std::string tag = std::to_string(::getpid() % 10000);
        const char* names[] = {"ADM", "SH1", "SH2", "SH3", "ST1", "ST2", "ST3", "ST4", "ST5"};
        for (const char* name : names) {
            testsupport::VirtualKeyOptions o;
            o.serial = std::string("BK") + name + tag;
            o.pin = kPin;
            o.platform_keys = platform;
            o.among_readers = testsupport::kPcscWatchedReaders;
            auto key = std::make_unique<testsupport::VirtualKey>(UKEY_SIM_PATH, o);
            ASSERT_TRUE(key->Plug()) << name << ": " << key->error();
            const std::string reader = key->reader();
            ASSERT_TRUE(Eventually([&] { return list_.Find(reader) >= 0; })) << "the monitor never listed " << reader;
            keys_[name] = std::move(key);
        }
        session_.ui = &ui_;
        session_.limits.reply = 20s;
        session_.adminPulledFlag = 0;
    }
    void TearDown() override {
        SessionReset(session_);
        session_.ui = nullptr;
        for (auto& [name, key] : keys_) {
            const std::string reader = key->reader();
            EXPECT_TRUE(key->Stop()) << key->error();
            EXPECT_TRUE(Eventually([&] { return list_.Find(reader) < 0; }));
        }
    }

    // Like the console, one monitor for the whole run, started before any key is plugged in.
    static void SetUpTestSuite() {
        monitor_ = testsupport::StartMonitor(list_, session_);
        ASSERT_NE(monitor_, nullptr);
    }
    static void TearDownTestSuite() { testsupport::StopMonitor(monitor_, list_); }

    std::string Data() const { return dir_ / "machine"; }

    // A new qtx-sim process on the machine's data folder.
    void StartMachine() {
        machine_.reset();
        machine_ = std::make_unique<SimProcess>(
            QTX_SIM_PROGRAM, std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", Data(), "--feature-code", "12"},
            true);
        ASSERT_GT(machine_->port(), 0) << machine_->line();
    }

    LoginForm Form() { return LoginForm{"127.0.0.1", machine_->port(), kDefaultPassword}; }

    // The picker's answer: the key, after its PIN was checked on the key itself.
    void Pick(const char* name) { ui_.picks.push_back(testsupport::PickVerified(list_, keys_.at(name)->reader(), kPin)); }

    void Login() {
        Pick("ADM");
        ASSERT_TRUE(LoginButton(ui_, session_, list_, Form(), dir_ / "cipher.ini"))
            << ::testing::PrintToString(ui_.MessageTexts());
        ASSERT_EQ(session_.secureSession.load(), 1);
        ASSERT_EQ(session_.deviceFeatureCode.load(), 12);
    }

    std::string Last() const { return ui_.messages.empty() ? "" : ui_.messages.back().text; }

    // Every key as the key managers list it: symmetric keys by check value, label, type and time;
    // asymmetric keys by their row.
    KeyView Listed() {
        KeyView out;
        std::vector<keys::SymmetricRow> sym;
        EXPECT_EQ(keys::RefreshSymmetricKeys(session_, &sym), 0u);
        for (const auto& r : sym) {
            out[{0, r.index}] = r.checkValue + "|" + r.label + "|" + r.typeText + "|" + r.algorithm + "|" + r.updateTime;
        }
        std::vector<keys::AsymmetricRow> asym;
        EXPECT_EQ(keys::RefreshAsymmetricKeys(session_, ui_, &asym), 0u);
        for (const auto& r : asym) {
            out[{r.keyClass, r.index}] = r.algorithm + "|" + r.modulus + "|" + r.exponent + "|" + r.curve + "|" +
                                         r.label + "|" + r.updateTime + "|" + r.pin;
        }
        return out;
    }

    // The public keys the machine holds, from its store.
    KeyView StoredPublicKeys() {
        qtxsim::Store store;
        std::string error;
        EXPECT_TRUE(store.Open(Data(), error)) << error;
        KeyView out;
        for (const auto& [name, value] : store.List("asym/")) {
            qtxsim::AsymmetricKey k = qtxsim::AsymmetricKey::Decode(qtxsim::View(value));
            out[{k.cls, std::stoi(name.substr(7))}] = qtxsim::HexUpper(qtxsim::ByteView(k.publicKey));
        }
        return out;
    }

    // The base info and record of a key, read from the key itself.
    template <class Record>
    Record ReadKey(const char* name, uint32_t role, UKeyBaseInfo* info) {
        Record r{};
        auto lock = list_.Lock();
        UKeyListEntry& e = list_.Entry(list_.Find(keys_.at(name)->reader()));
        EXPECT_EQ(ReadBaseInfo(e.application, *info), 0u);
        EXPECT_EQ(ReadRoleFile(role, &r, e.application), 0u);
        return r;
    }

    // Reads share keys a then b on the restore's two share pages.
    void ReadShares(backup::RestoreRun& run, const char* a, const char* b) {
        dmk::WizardState w;
        backup::EnterReadSharePage(w, 1);
        Pick(a);
        ASSERT_EQ(backup::ReadShare(c_, w, run, 1), dmk::Step::Finished) << Last();
        backup::EnterReadSharePage(w, 2);
        Pick(b);
        ASSERT_EQ(backup::ReadShare(c_, w, run, 2), dmk::Step::Finished) << Last();
    }

    void ClearMachine() {
        ASSERT_EQ(cmd::ClearSymmetricKeys(session_), 0u);
        ASSERT_EQ(cmd::ClearAsymmetricKeys(session_), 0u);
        ASSERT_TRUE(Listed().empty());
    }

    testsupport::TempDir dir_{"backup_ceremony_pcsc"};
    std::unique_ptr<SimProcess> machine_;
    std::map<std::string, std::unique_ptr<testsupport::VirtualKey>> keys_;
    testsupport::ScriptedUi ui_;
    static inline SessionState session_;
    static inline UKeyList list_;
    static inline UKeyMonitor* monitor_ = nullptr;
    dmk::Context c_{ui_, session_, list_};
};

TEST_F(BackupCeremonyPcsc, BackedUpToSharesFileAndStorageKeysRestoredTwiceAndWrongPiecesRefused) {
    Pick("ADM");
    ASSERT_EQ(RegisterButton(ui_, session_, list_, Form()), 0u) << ::testing::PrintToString(ui_.MessageTexts());
    Login();
    ASSERT_EQ(cmd::FactoryInitialize(session_), 0u);

    // 17 symmetric keys, one RSA key and five SM2 keys, spread over their slots.
    std::vector<int> symmetric;
    for (int i = 1; i <= 15; ++i) symmetric.push_back(i);
    symmetric.push_back(300);
    symmetric.push_back(2048);
    for (int index : symmetric) {
        keys::GeneratedKey made;
        ASSERT_TRUE(keys::GenerateSymmetric(session_, ui_, {index, "", 'R', "对称" + std::to_string(index)}, &made))
            << Last();
    }
    KeyView publicKeys;
    auto generate = [&](std::size_t choice, int keyClass, int index, const std::string& label) {
        keys::GeneratedPair pair;
        ASSERT_TRUE(keys::GenerateAsymmetric(session_, ui_, {choice, index, label, 1024, 65537}, &pair)) << Last();
        publicKeys[{keyClass, index}] = pair.publicKey;
    };
    generate(0, keys::kClassRsa, 7, "rsa-7");
    for (int index : {1, 2, 5, 40, 256}) generate(1, keys::kClassSm2, index, "sm2-" + std::to_string(index));
    const KeyView start = Listed();
    ASSERT_EQ(start.size(), 23u);
    ASSERT_EQ(StoredPublicKeys(), publicKeys);

    // The backup: all keys of every class, to a file and to key-storage keys.
    const std::string file = dir_ / "backup_keys.dat";
    backup::BackupRun run;
    backup::LogBackupStart(c_);
    keys::KeyChoice choice;
    choice.symmetric = choice.rsa = choice.sm2 = true;
    choice.allSymmetric = choice.allRsa = choice.allSm2 = true;
    choice.toFile = choice.toUKey = true;
    keys::KeySelection selection;
    ASSERT_TRUE(keys::ResolveKeyChoice(session_, ui_, choice, &selection)) << Last();
    ASSERT_TRUE(backup::StartBackup(c_, selection, &run)) << Last();
    ASSERT_EQ(run.groups.size(), 5u) << "16 + 1 symmetric, 1 RSA, 4 + 1 SM2";
    dmk::WizardState w;
    for (int k = 1; k <= 3; ++k) {
        backup::EnterMakeSharePage(w, k);
        Pick(("SH" + std::to_string(k)).c_str());
        ASSERT_EQ(backup::MakeShare(c_, w, run, k), dmk::Step::Finished) << Last();
    }
    std::vector<int> progress;
    ASSERT_EQ(backup::WriteBackupFile(c_, w, run, file, [&](int p) { progress.push_back(p); }), dmk::Step::Finished)
        << Last();
    EXPECT_EQ(Last(), "存储密钥到备份文件，成功");
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
    backup::EnterStoragePage(w, run);
    for (int j = 1; j <= 5; ++j) {
        Pick(("ST" + std::to_string(j)).c_str());
        ASSERT_EQ(backup::WriteStorageKey(c_, w, run), j < 5 ? dmk::Step::Done : dmk::Step::Finished) << Last();
    }
    backup::EndBackup(c_, run, true);
    EXPECT_EQ(ui_.lines.back().text, "【密钥备份 - 完成】");

    // The pieces: three shares, a file of 23 records, five key-storage keys holding the groups.
    for (uint32_t k = 1; k <= 3; ++k) {
        UKeyBaseInfo info{};
        ReadKey<BackupKeyShareRecord>(("SH" + std::to_string(k)).c_str(), 5, &info);
        EXPECT_EQ(info.role, 5u);
        EXPECT_EQ(info.roleNumber, k);
    }
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::size_t offset = 0, records = 0;
        secret::Bytes record;
        while (backup::NextFileRecord(bytes.data(), bytes.size(), &offset, &record) == backup::FileRead::Record)
            ++records;
        EXPECT_EQ(records, 23u);
        EXPECT_EQ(offset, bytes.size());
    }
    std::vector<std::pair<int, std::vector<int>>> stored;
    for (int j = 1; j <= 5; ++j) {
        UKeyBaseInfo info{};
        auto record = ReadKey<KeyCipherRecord>(("ST" + std::to_string(j)).c_str(), 7, &info);
        EXPECT_EQ(info.role, 7u);
        EXPECT_EQ(info.roleNumber, static_cast<uint32_t>(j - 1));
        std::vector<backup::StorageEntry> entries;
        ASSERT_TRUE(backup::DecodeStorage(reinterpret_cast<const uint8_t*>(&record), sizeof record, &entries));
        std::vector<int> indexes;
        for (const auto& e : entries) indexes.push_back(e.index);
        stored.emplace_back(entries.front().keyClass, indexes);
    }
    std::vector<int> first16(symmetric.begin(), symmetric.begin() + 16);
    EXPECT_EQ(stored, (std::vector<std::pair<int, std::vector<int>>>{
                          {0, first16}, {0, {2048}}, {1, {7}}, {2, {1, 2, 5, 40}}, {2, {256}}}));

    // Cleared, and restored from the file with shares 3 then 1; the same share twice is refused.
    ClearMachine();
    backup::RestoreRun restore;
    ASSERT_TRUE(backup::StartRestore(c_, &restore)) << Last();
    {
        dmk::WizardState rw;
        backup::EnterReadSharePage(rw, 1);
        Pick("SH3");
        ASSERT_EQ(backup::ReadShare(c_, rw, restore, 1), dmk::Step::Finished) << Last();
        backup::EnterReadSharePage(rw, 2);
        Pick("SH3");
        EXPECT_EQ(backup::ReadShare(c_, rw, restore, 2), dmk::Step::Stay);
        EXPECT_EQ(Last(), "读取第 2 个密钥备份密钥UKEY，失败，UKEY无效");
        Pick("SH1");
        ASSERT_EQ(backup::ReadShare(c_, rw, restore, 2), dmk::Step::Finished) << Last();
        progress.clear();
        ASSERT_EQ(backup::RestoreBackupFile(c_, rw, restore, file, [&](int p) { progress.push_back(p); }),
                  dmk::Step::Finished)
            << Last();
    }
    EXPECT_EQ(Last(), "恢复导入成功，共 23 个密钥");
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
    backup::EndRestore(c_, restore, true);
    EXPECT_EQ(ui_.lines.back().text, "【密钥恢复 - 完成】");
    EXPECT_EQ(Listed(), start);
    EXPECT_EQ(StoredPublicKeys(), publicKeys);

    // Cleared and restarted: a new machine process on the same folder, a new login.
    ClearMachine();
    SessionReset(session_);
    StartMachine();
    Login();
    EXPECT_TRUE(Listed().empty());

    // Restored from the key-storage keys with shares 2 and 3: symmetric key 1 goes to 1999, every
    // other key keeps its index.
    restore = {};
    ASSERT_TRUE(backup::StartRestore(c_, &restore)) << Last();
    ReadShares(restore, "SH2", "SH3");
    std::vector<std::tuple<int, int>> asked;  // class and source index of every dialog shown
    backup::TargetChooser choose = [&](const std::string& className, int keyClass, int source, int* target,
                                       bool* rest) {
        asked.emplace_back(keyClass, source);
        EXPECT_EQ(className, backup::ClassName(keyClass));
        const bool move = keyClass == keys::kClassSymmetric && source == 1;
        // As the dialog's OK resolves it: a typed target for the moved key, otherwise "the same
        // index" with "the same for the rest" ticked.
        return keys::ResolveTargetIndex(ui_, keyClass, true, source, !move, move ? 1999 : 0, !move, target, rest) == 1;
    };
    {
        dmk::WizardState rw;
        backup::EnterReadStoragePage(rw, restore);
        for (int j : {3, 1, 5, 2, 4}) {  // in any order
            Pick(("ST" + std::to_string(j)).c_str());
            ui_.yesNo.push_back(j != 4);
            ASSERT_EQ(backup::ReadStorageKey(c_, rw, restore, choose), j != 4 ? dmk::Step::Done : dmk::Step::Finished)
                << Last();
        }
    }
    EXPECT_EQ(backup::ReadStoragePrompt(restore), "密钥恢复完成");
    backup::EndRestore(c_, restore, true);
    EXPECT_EQ(ui_.lines.back().text, "【密钥恢复 - 完成】");
    EXPECT_EQ(restore.restored, 23);
    // Key 1 asked twice (moved, so the rest of its key asked again), then one dialog per key.
    EXPECT_EQ(asked, (std::vector<std::tuple<int, int>>{{1, 7}, {0, 1}, {0, 2}, {2, 256}, {0, 2048}, {2, 1}}));

    KeyView expected = start;
    expected[{0, 1999}] = expected.at({0, 1});
    expected.erase({0, 1});
    EXPECT_EQ(Listed(), expected);
    EXPECT_EQ(StoredPublicKeys(), publicKeys);

    // Wrong pieces: a second backup, to a file only, with its shares on SH1, SH2 and ST1; SH3 still
    // holds the first backup's share 3.
    const std::string second = dir_ / "second.dat";
    backup::BackupRun again;
    choice.toUKey = false;
    ASSERT_TRUE(keys::ResolveKeyChoice(session_, ui_, choice, &selection)) << Last();
    ASSERT_TRUE(backup::StartBackup(c_, selection, &again)) << Last();
    dmk::WizardState w2;
    int k = 0;
    for (const char* name : {"SH1", "SH2", "ST1"}) {
        backup::EnterMakeSharePage(w2, ++k);
        Pick(name);
        ASSERT_EQ(backup::MakeShare(c_, w2, again, k), dmk::Step::Finished) << Last();
    }
    ASSERT_EQ(backup::WriteBackupFile(c_, w2, again, second, {}), dmk::Step::Finished) << Last();
    backup::EndBackup(c_, again, true);

    restore = {};
    ASSERT_TRUE(backup::StartRestore(c_, &restore)) << Last();
    dmk::WizardState rw;
    backup::EnterReadSharePage(rw, 1);
    Pick("SH1");
    ASSERT_EQ(backup::ReadShare(c_, rw, restore, 1), dmk::Step::Finished) << Last();
    backup::EnterReadSharePage(rw, 2);
    Pick("SH3");
    EXPECT_EQ(backup::ReadShare(c_, rw, restore, 2), dmk::Step::Stay) << "a share of the first backup";
    EXPECT_EQ(Last(), "读取第 2 个密钥备份密钥UKEY，失败，UKEY无效");
    Pick("SH2");
    ASSERT_EQ(backup::ReadShare(c_, rw, restore, 2), dmk::Step::Finished) << Last();
    EXPECT_EQ(backup::RestoreBackupFile(c_, rw, restore, file, {}), dmk::Step::Stay)
        << "the first backup's file under the second backup's shares";
    EXPECT_EQ(Last(), "恢复导入第 1 个密钥失败，[0XE0000C43]");
    EXPECT_EQ(Listed(), expected);
    ASSERT_EQ(backup::RestoreBackupFile(c_, rw, restore, second, {}), dmk::Step::Finished) << Last();
    EXPECT_EQ(Last(), "恢复导入成功，共 23 个密钥");
    backup::EndRestore(c_, restore, true);
    EXPECT_EQ(Listed(), expected);
}

}  // namespace
