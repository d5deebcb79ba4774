// Backup and restore page by page against qtx-sim in a test login, with keys of the in-process
// token: the round trip through a file and through key-storage keys, pieces of another backup,
// failing disks and torn key writes, a run reusing its own keys, cancels and a session that goes.
#include "console/backup/backup_flows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "console/commands/device_commands.h"
#include "console/keys/key_tables.h"
#include "console/session/secure_exchange.h"
#include "tests/console/dmk/dmk_fixture.h"
#include "tests/console/ukey/fake_token.h"

namespace {

using namespace keldor;
using namespace keldor::backup;
namespace fs = std::filesystem;

constexpr uint32_t kNoBackupKey = 0xE0000C42;  // the machine holds no backup key
constexpr uint32_t kWriteFault = 0x0A000001;    // SAR_FAIL

// A disk that takes `budget` bytes and then reports it is full, or fails only at the commit.
class FailingSink : public FileSink {
public:
    FailingSink(std::unique_ptr<FileSink> real, std::size_t budget, bool failCommit)
        : real_(std::move(real)), budget_(budget), failCommit_(failCommit) {}
    int Write(const uint8_t* data, std::size_t size) override {
        if (size > budget_) {
            real_->Write(data, budget_);
            budget_ = 0;
            return ENOSPC;
        }
        budget_ -= size;
        return real_->Write(data, size);
    }
    int Commit() override { return failCommit_ ? EIO : real_->Commit(); }

private:
    std::unique_ptr<FileSink> real_;
    std::size_t budget_;
    bool failCommit_;
};

class BackupFlowTest : public dmktest::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        ASSERT_EQ(cmd::FactoryInitialize(s_), 0u);  // a DMK, so keys can be made
        file_ = (fs::path(files_.path()) / "backup_keys.dat").string();
    }

    // 17 symmetric keys, 1 RSA and 5 SM2 keys.
    void MakeMachineKeys(int symmetric = 17, int rsa = 1, int sm2 = 5) {
        for (int i = 1; i <= symmetric; ++i) {
            cmd::KeyUnderLmk made;
            ASSERT_EQ(cmd::GenerateSymmetricKey(s_, i, "000", 'R', "k" + std::to_string(i), &made), 0u);
        }
        for (int i = 1; i <= rsa; ++i) {
            cmd::KeyPairResult pair;
            ASSERT_EQ(cmd::GenerateRsaKeyPair(s_, i, 1024, 65537, "rsa" + std::to_string(i), &pair), 0u);
        }
        for (int i = 1; i <= sm2; ++i) {
            cmd::KeyPairResult pair;
            ASSERT_EQ(cmd::GenerateEccKeyPair(s_, i, 7, "sm2-" + std::to_string(i), &pair), 0u);
        }
        selection_ = {};
        for (int i = 1; i <= symmetric; ++i) selection_.symmetric.push_back(i);
        for (int i = 1; i <= rsa; ++i) selection_.asymmetric.push_back({keys::kClassRsa, i, {}});
        for (int i = 1; i <= sm2; ++i) selection_.asymmetric.push_back({keys::kClassSm2, i, {}});
    }
    keys::KeySelection Selection(int saveMode) {
        keys::KeySelection sel = selection_;
        sel.saveMode = saveMode;
        return sel;
    }
    // What the machine holds at the indexes the tests use: check values, labels, key sizes, times.
    std::map<std::string, std::string> Machine() {
        std::map<std::string, std::string> out;
        for (int i = 1; i <= 40; ++i) {
            cmd::SymmetricKeyInfo info;
            if (cmd::GetSymmetricKeyInfo(s_, i, &info) == 0)
                out["S" + std::to_string(i)] = info.checkValue + "/" + info.label + "/" + info.algorithm;
            for (int type : {cmd::kRsaKey, cmd::kEccKey}) {
                cmd::AsymmetricKeyInfo a;
                if (cmd::GetAsymmetricKeyInfo(s_, type, i, &a) == 0)
                    out["A" + std::to_string(type) + "-" + std::to_string(i)] =
                        a.label + "/" + std::to_string(a.modulusBits) + "/" + std::to_string(a.curve) + "/" + a.updateTime;
            }
        }
        return out;
    }
    void ClearMachine() {
        ASSERT_EQ(cmd::ClearSymmetricKeys(s_), 0u);
        ASSERT_EQ(cmd::ClearAsymmetricKeys(s_), 0u);
        ASSERT_TRUE(Machine().empty());
    }

    // A backup's three share keys <prefix>1..3.
    void MakeShares(BackupRun& run, const std::string& prefix) {
        for (int k = 1; k <= 3; ++k) {
            Add(prefix + std::to_string(k));
            Pick(prefix + std::to_string(k));
            ASSERT_EQ(MakeShare(c_, w_, run, k), Step::Finished) << LastMessage();
        }
    }
    // A whole backup of the selection into the file (and key-storage keys <prefix>K0.. when asked).
    void Backup(const std::string& prefix, const std::string& file, int saveMode) {
        BackupRun run;
        ASSERT_TRUE(StartBackup(c_, Selection(saveMode), &run));
        MakeShares(run, prefix);
        if (run.ToFile()) {
            ASSERT_EQ(WriteBackupFile(c_, w_, run, file, nullptr), Step::Finished) << LastMessage();
        }
        for (std::size_t j = 0; j < run.groups.size(); ++j) {
            Add(prefix + "K" + std::to_string(j));
            Pick(prefix + "K" + std::to_string(j));
            ASSERT_NE(WriteStorageKey(c_, w_, run), Step::Stay) << LastMessage();
        }
        EndBackup(c_, run, true);
        ASSERT_EQ(ui_.lines.back().text, "【密钥备份 - 完成】");
    }
    void ReadShares(RestoreRun& run, const std::string& first, const std::string& second) {
        Pick(first);
        ASSERT_EQ(ReadShare(c_, w_, run, 1), Step::Finished) << LastMessage();
        Pick(second);
        ASSERT_EQ(ReadShare(c_, w_, run, 2), Step::Finished) << LastMessage();
    }

    bool Logged(const std::string& text) {
        for (const auto& l : ui_.lines)
            if (l.text == text) return true;
        return false;
    }
    bool Said(const std::string& part) {
        for (const auto& m : ui_.messages)
            if (m.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    UKeyBaseInfo Base(const std::string& name) { return faketoken::StoredBaseInfo(name); }

    qtxtest::TempDir files_;
    std::string file_;
    keys::KeySelection selection_;
    WizardState w_;
};

TEST_F(BackupFlowTest, BackupToFileAndUKeysRestoresFromEither) {
    MakeMachineKeys();
    const auto before = Machine();
    ASSERT_EQ(before.size(), 23u);

    BackupRun run;
    LogBackupStart(c_);
    ASSERT_TRUE(StartBackup(c_, Selection(3), &run));
    ASSERT_EQ(run.groups.size(), 5u);  // 16 + 1 symmetric, 1 RSA, 4 + 1 SM2
    EnterMakeSharePage(w_, 1);
    EXPECT_EQ(w_.buttons, dmk::kNext);
    MakeShares(run, "S");
    EXPECT_EQ(Base("S2").role, 5u);
    EXPECT_EQ(Base("S2").roleNumber, 2u);

    std::vector<int> steps;
    ASSERT_EQ(WriteBackupFile(c_, w_, run, file_, [&](int p) { steps.push_back(p); }), Step::Finished)
        << LastMessage();
    EXPECT_EQ(LastMessage(), "存储密钥到备份文件，成功");
    EXPECT_EQ(w_.buttons, dmk::kNext);  // on to the key-storage page
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], 2);
    EXPECT_EQ(steps[1], 10);
    EXPECT_EQ(steps.back(), 100);
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));

    EnterStoragePage(w_, run);
    EXPECT_EQ(w_.buttons, dmk::kNext);
    EXPECT_EQ(StorageTitle(run), "密钥备份,共需5个UKEY - 写入密钥数据");
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(StoragePrompt(run), "请插入第" + std::to_string(j + 1) + "个UKEY");
        const std::string name = "K" + std::to_string(j);
        Add(name);
        Pick(name);
        ASSERT_EQ(WriteStorageKey(c_, w_, run), j == 4 ? Step::Finished : Step::Done) << LastMessage();
        EXPECT_EQ(Base(name).role, 7u);
        EXPECT_EQ(Base(name).roleNumber, static_cast<uint32_t>(j));
        EXPECT_EQ(w_.buttons, j == 4 ? dmk::kBackFinish : dmk::kBackNext);
    }
    EXPECT_EQ(StoragePrompt(run), "备份完毕");
    EXPECT_EQ(ui_.messages.back().text, "写入密钥到第5个UKEY[序号-SN-K4]SM2密钥索引：\n[0005]\n成功 ");
    EndBackup(c_, run, true);
    EXPECT_TRUE(Logged("密钥备份成功"));
    EXPECT_EQ(ui_.lines.back().text, "【密钥备份 - 完成】");

    // From the file, the shares read in another order (3, then 1).
    ClearMachine();
    RestoreRun r;
    ASSERT_TRUE(StartRestore(c_, &r));
    ReadShares(r, "S3", "S1");
    steps.clear();
    ASSERT_EQ(RestoreBackupFile(c_, w_, r, file_, [&](int p) { steps.push_back(p); }), Step::Finished)
        << LastMessage();
    EXPECT_EQ(LastMessage(), "恢复导入成功，共 23 个密钥");
    EXPECT_EQ(steps.front(), 2);
    EXPECT_EQ(steps.back(), 100);
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    EndRestore(c_, r, true);
    EXPECT_EQ(ui_.lines.back().text, "【密钥恢复 - 完成】");
    EXPECT_EQ(Machine(), before);

    // From the key-storage keys: the first key moved to index 40, the rest kept where they were.
    ClearMachine();
    ASSERT_TRUE(StartRestore(c_, &r));
    ReadShares(r, "S2", "S3");
    EnterReadStoragePage(w_, r);
    EXPECT_EQ(w_.buttons, dmk::kNext);
    int asked = 0;
    auto choose = [&](const std::string&, int keyClass, int source, int* target, bool* rest) {
        ++asked;
        *target = keyClass == keys::kClassSymmetric && source == 1 ? 40 : source;
        *rest = !(keyClass == keys::kClassSymmetric && source == 1);
        return true;
    };
    for (int j = 0; j < 5; ++j) {
        Pick("K" + std::to_string(j));
        ui_.yesNo.push_back(j < 4);
        ASSERT_EQ(ReadStorageKey(c_, w_, r, choose), j < 4 ? Step::Done : Step::Finished) << LastMessage();
    }
    EXPECT_EQ(asked, 6);  // the moved key and the one after it on K0, then one per key
    EXPECT_EQ(ReadStoragePrompt(r), "密钥恢复完成");
    EXPECT_EQ(w_.buttons, dmk::kBackFinish);
    EXPECT_TRUE(Logged("从UKEY[序号-SN-K0]恢复导入对称密钥索引[40]成功"));
    EndRestore(c_, r, true);
    EXPECT_TRUE(Logged("恢复密钥成功"));
    auto moved = before;
    moved["S40"] = moved["S1"];
    moved.erase("S1");
    EXPECT_EQ(Machine(), moved);

    // The runs' bracketed lines are entries and follow-ups; whatever the pages said goes under them
    // as detail lines, a box's lines each on its own.
    for (const auto& line : ui_.lines) {
        if (line.text.rfind("【", 0) == 0) continue;
        EXPECT_EQ(line.kind, keldor::OutputKind::Detail) << line.text;
        EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
    }
}

TEST_F(BackupFlowTest, PiecesOfAnotherBackupAreRefused) {
    MakeMachineKeys(3, 0, 0);
    const std::string other = file_ + ".other";
    Backup("A", file_, 3);
    Backup("B", other, 1);
    ClearMachine();

    RestoreRun r;
    ASSERT_TRUE(StartRestore(c_, &r));
    Pick("A1");
    ASSERT_EQ(ReadShare(c_, w_, r, 1), Step::Finished);
    for (const char* wrong : {"B2", "A1"}) {  // a foreign share, the same share twice
        SCOPED_TRACE(wrong);
        Pick(wrong);
        EXPECT_EQ(ReadShare(c_, w_, r, 2), Step::Stay);
        EXPECT_EQ(LastMessage(), "读取第 2 个密钥备份密钥UKEY，失败，UKEY无效");
    }
    Pick("A3");
    ASSERT_EQ(ReadShare(c_, w_, r, 2), Step::Finished);

    // The file of the other backup: the machine refuses its first record and takes nothing.
    EXPECT_EQ(RestoreBackupFile(c_, w_, r, other, nullptr), Step::Stay);
    EXPECT_EQ(LastMessage().rfind("恢复导入第 1 个密钥失败，[0X", 0), 0u) << LastMessage();
    EXPECT_TRUE(Machine().empty());

    // A damaged key-storage key is refused whole: no target is asked for, nothing is sent.
    Add("D", 7);
    Pick("D");
    int asked = 0;
    auto choose = [&](const std::string&, int, int source, int* target, bool*) {
        ++asked;
        *target = source;
        return true;
    };
    EXPECT_EQ(ReadStorageKey(c_, w_, r, choose), Step::Stay);
    EXPECT_EQ(LastMessage(), "读取密钥存储UKEY-[SN-D]失败 ");
    EXPECT_EQ(asked, 0);

    // The target dialog cancelled on the first key: nothing restored, so no success anywhere.
    const std::size_t said = ui_.messages.size();
    Pick("AK0");
    ui_.yesNo.push_back(false);
    EXPECT_EQ(ReadStorageKey(c_, w_, r, [](const std::string&, int, int, int*, bool*) { return false; }),
              Step::Finished);
    EXPECT_EQ(ui_.messages.size(), said);
    EXPECT_EQ(ui_.questions.back(), "是否还需继续导入其他UKEY内密钥？");
    EXPECT_EQ(r.restored, 0);
    RestoreRun nothing;
    nothing.complete = true;
    EndRestore(c_, nothing, true);
    EXPECT_FALSE(Logged("恢复密钥成功"));

    // Files of this backup that are cut or claim too long a record fail with their message; the
    // complete records before the fault stay imported.
    const std::string good = Read(file_);
    uint32_t first = 0;
    std::memcpy(&first, good.data(), 4);
    const std::string firstRecord = good.substr(0, 4 + first);
    const std::string tooLong = std::string("\x08\x24\x00\x00", 4);  // 9224
    const std::string justOver = std::string("\xF8\x23\x00\x00", 4);  // 9208
    const struct {
        std::string bytes;
        const char* message;
    } faults[] = {
        {"", "读取备份文件失败1，文件格式非法"},
        {firstRecord + "\x01\x02", "读取备份文件失败1，文件格式非法"},
        {firstRecord + justOver + std::string(9208, 'x'), "读取备份文件失败2，文件格式非法"},
        {tooLong, "读取备份文件失败2，文件格式非法"},
        {good.substr(0, good.size() - 1), "读取备份文件失败3，文件格式非法"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.message);
        std::ofstream(other, std::ios::binary | std::ios::trunc) << f.bytes;
        EXPECT_EQ(RestoreBackupFile(c_, w_, r, other, nullptr), Step::Stay);
        EXPECT_EQ(LastMessage(), f.message);
    }
    EXPECT_EQ(Machine().size(), 2u);  // key 1 from the files that held it whole, key 2 from the cut one
    ASSERT_EQ(RestoreBackupFile(c_, w_, r, file_, nullptr), Step::Finished) << LastMessage();
    EXPECT_EQ(Machine().size(), 3u);
    EndRestore(c_, r, true);
}

TEST_F(BackupFlowTest, FailingDiskKeepsTheOldFile) {
    MakeMachineKeys(3, 0, 0);
    BackupRun run;
    ASSERT_TRUE(StartBackup(c_, Selection(1), &run));
    MakeShares(run, "S");
    // The length of the first record, from a sound write elsewhere.
    const std::string probe = (fs::path(dir_.path()) / "probe.dat").string();
    ASSERT_EQ(WriteBackupFile(c_, w_, run, probe, nullptr), Step::Finished);
    uint32_t first = 0;
    std::memcpy(&first, Read(probe).data(), 4);

    std::ofstream(file_) << "old backup";
    const std::size_t said = ui_.messages.size();
    const struct {
        std::size_t budget;
        bool failCommit;
        const char* message;
    } disks[] = {
        {0, false, "存储对称密钥[No.1]到备份文件失败，[28] "},            // the first length
        {6, false, "存储对称密钥[No.1]到备份文件失败，[28] "},            // inside the first record
        {4 + first + 2, false, "存储对称密钥[No.2]到备份文件失败，[28] "},  // inside the second length
        {SIZE_MAX, true, "保存备份文件失败，[5] "},
    };
    for (const auto& d : disks) {
        SCOPED_TRACE(d.budget);
        SinkOpener failing = [&](const std::string& path, int* error) -> std::unique_ptr<FileSink> {
            auto real = OpenFileSink(path, error);
            if (!real) return nullptr;
            return std::make_unique<FailingSink>(std::move(real), d.budget, d.failCommit);
        };
        EXPECT_EQ(WriteBackupFile(c_, w_, run, file_, nullptr, failing), Step::Stay);
        EXPECT_EQ(LastMessage().rfind(d.message, 0), 0u) << LastMessage();
        EXPECT_EQ(Read(file_), "old backup");
        EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator{}), 1);
    }
    for (std::size_t i = said; i < ui_.messages.size(); ++i)
        EXPECT_EQ(ui_.messages[i].text.find("成功"), std::string::npos) << ui_.messages[i].text;
    // The same page, a sound disk: the file is replaced whole.
    ASSERT_EQ(WriteBackupFile(c_, w_, run, file_, nullptr), Step::Finished);
    EXPECT_EQ(Read(file_), Read(probe));
    EndBackup(c_, run, true);
}

TEST_F(BackupFlowTest, TornKeyWriteLeavesNoRoleClaim) {
    MakeMachineKeys(3, 0, 0);
    BackupRun run;
    ASSERT_TRUE(StartBackup(c_, Selection(2), &run));
    const struct {
        const char* key;
        const char* failingFile;
        bool share;
    } cases[] = {
        {"T1", kFileKeyBackup, true},
        {"T2", kFileBaseInfo, true},
        {"T3", kFileKeyCipher, false},
        {"T4", kFileBaseInfo, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.key);
        Add(t.key);
        {
            auto& key = faketoken::Get().keys[t.key];
            key.failWrite = kWriteFault;
            key.failWriteFile = t.failingFile;
        }
        Pick(t.key);
        EXPECT_EQ(t.share ? MakeShare(c_, w_, run, 1) : WriteStorageKey(c_, w_, run), Step::Stay);
        EXPECT_EQ(Base(t.key).role, 0u);
        {
            auto lock = keys_.Lock();
            const uint32_t listed = keys_.Entry(keys_.Find(t.key)).baseInfo.role;
            EXPECT_EQ(listed, 0u);  // the list's copy put back
        }
        // Once the key writes again, the same piece goes to it whole.
        faketoken::Get().keys[t.key].failWrite = 0;
        Pick(t.key);
        ASSERT_NE(t.share ? MakeShare(c_, w_, run, 1) : WriteStorageKey(c_, w_, run), Step::Stay) << LastMessage();
        EXPECT_EQ(Base(t.key).role, t.share ? 5u : 7u);
        if (!t.share) --run.storageNext;  // the next case writes the same group again
    }
    EXPECT_TRUE(Said("写入密钥到UKEY-[SN-T3]失败 - 【0X0A000001】"));
    EXPECT_TRUE(Said("制作第 1 张密钥备份密钥卡，失败 - 【0X0A000001】"));
    EndBackup(c_, run, false);
}

TEST_F(BackupFlowTest, RunNeverOverwritesItsOwnPieces) {
    MakeMachineKeys(17, 0, 0);
    BackupRun run;
    ASSERT_TRUE(StartBackup(c_, Selection(2), &run));
    ASSERT_EQ(run.groups.size(), 2u);
    Add("S1");
    Pick("S1");
    ASSERT_EQ(MakeShare(c_, w_, run, 1), Step::Finished);
    // Share 2 onto the key of share 1: refused, share 1 stays.
    Pick("S1");
    EXPECT_EQ(MakeShare(c_, w_, run, 2), Step::Stay);
    EXPECT_EQ(LastMessage(), "UKEY-[SN-S1]已保存本次制作的第[1]份，不能再写入第[2]份，请插入另一个UKEY");
    EXPECT_EQ(Base("S1").roleNumber, 1u);
    // Share 1 again after Back: the same piece, allowed.
    Pick("S1");
    EXPECT_EQ(MakeShare(c_, w_, run, 1), Step::Finished);
    // A share key is no key-storage key of the same run.
    Pick("S1");
    EXPECT_EQ(WriteStorageKey(c_, w_, run), Step::Stay);
    EXPECT_EQ(Base("S1").role, 5u);

    Add("K0");
    Pick("K0");
    ASSERT_EQ(WriteStorageKey(c_, w_, run), Step::Done);
    EXPECT_TRUE(StorageBack(w_, run));  // j 1 -> 0, the page stays
    EXPECT_EQ(StoragePrompt(run), "请插入第1个UKEY");
    EXPECT_EQ(w_.buttons, dmk::kBackNext);
    Pick("K0");
    ASSERT_EQ(WriteStorageKey(c_, w_, run), Step::Done);  // group 0 again onto its own key
    Pick("K0");
    EXPECT_EQ(WriteStorageKey(c_, w_, run), Step::Stay);  // group 1 would overwrite group 0
    EXPECT_EQ(Base("K0").roleNumber, 0u);
    Pick("S1");
    EXPECT_EQ(WriteStorageKey(c_, w_, run), Step::Stay);
    EXPECT_EQ(Base("S1").role, 5u);
    EXPECT_TRUE(StorageBack(w_, run));
    EXPECT_FALSE(StorageBack(w_, run));  // at the first group Back leaves the page
    EndBackup(c_, run, false);
}

TEST_F(BackupFlowTest, CancelSendsTheEndCommand) {
    MakeMachineKeys(1, 0, 0);
    BackupRun run;
    ASSERT_TRUE(StartBackup(c_, Selection(1), &run));
    cmd::BackupKeyShare share;
    ASSERT_EQ(cmd::IssueBackupKeyShare(s_, 1, &share), 0u);
    EndBackup(c_, run, false);
    EXPECT_EQ(ui_.lines.back().text, "【密钥备份 - 取消】");
    EXPECT_EQ(cmd::IssueBackupKeyShare(s_, 1, &share), kNoBackupKey);  // the backup key is gone

    RestoreRun r;
    ASSERT_TRUE(StartRestore(c_, &r));
    EndRestore(c_, r, false);
    EXPECT_EQ(ui_.lines.back().text, "【密钥恢复 - 取消】");
    bool accepted = false;
    const uint8_t zeros[16] = {};
    EXPECT_EQ(cmd::LoadBackupKeyShare(s_, 1, zeros, zeros, 0, &accepted), kNoBackupKey);

    // An end command the machine refuses is said, and the backup is not reported complete.
    ASSERT_TRUE(StartBackup(c_, Selection(1), &run));
    ASSERT_EQ(cmd::EndKeyBackup(s_), 0u);
    EndBackup(c_, run, true);
    EXPECT_EQ(LastMessage(), "备份终结失败，[0XE0000C42]");
    EXPECT_EQ(ui_.lines.back().text, "备份终结失败，[0XE0000C42]");

    // Nothing chosen: said, and the backup opened for it is ended again.
    keys::KeySelection none;
    none.saveMode = 1;
    EXPECT_FALSE(StartBackup(c_, none, &run));
    EXPECT_EQ(LastMessage(), "无应用密钥,无需备份");
    EXPECT_FALSE(run.open);
    EXPECT_EQ(cmd::IssueBackupKeyShare(s_, 1, &share), kNoBackupKey);
}

TEST_F(BackupFlowTest, SessionGoneMidLoopIsReportedOnce) {
    MakeMachineKeys(3, 0, 0);
    Backup("P", file_, 2);  // one key-storage key, PK0, with three keys

    // A restore whose session goes after the first key: one failure, no more targets asked, no
    // question, and the end command's failure is not shown again.
    RestoreRun r;
    ASSERT_TRUE(StartRestore(c_, &r));
    ReadShares(r, "P1", "P2");
    int asked = 0;
    auto choose = [&](const std::string&, int, int source, int* target, bool*) {
        if (++asked == 2) SessionReset(s_);
        *target = source;
        return true;
    };
    Pick("PK0");
    std::size_t shown = ui_.messages.size();
    EXPECT_EQ(ReadStorageKey(c_, w_, r, choose), Step::Stay);
    EXPECT_TRUE(w_.gone);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ui_.messages.size(), shown + 1);
    EXPECT_EQ(LastMessage().rfind("恢复导入对称密钥索引[2]失败，[0X", 0), 0u) << LastMessage();
    EXPECT_TRUE(ui_.questions.empty());
    EndRestore(c_, r, false);
    EXPECT_EQ(ui_.messages.size(), shown + 1);
    EXPECT_EQ(ui_.lines.back().text, "【密钥恢复 - 取消】");

    // A file backup whose session goes after the first key: one failure, the old file untouched.
    ASSERT_EQ(testsupport::DesTestLogin(s_, "127.0.0.1", sim_.port()), 0u);
    s_.deviceFeatureCode = 7;
    std::ofstream(file_) << "old backup";
    w_ = {};
    BackupRun run;
    ASSERT_TRUE(StartBackup(c_, Selection(1), &run));
    MakeShares(run, "Q");
    shown = ui_.messages.size();
    auto progress = [&](int p) {
        if (p > 10) SessionReset(s_);
    };
    EXPECT_EQ(WriteBackupFile(c_, w_, run, file_, progress), Step::Stay);
    EXPECT_TRUE(w_.gone);
    EXPECT_EQ(ui_.messages.size(), shown + 1);
    EXPECT_EQ(LastMessage().rfind("备份导出对称密钥[No.2]失败，[0X", 0), 0u) << LastMessage();
    EXPECT_EQ(Read(file_), "old backup");
    EndBackup(c_, run, false);
    EXPECT_EQ(ui_.messages.size(), shown + 1);
}

}  // namespace
