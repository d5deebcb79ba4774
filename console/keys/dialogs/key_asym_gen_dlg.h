// "产生非对称密钥": generates RSA, SM2 and ECC key pairs while it stays open.
#pragma once

#include <QDialog>
#include <memory>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace Ui {
class CKeyAsymGenDlg;
}

namespace keldor {

class CKeyAsymGenDlg : public QDialog {
    Q_OBJECT
public:
    CKeyAsymGenDlg(SessionState& session, UiPort& ui, QWidget* parent = nullptr);
    ~CKeyAsymGenDlg() override;

    // "产生": checks the fields, generates, shows the pair. True when a pair was shown.
    bool Generate();
    // A key was generated while the dialog was open: the manager refreshes when it closes.
    bool Generated() const { return generated_; }

private:
    bool WideLabel() const;
    void AlgorithmChanged(int position);

    std::unique_ptr<Ui::CKeyAsymGenDlg> m_ui;
    SessionState& session_;
    UiPort& ui_;
    bool generated_ = false;
};

}  // namespace keldor
