/*
 * Shows the caller's first line, plus a second line that device::RestartSecondLine chooses by
 * kind. "Restart now" passes the same kind to device::RestartNow and closes with accept. The other
 * button only logs through device::RestartLater and closes with reject.
 */
#include "console/device/dialogs/hsm_restart_dlg.h"

#include "console/device/device_flows.h"
#include "ui_hsm_restart_dlg.h"

namespace keldor {

CHsmRestartDlg::CHsmRestartDlg(UiPort& ui, SessionState& s, int kind, const std::string& firstLine, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CHsmRestartDlg>()), ui_(ui), s_(s) {
    m_ui->setupUi(this);
    m_ui->firstLineLabel->setText(QString::fromStdString(firstLine));
    m_ui->secondLineLabel->setText(QString::fromStdString(device::RestartSecondLine(kind)));
    // kind is captured by value, so the button acts on the kind given at construction even after
    // the constructor returns.
    connect(m_ui->restartNowButton, &QPushButton::clicked, this, [this, kind] {
        device::RestartNow(ui_, s_, kind);
        accept();
    });
    connect(m_ui->restartLaterButton, &QPushButton::clicked, this, [this] {
        device::RestartLater(ui_);
        reject();
    });
}

CHsmRestartDlg::~CHsmRestartDlg() = default;

}  // namespace keldor
