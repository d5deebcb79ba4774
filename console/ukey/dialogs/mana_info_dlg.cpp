/*
 * Shows a read-only three-column table of registration rows in one of two modes, which differ only
 * in the title, the middle column's header and the column widths. The two static helpers read the
 * rows first and open the dialog only when that read succeeded.
 */
#include "console/ukey/dialogs/mana_info_dlg.h"

#include <QDialogButtonBox>
#include <QHeaderView>

#include "console/shell/qt_ui.h"
#include "ui_mana_info_dlg.h"

namespace keldor {

CManaInfoDlg::CManaInfoDlg(Mode mode, const std::vector<ManaInfoRow>& rows, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::CManaInfoDlg>()) {
    m_ui->setupUi(this);
    QTableWidget* table = m_ui->infoTable;
    bool onKey = mode == Mode::KeyRegistrations;
    m_ui->titleLabel->setText(onKey ? "管理员可管理QTX信息" : "QTX已注册信息");
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({"QTX序号", onKey ? "QTX IP" : "UKEY SN", "注册时间"});
    // Row 0 holds the widths for a key's registrations; row 1 holds the widths for the device's
    // administrators.
    const int widths[2][3] = {{140, 120, 180}, {60, 120, 160}};
    for (int c = 0; c < 3; ++c) table->setColumnWidth(c, widths[onKey ? 0 : 1][c]);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(true);
    table->verticalHeader()->setVisible(false);
    // Each row fills number, first and second in that order. An empty vector gives an empty table.
    table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < table->rowCount(); ++r) {
        const ManaInfoRow& row = rows[static_cast<std::size_t>(r)];
        table->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(row.number)));
        table->setItem(r, 1, new QTableWidgetItem(QString::fromStdString(row.first)));
        table->setItem(r, 2, new QTableWidgetItem(QString::fromStdString(row.second)));
    }
    connect(m_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

CManaInfoDlg::~CManaInfoDlg() = default;

void CManaInfoDlg::ShowKeyRegistrations(UiPort& ui, UKeyList& list, int entryIndex, QWidget* parent) {
    std::vector<ManaInfoRow> rows;
    if (!KeyRegistrationRows(ui, list, entryIndex, rows)) return;
    CManaInfoDlg dlg(Mode::KeyRegistrations, rows, parent);
    dlg.exec();
}

void CManaInfoDlg::ShowDeviceAdministrators(UiPort& ui, SessionState& session, QWidget* parent) {
    std::vector<ManaInfoRow> rows;
    {
        // The busy notice covers only the device read and ends before the dialog runs, so it never
        // stays up over the table.
        BusyScope busy("正在读取QTX已注册的管理员…");
        if (!DeviceAdministratorRows(ui, session, rows)) return;
    }
    CManaInfoDlg dlg(Mode::DeviceAdministrators, rows, parent);
    dlg.exec();
}

}  // namespace keldor
