// "提示": offers to restart the machine (kind 1) or its host service (kind 2) so that new settings
// take effect. Ends with OK after "立即重启", with Cancel after "稍候手动重启".
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace Ui {
class CHsmRestartDlg;
}

namespace keldor {

class CHsmRestartDlg : public QDialog {
    Q_OBJECT
public:
    CHsmRestartDlg(UiPort& ui, SessionState& s, int kind, const std::string& firstLine, QWidget* parent = nullptr);
    ~CHsmRestartDlg() override;

private:
    std::unique_ptr<Ui::CHsmRestartDlg> m_ui;
    UiPort& ui_;
    SessionState& s_;
};

}  // namespace keldor
