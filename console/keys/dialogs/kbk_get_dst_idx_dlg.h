// "请选择密钥索引": where a restored key goes.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "console/session/ui_port.h"

namespace Ui {
class CKbkGetDstIdxDlg;
}

namespace keldor {

class CKbkGetDstIdxDlg : public QDialog {
    Q_OBJECT
public:
    CKbkGetDstIdxDlg(UiPort& ui, const std::string& typeText, int keyClass, int sourceIndex, bool wideLabel,
                     QWidget* parent = nullptr);
    ~CKbkGetDstIdxDlg() override;

    // "OK": ends with OK and the target, or with Cancel after a refusal.
    void Confirm();
    int Target() const { return target_; }
    bool SourceForRest() const { return sourceForRest_; }

private:
    std::unique_ptr<Ui::CKbkGetDstIdxDlg> m_ui;
    UiPort& ui_;
    int keyClass_;
    int source_;
    bool wide_;
    int target_ = 0;
    bool sourceForRest_ = false;
};

}  // namespace keldor
