// The UKey dialogs over a list of stand-in keys (names and serial numbers, no handles), while keys
// come and go under them.
#include <QTableWidget>
#include <cstring>

#include "console/ukey/dialogs/ukey_mana_dlg.h"
#include "tests/console/shell/gui_support.h"

using namespace keldor;
using namespace guitest;

namespace {

void AddStandIn(UKeyList& list, const char* reader, const char* serial) {
    UKeyListEntry e;
    std::strncpy(e.deviceName, reader, sizeof e.deviceName - 1);
    std::memcpy(e.devInfo.SerialNumber, serial, std::strlen(serial));
    e.baseInfo.role = RoleCode(UKeyRole::DmkComponent);
    std::strcpy(e.baseInfo.holderId, "VELD User");
    ASSERT_TRUE(list.Append(e));
}

// Three keys in readers 0 to 2: KLDA, KLDB, KLDC.
void AddThree(UKeyList& list) {
    AddStandIn(list, "KX7000 Virtual Reader 0 00 00", "KLDA");
    AddStandIn(list, "KX7000 Virtual Reader 0 00 01", "KLDB");
    AddStandIn(list, "KX7000 Virtual Reader 1 00 00", "KLDC");
}

std::vector<std::string> SelectedSerials(QTableWidget* table) {
    std::vector<std::string> serials;
    for (int row : SelectedRows(table)) serials.push_back(table->item(row, 1)->text().toStdString());
    return serials;
}

}  // namespace

// A redraw after a key was pulled out keeps the selection on the keys that were chosen: a button
// pressed next must not act on the key that slid into the chosen row.
TEST(KeyTable, SelectionStaysWithItsKeyWhenAnEarlierKeyIsPulled) {
    Console c;
    AddThree(c.keys);
    CUeyManaDlg dlg(c.ui, c.keys, c.doc.Session());
    auto* table = Child<QTableWidget>(&dlg, "keyTable");
    table->selectRow(1);
    ASSERT_EQ(SelectedSerials(table), std::vector<std::string>{"KLDB"});

    c.keys.RemoveAt(0);
    dlg.OnRefreshRequest();
    EXPECT_EQ(SelectedSerials(table), std::vector<std::string>{"KLDB"});
    ClickButton(&dlg, "refreshButton");
    EXPECT_EQ(SelectedSerials(table), std::vector<std::string>{"KLDB"});

    // The chosen key itself gone: nothing is selected, not its neighbour.
    c.keys.RemoveAt(0);
    dlg.OnRefreshRequest();
    EXPECT_TRUE(SelectedSerials(table).empty());
    EXPECT_EQ(table->rowCount(), 1);
}
