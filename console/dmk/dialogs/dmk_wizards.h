// The ribbon's DMK and authorization commands: each wizard built in the frame, run modally and
// ended through its flow; the status dialog and the key-use PIN dialog.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <memory>

#include "console/dmk/auth_flows.h"
#include "console/dmk/dialogs/main_wizard.h"

namespace keldor {

// The wizards, built and ready to run; page ids count from 0 in the order of the pages.
std::unique_ptr<CMainWizard> MakeFirstInitializationWizard(dmk::Context& c, QWidget* parent);
std::unique_ptr<CMainWizard> MakeRestoreInitializationWizard(dmk::Context& c, QWidget* parent);
std::unique_ptr<CMainWizard> MakeFactoryInitializationWizard(dmk::Context& c, QWidget* parent);
// The authorization wizard for the mechanism already read into the state (BeginOperatorAuthorization).
std::unique_ptr<CMainWizard> MakeAuthorizationWizard(dmk::Context& c, int mechanism, QWidget* parent);
std::unique_ptr<CMainWizard> MakeDmkExportWizard(dmk::Context& c, QWidget* parent);

// The ribbon commands.
void RunFirstInitialization(dmk::Context& c, QWidget* parent);
void RunRestoreInitialization(dmk::Context& c, QWidget* parent);
void RunFactoryInitialization(dmk::Context& c, QWidget* parent);
void RunOperatorAuthorization(dmk::Context& c, QWidget* parent);
void RunDmkExport(dmk::Context& c, QWidget* parent);

// "当前授权状态".
class CAuthStatusDlg : public QDialog {
    Q_OBJECT
public:
    CAuthStatusDlg(dmk::Context& c, QWidget* parent = nullptr);
    // Shows a status already read, without asking the machine (for pictures of the dialog).
    CAuthStatusDlg(dmk::Context& c, const dmk::AuthStatusView& shown, QWidget* parent = nullptr);
    QLabel* mechanismLabel = nullptr;
    QTableWidget* list = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* cancelButton = nullptr;

private:
    void Build();
    void Fill();
    dmk::Context& c_;
    dmk::AuthStatusView view_;
};

// "私钥权限设置": opened by the asymmetric key dialog with the key's index and type text.
class CAUTHPRIKEY : public QDialog {
    Q_OBJECT
public:
    CAUTHPRIKEY(dmk::Context& c, const QString& keyIndex, const QString& keyType, QWidget* parent = nullptr);
    // After exec(): whether a PIN (not "no PIN") was set.
    bool PinSet() const { return pinSet_; }
    QLineEdit* pinEdit = nullptr;
    QLineEdit* confirmEdit = nullptr;
    QPushButton* saveButton = nullptr;

private:
    void Save();
    dmk::Context& c_;
    QString index_;
    QString type_;
    bool pinSet_ = false;
};

}  // namespace keldor
