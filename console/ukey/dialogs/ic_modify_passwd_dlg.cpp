/*
 * Asks for the old PIN and the new PIN twice, hands them to ChangePin, and closes only when the
 * key accepted the change.
 */
#include "console/ukey/dialogs/ic_modify_passwd_dlg.h"

#include "console/ukey/ukey_list.h"
#include "console/ukey/dialogs/ukey_table.h"
#include "ui_ic_modify_passwd_dlg.h"

namespace keldor {

CIcModifyPasswdDlg::CIcModifyPasswdDlg(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CIcModifyPasswdDlg>()), ui_(ui), list_(list), key_(RefOf(list, entryIndex)) {
    m_ui->setupUi(this);
    {
        auto lock = list_.Lock();
        // The role label stays empty when the key is no longer in the list.
        if (int index = IndexOf(list_, key_); index >= 0)
            m_ui->roleValue->setText(QString::fromStdString(UKeyRoleText(list_.Entry(index).Role())));
    }
    connect(m_ui->modifyButton, &QPushButton::clicked, this, &CIcModifyPasswdDlg::Modify);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

CIcModifyPasswdDlg::~CIcModifyPasswdDlg() = default;

void CIcModifyPasswdDlg::Modify() {
    // ChangePin wipes all three buffers on every return, so a failed attempt leaves the dialog
    // open for another try.
    secret::Bytes oldPin = TakePin(m_ui->oldPinEdit);
    secret::Bytes newPin = TakePin(m_ui->newPinEdit);
    secret::Bytes confirm = TakePin(m_ui->confirmPinEdit);
    if (ChangePin(ui_, list_, key_, oldPin, newPin, confirm)) accept();
}

}  // namespace keldor
