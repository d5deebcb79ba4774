// The PIN prompt "VERIFY": accepted only once the key took the PIN; a wrong PIN keeps it open.
#pragma once

#include <QDialog>
#include <memory>

#include "console/ukey/dialogs/ukey_manage.h"

namespace Ui {
class CVerifyDlg;
}

namespace keldor {

class CVerifyDlg : public QDialog {
    Q_OBJECT
public:
    CVerifyDlg(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent = nullptr);
    ~CVerifyDlg() override;

    // Runs the prompt for the entry: true once its PIN was verified.
    static bool Run(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent);

private:
    void Verify();

    std::unique_ptr<Ui::CVerifyDlg> m_ui;
    UiPort& ui_;
    UKeyList& list_;
    UKeyRef key_;  // the key the prompt was opened for, wherever the list moves it
};

}  // namespace keldor
