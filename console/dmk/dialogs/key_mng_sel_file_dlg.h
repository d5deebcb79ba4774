// "密钥备份文件": the file page of the key backup and of the restore from a file. "完成" writes or
// reads the whole file, with the page's progress bar following it; a failure keeps the page.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "console/dmk/dialogs/main_wizard.h"

namespace keldor {

class CKeyMngSelFileDlg : public CDmkPage {
    Q_OBJECT
public:
    enum class Purpose { Backup, Restore };
    explicit CKeyMngSelFileDlg(Purpose purpose);
    void initializePage() override;
    bool validatePage() override;
    Purpose Kind() const { return purpose_; }
    QLabel* captionLabel = nullptr;
    QLineEdit* pathEdit = nullptr;
    QPushButton* browseButton = nullptr;
    QProgressBar* progressBar = nullptr;

private:
    void Browse();
    Purpose purpose_;
};

}  // namespace keldor
