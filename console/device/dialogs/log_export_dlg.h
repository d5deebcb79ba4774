// "日志导出": copies the machine's log into a local file.
#pragma once

#include <QDialog>
#include <memory>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace Ui {
class CLogExportDlg;
}

namespace keldor {

class CLogExportDlg : public QDialog {
    Q_OBJECT
public:
    CLogExportDlg(UiPort& ui, SessionState& s, QWidget* parent = nullptr);
    ~CLogExportDlg() override;

private:
    void Browse();
    void Export();

    std::unique_ptr<Ui::CLogExportDlg> m_ui;
    UiPort& ui_;
    SessionState& s_;
};

}  // namespace keldor
