// The ribbon's key backup and restore: "备份导出", "从文件中恢复密钥" and "从UKEY中恢复密钥", each a
// wizard in the frame "我的向导" over the flows of console/backup.
#pragma once

#include <QWidget>
#include <memory>

#include "console/dmk/dialogs/main_wizard.h"

namespace keldor {

enum class RestoreSource { File, UKey };

// The pages of a backup whose run StartBackup opened in the frame: the three share pages, the file
// page when the run takes a file, the key-storage page when it takes UKeys.
void AddKeyBackupPages(CMainWizard& w);
// The pages of a restore: the two share pages, then the file page or the key-storage reading page.
void AddKeyRestorePages(CMainWizard& w, RestoreSource source);
// The target-index dialog "请选择密钥索引" as the restore's chooser.
backup::TargetChooser TargetIndexDialog(dmk::Context& c, QWidget* parent);

// The ribbon commands.
void RunKeyBackup(dmk::Context& c, QWidget* parent);
void RunKeyRestoreFromFile(dmk::Context& c, QWidget* parent);
void RunKeyRestoreFromUKey(dmk::Context& c, QWidget* parent);

}  // namespace keldor
