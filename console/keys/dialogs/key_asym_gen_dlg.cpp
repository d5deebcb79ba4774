/*
 * Generates asymmetric key pairs again and again while the dialog stays open. The constructor
 * fills the combos from the asymmetric_flows tables for the device's mode and wires the store box
 * and the algorithm choice. Generate checks the index and the label, builds an
 * AsymmetricGenerateRequest and calls keys::GenerateAsymmetric under a busy scope, then shows the
 * pair. generated_ tells the manager whether a stored key may have changed.
 */
#include "console/keys/dialogs/key_asym_gen_dlg.h"

#include "console/dmk/field_text.h"
#include "console/keys/asymmetric_flows.h"
#include "console/keys/key_tables.h"
#include "console/shell/qt_ui.h"
#include "ui_key_asym_gen_dlg.h"

namespace keldor {

CKeyAsymGenDlg::CKeyAsymGenDlg(SessionState& session, UiPort& ui, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CKeyAsymGenDlg>()), session_(session), ui_(ui) {
    m_ui->setupUi(this);
    const bool wide = WideLabel();
    for (const auto& c : keys::GenerationChoices(wide)) {
        m_ui->algorithmCombo->addItem(QString::fromUtf8(c.text.data(), static_cast<int>(c.text.size())));
    }
    for (int bits : keys::ModulusChoices(wide)) m_ui->modulusCombo->addItem(QString::number(bits));
    for (int e : keys::ExponentChoices()) m_ui->exponentCombo->addItem(QString::number(e));
    // Positions follow kExponents, so wide mode preselects 65537 and other modes 3.
    m_ui->exponentCombo->setCurrentIndex(wide ? 1 : 0);
    // Caption text only; Generate checks the index against keys::ClassLimit.
    m_ui->indexCaption->setText(wide ? "密钥索引号[1-256]：" : "密钥索引号[1-64]：");
    m_ui->labelCaption->setText(wide ? "标签[0-32个字符]：" : "标签[0-16个字符]：");
    m_ui->storeCheck->setChecked(true);
    // Unticking store disables the index and label widgets; Generate then sends index 0 and an
    // empty label.
    connect(m_ui->storeCheck, &QCheckBox::toggled, this, [this](bool on) {
        for (QWidget* w : {static_cast<QWidget*>(m_ui->indexCaption), static_cast<QWidget*>(m_ui->indexEdit),
                           static_cast<QWidget*>(m_ui->labelCaption), static_cast<QWidget*>(m_ui->labelEdit)}) {
            w->setEnabled(on);
        }
    });
    connect(m_ui->algorithmCombo, &QComboBox::currentIndexChanged, this, &CKeyAsymGenDlg::AlgorithmChanged);
    connect(m_ui->generateButton, &QPushButton::clicked, this, [this] { Generate(); });
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
    // Applies the initial state for position 0, which is RSA, so the modulus and exponent widgets
    // start enabled.
    AlgorithmChanged(0);
}

CKeyAsymGenDlg::~CKeyAsymGenDlg() = default;

bool CKeyAsymGenDlg::WideLabel() const { return session_.deviceFeatureCode == kWideLabelFeature; }

void CKeyAsymGenDlg::AlgorithmChanged(int position) {
    // The modulus and the exponent belong to RSA only.
    const bool rsa = position == 0;
    for (QWidget* w : {static_cast<QWidget*>(m_ui->modulusCaption), static_cast<QWidget*>(m_ui->modulusCombo),
                       static_cast<QWidget*>(m_ui->exponentCaption), static_cast<QWidget*>(m_ui->exponentCombo)}) {
        w->setEnabled(rsa);
    }
}

bool CKeyAsymGenDlg::Generate() {
    const bool wide = WideLabel();
    std::string message;
    const auto index = dmk::IntegerField(m_ui->indexEdit->text().toStdString(), 1,
                                         keys::ClassLimit(keys::kClassRsa, wide), &message);
    if (!index) {
        ui_.ShowMessage(message, UiIcon::Exclamation);
        return false;
    }
    const std::string label = m_ui->labelEdit->text().toStdString();
    if (message = dmk::LengthMessage(label, wide ? 32 : 16); !message.empty()) {
        ui_.ShowMessage(message, UiIcon::Exclamation);
        return false;
    }
    keys::AsymmetricGenerateRequest r;
    // currentIndex is -1 for an empty combo, so it is clamped to 0.
    r.choice = static_cast<std::size_t>(std::max(0, m_ui->algorithmCombo->currentIndex()));
    const bool store = m_ui->storeCheck->isChecked();
    r.index = store ? *index : 0;
    r.label = store ? label : std::string();
    // Read even for ECC choices; GenerateAsymmetric uses the modulus and exponent only in its RSA
    // branch.
    r.modulusBits = m_ui->modulusCombo->currentText().toInt();
    r.exponent = m_ui->exponentCombo->currentText().toInt();
    keys::GeneratedPair pair;
    bool ok;
    {
        BusyScope busy("正在产生密钥对…");
        ok = keys::GenerateAsymmetric(session_, ui_, r, &pair);
    }
    // The pair is in the machine even when its key PIN could not be set: the list must show it.
    generated_ = generated_ || ok || store;
    // On failure the previous pair's text stays in the fields.
    if (!ok) return false;
    m_ui->publicKeyEdit->setPlainText(QString::fromStdString(pair.publicKey));
    m_ui->privateKeyEdit->setPlainText(QString::fromStdString(pair.privateKey));
    return true;
}

}  // namespace keldor
