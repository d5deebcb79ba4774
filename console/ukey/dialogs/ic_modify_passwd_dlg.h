// "修改UKEY口令": changes the user PIN of the selected key.
#pragma once

#include <QDialog>
#include <memory>

#include "console/ukey/dialogs/ukey_manage.h"

namespace Ui {
class CIcModifyPasswdDlg;
}

namespace keldor {

class CIcModifyPasswdDlg : public QDialog {
    Q_OBJECT
public:
    CIcModifyPasswdDlg(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent = nullptr);
    ~CIcModifyPasswdDlg() override;

private:
    void Modify();

    std::unique_ptr<Ui::CIcModifyPasswdDlg> m_ui;
    UiPort& ui_;
    UKeyList& list_;
    UKeyRef key_;  // the key the dialog was opened for, wherever the list moves it
};

}  // namespace keldor
