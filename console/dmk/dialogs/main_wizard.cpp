#include "console/dmk/dialogs/main_wizard.h"

#include <QAbstractButton>
#include <QTimer>

namespace keldor {

secret::Bytes FieldSecret(const QLineEdit* edit) {
    QByteArray utf8 = edit->text().toUtf8();
    secret::Bytes out(utf8.begin(), utf8.end());
    secret::Wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return out;
}

CDmkPage::CDmkPage(const QString& title, QWidget* parent) : QWizardPage(parent) { setTitle(title); }

CMainWizard* CDmkPage::Frame() const { return static_cast<CMainWizard*>(wizard()); }
dmk::Context& CDmkPage::Ctx() const { return Frame()->Context(); }
dmk::WizardState& CDmkPage::State() const { return Frame()->State(); }

void CDmkPage::Apply() {
    CMainWizard* frame = Frame();
    if (!frame) return;
    buttons_ = frame->State().buttons;
    if (frame->currentPage() == this) frame->SetButtons(buttons_);
    if (frame->State().gone) {
        // Said once by the step that met it; nothing more goes to the machine.
        QTimer::singleShot(0, frame, &QWizard::reject);
    }
}

CMainWizard::CMainWizard(dmk::Context& context, QWidget* parent) : QWizard(parent), context_(context) {
    setObjectName("CMainWizard");
    setWindowTitle("我的向导");
    setWizardStyle(QWizard::ClassicStyle);
    // Both Next and Finish stay in place; which of them works is the page's word.
    setOptions(QWizard::HaveFinishButtonOnEarlyPages | QWizard::HaveNextButtonOnLastPage);
    setButtonText(QWizard::NextButton, "下一步");
    setButtonText(QWizard::FinishButton, "完成");
    setButtonText(QWizard::BackButton, "上一步");
    setButtonText(QWizard::CancelButton, "取消");
    // QWizard sets its own button states when it switches pages; the page's own set comes after.
    connect(this, &QWizard::currentIdChanged, this, &CMainWizard::PageShown);
    // A page may keep Back for itself (the key-storage page steps back through its keys).
    QAbstractButton* backButton = button(QWizard::BackButton);
    disconnect(backButton, SIGNAL(clicked()), this, SLOT(back()));
    connect(backButton, &QAbstractButton::clicked, this, &CMainWizard::BackPressed);
}

void CMainWizard::BackPressed() {
    auto* page = dynamic_cast<CDmkPage*>(currentPage());
    if (page && page->BackStays()) return;
    back();
}

void CMainWizard::PageShown(int id) {
    auto* page = dynamic_cast<CDmkPage*>(this->page(id));
    SetButtons(page ? page->Buttons() : dmk::kNext);
}

void CMainWizard::SetButtons(dmk::Buttons b) {
    button(QWizard::BackButton)->setEnabled(b.back);
    button(QWizard::NextButton)->setEnabled(b.next);
    button(QWizard::FinishButton)->setEnabled(b.finish);
    // The texts are the frame's, not the platform's translation.
    setButtonText(QWizard::NextButton, "下一步");
    setButtonText(QWizard::FinishButton, "完成");
}

dmk::Buttons CMainWizard::CurrentButtons() const {
    return {button(QWizard::BackButton)->isEnabled(), button(QWizard::NextButton)->isEnabled(),
            button(QWizard::FinishButton)->isEnabled()};
}

void CMainWizard::done(int result) {
    // QWizard validates the current page before it closes with OK: its fields must still be there.
    // What the pages hold of secrets goes once the wizard has really closed.
    QWizard::done(result);
    if (isVisible()) return;
    for (int id : pageIds())
        if (auto* page = dynamic_cast<CDmkPage*>(this->page(id))) page->ClearSecrets();
}

}  // namespace keldor
