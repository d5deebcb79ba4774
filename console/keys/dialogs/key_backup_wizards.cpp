/*
 * Builds and runs the key backup and restore wizards. Each Run function lets the backup flow open
 * its run state inside a CMainWizard before any page is added, because AddKeyBackupPages reads
 * that run to choose its pages. The matching End call always follows the wizard, with whether it
 * ended Accepted, so a cancel also closes the run. A restore differs by source only in its last
 * page, and it installs a chooser that asks for the target index through a dialog.
 */
#include "console/keys/dialogs/key_backup_wizards.h"

#include "console/dmk/dialogs/dmk_pages.h"
#include "console/dmk/dialogs/key_mng_sel_file_dlg.h"
#include "console/keys/dialogs/kbk_get_dst_idx_dlg.h"
#include "console/keys/dialogs/kbk_get_key_id_dlg.h"

namespace keldor {

using Op = CIcOprDlg::Operation;

void AddKeyBackupPages(CMainWizard& w) {
    // Share pages 1 to 3 come first, in order.
    for (int k = 1; k <= 3; ++k) w.addPage(new CIcOprDlg(Op::MakeShare, k));
    const backup::BackupRun& run = w.Backup();
    if (run.ToFile()) w.addPage(new CKeyMngSelFileDlg(CKeyMngSelFileDlg::Purpose::Backup));
    if (run.ToUKeys()) w.addPage(new CIcOprDlg(Op::WriteStorage));
}

void AddKeyRestorePages(CMainWizard& w, RestoreSource source) {
    // A restore reads back only two share pages.
    for (int k = 1; k <= 2; ++k) w.addPage(new CIcOprDlg(Op::ReadShare, k));
    if (source == RestoreSource::File)
        w.addPage(new CKeyMngSelFileDlg(CKeyMngSelFileDlg::Purpose::Restore));
    else
        w.addPage(new CIcOprDlg(Op::ReadStorage));
}

backup::TargetChooser TargetIndexDialog(dmk::Context& c, QWidget* parent) {
    // The chooser captures c by reference, so it must not outlive the context. On Cancel it
    // returns false and leaves *target and *sourceForRest untouched.
    return [&c, parent](const std::string& className, int keyClass, int sourceIndex, int* target, bool* sourceForRest) {
        CKbkGetDstIdxDlg dlg(c.ui, className, keyClass, sourceIndex, c.s.deviceFeatureCode == kWideLabelFeature, parent);
        if (dlg.exec() != QDialog::Accepted) return false;
        *target = dlg.Target();
        *sourceForRest = dlg.SourceForRest();
        return true;
    };
}

void RunKeyBackup(dmk::Context& c, QWidget* parent) {
    backup::LogBackupStart(c);
    keys::KeySelection selection;
    {
        // The choice dialog lives in its own scope and is gone before the wizard opens; a Cancel
        // returns before StartBackup, so no EndBackup follows.
        CKbkGetKeyIdDlg choice(c.s, c.ui, parent);
        if (choice.exec() != QDialog::Accepted) return;
        selection = choice.Selection();
    }
    CMainWizard w(c, parent);
    // When StartBackup refuses, no pages are added and EndBackup is not called.
    if (!backup::StartBackup(c, selection, &w.Backup())) return;
    AddKeyBackupPages(w);
    const bool finished = w.exec() == QDialog::Accepted;
    backup::EndBackup(c, w.Backup(), finished);
}

namespace {

void RunKeyRestore(dmk::Context& c, QWidget* parent, RestoreSource source) {
    CMainWizard w(c, parent);
    if (!backup::StartRestore(c, &w.Restore())) return;
    AddKeyRestorePages(w, source);
    // The wizard is the parent, so the index dialog opens over it.
    w.chooseTarget = TargetIndexDialog(c, &w);
    const bool finished = w.exec() == QDialog::Accepted;
    backup::EndRestore(c, w.Restore(), finished);
}

}  // namespace

void RunKeyRestoreFromFile(dmk::Context& c, QWidget* parent) { RunKeyRestore(c, parent, RestoreSource::File); }

void RunKeyRestoreFromUKey(dmk::Context& c, QWidget* parent) { RunKeyRestore(c, parent, RestoreSource::UKey); }

}  // namespace keldor
