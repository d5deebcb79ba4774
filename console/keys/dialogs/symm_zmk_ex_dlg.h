// "ZMK加密保护导出密钥" / "ZMK加密保护导入密钥": one key out under a ZMK, or in from one.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace Ui {
class CSymmZMKExDlg;
}

namespace keldor {

class CSymmZMKExDlg : public QDialog {
    Q_OBJECT
public:
    CSymmZMKExDlg(SessionState& session, UiPort& ui, bool exportMode, QWidget* parent = nullptr);
    ~CSymmZMKExDlg() override;

    // Export mode: the key the manager has selected (its index, type text and label).
    void Preselect(int index, const std::string& typeText, const std::string& label);

    // "导出" / "导入". The dialog stays open with the result; after a success it ends with OK.
    bool Run();

    void reject() override;

private:
    void KeyStoredToggled(bool on);
    void ZmkStoredToggled(bool on);

    std::unique_ptr<Ui::CSymmZMKExDlg> m_ui;
    SessionState& session_;
    UiPort& ui_;
    bool export_;
    bool succeeded_ = false;
};

}  // namespace keldor
