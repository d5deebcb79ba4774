/*
 * Composes a symmetric key from components typed into a wizard. The attribute page writes into a
 * shared ComposeRun, and each component page stores one component in its own slot.
 * MakeSymmetricCompositionWizard always adds six component pages; nextId ends the wizard after the
 * chosen count. The pages hold run by reference, so it must outlive the wizard.
 * RunSymmetricComposition then asks about an occupied index, sends the components to the machine
 * and shows the result dialog whether it succeeded or failed.
 */
#include "console/keys/dialogs/key_symm_cmps.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/dmk/field_text.h"
#include "console/keys/key_tables.h"
#include "console/session/printf.h"
#include "console/shell/qt_ui.h"

namespace keldor {

namespace {

// The length is passed explicitly because a string_view need not end in a null.
QString Q(std::string_view t) { return QString::fromUtf8(t.data(), static_cast<int>(t.size())); }

bool Refuse(dmk::Context& c, const std::string& text) {
    c.ui.ShowMessage(text, UiIcon::Exclamation);
    return false;
}

}  // namespace

CKeySymmCmps1Dlg::CKeySymmCmps1Dlg(ComposeRun& run) : CDmkPage("成份合成对称密钥 - 第一步"), run_(run) {
    auto* form = new QFormLayout(this);
    typeCombo = new QComboBox;
    typeCombo->setObjectName("typeCombo");
    for (auto t : keys::KeyTypeChoices()) typeCombo->addItem(Q(t));
    algorithmCombo = new QComboBox;
    algorithmCombo->setObjectName("algorithmCombo");
    for (auto t : keys::NormalAlgorithmChoices()) algorithmCombo->addItem(Q(t));
    algorithmCombo->setCurrentIndex(static_cast<int>(keys::kDefaultNormalAlgorithm));
    countCombo = new QComboBox;
    countCombo->setObjectName("countCombo");
    // The counts run from 2 to 6, so combo index 0 means 2.
    for (int n = 2; n <= 6; ++n) countCombo->addItem(QString::number(n));
    storeCheck = new QCheckBox("存储到密码机");
    storeCheck->setObjectName("storeCheck");
    storeCheck->setChecked(true);
    indexEdit = new QLineEdit("1");
    indexEdit->setObjectName("indexEdit");
    labelEdit = new QLineEdit("Test");
    labelEdit->setObjectName("labelEdit");
    auto* indexCaption = new QLabel("密钥索引[1-2048]：");
    auto* labelCaption = new QLabel("密钥标签[0-16个字符]：");
    form->addRow("密钥类型：", typeCombo);
    form->addRow("算法标识：", algorithmCombo);
    form->addRow("成份数目：", countCombo);
    form->addRow(storeCheck);
    form->addRow(indexCaption, indexEdit);
    form->addRow(labelCaption, labelEdit);
    // The lambda captures the widget pointers by value and switches the index and label fields
    // with the box.
    connect(storeCheck, &QCheckBox::toggled, this, [=, this](bool on) {
        for (QWidget* w : {static_cast<QWidget*>(indexCaption), static_cast<QWidget*>(indexEdit),
                           static_cast<QWidget*>(labelCaption), static_cast<QWidget*>(labelEdit)}) {
            w->setEnabled(on);
        }
    });
}

void CKeySymmCmps1Dlg::initializePage() {
    // The first page offers only Next.
    State().buttons = dmk::kNext;
    Apply();
}

bool CKeySymmCmps1Dlg::validatePage() {
    std::string message;
    // The index (1 to kMaxSymmetricIndex) and the label length (at most 16) are checked even when
    // the key will not be stored.
    const auto index = dmk::IntegerField(indexEdit->text().toStdString(), 1, keys::kMaxSymmetricIndex, &message);
    if (!index) return Refuse(Ctx(), message);
    const std::string label = labelEdit->text().toStdString();
    if (message = dmk::LengthMessage(label, 16); !message.empty()) return Refuse(Ctx(), message);
    keys::ComposeAttributes& a = run_.attributes;
    a.typeText = typeCombo->currentText().toStdString();
    const std::string algorithm = algorithmCombo->currentText().toStdString();
    // The algorithm is sent as the first character of the combo text, with 'R' when the text is
    // empty.
    a.algorithm = algorithm.empty() ? 'R' : algorithm[0];
    a.components = countCombo->currentText().toInt();
    a.store = storeCheck->isChecked();
    a.index = *index;
    // An unstored key carries no label, while its index is still kept in a.
    a.label = a.store ? label : std::string();
    Ctx().ui.OutputLine(keys::ComposeSummary(a), OutputKind::Detail);
    return true;
}

CKeySymmCmps2Dlg::CKeySymmCmps2Dlg(ComposeRun& run, int number)
    : CDmkPage("成份合成对称密钥 - 输入成份"), run_(run), number_(number) {
    auto* layout = new QVBoxLayout(this);
    captionLabel = new QLabel;
    captionLabel->setObjectName("captionLabel");
    layout->addWidget(captionLabel);
    auto* form = new QFormLayout;
    componentEdit = new QLineEdit;
    componentEdit->setObjectName("componentEdit");
    confirmEdit = new QLineEdit;
    confirmEdit->setObjectName("confirmEdit");
    for (QLineEdit* e : {componentEdit, confirmEdit}) {
        e->setEchoMode(QLineEdit::Password);
        e->setMaxLength(64);
    }
    form->addRow("成份值：", componentEdit);
    form->addRow("再次输入：", confirmEdit);
    layout->addLayout(form);
}

void CKeySymmCmps2Dlg::initializePage() {
    captionLabel->setText(QString("请输入成份[%1]").arg(number_));
    // The fields are emptied on entry and again on Back (cleanupPage), so a component never stays
    // in the widgets when a page is revisited.
    ClearSecrets();
    // The page whose number equals the count gets Finish: with a count of 3, pages 1 and 2 show
    // Back/Next and page 3 shows Back/Finish.
    State().buttons = number_ == run_.attributes.components ? dmk::kBackFinish : dmk::kBackNext;
    Apply();
}

void CKeySymmCmps2Dlg::cleanupPage() { ClearSecrets(); }

void CKeySymmCmps2Dlg::ClearSecrets() {
    componentEdit->clear();
    confirmEdit->clear();
}

bool CKeySymmCmps2Dlg::validatePage() {
    secret::Bytes first = FieldSecret(componentEdit);
    secret::Bytes second = FieldSecret(confirmEdit);
    // The two entries are compared as views over their bytes, without copying the secret into a
    // std::string.
    const std::string message = keys::CheckComponent(
        std::string_view(reinterpret_cast<const char*>(first.data()), first.size()),
        std::string_view(reinterpret_cast<const char*>(second.data()), second.size()), run_.attributes.algorithm);
    if (!message.empty()) return Refuse(Ctx(), message);
    // Component k always goes to slot k-1 of the six slots ComposeRun makes up front.
    run_.components[static_cast<std::size_t>(number_ - 1)] = std::move(first);
    ClearSecrets();
    Ctx().ui.OutputLine(Printf("输入成份 - %d", number_), OutputKind::Detail);
    return true;
}

// Returning -1 ends the wizard: with a count of 3, page 3 returns -1 and pages 4 to 6 are never
// shown.
int CKeySymmCmps2Dlg::nextId() const { return number_ < run_.attributes.components ? CDmkPage::nextId() : -1; }

CKeySymmCmps3Dlg::CKeySymmCmps3Dlg(uint32_t status, const keys::GeneratedKey& key, QWidget* parent)
    : QDialog(parent) {
    setObjectName("CKeySymmCmps3Dlg");
    setWindowTitle("成份合成对称密钥 - 合成密钥");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    auto* cipher = new QLineEdit(QString::fromStdString(key.keyUnderLmk));
    cipher->setObjectName("cipherEdit");
    auto* check = new QLineEdit(QString::fromStdString(key.checkValue));
    check->setObjectName("checkValueEdit");
    for (QLineEdit* e : {cipher, check}) e->setReadOnly(true);
    form->addRow("LMK加密的密文：", cipher);
    form->addRow("密钥校验值：", check);
    layout->addLayout(form);
    auto* statusLabel = new QLabel(status == 0 ? QString("合成密钥成功") : QString::fromStdString(Printf("合成密钥失败，[0X%08X]", status)));
    statusLabel->setObjectName("statusLabel");
    layout->addWidget(statusLabel);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton("确定", QDialogButtonBox::AcceptRole)->setObjectName("okButton");
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

std::unique_ptr<CMainWizard> MakeSymmetricCompositionWizard(dmk::Context& c, ComposeRun& run, QWidget* parent) {
    auto wizard = std::make_unique<CMainWizard>(c, parent);
    wizard->addPage(new CKeySymmCmps1Dlg(run));
    for (int k = 1; k <= 6; ++k) wizard->addPage(new CKeySymmCmps2Dlg(run, k));
    return wizard;
}

void RunSymmetricComposition(dmk::Context& c, QWidget* parent) {
    ComposeRun run;
    // The wizard is destroyed at the end of this statement, while run lives on with what the pages
    // collected.
    const bool finished = MakeSymmetricCompositionWizard(c, run, parent)->exec() == QDialog::Accepted;
    // Asked only now, so that a No sends nothing: the key at the index is replaced only on Yes.
    if (!finished || (run.attributes.store && !keys::ConfirmFreeIndex(c.s, c.ui, run.attributes.index))) {
        // A cancelled wizard or a No to the index question logs the cancel line and sends nothing
        // to the machine.
        c.ui.OutputLine("【合成新密钥 - 取消】", OutputKind::FollowUp);
        return;
    }
    // Trimming to the count also drops components filled before the count was lowered with Back;
    // with 5 entered and then 3 chosen, slots 4 and 5 go.
    run.components.resize(static_cast<std::size_t>(run.attributes.components));
    keys::GeneratedKey key;
    uint32_t rv;
    {
        BusyScope busy("正在合成密钥…");
        rv = keys::ComposeKey(c.s, run.attributes, run.components, &key);
    }
    // The result dialog opens for both outcomes; on failure it shows the status and whatever key
    // holds.
    CKeySymmCmps3Dlg result(rv, key, parent);
    result.exec();
    c.ui.OutputLine(rv == 0 ? std::string("【合成新密钥 - 成功】") : Printf("【合成密钥 - 失败】，[0X%08X]", rv),
                    OutputKind::FollowUp);
}

}  // namespace keldor
