/*
 * Runs the key management window. Each button takes the table's selection through SelectOneUKey or
 * its own checks, adds the PIN prompt where the operation needs a verified key, runs the operation
 * from ukey_manage, and redraws the table. The device buttons depend on the session and are
 * refreshed on each redraw. A pulled administrator key or a removed registration closes the
 * window.
 */
#include "console/ukey/dialogs/ukey_mana_dlg.h"

#include "console/shell/qt_ui.h"
#include "console/ukey/dialogs/ic_format_dlg.h"
#include "console/ukey/dialogs/ic_modify_passwd_dlg.h"
#include "console/ukey/dialogs/mana_info_dlg.h"
#include "console/ukey/dialogs/ukey_manage.h"
#include "console/ukey/dialogs/verify_dlg.h"
#include "console/ukey/ukey_flows.h"
#include "console/ukey/ukey_list.h"
#include "ui_ukey_mana_dlg.h"

namespace keldor {

CUeyManaDlg::CUeyManaDlg(UiPort& ui, UKeyList& list, SessionState& session, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CUeyManaDlg>()), ui_(ui), list_(list), session_(session) {
    m_ui->setupUi(this);
    SetUpKeyTable(m_ui->keyTable, true);
    connect(m_ui->refreshButton, &QPushButton::clicked, this, &CUeyManaDlg::Redraw);
    connect(m_ui->formatButton, &QPushButton::clicked, this, &CUeyManaDlg::Format);
    connect(m_ui->changeInfoButton, &QPushButton::clicked, this, &CUeyManaDlg::ChangeInfo);
    connect(m_ui->changePinButton, &QPushButton::clicked, this, &CUeyManaDlg::ChangePin);
    connect(m_ui->detailsButton, &QPushButton::clicked, this, &CUeyManaDlg::Details);
    connect(m_ui->adminInfoButton, &QPushButton::clicked, this, &CUeyManaDlg::AdminInfo);
    connect(m_ui->qtxInfoButton, &QPushButton::clicked, this, &CUeyManaDlg::QtxInfo);
    connect(m_ui->removeAdminButton, &QPushButton::clicked, this, &CUeyManaDlg::RemoveAdmin);
    connect(m_ui->addAdminButton, &QPushButton::clicked, this, &CUeyManaDlg::AddAdmin);
    Redraw();
}

CUeyManaDlg::~CUeyManaDlg() = default;

void CUeyManaDlg::Redraw() {
    FillKeyTable(m_ui->keyTable, list_, true);
    UpdateAdminButtons();
}

void CUeyManaDlg::UpdateAdminButtons() {
    // Device operations need a connected session that is not a test login; otherwise those buttons
    // are greyed out.
    bool usable = session_.connected == 1 && session_.passwordSession != kPasswordSessionTestLogin;
    m_ui->qtxInfoButton->setEnabled(usable);
    m_ui->removeAdminButton->setEnabled(usable);
    m_ui->addAdminButton->setEnabled(usable);
    m_ui->updateAdminKeyButton->setEnabled(usable);
}

void CUeyManaDlg::OnRefreshRequest(bool adminPulled) {
    Redraw();
    if (adminPulled) {
        m_ui->qtxInfoButton->setEnabled(false);
        m_ui->removeAdminButton->setEnabled(false);
        m_ui->addAdminButton->setEnabled(false);
        reject();
    }
}

int CUeyManaDlg::SelectedVerified() {
    int index = SelectOneUKey(ui_, list_, SelectedRows(m_ui->keyTable));
    if (index < 0) return -1;
    return VerifiedIndex(index);
}

// Example: row 2 is unverified and the key in row 0 is pulled during the prompt. The remembered
// key is then found at row 1, so 1 is returned and selected. If this key itself was pulled, the
// result is -1.
int CUeyManaDlg::VerifiedIndex(int index) {
    if (!NeedsPinPrompt(list_, index, false)) return index;
    const UKeyRef key = RefOf(list_, index);
    if (!CVerifyDlg::Run(ui_, list_, index, this)) return -1;
    // Keys pulled out while the prompt was open move this one up the list.
    auto lock = list_.Lock();
    index = IndexOf(list_, key);
    if (index >= 0) list_.selected = index;
    return index;
}

void CUeyManaDlg::Format() {
    // All selected rows go to FormatUKey, which does its own checks. The table is redrawn only
    // when FormatUKey reports a change.
    if (FormatUKey(ui_, list_, SelectedRows(m_ui->keyTable))) Redraw();
}

void CUeyManaDlg::ChangeInfo() {
    int index = SelectedVerified();
    if (index < 0) return;
    CIcFormatDlg dlg(ui_, list_, index, this);
    if (dlg.exec() == QDialog::Accepted) Redraw();
}

// There is no PIN prompt here, because the old PIN is typed into the dialog and checked by the key
// when changing it.
void CUeyManaDlg::ChangePin() {
    int index = SelectOneUKey(ui_, list_, SelectedRows(m_ui->keyTable));
    if (index < 0) return;
    CIcModifyPasswdDlg dlg(ui_, list_, index, this);
    if (dlg.exec() == QDialog::Accepted) Redraw();
}

void CUeyManaDlg::Details() {
    int index = SelectOneUKey(ui_, list_, SelectedRows(m_ui->keyTable));
    if (index < 0) return;
    WriteUKeyDetails(ui_, list_, index);
    Redraw();
}

void CUeyManaDlg::AdminInfo() {
    int index = SelectOneUKey(ui_, list_, SelectedRows(m_ui->keyTable));
    if (index < 0) return;
    {
        auto lock = list_.Lock();
        // The role is checked under the lock, but the message is shown only after unlocking, so no
        // box stays open over the lock.
        if (!list_.Valid(index) || list_.Entry(index).Role() != RoleCode(UKeyRole::Administrator)) {
            lock.unlock();
            ui_.ShowMessage("请选择管理员UKEY！", UiIcon::Exclamation);
            return;
        }
    }
    index = VerifiedIndex(index);
    if (index < 0) return;
    CManaInfoDlg::ShowKeyRegistrations(ui_, list_, index, this);
}

void CUeyManaDlg::QtxInfo() { CManaInfoDlg::ShowDeviceAdministrators(ui_, session_, this); }

void CUeyManaDlg::RemoveAdmin() {
    bool removed;
    {
        BusyScope busy("正在注销管理员…");
        removed = RemoveAdministratorRight(ui_, list_, session_, SelectedRows(m_ui->keyTable));
    }
    // A removed registration ends the session, so the window closes instead of redrawing.
    if (removed) {
        accept();
        return;
    }
    Redraw();
}

void CUeyManaDlg::AddAdmin() {
    int index = SelectOneUKey(ui_, list_, SelectedRows(m_ui->keyTable));
    if (index < 0) return;
    {
        auto lock = list_.Lock();
        // The key the session is logged in with cannot be added again.
        if (index == list_.adminIndex) {
            lock.unlock();
            ui_.ShowMessage("选择的是正在使用的管理员UKEY！", UiIcon::Exclamation);
            return;
        }
    }
    index = VerifiedIndex(index);
    if (index < 0) return;
    {
        BusyScope busy("正在添加管理员…");
        // The table is redrawn whatever AddAdministrator returned, since it shows its own
        // messages.
        AddAdministrator(ui_, list_, session_, index);
    }
    Redraw();
}

}  // namespace keldor
