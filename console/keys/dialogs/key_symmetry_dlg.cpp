/*
 * Lists the machine's symmetric keys and runs the commands on them: refresh, generate, compose,
 * delete, clear all, export the list, and ZMK-protected export and import. rows_ holds the last
 * complete list, and Fill redraws the table from it while keeping the chosen keys selected by
 * index. Compose and both ZMK commands pass AuthorizationGate first, and wide-label devices hide
 * those three buttons. Refresh replaces the list only when the whole read succeeded.
 */
#include "console/keys/dialogs/key_symmetry_dlg.h"

#include <QApplication>
#include <QProgressDialog>
#include <QTimer>
#include <algorithm>
#include <set>

#include "console/keys/dialogs/key_symm_cmps.h"
#include "console/keys/dialogs/key_symm_gen_dlg.h"
#include "console/keys/dialogs/key_table.h"
#include "console/keys/dialogs/symm_zmk_ex_dlg.h"
#include "console/session/printf.h"
#include "console/shell/qt_ui.h"
#include "ui_key_symmetry_dlg.h"

namespace keldor {

CKeySymmetryDlg::CKeySymmetryDlg(SessionState& session, UiPort& ui, UKeyList& keys, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CKeySymmetryDlg>()), session_(session), ui_(ui), keys_(keys) {
    m_ui->setupUi(this);
    SetUpKeyTable(m_ui->keyTable, keys::SymmetricHeadings(WideLabel()),
                  WideLabel() ? std::vector<int>{40, 55, 150, 140, 140} : std::vector<int>{40, 80, 55, 110, 120, 120});
    if (WideLabel()) {
        m_ui->composeButton->hide();
        m_ui->zmkExportButton->hide();
        m_ui->zmkImportButton->hide();
    }
    connect(m_ui->refreshButton, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(m_ui->generateButton, &QPushButton::clicked, this, &CKeySymmetryDlg::OpenGenerate);
    connect(m_ui->composeButton, &QPushButton::clicked, this, &CKeySymmetryDlg::OpenCompose);
    connect(m_ui->deleteButton, &QPushButton::clicked, this, &CKeySymmetryDlg::DeleteSelected);
    connect(m_ui->clearButton, &QPushButton::clicked, this, &CKeySymmetryDlg::ClearAll);
    connect(m_ui->exportListButton, &QPushButton::clicked, this, &CKeySymmetryDlg::ExportList);
    connect(m_ui->zmkExportButton, &QPushButton::clicked, this, [this] { OpenZmk(true); });
    connect(m_ui->zmkImportButton, &QPushButton::clicked, this, [this] { OpenZmk(false); });
    // The first fill once the window is up, so the administrator sees it while it fills.
    QTimer::singleShot(20, this, [this] { Refresh(); });
}

CKeySymmetryDlg::~CKeySymmetryDlg() = default;

bool CKeySymmetryDlg::WideLabel() const { return session_.deviceFeatureCode == kWideLabelFeature; }

uint32_t CKeySymmetryDlg::Refresh() {
    // Up to 2048 keys, one exchange each: a modal progress keeps the window alive and every other
    // command out until the list is whole.
    QProgressDialog progress("正在读取对称密钥…", "取消", 0, 1, this);
    progress.setObjectName("refreshProgress");
    progress.setWindowTitle("对称密钥管理");
    progress.setWindowModality(Qt::ApplicationModal);
    // The progress window appears only when the read takes longer than 300 ms.
    progress.setMinimumDuration(300);
    std::vector<keys::SymmetricRow> rows;
    // The callback updates the bar and returns true until Cancel is pressed.
    const uint32_t rv = keys::RefreshSymmetricKeys(session_, &rows, [&progress](int done, int total) {
        // A total of 0 keeps the range at 0..1 instead of 0..0.
        progress.setMaximum(total > 0 ? total : 1);
        progress.setValue(done);
        return !progress.wasCanceled();
    });
    progress.reset();
    // On a nonzero status, both rows_ and the table keep the previous list.
    if (rv == 0) {
        rows_ = std::move(rows);
        Fill();
    }
    return rv;
}

void CKeySymmetryDlg::Fill() {
    QTableWidget* table = m_ui->keyTable;
    // Keep the keys chosen (by index), not the row numbers.
    const std::vector<int> chosen = SelectedIndexes();
    table->clearSelection();
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows_) cells.push_back(keys::SymmetricCells(row, WideLabel()));
    FillKeyTable(table, cells);
    for (int r = 0; r < table->rowCount(); ++r) {
        // For example, key 17 chosen at row 3 that moves to row 2 after the refill is selected at
        // row 2. rows_[r] is valid because the table rows were drawn from rows_.
        if (std::find(chosen.begin(), chosen.end(), rows_[static_cast<std::size_t>(r)].index) != chosen.end()) {
            table->selectRow(r);
        }
    }
}

std::vector<int> CKeySymmetryDlg::SelectedIndexes() const {
    std::set<int> rowsChosen;
    for (const QModelIndex& i : m_ui->keyTable->selectionModel()->selectedRows()) rowsChosen.insert(i.row());
    std::vector<int> out;
    for (int r : rowsChosen) {
        // A row without an item in column 0 is skipped.
        if (QTableWidgetItem* item = m_ui->keyTable->item(r, 0)) out.push_back(item->text().toInt());
    }
    return out;
}

void CKeySymmetryDlg::OpenGenerate() {
    CKeySymmGenDlg dlg(session_, ui_, this);
    dlg.exec();
}

void CKeySymmetryDlg::OpenCompose() {
    if (!keys::AuthorizationGate(session_, ui_, keys::Gate::Compose)) return;
    // The context is built from this dialog's references and is used only for the length of this
    // composition.
    dmk::Context c{ui_, session_, keys_};
    RunSymmetricComposition(c, this);
}

void CKeySymmetryDlg::DeleteSelected() {
    bool attempted;
    {
        BusyScope busy("正在删除对称密钥…");
        // The keys are identified by the index in column 0 of each selected row, not by row
        // number.
        attempted = keys::DeleteSymmetricKeys(session_, ui_, SelectedIndexes());
    }
    // Here Refresh's status is not reported, unlike in ClearAll.
    if (attempted) Refresh();
}

void CKeySymmetryDlg::ClearAll() {
    if (!keys::ClearAllSymmetricKeys(session_, ui_)) return;
    if (uint32_t rv = Refresh(); rv != 0) {
        const std::string text = Printf("刷新对称密钥列表，失败 - [0X%08X]", rv);
        ui_.ShowMessage(text, UiIcon::Error);
        ui_.OutputLine(text, OutputKind::Detail);
    }
}

void CKeySymmetryDlg::ExportList() { keys::ExportSymmetricList(ui_, rows_, WideLabel()); }

void CKeySymmetryDlg::OpenZmk(bool exportMode) {
    if (!keys::AuthorizationGate(session_, ui_, exportMode ? keys::Gate::ZmkExport : keys::Gate::ZmkImport)) return;
    CSymmZMKExDlg dlg(session_, ui_, exportMode, this);
    if (exportMode) {
        const std::vector<int> chosen = SelectedIndexes();
        for (const auto& row : rows_) {
            // Only the first chosen key (the lowest selected row) is filled in, and only for
            // export.
            if (!chosen.empty() && row.index == chosen.front()) {
                dlg.Preselect(row.index, row.typeText, row.label);
                break;
            }
        }
    }
    const bool done = dlg.exec() == QDialog::Accepted;
    const char* name = exportMode ? "ZMK保护导出" : "ZMK保护导入";
    ui_.OutputLine(Printf("【%s - %s】", name, done ? "结束" : "取消"), OutputKind::Entry);
    // Only an import that ended with OK reads the list again.
    if (done && !exportMode) Refresh();
}

}  // namespace keldor
