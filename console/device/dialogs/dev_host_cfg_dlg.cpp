/*
 * Shows the host settings read when the dialog opened and sends the edited ones through
 * ResetHostConfig. The dialog keeps its own HostConfigState and passes it by reference to each
 * reset, so a later reset is compared with what the device last took. A change that needs a
 * restart opens the restart dialog.
 */
#include "console/device/dialogs/dev_host_cfg_dlg.h"

#include "console/device/dialogs/hsm_restart_dlg.h"
#include "ui_dev_host_cfg_dlg.h"

namespace keldor {

CDevHostCfgDlg::CDevHostCfgDlg(UiPort& ui, SessionState& s, device::HostConfigState state, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CDevHostCfgDlg>()), ui_(ui), s_(s), state_(std::move(state)) {
    m_ui->setupUi(this);
    // The hidden widgets only show what was read; "重置" takes those values from the state, never
    // back from widgets that could clamp or reorder them.
    const cmd::HostPortConfig& c = state_.reference.config;
    // Every combo starts with nothing chosen, so a value that was not read, or is unknown, leaves
    // its combo empty rather than showing the first entry.
    m_ui->encodingCombo->setCurrentIndex(-1);
    m_ui->modeCombo->setCurrentIndex(-1);
    m_ui->accessCombo->setCurrentIndex(-1);
    if (state_.loaded) {
        m_ui->ipEdit->setText(QString::fromStdString(c.ip));
        m_ui->portEdit->setText(QString::number(c.port));
        m_ui->maskEdit->setText(QString::fromStdString(c.mask));
        m_ui->gatewayEdit->setText(QString::fromStdString(c.gateway));
        m_ui->keepAliveEdit->setText(QString::number(c.keepAlive));
        m_ui->headerLengthEdit->setText(QString::number(c.headerLength));
        if (c.encoding == 1 || c.encoding == 2) m_ui->encodingCombo->setCurrentIndex(static_cast<int>(c.encoding) - 1);
        // Access control 1 selects the first entry and 0 the second; any other value leaves the
        // combo empty.
        if (c.accessControl <= 1) m_ui->accessCombo->setCurrentIndex(c.accessControl == 1 ? 0 : 1);
        if (state_.reference.mode) m_ui->modeCombo->setCurrentIndex(*state_.reference.mode);
    }
    connect(m_ui->resetButton, &QPushButton::clicked, this, &CDevHostCfgDlg::Reset);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
}

CDevHostCfgDlg::~CDevHostCfgDlg() = default;

void CDevHostCfgDlg::Run(UiPort& ui, SessionState& s, QWidget* parent) {
    CDevHostCfgDlg dlg(ui, s, device::ReadHostConfig(ui, s), parent);
    dlg.exec();
}

void CDevHostCfgDlg::Reset() {
    device::HostConfigForm form;
    form.keepAlive = m_ui->keepAliveEdit->text().toStdString();
    form.headerLength = m_ui->headerLengthEdit->text().toStdString();
    int encoding = m_ui->encodingCombo->currentIndex();
    // Combo index 0 becomes encoding 1 (ASCII) and index 1 becomes 2 (EBCDIC); no choice gives 0.
    form.encoding = encoding < 0 ? 0 : static_cast<uint32_t>(encoding + 1);
    if (int mode = m_ui->modeCombo->currentIndex(); mode >= 0) form.mode = mode;
    int kind = device::ResetHostConfig(ui_, s_, state_, form);
    if (kind == device::kRestartNone) return;
    CHsmRestartDlg restart(ui_, s_, kind, device::kHostResetSucceeded, this);
    // Only an accepted restart of the whole cipher machine also closes this dialog; after a host
    // service restart it stays open.
    if (restart.exec() == QDialog::Accepted && kind == device::kRestartDevice) accept();
}

}  // namespace keldor
