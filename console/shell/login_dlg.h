// The login dialog "TCP/IP连接": the cipher machine's address and port, "登录" (a test login on a
// machine without administrators, else an administrator login with a UKey) and "注册管理员".
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "console/session/session_state.h"

namespace Ui {
class CTcpLoginDlg;
}

namespace keldor {

class UKeyList;
class UiPort;

class CTcpLoginDlg : public QDialog {
    Q_OBJECT
public:
    CTcpLoginDlg(UiPort& ui, SessionState& session, UKeyList& list, std::string settingsPath,
                 QWidget* parent = nullptr);
    ~CTcpLoginDlg() override;

private:
    void Login();
    void Register();

    std::unique_ptr<Ui::CTcpLoginDlg> m_ui;
    UiPort& ui_;
    SessionState& session_;
    UKeyList& list_;
    std::string settingsPath_;
};

}  // namespace keldor
