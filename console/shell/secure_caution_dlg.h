// "安全操作警示": the first page of every initialization wizard. Moving on clears the device
// master key; a failure keeps the wizard on this page.
#pragma once

#include <QWizardPage>
#include <memory>

namespace Ui {
class CSecureCautionDlg;
}

namespace keldor {

struct SessionState;
class UiPort;

class CSecureCautionDlg : public QWizardPage {
    Q_OBJECT
public:
    CSecureCautionDlg(UiPort& ui, SessionState& session, QWidget* parent = nullptr);
    ~CSecureCautionDlg() override;

    // Whether the (hidden) confirmation box must be ticked before the page lets the wizard on.
    void RequireConfirmation(bool required);

    bool isComplete() const override;
    bool validatePage() override;

private:
    std::unique_ptr<Ui::CSecureCautionDlg> m_ui;
    UiPort& ui_;
    SessionState& session_;
    bool confirmationRequired_ = false;
};

}  // namespace keldor
