/*
 * Collects which key classes and indexes a backup takes and whether it goes to a file or a UKEY.
 * Each of the three rows (class box, index field, "all" box) is wired the same way. Confirm copies
 * every control into a KeyChoice, and keys::ResolveKeyChoice turns that into selection_. The
 * dialog closes with OK only when that call succeeds.
 */
#include "console/keys/dialogs/kbk_get_key_id_dlg.h"

#include "console/shell/qt_ui.h"
#include "ui_kbk_get_key_id_dlg.h"

namespace keldor {

CKbkGetKeyIdDlg::CKbkGetKeyIdDlg(SessionState& session, UiPort& ui, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CKbkGetKeyIdDlg>()), session_(session), ui_(ui) {
    m_ui->setupUi(this);
    struct Row {
        QCheckBox* cls;
        QLineEdit* field;
        QCheckBox* all;
    };
    const Row rows[] = {{m_ui->symmetricCheck, m_ui->symmetricEdit, m_ui->allSymmetricCheck},
                        {m_ui->rsaCheck, m_ui->rsaEdit, m_ui->allRsaCheck},
                        {m_ui->sm2Check, m_ui->sm2Edit, m_ui->allSm2Check}};
    // The pointers are captured by value because rows goes out of scope when the constructor
    // returns; fields start disabled and follow their class box.
    for (const Row& r : rows) {
        r.field->setEnabled(false);
        // A class box and its "all" box exclude each other.
        connect(r.cls, &QCheckBox::toggled, this, [r](bool on) {
            if (on) r.all->setChecked(false);
            r.field->setEnabled(on);
            r.all->setEnabled(!on);
        });
        connect(r.all, &QCheckBox::toggled, this, [r](bool on) { r.cls->setEnabled(!on); });
    }
    connect(m_ui->okButton, &QPushButton::clicked, this, [this] { Confirm(); });
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

CKbkGetKeyIdDlg::~CKbkGetKeyIdDlg() = default;

bool CKbkGetKeyIdDlg::Confirm() {
    keys::KeyChoice c;
    c.symmetric = m_ui->symmetricCheck->isChecked();
    c.rsa = m_ui->rsaCheck->isChecked();
    c.sm2 = m_ui->sm2Check->isChecked();
    // All three texts are copied even for unticked classes; ResolveKeyChoice decides which ones
    // apply.
    c.symmetricText = m_ui->symmetricEdit->text().toStdString();
    c.rsaText = m_ui->rsaEdit->text().toStdString();
    c.sm2Text = m_ui->sm2Edit->text().toStdString();
    c.allSymmetric = m_ui->allSymmetricCheck->isChecked();
    c.allRsa = m_ui->allRsaCheck->isChecked();
    c.allSm2 = m_ui->allSm2Check->isChecked();
    c.toFile = m_ui->toFileCheck->isChecked();
    c.toUKey = m_ui->toUKeyCheck->isChecked();
    bool ok;
    {
        // The busy scope ends at the brace, before accept closes the dialog.
        BusyScope busy("正在读取密钥信息…");
        ok = keys::ResolveKeyChoice(session_, ui_, c, &selection_);
    }
    if (ok) accept();
    return ok;
}

}  // namespace keldor
