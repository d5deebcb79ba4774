// "修改UKEY信息": edits the holder ID of the selected key (the issuer ID is shown, not edited).
#pragma once

#include <QDialog>
#include <memory>

#include "console/ukey/dialogs/ukey_manage.h"

namespace Ui {
class CIcFormatDlg;
}

namespace keldor {

class CIcFormatDlg : public QDialog {
    Q_OBJECT
public:
    CIcFormatDlg(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent = nullptr);
    ~CIcFormatDlg() override;

private:
    void Save();

    std::unique_ptr<Ui::CIcFormatDlg> m_ui;
    UiPort& ui_;
    UKeyList& list_;
    UKeyRef key_;  // the key the dialog was opened for, wherever the list moves it
};

}  // namespace keldor
