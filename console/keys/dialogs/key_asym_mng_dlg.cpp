/*
 * Lists the machine's asymmetric keys in a table and runs the key commands on them: refresh,
 * generate, delete, clear all, export the list, set PINs, import a key file and request a
 * certificate. rows_ holds the last list read, and Fill redraws the table from it. Each command
 * that changes keys ends in RefreshAfter, which reads the list again and reports a nonzero status.
 * Which buttons show depends on whether the session's feature code is the wide-label one and on
 * which Openers were supplied. In the table, column 0 holds the key index, column 1 the algorithm
 * text and the last column the PIN mark.
 */
#include "console/keys/dialogs/key_asym_mng_dlg.h"

#include <QTimer>
#include <set>

#include "console/keys/dialogs/key_asym_gen_dlg.h"
#include "console/keys/dialogs/key_table.h"
#include "console/session/printf.h"
#include "console/shell/qt_ui.h"
#include "ui_key_asym_mng_dlg.h"

namespace keldor {

CKeyAsymMngDlg::CKeyAsymMngDlg(SessionState& session, UiPort& ui, Openers openers, QWidget* parent)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::CKeyAsymMngDlg>()),
      session_(session),
      ui_(ui),
      openers_(std::move(openers)) {
    m_ui->setupUi(this);
    const bool wide = WideLabel();
    SetUpKeyTable(m_ui->keyTable, keys::AsymmetricHeadings(wide), keys::AsymmetricColumnWidths(wide));
    // Each of these three buttons shows only when its opener is set, and its handler calls that
    // opener without checking it again.
    m_ui->pinButton->setVisible(wide && openers_.keyPin);
    m_ui->importButton->setVisible(!wide && openers_.importFile);
    m_ui->certRequestButton->setVisible(!wide && openers_.certRequest);
    connect(m_ui->refreshButton, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(m_ui->generateButton, &QPushButton::clicked, this, &CKeyAsymMngDlg::OpenGenerate);
    connect(m_ui->deleteButton, &QPushButton::clicked, this, &CKeyAsymMngDlg::DeleteSelected);
    connect(m_ui->clearButton, &QPushButton::clicked, this, &CKeyAsymMngDlg::ClearAll);
    connect(m_ui->exportListButton, &QPushButton::clicked, this,
            [this] { keys::ExportAsymmetricList(ui_, rows_, WideLabel()); });
    connect(m_ui->pinButton, &QPushButton::clicked, this, &CKeyAsymMngDlg::SetPins);
    connect(m_ui->importButton, &QPushButton::clicked, this, &CKeyAsymMngDlg::ImportFile);
    connect(m_ui->certRequestButton, &QPushButton::clicked, this, &CKeyAsymMngDlg::CertRequest);
    // The first read runs from the event loop after the constructor has returned, not during
    // construction.
    QTimer::singleShot(20, this, [this] { Refresh(); });
}

CKeyAsymMngDlg::~CKeyAsymMngDlg() = default;

// Read on every call, so the layout choice follows the session's current feature code.
bool CKeyAsymMngDlg::WideLabel() const { return session_.deviceFeatureCode == kWideLabelFeature; }

uint32_t CKeyAsymMngDlg::Refresh() {
    // The read works on a copy of the current list, so anything RefreshAsymmetricKeys leaves
    // untouched keeps its old contents.
    std::vector<keys::AsymmetricRow> rows = rows_;
    uint32_t rv;
    {
        // The busy indicator lasts only for the machine read and is gone before the table is
        // redrawn.
        BusyScope busy("正在读取非对称密钥…");
        rv = keys::RefreshAsymmetricKeys(session_, ui_, &rows);
    }
    // A failed first map leaves the list as it was; a failed second one shows the RSA keys read.
    rows_ = std::move(rows);
    Fill();
    return rv;
}

void CKeyAsymMngDlg::RefreshAfter() {
    // Refresh reports nothing itself; this shows and logs a failure, for example rv 0x1A as
    // "[0X0000001A]", padded to eight hex digits.
    if (uint32_t rv = Refresh(); rv != 0) {
        const std::string text = Printf("刷新非对称密钥列表，失败 - [0X%08X]", rv);
        ui_.ShowMessage(text, UiIcon::Error);
        ui_.OutputLine(text, OutputKind::Detail);
    }
}

void CKeyAsymMngDlg::Fill() {
    // The selection is cleared before refilling so old row numbers do not end up pointing at
    // different keys.
    m_ui->keyTable->clearSelection();
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows_) cells.push_back(keys::AsymmetricCells(row, WideLabel()));
    FillKeyTable(m_ui->keyTable, cells);
}

std::vector<int> CKeyAsymMngDlg::SelectedRows() const {
    // The set drops duplicate rows and sorts them: choosing row 3 and then row 1 gives {1, 3}.
    std::set<int> chosen;
    for (const QModelIndex& i : m_ui->keyTable->selectionModel()->selectedRows()) chosen.insert(i.row());
    return {chosen.begin(), chosen.end()};
}

void CKeyAsymMngDlg::OpenGenerate() {
    CKeyAsymGenDlg dlg(session_, ui_, this);
    dlg.exec();
    // The list is read again only when the generator reports that a key was made.
    if (dlg.Generated()) RefreshAfter();
}

void CKeyAsymMngDlg::DeleteSelected() {
    std::vector<keys::SelectedKey> keys;
    for (int r : SelectedRows()) {
        // Each key is identified by the table's cells: the algorithm text from column 1 and the
        // index from column 0, parsed with toInt.
        keys.push_back({m_ui->keyTable->item(r, 1)->text().toStdString(), m_ui->keyTable->item(r, 0)->text().toInt()});
    }
    bool attempted;
    {
        BusyScope busy("正在删除非对称密钥…");
        attempted = keys::DeleteAsymmetricKeys(session_, ui_, keys);
    }
    // The list is re-read only when the delete flow reports that a deletion was attempted.
    if (attempted) RefreshAfter();
}

void CKeyAsymMngDlg::ClearAll() {
    if (keys::ClearAllAsymmetricKeys(session_, ui_)) RefreshAfter();
}

void CKeyAsymMngDlg::SetPins() {
    const std::vector<int> chosen = SelectedRows();
    if (chosen.empty()) {
        ui_.ShowMessage("您没有选中任何密钥，请重试！", UiIcon::Exclamation);
        return;
    }
    for (int r : chosen) {
        bool pinEntered = false;
        const int index = m_ui->keyTable->item(r, 0)->text().toInt();
        const std::string algorithm = m_ui->keyTable->item(r, 1)->text().toStdString();
        // Each chosen row gets its own permission dialog; a Cancel leaves that row as it was and
        // moves on to the next.
        if (openers_.keyPin(this, index, algorithm, &pinEntered)) {
            const int pinColumn = m_ui->keyTable->columnCount() - 1;
            m_ui->keyTable->item(r, pinColumn)->setText(pinEntered ? "***" : "");
            // The table cell and rows_ are both updated, so a later Fill or list export shows the
            // same mark; row r matches rows_[r] because Fill draws rows_ in order.
            rows_[static_cast<std::size_t>(r)].pin = pinEntered ? "***" : "";
        }
    }
}

void CKeyAsymMngDlg::ImportFile() {
    ui_.OutputLine("【导入私钥文件】-开始", OutputKind::Entry);
    if (openers_.importFile(this)) {
        // The refresh and the closing "结束" line follow only an import that ended with OK.
        RefreshAfter();
        ui_.OutputLine("【导入私钥文件】-结束", OutputKind::Entry);
    } else {
        ui_.OutputLine("【导入私钥文件】-取消", OutputKind::Entry);
    }
}

void CKeyAsymMngDlg::CertRequest() {
    const std::vector<int> chosen = SelectedRows();
    // A request takes at most one key: none opens it with index 0, and one must have exactly "RSA"
    // as its algorithm text.
    if (chosen.size() > 1) {
        ui_.ShowMessage("不允许选择多个密钥,请重试", UiIcon::Exclamation);
        return;
    }
    if (chosen.empty()) {
        openers_.certRequest(this, 0);
        return;
    }
    if (m_ui->keyTable->item(chosen.front(), 1)->text() != "RSA") {
        ui_.ShowMessage("请选择RSA密钥,暂不支持SM2的P10请求", UiIcon::Exclamation);
        return;
    }
    openers_.certRequest(this, m_ui->keyTable->item(chosen.front(), 0)->text().toInt());
}

}  // namespace keldor
