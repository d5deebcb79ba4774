// "选择导出密钥类型和索引": which keys a backup takes, and where it goes.
#pragma once

#include <QDialog>
#include <memory>

#include "console/keys/key_selection.h"

namespace Ui {
class CKbkGetKeyIdDlg;
}

namespace keldor {

class CKbkGetKeyIdDlg : public QDialog {
    Q_OBJECT
public:
    CKbkGetKeyIdDlg(SessionState& session, UiPort& ui, QWidget* parent = nullptr);
    ~CKbkGetKeyIdDlg() override;

    // "确认": closes with OK once the sets are resolved; otherwise stays open.
    bool Confirm();
    const keys::KeySelection& Selection() const { return selection_; }

private:
    std::unique_ptr<Ui::CKbkGetKeyIdDlg> m_ui;
    SessionState& session_;
    UiPort& ui_;
    keys::KeySelection selection_;
};

}  // namespace keldor
