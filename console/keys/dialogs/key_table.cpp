/*
 * Configures and fills the QTableWidget lists of the key managers. SetUpKeyTable fixes the
 * columns, headings, widths and a row-wise, multi-select, read-only behaviour once. FillKeyTable
 * then replaces the row count and writes one text item per cell each time the rows change.
 */
#include "console/keys/dialogs/key_table.h"

#include <QHeaderView>

namespace keldor {

void SetUpKeyTable(QTableWidget* table, const std::vector<std::string>& headings, const std::vector<int>& widths) {
    table->setColumnCount(static_cast<int>(headings.size()));
    QStringList labels;
    for (const auto& h : headings) labels << QString::fromStdString(h);
    table->setHorizontalHeaderLabels(labels);
    // Extra widths are ignored and missing ones leave later columns at their default width; for
    // example, 4 headings with 3 widths sizes only columns 0 to 2.
    for (int c = 0; c < table->columnCount() && c < static_cast<int>(widths.size()); ++c) {
        table->setColumnWidth(c, widths[static_cast<std::size_t>(c)]);
    }
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
}

void FillKeyTable(QTableWidget* table, const std::vector<std::vector<std::string>>& rows) {
    table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < table->rowCount(); ++r) {
        const auto& cells = rows[static_cast<std::size_t>(r)];
        for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
            table->setItem(r, c, new QTableWidgetItem(QString::fromStdString(cells[static_cast<std::size_t>(c)])));
        }
    }
}

}  // namespace keldor
