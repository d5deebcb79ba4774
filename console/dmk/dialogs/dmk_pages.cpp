/*
 * Builds the wizard pages for DMK setup, operator authorization, DMK export and backup in code,
 * each a CDmkPage whose widgets carry object names. The pages hold little flow logic.
 * initializePage calls the matching dmk or backup Enter function on State(), and validatePage or a
 * button slot calls the flow step with Ctx() and State() (and run_ where the step takes it).
 * Almost every handler ends with Apply(). Step results and booleans decide only which buttons are
 * enabled and which labels change. The component page clears its secret fields when entered, left,
 * or finished.
 */
#include "console/dmk/dialogs/dmk_pages.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "console/backup/backup_flows.h"
#include "console/dmk/auth_flows.h"
#include "console/dmk/dmk_export.h"

namespace keldor {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The label is created without a parent; adding it to a layout hands it to the widget that layout
// belongs to, which then owns it.
QLabel* Label(const QString& text, const char* name, QLayout* layout) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    layout->addWidget(label);
    return label;
}

// Same ownership as Label: the button ends up owned by the layout's widget.
QPushButton* Button(const QString& text, const char* name, QLayout* layout) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    layout->addWidget(button);
    return button;
}

// Items follow kMechanisms order, so a combo index is an index into that table;
// CurrentMechanismIndex sets it and ApplyMechanism reads it.
QComboBox* MechanismCombo() {
    auto* combo = new QComboBox;
    combo->setObjectName("mechanismCombo");
    for (const dmk::Mechanism& m : dmk::kMechanisms) combo->addItem(m.comboText);
    return combo;
}


}  // namespace

// --- component count ---

CComponentCountPage::CComponentCountPage(const QString& title, const QString& prompt) : CDmkPage(title) {
    auto* layout = new QHBoxLayout(this);
    Label(prompt, "promptLabel", layout);
    countEdit = new QLineEdit;
    countEdit->setObjectName("countEdit");
    // One character fits the single-digit range [2 - 8]; AcceptComponentCount checks the value
    // itself when the page is left.
    countEdit->setMaxLength(1);
    layout->addWidget(countEdit);
    Label("[ 2 - 8 ]", "rangeLabel", layout);
}

void CComponentCountPage::initializePage() {
    // Back and Next are set before Apply so the wizard shows both on entry.
    State().buttons = dmk::kBackNext;
    Apply();
}

bool CComponentCountPage::validatePage() {
    return dmk::AcceptComponentCount(Ctx(), State(), countEdit->text().toStdString());
}

// --- making components ---

CLmkInit2Dlg::CLmkInit2Dlg() : CDmkPage("原始初始化 - 第二步") {
    auto* layout = new QVBoxLayout(this);
    numberLabel = Label("", "numberLabel", layout);
    auto* form = new QFormLayout;
    secretEdit = new QLineEdit;
    secretEdit->setObjectName("secretEdit");
    confirmEdit = new QLineEdit;
    confirmEdit->setObjectName("confirmEdit");
    for (QLineEdit* e : {secretEdit, confirmEdit}) {
        // Both fields are masked and capped at 32 characters, the top of the 8 to 32 range the
        // page states.
        e->setEchoMode(QLineEdit::Password);
        e->setMaxLength(32);
    }
    form->addRow("输入秘密值：", secretEdit);
    form->addRow("确认输入：", confirmEdit);
    layout->addLayout(form);
    Label("( 8 - 32个任意字符 )", "lengthLabel", layout);
    auto* row = new QHBoxLayout;
    randomButton = Button("随机秘密值", "randomButton", row);
    makeButton = Button("产生成份UKEY", "makeButton", row);
    layout->addLayout(row);
    connect(randomButton, &QPushButton::clicked, this, [this] {
        // Both fields get the same marker so the confirmation matches; MakeComponentKey receives
        // the marker as the typed text.
        secretEdit->setText(dmk::kRandomSecretMarker);
        confirmEdit->setText(dmk::kRandomSecretMarker);
    });
    connect(makeButton, &QPushButton::clicked, this, &CLmkInit2Dlg::Make);
}

void CLmkInit2Dlg::initializePage() {
    dmk::EnterComponentPage(State());
    // State().number is the component that Make will produce next.
    numberLabel->setText(QString("制作第%1个成份UKEY").arg(State().number));
    makeButton->setEnabled(true);
    // Fields are emptied on every entry, so a secret typed on an earlier visit is never
    // resubmitted.
    ClearSecrets();
    Apply();
}

void CLmkInit2Dlg::ClearSecrets() {
    secretEdit->clear();
    confirmEdit->clear();
}

// Going Back empties the secrets as well, so the fields are empty whichever way the page is left.
void CLmkInit2Dlg::cleanupPage() { ClearSecrets(); }

bool CLmkInit2Dlg::validatePage() {
    // Next always succeeds here; whether components are done is governed by the buttons the flow
    // sets through State().
    ClearSecrets();
    return true;
}

void CLmkInit2Dlg::Make() {
    dmk::Step step;
    {
        secret::Bytes secretText = FieldSecret(secretEdit);
        secret::Bytes confirm = FieldSecret(confirmEdit);
        step = dmk::MakeComponentKey(Ctx(), State(), run_, secretText, confirm);
    }
    // On Done the fields are cleared and the label shows the new State().number; on Finished the
    // fields are cleared and Make is disabled. Any other step keeps the typed text so it can be
    // tried again.
    if (step == dmk::Step::Done || step == dmk::Step::Finished) ClearSecrets();
    if (step == dmk::Step::Finished) makeButton->setEnabled(false);
    if (step == dmk::Step::Done) numberLabel->setText(QString("制作第%1个成份UKEY").arg(State().number));
    Apply();
}

// --- importing components ---

CImportPage::CImportPage(dmk::InitKind kind, const QString& title, const QString& buttonText)
    : CDmkPage(title), kind_(kind) {
    auto* layout = new QVBoxLayout(this);
    numberLabel = Label("", "numberLabel", layout);
    importButton = Button(buttonText, "importButton", layout);
    connect(importButton, &QPushButton::clicked, this, &CImportPage::Import);
}

void CImportPage::ShowNumber() { numberLabel->setText(QString("导入第%1个成份UKEY").arg(State().number)); }

void CImportPage::initializePage() {
    // The button is usable only when EnterImportPage reports that importing may go on.
    importButton->setEnabled(dmk::EnterImportPage(Ctx(), State(), kind_));
    ShowNumber();
    Apply();
}

void CImportPage::Import() {
    dmk::Step step = dmk::ImportComponentKey(Ctx(), State(), kind_);
    // Finished disables importing; Done shows the next component number; other steps leave the
    // page as it was.
    if (step == dmk::Step::Finished) importButton->setEnabled(false);
    if (step == dmk::Step::Done) ShowNumber();
    Apply();
}

// --- composing ---

CComposePage::CComposePage(const QString& title) : CDmkPage(title) {
    auto* layout = new QVBoxLayout(this);
    makeRadio = new QRadioButton("制作开机卡");
    makeRadio->setObjectName("makeRadio");
    skipRadio = new QRadioButton("不制作开机卡");
    skipRadio->setObjectName("skipRadio");
    layout->addWidget(makeRadio);
    layout->addWidget(skipRadio);
    // Make is the default. The two radios share a parent and are exclusive, so toggled fires with
    // false when skip is chosen, and ChooseComposeMode sees both choices.
    makeRadio->setChecked(true);
    composeButton = Button("合成DMK", "composeButton", layout);
    connect(makeRadio, &QRadioButton::toggled, this, [this](bool make) {
        dmk::ChooseComposeMode(State(), make);
        // Composing is offered only while making a boot key is chosen and State().composed is not
        // yet set, so one DMK is not composed twice.
        composeButton->setEnabled(make && !State().composed);
        Apply();
    });
    connect(composeButton, &QPushButton::clicked, this, [this] {
        // The button is disabled only when ComposeDmkStep returns true; after a failure it can be
        // pressed again.
        if (dmk::ComposeDmkStep(Ctx(), State())) composeButton->setEnabled(false);
        Apply();
    });
}

void CComposePage::initializePage() {
    dmk::EnterComposePage(State());
    composeButton->setEnabled(makeRadio->isChecked() && !State().composed);
    // On a revisit with skip already checked no toggled signal arrives, so the skip choice is
    // written into State() again here.
    if (!makeRadio->isChecked()) dmk::ChooseComposeMode(State(), false);
    Apply();
}

bool CComposePage::validatePage() {
    // Set only when moving forward, never on Back.
    State().pastCompose = true;
    return true;
}

// --- mechanism ---

CMechanismPage::CMechanismPage(const QString& title) : CDmkPage(title) {
    auto* layout = new QFormLayout(this);
    mechanismCombo = MechanismCombo();
    layout->addRow("授权机制：", mechanismCombo);
}

void CMechanismPage::initializePage() {
    // The current mechanism is preselected before EnterMechanismPage sets the page state.
    mechanismCombo->setCurrentIndex(dmk::CurrentMechanismIndex(Ctx(), State()));
    dmk::EnterMechanismPage(State());
    Apply();
}

bool CMechanismPage::validatePage() {
    // Apply runs whether or not the mechanism was taken, so a refusal still updates the wizard.
    // False keeps the wizard on this page.
    bool ok = dmk::ApplyMechanism(Ctx(), State(), mechanismCombo->currentIndex());
    Apply();
    return ok;
}

// --- authorization keys ---

CAuthKeyPage::CAuthKeyPage(const QString& title, const QString& buttonText, bool factory)
    : CDmkPage(title), factory_(factory) {
    auto* layout = new QVBoxLayout(this);
    titleLabel = Label("", "titleLabel", layout);
    promptLabel = Label("", "promptLabel", layout);
    makeButton = Button(buttonText, "makeButton", layout);
    connect(makeButton, &QPushButton::clicked, this, &CAuthKeyPage::Make);
}

void CAuthKeyPage::Show(const dmk::AuthKeyPage& page) {
    titleLabel->setText(Q(page.title));
    promptLabel->setText(Q(page.prompt));
    makeButton->setEnabled(page.enabled);
}

void CAuthKeyPage::initializePage() {
    // Title, prompt and button state all come from the AuthKeyPage that EnterAuthKeyPage returns
    // for this kind of page.
    Show(dmk::EnterAuthKeyPage(State(), factory_));
    Apply();
}

void CAuthKeyPage::Make() {
    // The page's current texts seed the struct. MakeAuthorizationKey may rewrite them, and they
    // are shown again only on Done or Finished.
    dmk::AuthKeyPage page{titleLabel->text().toStdString(), promptLabel->text().toStdString(), true};
    dmk::Step step = dmk::MakeAuthorizationKey(Ctx(), State(), run_, factory_, &page);
    if (step == dmk::Step::Done || step == dmk::Step::Finished) Show(page);
    Apply();
}

// Leaving is allowed only once the flow has set State().buttons.finish.
bool CAuthKeyPage::validatePage() { return State().buttons.finish; }

// --- restore: the authorization choice ---

CLmkImp4Dlg::CLmkImp4Dlg(int syncPageId, int makePageId)
    : CDmkPage("恢复初始化 - 第四步"), syncPageId_(syncPageId), makePageId_(makePageId) {
    auto* layout = new QVBoxLayout(this);
    Label("确定授权机制", "headingLabel", layout);
    syncRadio = new QRadioButton("同步授权信息");
    syncRadio->setObjectName("syncRadio");
    newRadio = new QRadioButton("制作新的授权UKEY");
    newRadio->setObjectName("newRadio");
    layout->addWidget(syncRadio);
    Label("热备的密码机可共用一套授权UKEY，仅需同步授权信息即可。", "syncHint", layout);
    layout->addWidget(newRadio);
    mechanismCombo = MechanismCombo();
    layout->addWidget(mechanismCombo);
    syncRadio->setChecked(true);
    // Sync is the default, so the combo starts disabled and follows the new-keys radio from then
    // on.
    mechanismCombo->setEnabled(false);
    connect(newRadio, &QRadioButton::toggled, mechanismCombo, &QWidget::setEnabled);
}

void CLmkImp4Dlg::initializePage() {
    // The current mechanism is preselected even while the combo is disabled, so choosing new keys
    // starts from it.
    mechanismCombo->setCurrentIndex(dmk::CurrentMechanismIndex(Ctx(), State()));
    State().buttons = dmk::kBackNext;
    Apply();
}

bool CLmkImp4Dlg::validatePage() {
    // Synchronising changes no mechanism now; the choice only decides the route in nextId.
    if (syncRadio->isChecked()) return true;
    bool ok = dmk::ApplyMechanism(Ctx(), State(), mechanismCombo->currentIndex());
    Apply();
    return ok;
}

// The next page follows the radio: the sync page id or the key-making page id given to the
// constructor.
int CLmkImp4Dlg::nextId() const { return syncRadio->isChecked() ? syncPageId_ : makePageId_; }

// --- restore: synchronisation ---

CLmkImp6Dlg::CLmkImp6Dlg() : CDmkPage("恢复初始化 - 第五步") {
    auto* layout = new QVBoxLayout(this);
    Label("插入有效授权卡，并输入口令：", "promptLabel", layout);
    syncButton = Button("同步开始", "syncButton", layout);
    connect(syncButton, &QPushButton::clicked, this, [this] {
        // Disabled only after a successful synchronisation; a failure leaves it usable for another
        // try.
        if (dmk::SynchronizeAuthorization(Ctx(), State())) syncButton->setEnabled(false);
        Apply();
    });
}

void CLmkImp6Dlg::initializePage() {
    dmk::EnterSyncPage(State());
    // Re-enabled on each entry, so returning to the page allows another synchronisation.
    syncButton->setEnabled(true);
    Apply();
}

// --- factory step 1 ---

CLmkTest1Dlg::CLmkTest1Dlg() : CDmkPage("出厂初始化 - 第一步") {
    auto* layout = new QVBoxLayout(this);
    Label("向密码机导入标准测试用设备主密钥；", "line1", layout);
    Label("测试主密钥的工作模式下，不制作开机UKEY；", "line2", layout);
}

void CLmkTest1Dlg::initializePage() {
    State().buttons = dmk::kBackNext;
    Apply();
}

bool CLmkTest1Dlg::validatePage() {
    // Factory initialization runs when Next is pressed on this page, not on entry; a failure keeps
    // the wizard here.
    bool ok = dmk::FactoryInitializeStep(Ctx(), State());
    Apply();
    return ok;
}

// --- operator authorization ---

CAuthVrfyCardDlg::CAuthVrfyCardDlg() : CDmkPage("验证授权UKEY") {
    auto* layout = new QVBoxLayout(this);
    mechanismLabel = Label("", "mechanismLabel", layout);
    promptLabel = Label("", "promptLabel", layout);
}

void CAuthVrfyCardDlg::initializePage() {
    mechanismLabel->setText(QString("密码机的当前授权机制：%1").arg(dmk::MechanismLabel(State().mechanism)));
    // The prompt is built from State().number before EnterVerificationPage changes the buttons.
    promptLabel->setText(Q(dmk::VerificationPrompt(State())));
    dmk::EnterVerificationPage(State());
    Apply();
}

bool CAuthVrfyCardDlg::validatePage() {
    bool ok = dmk::VerifyAuthorizationKeyStep(Ctx(), State());
    Apply();
    return ok;
}

CAuthCategoryDlg::CAuthCategoryDlg() : CDmkPage("分类授权") {
    auto* layout = new QFormLayout(this);
    for (int i = 0; i < dmk::kCategoryCount; ++i) {
        const dmk::Category& cat = dmk::kCategories[static_cast<std::size_t>(i)];
        auto* combo = new QComboBox;
        // Object names carry the category index, matching the combos and hints arrays.
        combo->setObjectName(QString("categoryCombo%1").arg(i));
        for (const dmk::Duration& d : dmk::kDurations) combo->addItem(d.text);
        // Every category starts on kKeepAsIs, so Finish without changes sends the keep value for
        // all of them.
        combo->setCurrentIndex(dmk::kKeepAsIs);
        auto* hint = new QLabel(cat.hint);
        hint->setObjectName(QString("categoryHint%1").arg(i));
        auto* row = new QHBoxLayout;
        row->addWidget(combo);
        row->addWidget(hint);
        layout->addRow(QString("%1 - %2").arg(cat.group, cat.name), row);
        combos[static_cast<std::size_t>(i)] = combo;
        hints[static_cast<std::size_t>(i)] = hint;
    }
}

void CAuthCategoryDlg::initializePage() {
    const int feature = Ctx().s.deviceFeatureCode;
    for (int i = 0; i < dmk::kCategoryCount; ++i) {
        // Combo and hint are enabled separately, each by its own rule for the device feature code.
        combos[static_cast<std::size_t>(i)]->setEnabled(dmk::CategoryChangeable(i, feature));
        hints[static_cast<std::size_t>(i)]->setEnabled(dmk::CategoryHintEnabled(i, feature));
    }
    dmk::EnterCategoryPage(State());
    Apply();
}

bool CAuthCategoryDlg::validatePage() {
    std::array<int, dmk::kCategoryCount> choices{};
    for (int i = 0; i < dmk::kCategoryCount; ++i)
        choices[static_cast<std::size_t>(i)] = combos[static_cast<std::size_t>(i)]->currentIndex();
    bool ok = dmk::AuthorizeCategoriesStep(Ctx(), State(), choices);
    Apply();
    return ok;
}

// --- export ---

CDevExportDMKDlg::CDevExportDMKDlg() : CDmkPage("导出DMK成份 - 第一步") {
    auto* layout = new QHBoxLayout(this);
    Label("请输入成份UKEY数目：", "promptLabel", layout);
    // Starts at 2, the lowest count allowed; AcceptExportCount checks the typed value.
    countEdit = new QLineEdit("2");
    countEdit->setObjectName("countEdit");
    layout->addWidget(countEdit);
    Label("[2-8]", "rangeLabel", layout);
}

void CDevExportDMKDlg::initializePage() {
    dmk::EnterExportCountPage(State());
    Apply();
}

bool CDevExportDMKDlg::validatePage() {
    return dmk::AcceptExportCount(Ctx(), State(), countEdit->text().toStdString());
}

CIcOprDlg::CIcOprDlg(Operation operation, int number)
    : CDmkPage("UKEY操作"), operation_(operation), number_(number) {
    auto* layout = new QVBoxLayout(this);
    headingLabel = Label("", "headingLabel", layout);
    promptLabel = Label("", "promptLabel", layout);
    // The key's PIN is asked by the key picker; the field stays for the layout of the page.
    pinEdit = new QLineEdit;
    pinEdit->setObjectName("pinEdit");
    pinEdit->setEchoMode(QLineEdit::Password);
    // Hidden, so it never takes input but keeps its place in the layout.
    pinEdit->hide();
    layout->addWidget(pinEdit);
    // Shown the same for every operation, whatever the heading and prompt say.
    hintLabel = Label("点击下一步选择UKEY进行制作", "hintLabel", layout);
    layout->addStretch();
}

void CIcOprDlg::Show() {
    CMainWizard* frame = Frame();
    switch (operation_) {
        case Operation::ExportDmk:
            // A number past componentCount means every component has been exported; with 3
            // components, number 4 shows the finished prompt.
            headingLabel->setText(Q(dmk::ExportHeading(State())));
            promptLabel->setText(State().number > State().componentCount ? QString("制作完成，点击'完成'按钮")
                                                                         : Q(dmk::ExportPrompt(State())));
            break;
        case Operation::MakeShare:
            headingLabel->setText(Q(backup::MakeShareTitle()));
            promptLabel->setText(Q(backup::MakeSharePrompt(number_)));
            break;
        case Operation::ReadShare:
            headingLabel->setText(Q(backup::ReadShareTitle()));
            promptLabel->setText(Q(backup::ReadSharePrompt(number_)));
            break;
        case Operation::WriteStorage:
            // Storage texts come from the wizard's shared BackupRun, so they follow the keys
            // written so far.
            headingLabel->setText(Q(backup::StorageTitle(frame->Backup())));
            promptLabel->setText(Q(backup::StoragePrompt(frame->Backup())));
            break;
        case Operation::ReadStorage:
            headingLabel->setText(Q(backup::ReadStorageTitle()));
            promptLabel->setText(Q(backup::ReadStoragePrompt(frame->Restore())));
            break;
    }
}

void CIcOprDlg::initializePage() {
    CMainWizard* frame = Frame();
    switch (operation_) {
        case Operation::ExportDmk: dmk::EnterExportPage(State()); break;
        // Share pages pass number_, the share this page handles; the other operations take their
        // position from the shared run.
        case Operation::MakeShare: backup::EnterMakeSharePage(State(), number_); break;
        case Operation::ReadShare: backup::EnterReadSharePage(State(), number_); break;
        case Operation::WriteStorage: backup::EnterStoragePage(State(), frame->Backup()); break;
        case Operation::ReadStorage: backup::EnterReadStoragePage(State(), frame->Restore()); break;
    }
    Show();
    Apply();
}

bool CIcOprDlg::validatePage() {
    // Finish comes here too: it ends the wizard once every key is written (or read).
    CMainWizard* frame = Frame();
    backup::BackupRun& saving = frame->Backup();
    backup::RestoreRun& restoring = frame->Restore();
    dmk::Step step = dmk::Step::Stay;
    switch (operation_) {
        case Operation::ExportDmk:
            // Once every component is exported, Finish ends the wizard. Otherwise one key is
            // exported, its result is not kept, and the page stays for the next key.
            if (State().number > State().componentCount) return true;
            dmk::ExportComponentKey(Ctx(), State(), run_);
            break;
        case Operation::MakeShare: step = backup::MakeShare(Ctx(), State(), saving, number_); break;
        case Operation::ReadShare: step = backup::ReadShare(Ctx(), State(), restoring, number_); break;
        case Operation::WriteStorage:
            // A storageNext past the last group means every storage key is written, so Finish ends
            // the wizard.
            if (saving.storageNext >= static_cast<int>(saving.groups.size())) return true;
            backup::WriteStorageKey(Ctx(), State(), saving);
            break;
        case Operation::ReadStorage:
            // Once the restore run is complete, Finish ends the wizard; otherwise one more key is
            // read into the target chosen on the frame.
            if (restoring.complete) return true;
            backup::ReadStorageKey(Ctx(), State(), restoring, frame->chooseTarget);
            break;
    }
    Show();
    Apply();
    // A share page is done with its one key: the wizard moves on.
    const bool share = operation_ == Operation::MakeShare || operation_ == Operation::ReadShare;
    // Only share pages move on, and only when their step gave Done or Finished and State().gone is
    // not set. Every other page stays to handle its next key.
    return share && !State().gone && (step == dmk::Step::Done || step == dmk::Step::Finished);
}

// On storage pages Back may move within the page; true means the page handled Back itself and
// redrew. False lets the wizard go back as usual.
bool CIcOprDlg::BackStays() {
    CMainWizard* frame = Frame();
    bool stays = false;
    if (operation_ == Operation::WriteStorage) stays = backup::StorageBack(State(), frame->Backup());
    if (operation_ == Operation::ReadStorage) stays = backup::ReadStorageBack(State(), frame->Restore());
    if (!stays) return false;
    Show();
    Apply();
    return true;
}

int CIcOprDlg::nextId() const {
    // The export and the key-storage pages end their wizards; a share page is followed by the next.
    if (operation_ == Operation::MakeShare || operation_ == Operation::ReadShare) return CDmkPage::nextId();
    // -1 marks this page as the wizard's last, so its button is Finish and validatePage decides
    // when it ends.
    return -1;
}

}  // namespace keldor
