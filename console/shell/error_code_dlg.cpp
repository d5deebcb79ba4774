/*
 * A dialog whose lookup button passes the typed code to LookupErrorCode and shows the answer; the
 * button box's reject closes it.
 */
#include "console/shell/error_code_dlg.h"

#include <QDialogButtonBox>

#include "console/session/error_text.h"
#include "ui_error_code_dlg.h"

namespace keldor {

CErrorCodeDlg::CErrorCodeDlg(QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CErrorCodeDlg>()) {
    m_ui->setupUi(this);
    connect(m_ui->lookupButton, &QPushButton::clicked, this, &CErrorCodeDlg::Lookup);
    connect(m_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CErrorCodeDlg::~CErrorCodeDlg() = default;

void CErrorCodeDlg::Lookup() {
    QString answer = QString::fromStdString(LookupErrorCode(m_ui->codeEdit->text().toStdString()));
    // Dropping every '\r' turns "\r\n" line ends into "\n" for the plain-text view.
    answer.remove(QLatin1Char('\r'));
    m_ui->resultEdit->setPlainText(answer);
}

}  // namespace keldor
