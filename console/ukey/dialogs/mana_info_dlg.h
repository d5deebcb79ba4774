// "管理员管理信息": either the devices an administrator key is registered with (from the key), or
// the administrators registered on the device (from the device).
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "console/ukey/dialogs/ukey_manage.h"

namespace Ui {
class CManaInfoDlg;
}

namespace keldor {

class CManaInfoDlg : public QDialog {
    Q_OBJECT
public:
    enum class Mode { KeyRegistrations = 1, DeviceAdministrators = 2 };

    CManaInfoDlg(Mode mode, const std::vector<ManaInfoRow>& rows, QWidget* parent = nullptr);
    ~CManaInfoDlg() override;

    // Reads the rows of the mode and, unless that failed (the message is shown), runs the dialog.
    static void ShowKeyRegistrations(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent);
    static void ShowDeviceAdministrators(UiPort& ui, SessionState& session, QWidget* parent);

private:
    std::unique_ptr<Ui::CManaInfoDlg> m_ui;
};

}  // namespace keldor
