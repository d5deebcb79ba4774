// "我的向导": the wizard frame of the DMK ceremonies, the authorization and the UKey operation
// sequences. Each page says which of Back, Next and Finish it enables and the frame applies exactly
// that, whatever QWizard would decide by itself; the frame also sets the buttons' texts. A page
// whose step found the session gone ends the wizard.
#pragma once

#include <QLineEdit>
#include <QWizard>
#include <QWizardPage>

#include "base/secret.h"
#include "console/backup/backup_flows.h"
#include "console/dmk/dmk_common.h"

namespace keldor {

// A page of the frame: it keeps the buttons it last asked for, so Back to it shows them again.
class CDmkPage : public QWizardPage {
    Q_OBJECT
public:
    explicit CDmkPage(const QString& title, QWidget* parent = nullptr);

    dmk::Buttons Buttons() const { return buttons_; }
    // Takes the buttons the last flow step left in the wizard state and shows them.
    void Apply();
    // Clears what the page holds of secrets (its fields); the frame calls it when it closes.
    virtual void ClearSecrets() {}
    // Back pressed on this page: true when the page handled it and stays.
    virtual bool BackStays() { return false; }

protected:
    class CMainWizard* Frame() const;
    dmk::Context& Ctx() const;
    dmk::WizardState& State() const;

private:
    dmk::Buttons buttons_ = dmk::kNext;
};

// A typed secret taken out of its field into a wiping buffer (the UTF-8 copy on the way is wiped).
secret::Bytes FieldSecret(const QLineEdit* edit);

class CMainWizard : public QWizard {
    Q_OBJECT
public:
    CMainWizard(dmk::Context& context, QWidget* parent = nullptr);

    dmk::Context& Context() { return context_; }
    dmk::WizardState& State() { return state_; }
    // The run of a key backup or restore, for the pages of those wizards.
    backup::BackupRun& Backup() { return backup_; }
    backup::RestoreRun& Restore() { return restore_; }
    // Where a key restored from a key-storage UKey goes (the target-index dialog).
    backup::TargetChooser chooseTarget;

    // Enables exactly the given buttons.
    void SetButtons(dmk::Buttons buttons);
    // The buttons now enabled, as the frame set them.
    dmk::Buttons CurrentButtons() const;

    void done(int result) override;

private:
    void PageShown(int id);
    void BackPressed();

    dmk::Context& context_;
    dmk::WizardState state_;
    backup::BackupRun backup_;
    backup::RestoreRun restore_;
};

}  // namespace keldor
