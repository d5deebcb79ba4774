/*
 * Lets the user choose a log category and a local path, then hands both to
 * device::ExportDeviceLog. Browse overwrites the path field only when device::ChooseLogFile
 * reports a choice. The close button rejects the dialog.
 */
#include "console/device/dialogs/log_export_dlg.h"

#include "console/device/device_flows.h"
#include "ui_log_export_dlg.h"

namespace keldor {

CLogExportDlg::CLogExportDlg(UiPort& ui, SessionState& s, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CLogExportDlg>()), ui_(ui), s_(s) {
    m_ui->setupUi(this);
    // Starts on the first choice, which Export sends as category 1.
    m_ui->categoryCombo->setCurrentIndex(0);
    connect(m_ui->browseButton, &QPushButton::clicked, this, &CLogExportDlg::Browse);
    connect(m_ui->exportButton, &QPushButton::clicked, this, &CLogExportDlg::Export);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
}

CLogExportDlg::~CLogExportDlg() = default;

void CLogExportDlg::Browse() {
    std::string path;
    // A declined or failed choice leaves whatever path was already typed.
    if (device::ChooseLogFile(ui_, &path)) m_ui->pathEdit->setText(QString::fromStdString(path));
}

void CLogExportDlg::Export() {
    // The category sent is the choice's position plus one.
    device::ExportDeviceLog(ui_, s_, m_ui->categoryCombo->currentIndex() + 1, m_ui->pathEdit->text().toStdString());
}

}  // namespace keldor
