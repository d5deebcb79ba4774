// "导入私钥文件" and "生成证书申请请求": thin windows over the private key file import and the
// certificate request.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace Ui {
class CPfxImpdlg;
class CCertApply;
}

namespace keldor {

class CPfxImpdlg : public QDialog {
    Q_OBJECT
public:
    CPfxImpdlg(SessionState& session, UiPort& ui, QWidget* parent = nullptr);
    ~CPfxImpdlg() override;

    // "确定": imports the file; the dialog stays open with the result and ends with OK afterwards.
    bool Import();
    void reject() override;

    // The open-file chooser ("..."); tests answer it. Returns the path, or empty for Cancel.
    std::function<std::string(QWidget* parent)> chooseFile;

private:
    std::unique_ptr<Ui::CPfxImpdlg> m_ui;
    SessionState& session_;
    UiPort& ui_;
    bool imported_ = false;
};

class CCertApply : public QDialog {
    Q_OBJECT
public:
    // index > 0: the RSA key chosen in the manager.
    CCertApply(SessionState& session, UiPort& ui, int index, QWidget* parent = nullptr);
    ~CCertApply() override;

    // "确定": the request, shown in "P10请求：" when the machine made it.
    bool Request();

private:
    std::unique_ptr<Ui::CCertApply> m_ui;
    SessionState& session_;
    UiPort& ui_;
};

}  // namespace keldor
