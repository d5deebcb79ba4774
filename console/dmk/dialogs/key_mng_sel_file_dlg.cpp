/*
 * The file page that ends a key backup or a restore from a file. The path comes from the browse
 * dialog or typed text, and Finish hands it to the backup or restore run held by the wizard frame,
 * with the page's bar following the progress. On failure the page stays. A backup that also writes
 * key-storage UKeys keeps the page once after the file is written, then lets the next press
 * through.
 */
#include "console/dmk/dialogs/key_mng_sel_file_dlg.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace keldor {

namespace {

constexpr char kFilter[] = "全部文件(*.*)|*.*|*.dat||";

}  // namespace

CKeyMngSelFileDlg::CKeyMngSelFileDlg(Purpose purpose) : CDmkPage("密钥备份文件"), purpose_(purpose) {
    setObjectName("CKeyMngSelFileDlg");
    auto* layout = new QVBoxLayout(this);
    captionLabel = new QLabel(purpose == Purpose::Backup ? "密钥备份 - 选择要保存的备份密钥文件："
                                                         : "密钥恢复 - 选择要恢复的备份密钥文件：");
    captionLabel->setObjectName("captionLabel");
    layout->addWidget(captionLabel);
    auto* pathRow = new QHBoxLayout;
    pathEdit = new QLineEdit;
    pathEdit->setObjectName("pathEdit");
    browseButton = new QPushButton("...");
    browseButton->setObjectName("browseButton");
    browseButton->setFixedWidth(32);
    pathRow->addWidget(pathEdit);
    pathRow->addWidget(browseButton);
    layout->addLayout(pathRow);
    auto* progressRow = new QHBoxLayout;
    auto* progressLabel = new QLabel("进度：");
    progressLabel->setObjectName("progressLabel");
    progressBar = new QProgressBar;
    progressBar->setObjectName("progressBar");
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressRow->addWidget(progressLabel);
    progressRow->addWidget(progressBar);
    layout->addLayout(progressRow);
    layout->addStretch();
    connect(browseButton, &QPushButton::clicked, this, &CKeyMngSelFileDlg::Browse);
}

// The bar starts again from 0 each time the page is entered.
void CKeyMngSelFileDlg::initializePage() {
    progressBar->setValue(0);
    // Only Back until a file has been chosen through "..."; typing into the field does not offer
    // Finish (the path in the field is what Finish then takes, typed over or not).
    State().buttons = pathEdit->text().isEmpty() ? dmk::kBack : dmk::kBackFinish;
    Apply();
}

void CKeyMngSelFileDlg::Browse() {
    // A backup opens a save dialog proposing backup_keys, and a restore opens an open dialog with
    // no proposed name; both use the dat extension. If ChooseFile returns false, the field and
    // buttons are left unchanged.
    const bool save = purpose_ == Purpose::Backup;
    std::string path;
    if (!Ctx().ui.ChooseFile(save ? FileChoice::Save : FileChoice::Open, kFilter, "dat", save ? "backup_keys" : "",
                             &path))
        return;
    pathEdit->setText(QString::fromStdString(path));
    State().buttons = dmk::kBackFinish;
    Apply();
}

bool CKeyMngSelFileDlg::validatePage() {
    // After a backup file of a run that also writes key-storage UKeys, the page offers only Next.
    if (Buttons().next) return true;
    const std::string path = pathEdit->text().trimmed().toStdString();
    if (path.empty()) return false;
    // repaint draws the bar at once for each percent reported, rather than waiting for the event
    // loop to return.
    const backup::Percent progress = [this](int percent) {
        progressBar->setValue(percent);
        progressBar->repaint();
    };
    dmk::Step step;
    bool ends;
    // For a backup run that also writes UKeys, ends is false, so even a finished file write keeps
    // the page. The buttons the run sets are then applied, and the next press leaves through the
    // Next check above. A restore always ends here.
    if (purpose_ == Purpose::Backup) {
        backup::BackupRun& run = Frame()->Backup();
        step = backup::WriteBackupFile(Ctx(), State(), run, path, progress);
        ends = !run.ToUKeys();
    } else {
        step = backup::RestoreBackupFile(Ctx(), State(), Frame()->Restore(), path, progress);
        ends = true;
    }
    Apply();
    // The wizard moves on only when the step finished and gone is unset; if gone was set, Apply
    // has already scheduled the wizard's rejection.
    return ends && step == dmk::Step::Finished && !State().gone;
}

}  // namespace keldor
