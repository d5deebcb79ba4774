/*
 * Runs one ZMK export or import of a symmetric key as a form. The constructor fills the type and
 * scheme combos, starts both "stored" checks off with their index fields disabled, and relabels
 * captions and locks the output field for its mode. The toggles switch between an index on the
 * machine and a ciphertext typed in. Run copies the fields into a ZmkForm, hands it to ZmkExport
 * or ZmkImport and writes the results back, and its succeeded_ flag later turns closing into
 * accept.
 */
#include "console/keys/dialogs/symm_zmk_ex_dlg.h"

#include "console/keys/key_tables.h"
#include "console/keys/zmk_flows.h"
#include "console/shell/qt_ui.h"
#include "ui_symm_zmk_ex_dlg.h"

namespace keldor {

namespace {

// Takes the size from the view, so pieces without a terminating null convert correctly.
QString Q(std::string_view t) { return QString::fromUtf8(t.data(), static_cast<int>(t.size())); }

}  // namespace

CSymmZMKExDlg::CSymmZMKExDlg(SessionState& session, UiPort& ui, bool exportMode, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CSymmZMKExDlg>()), session_(session), ui_(ui), export_(exportMode) {
    m_ui->setupUi(this);
    for (auto t : keys::KeyTypeChoices()) m_ui->keyTypeCombo->addItem(Q(t));
    std::size_t n = 0;
    // ZmkSchemeChoices reports its count through n, and the loop reads exactly n entries from the
    // returned array.
    const std::string_view* schemes = keys::ZmkSchemeChoices(&n);
    for (std::size_t i = 0; i < n; ++i) m_ui->schemeCombo->addItem(Q(schemes[i]));
    m_ui->zmkStoredCheck->setChecked(false);
    m_ui->zmkIndexEdit->setEnabled(false);
    m_ui->zmkIndexCaption->setEnabled(false);
    m_ui->keyIndexEdit->setEnabled(false);
    m_ui->keyIndexCaption->setEnabled(false);
    // Export writes the ZMK ciphertext and, for a stored key, the label, while import writes the
    // LMK ciphertext, so each mode locks its own output field.
    if (exportMode) {
        m_ui->keyZmkEdit->setReadOnly(true);
        m_ui->labelEdit->setReadOnly(true);
    } else {
        setWindowTitle("ZMK加密保护导入密钥");
        m_ui->keyStoredCheck->setText("导入到密码机内存储");
        m_ui->keyIndexCaption->setText("被导入密钥索引:");
        m_ui->keyTypeCaption->setText("被导入密钥类型:");
        m_ui->keyLmkCaption->setText("被导入密钥在LMK下加密的密文:");
        m_ui->schemeCaption->setText("被导入密钥在LMK下加密的标识:");
        m_ui->keyZmkCaption->setText("被导入密钥在ZMK下加密的密文:");
        m_ui->checkValueCaption->setText("被导入密钥校验值:");
        m_ui->labelCaption->setText("被导入密钥标签[0-16个字符]：");
        m_ui->runButton->setText("导入");
        m_ui->keyLmkEdit->setReadOnly(true);
    }
    // Connected here, so a later Preselect that checks keyStoredCheck already runs
    // KeyStoredToggled and enables the index field.
    connect(m_ui->keyStoredCheck, &QCheckBox::toggled, this, &CSymmZMKExDlg::KeyStoredToggled);
    connect(m_ui->zmkStoredCheck, &QCheckBox::toggled, this, &CSymmZMKExDlg::ZmkStoredToggled);
    connect(m_ui->runButton, &QPushButton::clicked, this, [this] { Run(); });
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &CSymmZMKExDlg::reject);
}

void CSymmZMKExDlg::reject() {
    // The results stay on screen until the administrator closes the dialog; once a key went out or
    // came in, closing it ends with OK, so the manager writes its "结束" line.
    if (succeeded_) {
        // QDialog routes Escape and the title-bar close to reject as well as the cancel button, so
        // any close after a success reports OK.
        accept();
    } else {
        QDialog::reject();
    }
}

CSymmZMKExDlg::~CSymmZMKExDlg() = default;

void CSymmZMKExDlg::Preselect(int index, const std::string& typeText, const std::string& label) {
    m_ui->keyStoredCheck->setChecked(true);
    m_ui->keyIndexEdit->setText(QString::number(index));
    // A type that is not one of the choices (such as "STD") leaves none chosen.
    m_ui->keyTypeCombo->setCurrentIndex(m_ui->keyTypeCombo->findText(QString::fromStdString(typeText)));
    m_ui->labelEdit->setText(QString::fromStdString(label));
}

void CSymmZMKExDlg::KeyStoredToggled(bool on) {
    m_ui->keyIndexEdit->setEnabled(on);
    m_ui->keyIndexCaption->setEnabled(on);
    if (export_) {
        // In export, a stored key's LMK ciphertext and type are not typed in, so those inputs are
        // disabled while the stored check is on.
        m_ui->keyLmkEdit->setEnabled(!on);
        m_ui->keyTypeCombo->setEnabled(!on);
        m_ui->keyTypeCaption->setEnabled(!on);
    }
}

void CSymmZMKExDlg::ZmkStoredToggled(bool on) {
    m_ui->zmkIndexEdit->setEnabled(on);
    m_ui->zmkIndexCaption->setEnabled(on);
    m_ui->zmkLmkEdit->setEnabled(!on);
    m_ui->zmkLmkCaption->setEnabled(!on);
}

bool CSymmZMKExDlg::Run() {
    keys::ZmkForm form;
    form.useStoredKey = m_ui->keyStoredCheck->isChecked();
    // A number field: anything that is not a number is out of range, and says so with the number.
    form.keyIndex = m_ui->keyIndexEdit->text().trimmed().toInt();
    form.typeText = m_ui->keyTypeCombo->currentText().toStdString();
    form.keyUnderLmk = m_ui->keyLmkEdit->text().trimmed().toStdString();
    form.useStoredZmk = m_ui->zmkStoredCheck->isChecked();
    form.zmkIndex = m_ui->zmkIndexEdit->text().trimmed().toInt();
    form.zmkUnderLmk = m_ui->zmkLmkEdit->text().trimmed().toStdString();
    form.schemeText = m_ui->schemeCombo->currentText().toStdString();
    form.keyUnderZmk = m_ui->keyZmkEdit->text().trimmed().toStdString();
    form.label = m_ui->labelEdit->text().toStdString();
    keys::ZmkResult result;
    bool ok;
    {
        // The busy indicator is scoped to the call alone and ends before any field is written
        // back.
        BusyScope busy(export_ ? "正在导出密钥…" : "正在导入密钥…");
        ok = export_ ? keys::ZmkExport(session_, ui_, form, &result) : keys::ZmkImport(session_, ui_, form, &result);
    }
    if (!ok) return false;
    if (export_) {
        m_ui->keyZmkEdit->setText(QString::fromStdString(result.keyUnderZmk));
        // Only a stored key gets a label back; with a typed ciphertext the label field keeps what
        // it had.
        if (form.useStoredKey) m_ui->labelEdit->setText(QString::fromStdString(result.label));
    } else {
        m_ui->keyLmkEdit->setText(QString::fromStdString(result.keyUnderLmk));
    }
    m_ui->checkValueEdit->setText(QString::fromStdString(result.checkValue));
    // Stays true after a later failed Run, so the dialog still closes with OK.
    succeeded_ = true;
    return true;
}

}  // namespace keldor
