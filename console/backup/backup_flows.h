// Key backup and restore, without Qt: "备份导出", "从文件中恢复密钥" and "从UKEY中恢复密钥", and what
// each page of their wizards does with the machine, the UKeys and the backup file. The pages are
// thin: they show the texts below, call one step per button press and apply the buttons the step
// leaves in the wizard state (dmk::WizardState::buttons).
//
// Pages are told apart by what they do:
//   backup:            three share pages (MakeShare k = 1, 2, 3), the file page if the save mode
//                      takes a file (WriteBackupFile), the key-storage page if it takes UKeys
//                      (WriteStorageKey, as often as there are groups);
//   restore from file: two share pages (ReadShare k = 1, 2), the file page (RestoreBackupFile);
//   restore from UKey: two share pages, the key-storage page (ReadStorageKey, then "密钥恢复完成").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/backup/backup_codec.h"
#include "console/dmk/dmk_common.h"
#include "console/dmk/role_key.h"
#include "console/keys/key_selection.h"

namespace keldor::backup {

using dmk::Context;
using dmk::Step;
using dmk::WizardState;

// The file page's progress bar, 0 to 100.
using Percent = std::function<void(int percent)>;
// Opens the sink a backup file is written through (tests hand in failing disks).
using SinkOpener = std::function<std::unique_ptr<FileSink>(const std::string& path, int* error)>;

// --- Backup ----------------------------------------------------------------------------------

struct BackupRun {
    keys::KeySelection selection;
    std::vector<KeyGroup> groups;  // when the save mode takes UKeys
    int storageNext = 0;           // the key-storage UKey written next (j)
    bool fileWritten = false;
    bool open = false;             // BeginKeyBackup succeeded and EndKeyBackup is still owed
    dmk::RoleKeyRun shares{RoleCode(UKeyRole::BackupKeyShare)};
    dmk::RoleKeyRun storage{RoleCode(UKeyRole::KeyCipher)};

    bool ToFile() const { return (selection.saveMode & 1) != 0; }
    bool ToUKeys() const { return (selection.saveMode & 2) != 0; }
};

// The entry line "【密钥备份 - 开始】", before the key choice.
void LogBackupStart(Context& c);
// After the key choice: BeginKeyBackup, the count of keys, the groups. False when no wizard is to
// run (the reason was said; a backup opened here has been ended).
bool StartBackup(Context& c, const keys::KeySelection& selection, BackupRun* run);
// After the wizard, finished or cancelled: EndKeyBackup whenever one is owed (a failure is said),
// then "【密钥备份 - 完成】" or "【密钥备份 - 取消】".
void EndBackup(Context& c, BackupRun& run, bool finished);

// Share page k (1..3): " 密钥备份 - 制作密钥备份密钥UKEY", "请插入第%d个UKEY".
std::string MakeShareTitle();
std::string MakeSharePrompt(int k);
void EnterMakeSharePage(WizardState& w, int k);
Step MakeShare(Context& c, WizardState& w, BackupRun& run, int k);

// File page: "密钥备份 - 选择要保存的备份密钥文件：". Finished when the file is complete and in
// place; the wizard then ends, or goes on to the key-storage page when the run also takes UKeys.
Step WriteBackupFile(Context& c, WizardState& w, BackupRun& run, const std::string& path,
                     const Percent& progress, const SinkOpener& open = OpenFileSink);

// Key-storage page: "密钥备份,共需%d个UKEY - 写入密钥数据", "请插入第%d个UKEY" or "备份完毕".
std::string StorageTitle(const BackupRun& run);
std::string StoragePrompt(const BackupRun& run);
void EnterStoragePage(WizardState& w, const BackupRun& run);
// Finished after the last group.
Step WriteStorageKey(Context& c, WizardState& w, BackupRun& run);
// Back on the key-storage page: true when the page stays (j stepped back by one), false when the
// wizard is to show the previous page.
bool StorageBack(WizardState& w, BackupRun& run);

// --- Restore ---------------------------------------------------------------------------------

struct RestoreRun {
    int sharesRead = 0;
    bool open = false;      // BeginKeyRestore succeeded and EndKeyRestore is still owed
    bool complete = false;  // the key-storage page reached "密钥恢复完成"
    int restored = 0;       // keys the machine took in this run
};

// "【密钥恢复 - 开始】" and BeginKeyRestore. False when no wizard is to run (said).
bool StartRestore(Context& c, RestoreRun* run);
// After the wizard: EndKeyRestore whenever one is owed (a failure is said), then
// "【密钥恢复 - 完成】" or "【密钥恢复 - 取消】".
void EndRestore(Context& c, RestoreRun& run, bool finished);

// Share page k (1, 2): " 密钥恢复 - 读取密钥备份密钥UKEY", "请插入第%d个密钥UKEY".
std::string ReadShareTitle();
std::string ReadSharePrompt(int k);
void EnterReadSharePage(WizardState& w, int k);
Step ReadShare(Context& c, WizardState& w, RestoreRun& run, int k);

// File page: "密钥恢复 - 选择要恢复的备份密钥文件：". Finished when every record was imported.
Step RestoreBackupFile(Context& c, WizardState& w, RestoreRun& run, const std::string& path,
                       const Percent& progress);

// The target-index dialog: true with *target (and *sourceForRest when the administrator keeps the
// source index for the remaining keys of this UKey), false for Cancel.
using TargetChooser =
    std::function<bool(const std::string& className, int keyClass, int sourceIndex, int* target, bool* sourceForRest)>;

// Key-storage reading page: "  密钥恢复 - 读取密钥存储UKEY", "请插入密钥存储UKEY", and once the
// administrator has no more keys, "密钥恢复完成" with Back+Finish.
std::string ReadStorageTitle();
std::string ReadStoragePrompt(const RestoreRun& run);
void EnterReadStoragePage(WizardState& w, const RestoreRun& run);
Step ReadStorageKey(Context& c, WizardState& w, RestoreRun& run, const TargetChooser& choose);
// Back on the key-storage reading page: true when the page stays ("密钥恢复完成" answered too soon:
// the page reads one more key-storage UKey), false when the wizard is to show the previous page.
bool ReadStorageBack(WizardState& w, RestoreRun& run);

}  // namespace keldor::backup
