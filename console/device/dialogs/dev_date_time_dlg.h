// "设置日期与时间": the machine's clock, to the second.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>

#include "console/device/device_flows.h"

namespace Ui {
class CDevDateTimeDlg;
}

namespace keldor {

class CDevDateTimeDlg : public QDialog {
    Q_OBJECT
public:
    // shown: the machine's time as read; without it the workstation's.
    CDevDateTimeDlg(UiPort& ui, SessionState& s, std::optional<cmd::DeviceTime> shown, QWidget* parent = nullptr);
    ~CDevDateTimeDlg() override;

    // Reads the machine's clock, then runs the dialog.
    static void Run(UiPort& ui, SessionState& s, QWidget* parent);

private:
    void Reset();

    std::unique_ptr<Ui::CDevDateTimeDlg> m_ui;
    UiPort& ui_;
    SessionState& s_;
};

}  // namespace keldor
