// "修改UKEY信息": edits the holder ID of the selected key (the issuer ID is shown, not edited).
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class CIcFormatDlg;
}

namespace keldor {

class UKeyList;
class UiPort;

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
    int index_;
};

}  // namespace keldor
