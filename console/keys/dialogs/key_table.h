// The list of a key manager: report view, whole rows, several rows selectable, read-only.
#pragma once

#include <QTableWidget>
#include <string>
#include <vector>

namespace keldor {

void SetUpKeyTable(QTableWidget* table, const std::vector<std::string>& headings, const std::vector<int>& widths);

// Sets every row from cells (one vector of texts per row).
void FillKeyTable(QTableWidget* table, const std::vector<std::vector<std::string>>& rows);

}  // namespace keldor
