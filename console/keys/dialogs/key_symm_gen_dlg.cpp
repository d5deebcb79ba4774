/*
 * Generates symmetric keys one after another from a single open dialog. Each Generate checks the
 * index and label, builds a GenerateRequest, calls GenerateSymmetric and shows the key under the
 * LMK and its check value. generated_ becomes true at the first success and stays true. On
 * wide-label devices the algorithm list changes, the key type is hidden and not sent, and labels
 * may be up to 32 characters.
 */
#include "console/keys/dialogs/key_symm_gen_dlg.h"

#include "console/dmk/field_text.h"
#include "console/keys/key_tables.h"
#include "console/keys/symmetric_flows.h"
#include "console/shell/qt_ui.h"
#include "ui_key_symm_gen_dlg.h"

namespace keldor {

CKeySymmGenDlg::CKeySymmGenDlg(SessionState& session, UiPort& ui, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CKeySymmGenDlg>()), session_(session), ui_(ui) {
    m_ui->setupUi(this);
    if (WideLabel()) {
        for (const auto& c : keys::WideAlgorithmChoices()) m_ui->algorithmCombo->addItem(QString::fromUtf8(c.name.data(), static_cast<int>(c.name.size())));
        // The wide list starts on its second entry.
        m_ui->algorithmCombo->setCurrentIndex(1);  // "DES2_16Byte"
        m_ui->keyTypeCaption->hide();
        m_ui->keyTypeCombo->hide();
        m_ui->labelCaption->setText("密钥标签[0-32个字符]：");
    } else {
        for (auto t : keys::NormalAlgorithmChoices()) m_ui->algorithmCombo->addItem(QString::fromUtf8(t.data(), static_cast<int>(t.size())));
        m_ui->algorithmCombo->setCurrentIndex(static_cast<int>(keys::kDefaultNormalAlgorithm));
        for (auto t : keys::KeyTypeChoices()) m_ui->keyTypeCombo->addItem(QString::fromUtf8(t.data(), static_cast<int>(t.size())));
    }
    m_ui->storeCheck->setChecked(true);
    connect(m_ui->storeCheck, &QCheckBox::toggled, this, &CKeySymmGenDlg::StoreToggled);
    connect(m_ui->generateButton, &QPushButton::clicked, this, [this] { Generate(); });
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
}

CKeySymmGenDlg::~CKeySymmGenDlg() = default;

bool CKeySymmGenDlg::WideLabel() const { return session_.deviceFeatureCode == kWideLabelFeature; }

void CKeySymmGenDlg::StoreToggled(bool on) {
    for (QWidget* w : {static_cast<QWidget*>(m_ui->indexCaption), static_cast<QWidget*>(m_ui->indexEdit),
                       static_cast<QWidget*>(m_ui->labelCaption), static_cast<QWidget*>(m_ui->labelEdit)}) {
        w->setEnabled(on);
    }
}

bool CKeySymmGenDlg::Generate() {
    std::string message;
    // The index is checked even when the key is not stored.
    const auto index = dmk::IntegerField(m_ui->indexEdit->text().toStdString(), 1, keys::kMaxSymmetricIndex, &message);
    if (!index) {
        ui_.ShowMessage(message, UiIcon::Exclamation);
        return false;
    }
    const std::string label = m_ui->labelEdit->text().toStdString();
    // The label limit is 32 characters on wide-label devices and 16 otherwise.
    if (message = dmk::LengthMessage(label, WideLabel() ? 32 : 16); !message.empty()) {
        ui_.ShowMessage(message, UiIcon::Exclamation);
        return false;
    }
    keys::GenerateRequest request;
    const bool store = m_ui->storeCheck->isChecked();
    // An unstored key is sent with index 0 and an empty label.
    request.index = store ? *index : 0;
    request.label = store ? label : std::string();
    const std::string algorithm = m_ui->algorithmCombo->currentText().toStdString();
    // Wide-label devices map the full algorithm name to a letter through WideAlgorithmLetter;
    // others send the first character of the text, with 'R' when it is empty.
    request.algorithm = WideLabel() ? keys::WideAlgorithmLetter(algorithm) : algorithm.empty() ? 'R' : algorithm[0];
    request.typeText = WideLabel() ? std::string() : m_ui->keyTypeCombo->currentText().toStdString();
    keys::GeneratedKey key;
    bool ok;
    {
        BusyScope busy("正在产生新密钥…");
        ok = keys::GenerateSymmetric(session_, ui_, request, &key);
    }
    // On failure the shown key and generated_ stay as they were.
    if (!ok) return false;
    m_ui->keyCipherEdit->setText(QString::fromStdString(key.keyUnderLmk));
    m_ui->checkValueEdit->setText(QString::fromStdString(key.checkValue));
    generated_ = true;
    return true;
}

}  // namespace keldor
