/*
 * Builds the initialization, authorization and export wizards from their pages and runs each one
 * modally between its flow's Begin and End calls. A wizard is shown only once Begin succeeds, and
 * End always learns whether it was accepted. The first and factory wizards put the caution page
 * first and number their pages in order, while the restore wizard uses fixed ids so its choice
 * page can branch to synchronisation or key making. The file also holds the authorization status
 * dialog, which refills its table after each refresh or cancellation that succeeds, and the
 * key-use PIN dialog.
 */
#include "console/dmk/dialogs/dmk_wizards.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "console/dmk/dialogs/dmk_pages.h"
#include "console/dmk/dmk_export.h"
#include "console/shell/secure_caution_dlg.h"

namespace keldor {

namespace {

// The ids of the restore pages: the choice page needs to know where each choice goes.
enum RestorePage { kCaution, kCount, kImport, kCompose, kChoice, kMake, kSync };

// The shared start of the first and factory wizards: the caution page takes id 0, so the pages
// added after it count on from 1.
std::unique_ptr<CMainWizard> Frame(dmk::Context& c, QWidget* parent) {
    auto w = std::make_unique<CMainWizard>(c, parent);
    w->addPage(new CSecureCautionDlg(c.ui, c.s));
    return w;
}

// If Begin refuses, no wizard is built. Otherwise End runs whatever the outcome, with the wizard's
// state and finished true only for Accepted, so a cancelled run is ended through the flow too.
void RunInitialization(dmk::Context& c, dmk::InitKind kind, QWidget* parent,
                       std::unique_ptr<CMainWizard> (*make)(dmk::Context&, QWidget*)) {
    if (!dmk::BeginInitialization(c, kind)) return;
    auto wizard = make(c, parent);
    bool finished = wizard->exec() == QDialog::Accepted;
    dmk::EndInitialization(c, kind, wizard->State(), finished);
}

}  // namespace

std::unique_ptr<CMainWizard> MakeFirstInitializationWizard(dmk::Context& c, QWidget* parent) {
    auto w = Frame(c, parent);
    w->addPage(new CLmkInit1Dlg);
    w->addPage(new CLmkInit2Dlg);
    w->addPage(new CLmkInit3Dlg);
    w->addPage(new CLmkInit4Dlg);
    w->addPage(new CLmkInit5Dlg);
    w->addPage(new CLmkInit6Dlg);
    return w;
}

// Pages are placed by explicit ids because CLmkImp4Dlg must be told both branch targets. kMake
// comes before kSync, but both pages return nextId -1, so neither leads into the other.
std::unique_ptr<CMainWizard> MakeRestoreInitializationWizard(dmk::Context& c, QWidget* parent) {
    auto w = std::make_unique<CMainWizard>(c, parent);
    w->setPage(kCaution, new CSecureCautionDlg(c.ui, c.s));
    w->setPage(kCount, new CLmkImp1Dlg);
    w->setPage(kImport, new CLmkImp2Dlg);
    w->setPage(kCompose, new CLmkImp3Dlg);
    // The constructor takes the sync target first, then the make target.
    w->setPage(kChoice, new CLmkImp4Dlg(kSync, kMake));
    w->setPage(kMake, new CLmkImp5Dlg);
    w->setPage(kSync, new CLmkImp6Dlg);
    return w;
}

std::unique_ptr<CMainWizard> MakeFactoryInitializationWizard(dmk::Context& c, QWidget* parent) {
    auto w = Frame(c, parent);
    w->addPage(new CLmkTest1Dlg);
    w->addPage(new CLmkTest2Dlg);
    w->addPage(new CLmkTest3Dlg);
    return w;
}

// The state starts at key number 1 with the given mechanism, and one verification page is added
// per key VerificationsFor asks. For example, 2 gives ids 0 and 1 to the keys and id 2 to the
// categories; a count of 0 or less leaves only the category page.
std::unique_ptr<CMainWizard> MakeAuthorizationWizard(dmk::Context& c, int mechanism, QWidget* parent) {
    auto w = std::make_unique<CMainWizard>(c, parent);
    w->State().mechanism = mechanism;
    w->State().number = 1;
    for (int i = 0; i < dmk::VerificationsFor(mechanism); ++i) w->addPage(new CAuthVrfyCardDlg);
    w->addPage(new CAuthCategoryDlg);
    return w;
}

std::unique_ptr<CMainWizard> MakeDmkExportWizard(dmk::Context& c, QWidget* parent) {
    auto w = std::make_unique<CMainWizard>(c, parent);
    w->addPage(new CDevExportDMKDlg);
    w->addPage(new CIcOprDlg(CIcOprDlg::Operation::ExportDmk));
    return w;
}

void RunFirstInitialization(dmk::Context& c, QWidget* parent) {
    RunInitialization(c, dmk::InitKind::First, parent, &MakeFirstInitializationWizard);
}

void RunRestoreInitialization(dmk::Context& c, QWidget* parent) {
    RunInitialization(c, dmk::InitKind::Restore, parent, &MakeRestoreInitializationWizard);
}

void RunFactoryInitialization(dmk::Context& c, QWidget* parent) {
    RunInitialization(c, dmk::InitKind::Factory, parent, &MakeFactoryInitializationWizard);
}

void RunOperatorAuthorization(dmk::Context& c, QWidget* parent) {
    // Begin fills this scratch state only so the mechanism can be read. The wizard keeps its own
    // state, and End is told just whether the wizard was accepted.
    dmk::WizardState probe;
    if (!dmk::BeginOperatorAuthorization(c, probe)) return;
    auto wizard = MakeAuthorizationWizard(c, probe.mechanism, parent);
    dmk::EndOperatorAuthorization(c, wizard->exec() == QDialog::Accepted);
}

void RunDmkExport(dmk::Context& c, QWidget* parent) {
    // Same pattern as the other commands: nothing is shown unless Begin succeeds, and End always
    // receives the outcome.
    if (!dmk::BeginDmkExport(c)) return;
    auto wizard = MakeDmkExportWizard(c, parent);
    dmk::EndDmkExport(c, wizard->exec() == QDialog::Accepted);
}

// --- status ---

CAuthStatusDlg::CAuthStatusDlg(dmk::Context& c, QWidget* parent) : QDialog(parent), c_(c) {
    Build();
    // If reading the status fails, the label keeps its bare prefix and the table stays empty, but
    // the dialog is still built and shown.
    if (dmk::OpenAuthorizationStatus(c_, view_)) {
        mechanismLabel->setText(QString("授权控制机制：%1").arg(dmk::MechanismLabel(view_.mode)));
        Fill();
    }
}

// Uses the given view as it stands, without OpenAuthorizationStatus, so the table shows only what
// was passed in.
CAuthStatusDlg::CAuthStatusDlg(dmk::Context& c, const dmk::AuthStatusView& shown, QWidget* parent)
    : QDialog(parent), c_(c), view_(shown) {
    Build();
    mechanismLabel->setText(QString("授权控制机制：%1").arg(dmk::MechanismLabel(view_.mode)));
    Fill();
}

void CAuthStatusDlg::Build() {
    setObjectName("CAuthStatusDlg");
    setWindowTitle("当前授权状态");
    auto* layout = new QVBoxLayout(this);
    mechanismLabel = new QLabel("授权控制机制：");
    mechanismLabel->setObjectName("mechanismLabel");
    layout->addWidget(mechanismLabel);
    list = new QTableWidget(0, 4);
    list->setObjectName("statusList");
    list->setHorizontalHeaderLabels({"索引", "主类", "子类", "剩余有效时间(分)"});
    // The widths are in pixels, one per column; the count of 4 here must match the four cells Fill
    // writes per row.
    const int widths[] = {40, 70, 100, 120};
    for (int i = 0; i < 4; ++i) list->setColumnWidth(i, widths[i]);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    layout->addWidget(list);
    auto* row = new QHBoxLayout;
    refreshButton = new QPushButton("刷新");
    refreshButton->setObjectName("refreshButton");
    cancelButton = new QPushButton("取消授权");
    cancelButton->setObjectName("cancelButton");
    row->addWidget(refreshButton);
    row->addWidget(cancelButton);
    layout->addLayout(row);
    resize(400, 320);
    connect(refreshButton, &QPushButton::clicked, this, [this] {
        // The table is refilled only when the refresh reports success; otherwise the old rows
        // stay.
        if (dmk::RefreshAuthorizationStatus(c_, view_)) Fill();
    });
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        // Fill inserts view_.rows in order, so each selected table row number is also the index of
        // its entry in view_.rows. Those indices go to CancelSelectedAuthorization, and the table
        // is refilled only if it succeeds.
        std::vector<int> rows;
        for (const QModelIndex& index : list->selectionModel()->selectedRows()) rows.push_back(index.row());
        if (dmk::CancelSelectedAuthorization(c_, view_, rows)) Fill();
    });
}

void CAuthStatusDlg::Fill() {
    // Clearing to zero rows first keeps rows of an earlier view from lingering. Each entry's
    // category indexes kCategories to give the group and name columns.
    list->setRowCount(0);
    for (const dmk::StatusRow& r : view_.rows) {
        const dmk::Category& cat = dmk::kCategories[static_cast<std::size_t>(r.category)];
        int row = list->rowCount();
        list->insertRow(row);
        const QString cells[] = {QString::number(r.number), cat.group, cat.name, QString::fromStdString(r.remaining)};
        for (int i = 0; i < 4; ++i) list->setItem(row, i, new QTableWidgetItem(cells[i]));
    }
}

// --- key-use PIN ---

CAUTHPRIKEY::CAUTHPRIKEY(dmk::Context& c, const QString& keyIndex, const QString& keyType, QWidget* parent)
    : QDialog(parent), c_(c), index_(keyIndex), type_(keyType) {
    setObjectName("CAUTHPRIKEY");
    setWindowTitle("私钥权限设置");
    auto* form = new QFormLayout(this);
    auto* indexEdit = new QLineEdit(keyIndex);
    indexEdit->setObjectName("indexEdit");
    indexEdit->setReadOnly(true);
    auto* typeEdit = new QLineEdit(keyType);
    typeEdit->setObjectName("typeEdit");
    typeEdit->setReadOnly(true);
    pinEdit = new QLineEdit;
    pinEdit->setObjectName("pinEdit");
    confirmEdit = new QLineEdit;
    confirmEdit->setObjectName("confirmEdit");
    for (QLineEdit* e : {pinEdit, confirmEdit}) {
        e->setEchoMode(QLineEdit::Password);
        e->setMaxLength(16);
    }
    form->addRow("密钥索引:", indexEdit);
    form->addRow("密钥类型:", typeEdit);
    form->addRow("输入PIN码:", pinEdit);
    form->addRow("确认PIN码:", confirmEdit);
    form->addRow("", new QLabel("[0 - 16个字符]"));
    saveButton = new QPushButton("保存");
    saveButton->setObjectName("saveButton");
    form->addRow(saveButton);
    connect(saveButton, &QPushButton::clicked, this, &CAUTHPRIKEY::Save);
}

void CAUTHPRIKEY::Save() {
    bool saved;
    {
        secret::Bytes pin = FieldSecret(pinEdit);
        secret::Bytes confirm = FieldSecret(confirmEdit);
        // SaveKeyUsePin writes pinSet_ through the pointer, which PinSet reports after exec().
        saved = dmk::SaveKeyUsePin(c_, index_.toStdString(), type_.toStdString(), pin, confirm, &pinSet_);
    }
    if (saved) {
        pinEdit->clear();
        confirmEdit->clear();
        accept();
    }
}

}  // namespace keldor
