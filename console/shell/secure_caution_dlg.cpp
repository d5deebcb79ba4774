/*
 * Wizard page that warns before clearing the device master key and runs the clear when the person
 * moves on. When confirmation is required, the checkbox's toggled signal drives completeChanged,
 * so the wizard keeps the page unfinished until it is ticked. validatePage calls ClearDmk under a
 * busy cursor and stays on the page after showing and logging any error. On success it logs the
 * step and records that no master key is present.
 */
#include "console/shell/secure_caution_dlg.h"

#include <QStyle>
#include <cstdio>

#include "console/commands/device_commands.h"
#include "console/session/ui_port.h"
#include "console/shell/qt_ui.h"
#include "ui_secure_caution_dlg.h"

namespace keldor {

CSecureCautionDlg::CSecureCautionDlg(UiPort& ui, SessionState& session, QWidget* parent)
    : QWizardPage(parent), m_ui(std::make_unique<Ui::CSecureCautionDlg>()), ui_(ui), session_(session) {
    m_ui->setupUi(this);
    m_ui->pictureLabel->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    QFont warning = m_ui->warningLabel->font();
    warning.setBold(true);
    m_ui->warningLabel->setFont(warning);
    connect(m_ui->confirmCheck, &QCheckBox::toggled, this, &QWizardPage::completeChanged);
}

CSecureCautionDlg::~CSecureCautionDlg() = default;

void CSecureCautionDlg::RequireConfirmation(bool required) {
    confirmationRequired_ = required;
    m_ui->confirmCheck->setVisible(required);
    // Emitted so the wizard re-checks isComplete at once after the requirement changes.
    Q_EMIT completeChanged();
}

bool CSecureCautionDlg::isComplete() const {
    return !confirmationRequired_ || m_ui->confirmCheck->isChecked();
}

bool CSecureCautionDlg::validatePage() {
    uint32_t rv;
    {
        BusyScope busy("正在清除设备主密钥…");
        rv = cmd::ClearDmk(session_);
    }
    if (rv != 0) {
        char text[96];
        // A result of 0x2A is shown as "[0X0000002A]".
        std::snprintf(text, sizeof text, "清除设备主密钥失败，[0X%08X]", rv);
        ui_.ShowMessage(text, UiIcon::Error);
        ui_.OutputLine(text, OutputKind::Entry);
        return false;
    }
    ui_.OutputLine("清除设备主密钥", OutputKind::Entry);
    // Updated only after a successful clear, so a failure leaves the session's flag as it was.
    session_.dmkPresent = 0;
    return true;
}

}  // namespace keldor
