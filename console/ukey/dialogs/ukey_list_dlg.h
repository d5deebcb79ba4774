// The key picker "UKEY列表": every operation that needs a key of some role chooses it here. It
// closes with OK only on a key of an acceptable role whose PIN has been verified.
#pragma once

#include <QDialog>
#include <memory>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"
#include "console/ukey/dialogs/ukey_table.h"

namespace Ui {
class CUKeyListDlg;
}

namespace keldor {

class UKeyList;

class CUKeyListDlg : public QDialog, public UKeyRefreshTarget {
    Q_OBJECT
public:
    CUKeyListDlg(UiPort& ui, UKeyList& list, SessionState& session, int requiredRole, PickMode mode,
                 bool forcePin, QWidget* parent = nullptr);
    ~CUKeyListDlg() override;

    void OnRefreshRequest(bool adminPulled) override;

private:
    void Choose();
    void Redraw();

    std::unique_ptr<Ui::CUKeyListDlg> m_ui;
    UiPort& ui_;
    UKeyList& list_;
    SessionState& session_;
    int role_;
    PickMode mode_;
    bool forcePin_;
};

}  // namespace keldor
