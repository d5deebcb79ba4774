// What the two key lists share: drawing the rows of the UKey list, reading the selected rows, and
// the refresh request the main window sends them after each batch of key events.
#pragma once

#include <vector>

#include "base/secret.h"

class QLineEdit;
class QTableWidget;

namespace keldor {

class UKeyList;

// Columns, widths and the look of the key lists; adminColumn adds "管理员使用状态".
void SetUpKeyTable(QTableWidget* table, bool adminColumn);

// Redraws one row per list entry, in list order; the keys that were selected stay selected.
void FillKeyTable(QTableWidget* table, UKeyList& list, bool adminColumn);

// The selected rows, in order.
std::vector<int> SelectedRows(QTableWidget* table);

// Takes the PIN out of a PIN field: its UTF-8 text in the wiping buffer; the field is emptied and
// the conversion's own copy wiped.
secret::Bytes TakePin(QLineEdit* edit);

// A key list window that the main window asks to redraw after key events. adminPulled is true
// when this batch of events ended the administrator session (the session is already reset and the
// notice shown): the window then closes.
class UKeyRefreshTarget {
public:
    virtual ~UKeyRefreshTarget() = default;
    virtual void OnRefreshRequest(bool adminPulled) = 0;
};

}  // namespace keldor
