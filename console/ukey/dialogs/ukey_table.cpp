/*
 * Builds and redraws the Qt tables that list the keys, and takes PINs out of line edits.
 * SetUpKeyTable fixes the columns, widths and selection colours once, and stores the base widths
 * on the table as the "minimumWidths" property. FillKeyTable reads that property back after each
 * redraw so that no column shrinks below it. A selection survives a redraw because each row's
 * first cell holds the key's identity under Qt::UserRole, and rows whose identity was selected
 * before are selected again. SelectedRows gives the flows sorted row numbers with no duplicates.
 */
#include "console/ukey/dialogs/ukey_table.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QSet>
#include <QTableWidget>
#include <algorithm>
#include <cstring>
#include <set>

#include "console/ukey/dialogs/ukey_manage.h"
#include "console/ukey/ukey_list.h"

namespace keldor {

// Headers and widths grow together, so index i in both lists always names the same column.
void SetUpKeyTable(QTableWidget* table, bool adminColumn) {
    QStringList headers{"UKEY类型", "序列号", "用户ID", "发行者ID", "更新时间"};
    QList<int> widths{80, 80, 80, 110, 120};
    if (adminColumn) {
        headers << "管理员使用状态";
        widths << 150;
    }
    table->setColumnCount(static_cast<int>(headers.size()));
    table->setHorizontalHeaderLabels(headers);
    for (int i = 0; i < widths.size(); ++i) table->setColumnWidth(i, widths[i]);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(true);
    table->setWordWrap(false);
    table->verticalHeader()->setVisible(false);
    // Stored so that FillKeyTable can use these widths as floors after resizeColumnsToContents.
    table->setProperty("minimumWidths", QVariant::fromValue(widths));
    table->horizontalHeader()->setStretchLastSection(true);
    // The colour is written as six hex digits, padded with zeros, after the '#'.
    table->setStyleSheet(QString("QTableWidget { background: white; color: black; }"
                                 "QTableWidget::item:selected { background: #%1; color: white; }")
                             .arg(kSelectedRowRgb, 6, 16, QLatin1Char('0')));
}

namespace {

// What names a key across redraws: rows shift as keys come and go, so a selection kept by row
// number could land on another key.
QString KeyIdentity(const UKeyListEntry& e) {
    // strnlen keeps the read inside the field, so a name that fills the whole array without a NUL
    // still converts. The identity is the device name and the serial, joined by a newline.
    return QString::fromUtf8(e.deviceName, static_cast<qsizetype>(strnlen(e.deviceName, sizeof e.deviceName))) +
           QLatin1Char('\n') + QString::fromStdString(e.SerialNumber());
}

}  // namespace

void FillKeyTable(QTableWidget* table, UKeyList& list, bool adminColumn) {
    // Read before clearContents, which deletes the items that hold the identities.
    QSet<QString> before;
    for (int row : SelectedRows(table))
        if (QTableWidgetItem* item = table->item(row, 0)) before.insert(item->data(Qt::UserRole).toString());
    // Held for the whole loop, so Count and Entry see the same list while the rows are built.
    auto lock = list.Lock();
    table->clearContents();
    table->setRowCount(list.Count());
    for (int i = 0; i < list.Count(); ++i) {
        const UKeyListEntry& e = list.Entry(i);
        QStringList cells{QString::fromStdString(UKeyRoleText(e.Role())),
                          QString::fromStdString(e.SerialNumber()),
                          QString::fromStdString(FieldUtf8(e.baseInfo.holderId)),
                          QString::fromStdString(FieldUtf8(e.baseInfo.issuerId)),
                          QString::fromStdString(FieldUtf8(e.baseInfo.makeTime))};
        // Only the row at list.adminIndex gets the text; every other row gets an empty cell.
        if (adminColumn) cells << (i == list.adminIndex ? "正在登陆的管理员" : "");
        for (int c = 0; c < cells.size(); ++c) table->setItem(i, c, new QTableWidgetItem(cells[c]));
        table->item(i, 0)->setData(Qt::UserRole, KeyIdentity(e));
    }
    // The widths above are the least each column gets; longer texts widen their column.
    table->resizeColumnsToContents();
    const QList<int> least = table->property("minimumWidths").value<QList<int>>();
    // Example: column 3 has a floor of 110. If its content needs 90 it stays at 110; if it needs
    // 140 it keeps 140.
    for (int c = 0; c < least.size(); ++c) table->setColumnWidth(c, std::max(least[c], table->columnWidth(c)));
    // A selected key that moved to another row is selected at its new row; a key that left the
    // list is simply not reselected.
    for (int row = 0; row < table->rowCount(); ++row)
        if (before.contains(table->item(row, 0)->data(Qt::UserRole).toString()))
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

std::vector<int> SelectedRows(QTableWidget* table) {
    std::set<int> rows;
    // A std::set sorts the rows and drops duplicates before they become the vector.
    for (const QModelIndex& index : table->selectionModel()->selectedRows()) rows.insert(index.row());
    return {rows.begin(), rows.end()};
}

secret::Bytes TakePin(QLineEdit* edit) {
    // toUtf8 makes its own copy, which is wiped once its bytes are in the wiping buffer.
    QByteArray utf8 = edit->text().toUtf8();
    secret::Bytes pin(utf8.begin(), utf8.end());
    secret::Wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    edit->clear();
    return pin;
}

}  // namespace keldor
