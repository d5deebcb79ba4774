#include "console/ukey/dialogs/ic_format_dlg.h"

#include "console/ukey/ukey_flows.h"
#include "console/ukey/ukey_list.h"
#include "console/session/secure_exchange.h"
#include "ui_ic_format_dlg.h"

namespace keldor {

CIcFormatDlg::CIcFormatDlg(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::CIcFormatDlg>()),
      ui_(ui),
      list_(list),
      key_(RefOf(list, entryIndex)) {
    m_ui->setupUi(this);
    {
        auto lock = list_.Lock();
        if (int index = IndexOf(list_, key_); index >= 0) {
            const UKeyBaseInfo& b = list_.Entry(index).baseInfo;
            m_ui->holderEdit->setText(QString::fromStdString(FieldUtf8(b.holderId)));
            m_ui->issuerEdit->setText(QString::fromStdString(FieldUtf8(b.issuerId)));
        }
    }
    connect(m_ui->okButton, &QPushButton::clicked, this, &CIcFormatDlg::Save);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

CIcFormatDlg::~CIcFormatDlg() = default;

void CIcFormatDlg::Save() {
    // A text the key cannot hold keeps the dialog open to be corrected; a write, good or bad, ends it.
    // The key is found again, by name and serial, when it is written: one gone by now is said so.
    if (UpdateHolderId(ui_, list_, key_, m_ui->holderEdit->text().toStdString()) == kStatusOutOfRange) return;
    accept();
}

}  // namespace keldor
