// "产生随机对称密钥": generates keys one after another while it stays open.
#pragma once

#include <QDialog>
#include <memory>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace Ui {
class CKeySymmGenDlg;
}

namespace keldor {

class CKeySymmGenDlg : public QDialog {
    Q_OBJECT
public:
    CKeySymmGenDlg(SessionState& session, UiPort& ui, QWidget* parent = nullptr);
    ~CKeySymmGenDlg() override;

    // "产生": checks the fields, generates, shows the result. True when a key was generated.
    bool Generate();
    bool Generated() const { return generated_; }

private:
    bool WideLabel() const;
    void StoreToggled(bool on);

    std::unique_ptr<Ui::CKeySymmGenDlg> m_ui;
    SessionState& session_;
    UiPort& ui_;
    bool generated_ = false;
};

}  // namespace keldor
