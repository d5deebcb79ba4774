/*
 * Asks where a restored key goes. The constructor shows the source type and index, proposes the
 * same index and links the two check boxes to the target field. Confirm reads a typed target only
 * when "same index" is off, then hands everything to keys::ResolveTargetIndex. That call sets
 * target_ and sourceForRest_, and its result chooses between accept and reject.
 */
#include "console/keys/dialogs/kbk_get_dst_idx_dlg.h"

#include "console/dmk/field_text.h"
#include "console/keys/key_selection.h"
#include "ui_kbk_get_dst_idx_dlg.h"

namespace keldor {

CKbkGetDstIdxDlg::CKbkGetDstIdxDlg(UiPort& ui, const std::string& typeText, int keyClass, int sourceIndex,
                                   bool wideLabel, QWidget* parent)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::CKbkGetDstIdxDlg>()),
      ui_(ui),
      keyClass_(keyClass),
      source_(sourceIndex),
      wide_(wideLabel) {
    m_ui->setupUi(this);
    m_ui->sourceTypeEdit->setText(QString::fromStdString(typeText));
    m_ui->sourceIndexEdit->setText(QString::number(sourceIndex));
    // The target starts equal to the source and stays disabled while "same index" is ticked.
    m_ui->targetIndexEdit->setText(QString::number(sourceIndex));
    m_ui->sameIndexCheck->setChecked(true);
    m_ui->targetIndexEdit->setEnabled(false);
    connect(m_ui->sameIndexCheck, &QCheckBox::toggled, this, [this](bool on) { m_ui->targetIndexEdit->setEnabled(!on); });
    // Ticking "rest same" forces "same index" on; unticking it also unticks "same index", and both
    // handlers then enable the field.
    connect(m_ui->restSameCheck, &QCheckBox::toggled, this, [this](bool on) {
        m_ui->targetIndexEdit->setEnabled(!on);
        m_ui->sameIndexCheck->setChecked(on);
    });
    connect(m_ui->okButton, &QPushButton::clicked, this, &CKbkGetDstIdxDlg::Confirm);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

CKbkGetDstIdxDlg::~CKbkGetDstIdxDlg() = default;

void CKbkGetDstIdxDlg::Confirm() {
    const bool same = m_ui->sameIndexCheck->isChecked();
    // Stays 0 when the same index is kept; ResolveTargetIndex then receives same as true.
    long long typed = 0;
    if (!same) {
        std::string message;
        // Digits only; anything else is refused with the standard message and the dialog stays.
        const auto value = dmk::IntegerField(m_ui->targetIndexEdit->text().toStdString(), -2147483647, 2147483647,
                                             &message);
        if (!value) {
            ui_.ShowMessage(message, UiIcon::Exclamation);
            return;
        }
        typed = *value;
    }
    // A refusal here closes the dialog with Cancel, while a malformed number above keeps it open.
    const int ok = keys::ResolveTargetIndex(ui_, keyClass_, wide_, source_, same, typed,
                                            m_ui->restSameCheck->isChecked(), &target_, &sourceForRest_);
    if (ok) {
        accept();
    } else {
        reject();
    }
}

}  // namespace keldor
