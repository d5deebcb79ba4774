/*
 * Drives the backup and restore wizard pages against the machine's session. Each run starts with a
 * begin command, and EndBackup or EndRestore later sends the matching end command once. A backup
 * makes share UKeys, then writes the exported keys either to a file of length-prefixed records or
 * group by group to key-storage UKeys. A restore loads two shares, then imports from a file or
 * from key-storage UKeys. BackupRun and RestoreRun carry state between pages, and each handler
 * sets the wizard buttons and returns a Step. Every message goes both to a box and to the output
 * view.
 */
#include "console/backup/backup_flows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/commands/device_commands.h"
#include "console/keys/key_tables.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"

namespace keldor::backup {

namespace {

using dmk::Fmt;
using dmk::Log;

constexpr uint32_t kShareRole = RoleCode(UKeyRole::BackupKeyShare);
constexpr uint32_t kStorageRole = RoleCode(UKeyRole::KeyCipher);
// MakeShare accepts share numbers 1..kShares, while ReadShare loads only the first two it is
// given.
constexpr int kShares = 3;

// The pages' texts go under the run's entry line as detail lines: the file pages, the UKey pages
// and the begin and end commands alike.
void Detail(Context& c, const std::string& text) { c.ui.OutputLine(text, OutputKind::Detail); }

void SayDetail(Context& c, const std::string& text, UiIcon icon) {
    c.ui.ShowMessage(text, icon);
    Detail(c, text);
}

// One box of several lines; in the output view each line on its own.
void SayLines(Context& c, const std::vector<std::string>& lines, UiIcon icon) {
    std::string text;
    for (const std::string& line : lines) {
        Detail(c, line);
        text += (text.empty() ? "" : "\n") + line;
    }
    c.ui.ShowMessage(text, icon);
}

void FollowUp(Context& c, const char* text) { c.ui.OutputLine(text, OutputKind::FollowUp); }

// The end command of a backup or restore, when one is owed; false when it failed. A session that
// is gone has been reported where it went; its failure here is only written down.
bool SendEnd(Context& c, bool* open, uint32_t (*end)(SessionState&), const char* failure) {
    // Clearing open before the call means the end command goes out at most once per run, even when
    // it fails. After StartBackup has sent it itself, EndBackup owes nothing.
    if (!*open) return true;
    *open = false;
    uint32_t rv = end(c.s);
    if (rv == 0) return true;
    std::string text = Fmt(failure, rv);
    // When the session is gone, the failure only becomes an output line, not a second box.
    if (SessionGone(c.s, rv))
        c.ui.OutputLine(text, OutputKind::Detail);
    else
        SayDetail(c, text, UiIcon::Error);
    return false;
}

// After the wizard: the end command, then the follow-up line. A finished run whose end command
// failed is not reported complete.
void EndRun(Context& c, bool* open, bool finished, uint32_t (*end)(SessionState&), const char* failure,
            const char* done, const char* cancelled) {
    bool ended = SendEnd(c, open, end, failure);
    // A cancelled run always prints its cancelled line. A finished run prints its done line only
    // if the end command succeeded or was not owed.
    if (!finished)
        FollowUp(c, cancelled);
    else if (ended)
        FollowUp(c, done);
}

// A key may carry one piece of a run: a share key picked for a key-storage group (or the other way
// round, after Back) would lose the piece it already holds.
bool HoldsOtherPiece(Context& c, const dmk::RoleKeyRun& other, const dmk::PickedKey& key) {
    // A nonzero number means this serial already holds a piece in the other role run of the same
    // backup.
    if (other.NumberOf(key.serial) == 0) return false;
    c.ui.ShowMessage(Fmt("UKEY-[%s]已保存本次备份的其他数据，请插入另一个UKEY", key.serial.c_str()),
                     UiIcon::Exclamation);
    return true;
}

// A share page: Next on the first, Back+Next after it.
void EnterSharePage(WizardState& w, int k) { w.buttons = k == 1 ? dmk::kNext : dmk::kBackNext; }

// One key of the backup as the file and the messages name it.
struct FileKey {
    int keyClass;
    int index;
};

// Order: symmetric keys as selected, then all RSA keys, then all SM2 keys. This is the class order
// GroupKeys also uses, and RestoreBackupFile imports the records in the same order.
std::vector<FileKey> FileOrder(const keys::KeySelection& selection) {
    std::vector<FileKey> out;
    for (int index : selection.symmetric) out.push_back({keys::kClassSymmetric, index});
    for (int keyClass : {keys::kClassRsa, keys::kClassSm2})
        for (const auto& k : selection.asymmetric)
            if (k.keyClass == keyClass) out.push_back({keyClass, k.index});
    return out;
}

// "对称密钥[No.%d]" or "RSA密钥[%d - No.%d]": how the file page names a key.
std::string FileKeyName(const FileKey& k) {
    if (k.keyClass == keys::kClassSymmetric) return Fmt("对称密钥[No.%d]", k.index);
    return Fmt("%s密钥[%d - No.%d]", ClassName(k.keyClass), k.keyClass, k.index);
}

// One key in backup form. A record longer than one import request carries could never be restored,
// so it counts as a malformed reply here rather than a piece of the backup.
uint32_t ExportOne(Context& c, int keyClass, int index, secret::Bytes* record) {
    uint32_t rv = cmd::ExportKeyForBackup(c.s, static_cast<uint8_t>(keyClass), static_cast<uint32_t>(index), record);
    if (rv == 0 && record->size() > kImportRecordLimit) rv = kStatusMalformedReply;
    return rv;
}

// Maps part of whole onto base..base+span. For example, 3 of 4 keys with base 10 and span 90 gives
// 10 + 270 / 4 = 77. An empty whole counts as complete; callers' report lambdas clamp the result
// to 0..100.
int Percentage(uint64_t part, uint64_t whole, int base, int span) {
    if (whole == 0) return base + span;
    return base + static_cast<int>(part * static_cast<uint64_t>(span) / whole);
}

// The whole of a backup file, read into the wiping buffer. 0 or an errno value.
int ReadWholeFile(const std::string& path, secret::Bytes* data) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int rv = 0;
    if (fstat(fd, &st) != 0) {
        rv = errno;
    } else if (!S_ISREG(st.st_mode)) {
        // Only regular files are read. A directory gives EISDIR and anything else gives EINVAL.
        rv = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
        // The buffer is sized from fstat. A file that grows meanwhile is cut at that size; one
        // that shrinks stops at the end-of-file read below.
        data->assign(static_cast<std::size_t>(st.st_size), 0);
        std::size_t got = 0;
        while (got < data->size()) {
            ssize_t n = read(fd, data->data() + got, data->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rv = errno;
                break;
            }
            if (n == 0) break;  // shorter than it said: what is there is the file
            got += static_cast<std::size_t>(n);
        }
        // data keeps only the bytes actually read, so a short file gives a short buffer rather
        // than trailing zeros.
        data->resize(got);
    }
    close(fd);
    return rv;
}

}  // namespace

// --- Backup ----------------------------------------------------------------------------------

void LogBackupStart(Context& c) { Log(c, "【密钥备份 - 开始】"); }

bool StartBackup(Context& c, const keys::KeySelection& selection, BackupRun* run) {
    // The run's per-backup fields are reset so that each backup started on the same BackupRun
    // begins from its first group with no file written.
    run->selection = selection;
    run->groups.clear();
    run->storageNext = 0;
    run->fileWritten = false;
    if (uint32_t rv = cmd::BeginKeyBackup(c.s); rv != 0) {
        SayDetail(c, Fmt("产生备份密钥失败，[0X%08X]", rv), UiIcon::Error);
        return false;
    }
    // open is set only after the begin command succeeded, so a failed begin owes no end command.
    run->open = true;
    std::vector<KeyGroup> groups = GroupKeys(selection);
    // With nothing to back up, the begin command is closed here at once. EndBackup then finds open
    // false and sends nothing more.
    if (groups.empty()) {
        c.ui.ShowMessage("无应用密钥,无需备份", UiIcon::Information);
        SendEnd(c, &run->open, cmd::EndKeyBackup, "备份终结失败，[0X%08X]");
        return false;
    }
    // Only a run to UKeys keeps the groups; a file run exports in FileOrder instead, and its
    // groups stay empty.
    if (run->ToUKeys()) run->groups = std::move(groups);
    return true;
}

void EndBackup(Context& c, BackupRun& run, bool finished) {
    // The success line needs every group written. An empty group list never qualifies, since size
    // 0 would otherwise match storageNext 0.
    if (finished && run.ToUKeys() && run.storageNext == static_cast<int>(run.groups.size()) && !run.groups.empty())
        Detail(c, "密钥备份成功");
    EndRun(c, &run.open, finished, cmd::EndKeyBackup, "备份终结失败，[0X%08X]", "【密钥备份 - 完成】",
           "【密钥备份 - 取消】");
}

std::string MakeShareTitle() { return " 密钥备份 - 制作密钥备份密钥UKEY"; }
std::string MakeSharePrompt(int k) { return Fmt("请插入第%d个UKEY", k); }
void EnterMakeSharePage(WizardState& w, int k) { EnterSharePage(w, k); }

Step MakeShare(Context& c, WizardState& w, BackupRun& run, int k) {
    // An out-of-range share number leaves the page as it is, before any UKey is picked.
    if (k < 1 || k > kShares) return Step::Stay;
    if (!c.ui.PickUKey(static_cast<int>(kShareRole), PickMode::Make, false)) return Step::Cancelled;
    auto key = run.shares.Picked(c.ui, c.keys, k);
    // The picked key is refused if it already holds a key-storage piece of this backup.
    if (!key || HoldsOtherPiece(c, run.storage, *key)) return Step::Stay;

    cmd::BackupKeyShare share;
    // The share is issued before the UKey is written. After any later failure the page stays, and
    // a retry issues the share again.
    uint32_t rv = cmd::IssueBackupKeyShare(c.s, static_cast<uint8_t>(k), &share);
    if (rv != 0) {
        SayDetail(c, Fmt("制作第 %d 张密钥备份密钥卡，失败 - 【0X%08X】", k, rv), UiIcon::Error);
        dmk::Gone(c, w, rv);
        return Step::Stay;
    }
    // The issued record is split by offset: the share field from offset 0, the tail from 16, and
    // the key's check value from 24. Each copy is as long as its destination field.
    rv = run.shares.Make(c.keys, *key, k, [&](UKeyListEntry&, uint8_t* record, UKeyBaseInfo& info) {
        auto* r = reinterpret_cast<BackupKeyShareRecord*>(record);
        std::memcpy(r->share, share.record.data(), sizeof r->share);
        std::memcpy(r->tail, share.record.data() + 16, sizeof r->tail);
        std::memcpy(info.checkValue, share.record.data() + 24, sizeof info.checkValue);
        return 0u;
    });
    // A key that went away is reported with its serial; any other status is shown as a code.
    if (rv == dmk::kStatusKeyGone) {
        SayDetail(c, Fmt("制作第 %d 个密钥备份密钥UKEY-[%s]失败", k, key->serial.c_str()), UiIcon::Error);
        return Step::Stay;
    }
    if (rv != 0) {
        SayDetail(c, Fmt("制作第 %d 张密钥备份密钥卡，失败 - 【0X%08X】", k, rv), UiIcon::Error);
        return Step::Stay;
    }
    SayDetail(c, Fmt("制作第 %d 个密钥备份密钥UKEY-[%s]，成功 ", k, key->serial.c_str()), UiIcon::Information);
    w.buttons = dmk::kBackNext;
    return Step::Finished;
}

Step WriteBackupFile(Context& c, WizardState& w, BackupRun& run, const std::string& path, const Percent& progress,
                     const SinkOpener& open) {
    auto report = [&](int percent) {
        if (progress) progress(std::clamp(percent, 0, 100));
    };
    int error = 0;
    // The opener's error is shown as a hex code. Nothing has been exported yet, so no session
    // state is touched.
    std::unique_ptr<FileSink> sink = open(path, &error);
    if (!sink) {
        SayDetail(c, Fmt("打开密钥文件失败，[0X%08X]", static_cast<uint32_t>(error)), UiIcon::Error);
        return Step::Stay;
    }
    // Progress shows 2 and then 10 before the first export. The exports then fill 10 to 100.
    report(2);
    report(10);
    const std::vector<FileKey> order = FileOrder(run.selection);
    std::size_t done = 0;
    for (const FileKey& k : order) {
        secret::Bytes record;
        uint32_t rv = ExportOne(c, k.keyClass, k.index, &record);
        if (rv != 0) {
            SayDetail(c, Fmt("备份导出%s失败，[0X%08X]", FileKeyName(k).c_str(), rv), UiIcon::Error);
            dmk::Gone(c, w, rv);
            return Step::Stay;  // the sink goes unCommitted: the previous file stays
        }
        uint8_t length[4];
        // Each record is prefixed with its size as 4 little-endian bytes, the form NextFileRecord
        // reads back. ExportOne already held the size to kImportRecordLimit.
        for (int i = 0; i < 4; ++i) length[i] = static_cast<uint8_t>(record.size() >> (8 * i));
        int err = sink->Write(length, sizeof length);
        if (err == 0) err = sink->Write(record.data(), record.size());
        if (err != 0) {
            SayDetail(c, Fmt("存储%s到备份文件失败，[%d] %s", FileKeyName(k).c_str(), err, std::strerror(err)),
                      UiIcon::Error);
            return Step::Stay;
        }
        ++done;
        report(Percentage(done, order.size(), 10, 90));
    }
    // Only Commit replaces the file at path. Every earlier return drops the sink and leaves the
    // previous file in place.
    if (int err = sink->Commit(); err != 0) {
        SayDetail(c, Fmt("保存备份文件失败，[%d] %s", err, std::strerror(err)), UiIcon::Error);
        return Step::Stay;
    }
    report(100);
    run.fileWritten = true;
    SayDetail(c, "存储密钥到备份文件，成功", UiIcon::Information);
    // When the run also writes UKeys, the file page only offers Next, leading on to the storage
    // pages.
    if (run.ToUKeys()) w.buttons = dmk::kNext;
    return Step::Finished;
}

std::string StorageTitle(const BackupRun& run) {
    return Fmt("密钥备份,共需%d个UKEY - 写入密钥数据", static_cast<int>(run.groups.size()));
}

std::string StoragePrompt(const BackupRun& run) {
    // Once storageNext has passed the last group, the page only reports completion.
    if (run.storageNext >= static_cast<int>(run.groups.size())) return "备份完毕";
    return Fmt("请插入第%d个UKEY", run.storageNext + 1);
}

void EnterStoragePage(WizardState& w, const BackupRun& run) {
    if (run.storageNext >= static_cast<int>(run.groups.size()))
        w.buttons = dmk::kBackFinish;
    else
        w.buttons = run.storageNext == 0 ? dmk::kNext : dmk::kBackNext;
}

Step WriteStorageKey(Context& c, WizardState& w, BackupRun& run) {
    const int j = run.storageNext;
    // A page entered after the last group does nothing, so a repeated Next writes no extra UKey.
    if (j >= static_cast<int>(run.groups.size())) return Step::Stay;
    if (!c.ui.PickUKey(static_cast<int>(kStorageRole), PickMode::Make, false)) return Step::Cancelled;
    // The run counts its key-storage keys from 1 (0 means "holds nothing of this run"); the key's
    // base info counts them from 0.
    auto key = run.storage.Picked(c.ui, c.keys, j + 1);
    if (!key || HoldsOtherPiece(c, run.shares, *key)) return Step::Stay;

    const KeyGroup& group = run.groups[static_cast<std::size_t>(j)];
    // The class is checked before ClassName and the exports, so an unknown class never reaches the
    // machine.
    if (group.keyClass < keys::kClassSymmetric || group.keyClass > keys::kClassSm2) {
        SayDetail(c, "备份出错，发现未知密钥类型", UiIcon::Error);
        return Step::Stay;
    }
    const char* name = ClassName(group.keyClass);
    std::vector<StorageEntry> entries;
    for (int index : group.indexes) {
        StorageEntry e;
        e.keyClass = group.keyClass;
        e.index = index;
        uint32_t rv = ExportOne(c, group.keyClass, index, &e.data);
        if (rv != 0) {
            SayDetail(c, Fmt("备份导出%s密钥[No.%d]失败，[0X%08X]", name, index, rv), UiIcon::Error);
            dmk::Gone(c, w, rv);
            return Step::Stay;
        }
        entries.push_back(std::move(e));
        // Capacity is checked after each export, so an overlong group stops before exporting the
        // rest. EncodeStorage checks the same limit again.
        if (StoragePaddedLength(entries) > kKeyCipherCapacity) {
            SayDetail(c, Fmt("备份导出%s密钥失败，[密钥密文长度超过UKEY容量]", name), UiIcon::Error);
            return Step::Stay;
        }
    }
    secret::Bytes record;
    if (!EncodeStorage(entries, &record)) {
        SayDetail(c, Fmt("备份导出%s密钥失败，[密钥密文长度超过UKEY容量]", name), UiIcon::Error);
        return Step::Stay;
    }
    uint32_t rv = run.storage.Make(c.keys, *key, j + 1, [&](UKeyListEntry&, uint8_t* out, UKeyBaseInfo& info) {
        std::memcpy(out, record.data(), record.size());
        info.roleNumber = static_cast<uint32_t>(j);
        return 0u;
    });
    if (rv != 0) {
        SayDetail(c, Fmt("写入密钥到UKEY-[%s]失败 - 【0X%08X】", key->serial.c_str(), rv), UiIcon::Error);
        return Step::Stay;
    }
    // Lines: one heading, one zero-padded index per key (index 7 shows as [0007]), then the
    // closing word. SayLines puts each line into the output separately.
    std::vector<std::string> lines{Fmt("写入密钥到第%d个UKEY[序号-%s]%s密钥索引：", j + 1, key->serial.c_str(), name)};
    for (int index : group.indexes) lines.push_back(Fmt("[%04d]", index));
    lines.push_back("成功 ");
    SayLines(c, lines, UiIcon::Information);
    // storageNext counts the groups written. StorageBack lowers it so that the previous group can
    // be written to a UKey again.
    ++run.storageNext;
    // After the last group the run finishes with Back+Finish. Otherwise the page returns Done,
    // with Back+Next for the next group's UKey.
    if (run.storageNext == static_cast<int>(run.groups.size())) {
        w.buttons = dmk::kBackFinish;
        return Step::Finished;
    }
    w.buttons = dmk::kBackNext;
    return Step::Done;
}

bool StorageBack(WizardState& w, BackupRun& run) {
    // On the first group there is nothing to step back over, so false leaves the handling to the
    // caller.
    if (run.storageNext == 0) return false;
    --run.storageNext;
    w.buttons = dmk::kBackNext;
    return true;
}

// --- Restore ---------------------------------------------------------------------------------

bool StartRestore(Context& c, RestoreRun* run) {
    *run = RestoreRun{};
    Log(c, "【密钥恢复 - 开始】");
    if (uint32_t rv = cmd::BeginKeyRestore(c.s); rv != 0) {
        SayDetail(c, Fmt("恢复初始失败，[0X%08X]", rv), UiIcon::Error);
        return false;
    }
    // As with backup, open is set only after a successful begin, so EndRestore sends the end
    // command only when one is owed.
    run->open = true;
    return true;
}

void EndRestore(Context& c, RestoreRun& run, bool finished) {
    // Success needs the last storage page completed and at least one key restored, not just a
    // finished wizard.
    if (finished && run.complete && run.restored > 0) Detail(c, "恢复密钥成功");
    EndRun(c, &run.open, finished, cmd::EndKeyRestore, "恢复终结失败，[0X%08X]", "【密钥恢复 - 完成】",
           "【密钥恢复 - 取消】");
}

std::string ReadShareTitle() { return " 密钥恢复 - 读取密钥备份密钥UKEY"; }
std::string ReadSharePrompt(int k) { return Fmt("请插入第%d个密钥UKEY", k); }
void EnterReadSharePage(WizardState& w, int k) { EnterSharePage(w, k); }

Step ReadShare(Context& c, WizardState& w, RestoreRun& run, int k) {
    // Only two shares are read, as k 1 and 2. The share's own number comes from the UKey's base
    // info, not from k.
    if (k < 1 || k > 2) return Step::Stay;
    if (!c.ui.PickUKey(static_cast<int>(kShareRole), PickMode::Use, false)) return Step::Cancelled;
    BackupKeyShareRecord record;
    UKeyBaseInfo info;
    std::string serial;
    uint32_t rv = dmk::ReadChosenRecord(c, kShareRole, &record, &info, &serial);
    // The guard wipes the share record on every return path, including each error return below.
    struct WipeOnExit {
        BackupKeyShareRecord& r;
        ~WipeOnExit() { secret::Wipe(&r, sizeof r); }
    } wipe{record};
    if (rv != 0) {
        SayDetail(c, Fmt("读取第 %d 个密钥备份密钥UKEY-[%s]，失败【0X%08X】", k, serial.c_str(), rv), UiIcon::Error);
        return Step::Stay;
    }
    // A share number outside 1..3 is no share of any backup.
    if (info.roleNumber < 1 || info.roleNumber > kShares) {
        SayDetail(c, Fmt("读取第 %d 个密钥备份密钥UKEY，失败，UKEY无效", k), UiIcon::Error);
        return Step::Stay;
    }
    bool accepted = false;
    // The machine's acceptance is a separate answer from the status code. A status of 0 with
    // accepted false still means the share was refused.
    rv = cmd::LoadBackupKeyShare(c.s, static_cast<uint8_t>(info.roleNumber), record.share, record.tail,
                                 k == 1 ? 0 : 2, &accepted);
    if (rv != 0) {
        SayDetail(c, Fmt("读取第 %d 个密钥备份密钥UKEY-[%s]，失败【0X%08X】", k, serial.c_str(), rv), UiIcon::Error);
        dmk::Gone(c, w, rv);
        return Step::Stay;
    }
    if (!accepted) {
        SayDetail(c, Fmt("读取第 %d 个密钥备份密钥UKEY，失败，UKEY无效", k), UiIcon::Error);
        return Step::Stay;
    }
    SayDetail(c, Fmt("读取第 %d 个密钥备份密钥UKEY-[%s]，成功", k, serial.c_str()), UiIcon::Information);
    // sharesRead records how many shares have been loaded so far.
    run.sharesRead = k;
    w.buttons = dmk::kBackNext;
    return Step::Finished;
}

Step RestoreBackupFile(Context& c, WizardState& w, RestoreRun& run, const std::string& path,
                       const Percent& progress) {
    auto report = [&](int percent) {
        if (progress) progress(std::clamp(percent, 0, 100));
    };
    secret::Bytes file;
    if (int err = ReadWholeFile(path, &file); err != 0) {
        SayDetail(c, Fmt("打开密钥文件失败，[0X%08X]", static_cast<uint32_t>(err)), UiIcon::Error);
        return Step::Stay;
    }
    report(2);
    // The loop leaves only when offset lands exactly on the file's size after a record. An empty
    // file therefore fails at once with message 1, and End never arrives inside the loop.
    std::size_t offset = 0;
    int count = 0;
    for (;;) {
        secret::Bytes record;
        FileRead r = NextFileRecord(file.data(), file.size(), &offset, &record);
        if (r != FileRead::Record) {
            // TooLong maps to message 2 and ShortRecord to message 3; ShortLength and End both map
            // to message 1.
            const int message = r == FileRead::TooLong ? 2 : r == FileRead::ShortRecord ? 3 : 1;
            SayDetail(c, Fmt("读取备份文件失败%d，文件格式非法", message), UiIcon::Error);
            return Step::Stay;
        }
        ++count;
        // Records are imported as they are read. A format error further on stops the loop but
        // leaves the earlier keys already imported.
        if (uint32_t rv = cmd::ImportBackupKey(c.s, record); rv != 0) {
            SayDetail(c, Fmt("恢复导入第 %d 个密钥失败，[0X%08X]", count, rv), UiIcon::Error);
            dmk::Gone(c, w, rv);
            return Step::Stay;
        }
        ++run.restored;
        if (offset == file.size()) break;
        // Progress follows the bytes consumed, starting from 2. The report lambda clamps any value
        // above 100.
        report(Percentage(offset, file.size(), 2, 100));
    }
    report(100);
    SayDetail(c, Fmt("恢复导入成功，共 %d 个密钥", count), UiIcon::Information);
    return Step::Finished;
}

std::string ReadStorageTitle() { return "  密钥恢复 - 读取密钥存储UKEY"; }
std::string ReadStoragePrompt(const RestoreRun& run) { return run.complete ? "密钥恢复完成" : "请插入密钥存储UKEY"; }
void EnterReadStoragePage(WizardState& w, const RestoreRun& run) {
    w.buttons = run.complete ? dmk::kBackFinish : dmk::kNext;
}

Step ReadStorageKey(Context& c, WizardState& w, RestoreRun& run, const TargetChooser& choose) {
    // After completion the page only accepts Back, so reading another key needs ReadStorageBack
    // first.
    if (run.complete) return Step::Stay;
    if (!c.ui.PickUKey(static_cast<int>(kStorageRole), PickMode::Use, false)) return Step::Cancelled;
    // The buffer holds a whole KeyCipherRecord, which is what ReadChosenRecord writes into and
    // DecodeStorage checks.
    secret::Bytes record(sizeof(KeyCipherRecord), 0);
    UKeyBaseInfo info;
    std::string serial;
    std::vector<StorageEntry> entries;
    // The whole key is read and checked before the machine is sent any of it.
    if (dmk::ReadChosenRecord(c, kStorageRole, record.data(), &info, &serial) != 0 ||
        !DecodeStorage(record.data(), record.size(), &entries)) {
        SayDetail(c, Fmt("读取密钥存储UKEY-[%s]失败 ", serial.c_str()), UiIcon::Error);
        return Step::Stay;
    }
    // Once the chooser sets sourceForRest, every remaining entry keeps its own index as the target
    // without being asked again.
    bool sourceForRest = false;
    std::vector<StorageEntry*> restored;
    for (StorageEntry& e : entries) {
        const char* name = ClassName(e.keyClass);
        int target = e.index;
        if (!sourceForRest) {
            if (!choose || !choose(name, e.keyClass, e.index, &target, &sourceForRest)) {
                restored.clear();  // no summary after a cancel
                break;
            }
        }
        if (uint32_t rv = cmd::RestoreKeyFromUkey(c.s, target, e.data); rv != 0) {
            SayDetail(c, Fmt("恢复导入%s密钥索引[%d]失败，[0X%08X]", name, target, rv), UiIcon::Error);
            // If the session is gone the page stops. Otherwise the failed entry is skipped and the
            // remaining entries are still tried.
            if (dmk::Gone(c, w, rv)) return Step::Stay;
            continue;
        }
        Detail(c, Fmt("从UKEY[序号-%s]恢复导入%s密钥索引[%d]成功", serial.c_str(), name, target));
        // Storing the target makes the summary list the indexes actually written rather than those
        // on the UKey.
        e.index = target;
        restored.push_back(&e);
        ++run.restored;
    }
    if (!restored.empty()) {
        // The summary heading takes its class from the first restored entry.
        std::vector<std::string> lines{Fmt("恢复导入%s密钥索引", ClassName(restored.front()->keyClass))};
        for (const StorageEntry* e : restored) lines.push_back(Fmt("[%d]", e->index));
        lines.push_back("成功");
        SayLines(c, lines, UiIcon::Information);
    }
    // Yes keeps the page open for another key-storage UKey, and the run is not marked complete. No
    // finishes the restore.
    if (c.ui.AskYesNo("是否还需继续导入其他UKEY内密钥？", UiIcon::Question)) {
        w.buttons = dmk::kNext;
        return Step::Done;
    }
    run.complete = true;
    w.buttons = dmk::kBackFinish;
    return Step::Finished;
}

bool ReadStorageBack(WizardState& w, RestoreRun& run) {
    // Back only undoes completion. Clearing complete reopens the page for another UKey with Next.
    if (!run.complete) return false;
    run.complete = false;
    EnterReadStoragePage(w, run);
    return true;
}

}  // namespace keldor::backup
