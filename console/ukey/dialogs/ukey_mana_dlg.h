// "UKEY管理": the list of present keys with what can be done to one of them, and the
// administrator's registrations with the device.
#pragma once

#include <QDialog>
#include <memory>

#include "console/session/session_state.h"
#include "console/ukey/dialogs/ukey_table.h"

namespace Ui {
class CUeyManaDlg;
}

namespace keldor {

class UKeyList;
class UiPort;

class CUeyManaDlg : public QDialog, public UKeyRefreshTarget {
    Q_OBJECT
public:
    CUeyManaDlg(UiPort& ui, UKeyList& list, SessionState& session, QWidget* parent = nullptr);
    ~CUeyManaDlg() override;

    void OnRefreshRequest(bool adminPulled) override;

private:
    void Redraw();
    void UpdateAdminButtons();
    // The selection checks, then the PIN unless it was verified; the row, or -1.
    int SelectedVerified();
    // The PIN prompt for the row unless its PIN was verified; the key's row afterwards, or -1.
    int VerifiedIndex(int index);

    void Format();
    void ChangeInfo();
    void ChangePin();
    void Details();
    void AdminInfo();
    void QtxInfo();
    void RemoveAdmin();
    void AddAdmin();

    std::unique_ptr<Ui::CUeyManaDlg> m_ui;
    UiPort& ui_;
    UKeyList& list_;
    SessionState& session_;
};

}  // namespace keldor
