/*
 * A Qt shell around CheckPin. The key reference is taken at construction; OK takes the PIN out of
 * the field and checks it against that key. Only Verified accepts, so Retry leaves the dialog open
 * for another try.
 */
#include "console/ukey/dialogs/verify_dlg.h"

#include "console/ukey/dialogs/ukey_table.h"
#include "ui_verify_dlg.h"

namespace keldor {

CVerifyDlg::CVerifyDlg(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CVerifyDlg>()), ui_(ui), list_(list), key_(RefOf(list, entryIndex)) {
    m_ui->setupUi(this);
    connect(m_ui->okButton, &QPushButton::clicked, this, &CVerifyDlg::Verify);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

CVerifyDlg::~CVerifyDlg() = default;

bool CVerifyDlg::Run(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent) {
    CVerifyDlg dlg(ui, list, entryIndex, parent);
    return dlg.exec() == QDialog::Accepted;
}

void CVerifyDlg::Verify() {
    secret::Bytes pin = TakePin(m_ui->pinEdit);
    PinCheck result = CheckPin(ui_, list_, key_, pin);
    if (result == PinCheck::Verified) accept();
}

}  // namespace keldor
