// "主机端口属性": the host service settings. Only keep-alive time, header length, encoding and
// communication mode are shown; the other settings ride along exactly as the machine gave them.
#pragma once

#include <QDialog>
#include <memory>

#include "console/device/device_flows.h"

namespace Ui {
class CDevHostCfgDlg;
}

namespace keldor {

class CDevHostCfgDlg : public QDialog {
    Q_OBJECT
public:
    // state: what ReadHostConfig gave when the dialog was asked for.
    CDevHostCfgDlg(UiPort& ui, SessionState& s, device::HostConfigState state, QWidget* parent = nullptr);
    ~CDevHostCfgDlg() override;

    // Reads the settings from the machine, then runs the dialog.
    static void Run(UiPort& ui, SessionState& s, QWidget* parent);

private:
    void Reset();

    std::unique_ptr<Ui::CDevHostCfgDlg> m_ui;
    UiPort& ui_;
    SessionState& s_;
    device::HostConfigState state_;
};

}  // namespace keldor
