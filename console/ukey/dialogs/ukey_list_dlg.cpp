/*
 * Lists the present keys. On OK, it checks the single selection, checks its role against the one
 * asked for, and checks its PIN; it then records the chosen row in list_.selected before
 * accepting.
 */
#include "console/ukey/dialogs/ukey_list_dlg.h"

#include "console/ukey/dialogs/ukey_manage.h"
#include "console/ukey/dialogs/verify_dlg.h"
#include "console/ukey/ukey_flows.h"
#include "console/ukey/ukey_list.h"
#include "ui_ukey_list_dlg.h"

namespace keldor {

CUKeyListDlg::CUKeyListDlg(UiPort& ui, UKeyList& list, SessionState& session, int requiredRole,
                           PickMode mode, bool forcePin, QWidget* parent)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::CUKeyListDlg>()),
      ui_(ui),
      list_(list),
      session_(session),
      role_(requiredRole),
      mode_(mode),
      forcePin_(forcePin) {
    m_ui->setupUi(this);
    SetUpKeyTable(m_ui->keyTable, false);
    connect(m_ui->okButton, &QPushButton::clicked, this, &CUKeyListDlg::Choose);
    connect(m_ui->refreshButton, &QPushButton::clicked, this, &CUKeyListDlg::Redraw);
    Redraw();
}

CUKeyListDlg::~CUKeyListDlg() = default;

void CUKeyListDlg::Redraw() { FillKeyTable(m_ui->keyTable, list_, false); }

void CUKeyListDlg::OnRefreshRequest(bool adminPulled) {
    Redraw();
    // A pulled administrator key ends the pick with a reject, whatever was selected.
    if (adminPulled) reject();
}

void CUKeyListDlg::Choose() {
    int index = SelectOneUKey(ui_, list_, SelectedRows(m_ui->keyTable));
    if (index < 0) return;
    uint32_t type;
    {
        // The role is copied under the lock, and the lock is dropped before AcceptPickedRole,
        // which may show message boxes.
        auto lock = list_.Lock();
        if (!list_.Valid(index)) return;
        type = list_.Entry(index).Role();
    }
    if (!AcceptPickedRole(ui_, static_cast<uint32_t>(role_), mode_, type)) return;
    // The key is remembered before the PIN prompt so that its row can be found again afterwards.
    const UKeyRef key = RefOf(list_, index);
    if (NeedsPinPrompt(list_, index, forcePin_) && !CVerifyDlg::Run(ui_, list_, index, this)) return;
    // Keys pulled out while the prompt was open move the chosen one up the list.
    auto lock = list_.Lock();
    index = IndexOf(list_, key);
    if (index < 0) return;
    list_.selected = index;
    lock.unlock();
    accept();
}

}  // namespace keldor
