// The UKey dialogs over a list of stand-in keys (names and serial numbers, no handles), while keys
// come and go under them: a dialog keeps working on the key it was opened for, never on the key
// that moved into its row.
#include <QLabel>
#include <QTableWidget>
#include <cstring>

#include "console/shell/command_table.h"
#include "console/ukey/dialogs/ic_format_dlg.h"
#include "console/ukey/dialogs/ic_modify_passwd_dlg.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/dialogs/ukey_mana_dlg.h"
#include "console/ukey/dialogs/ukey_manage.h"
#include "console/ukey/dialogs/verify_dlg.h"
#include "tests/console/session/loopback_peer.h"
#include "tests/console/shell/gui_support.h"

using namespace keldor;
using namespace guitest;

namespace {

constexpr char kKeyGone[] = "请检查UKEY是否插好";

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
    dlg.OnRefreshRequest(false);
    EXPECT_EQ(SelectedSerials(table), std::vector<std::string>{"KLDB"});
    ClickButton(&dlg, "refreshButton");
    EXPECT_EQ(SelectedSerials(table), std::vector<std::string>{"KLDB"});

    // The chosen key itself gone: nothing is selected, not its neighbour.
    c.keys.RemoveAt(0);
    dlg.OnRefreshRequest(false);
    EXPECT_TRUE(SelectedSerials(table).empty());
    EXPECT_EQ(table->rowCount(), 1);
}

// The PIN prompt, the PIN change and the holder-ID edit, each opened for the first key: once that
// key is pulled out the second key sits in its row, yet the dialog says the key is gone instead
// of acting on the other one.
TEST(KeyDialogs, ADialogWhoseKeyWasPulledActsOnNoOtherKey) {
    struct Case {
        const char* name;
        std::function<QDialog*(Console&)> open;
        std::function<void(QDialog*)> press;
    };
    const Case cases[] = {
        {"CVerifyDlg", [](Console& c) -> QDialog* { return new CVerifyDlg(c.ui, c.keys, 0); },
         [](QDialog* d) {
             Type(d, "pinEdit", "12345678");
             ClickButton(d, "okButton");
         }},
        {"CIcModifyPasswdDlg", [](Console& c) -> QDialog* { return new CIcModifyPasswdDlg(c.ui, c.keys, 0); },
         [](QDialog* d) {
             Type(d, "oldPinEdit", "12345678");
             Type(d, "newPinEdit", "87654321");
             Type(d, "confirmPinEdit", "87654321");
             ClickButton(d, "modifyButton");
         }},
        {"CIcFormatDlg", [](Console& c) -> QDialog* { return new CIcFormatDlg(c.ui, c.keys, 0); },
         [](QDialog* d) {
             Type(d, "holderEdit", "Operator 7");
             ClickButton(d, "okButton");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Console c;
        AddThree(c.keys);
        std::unique_ptr<QDialog> dlg(k.open(c));
        c.keys.RemoveAt(0);
        k.press(dlg.get());
        EXPECT_EQ(c.ui.shown, std::vector<std::string>{kKeyGone});
        auto lock = c.keys.Lock();
        ASSERT_EQ(c.keys.Count(), 2);
        EXPECT_EQ(c.keys.Entry(0).SerialNumber(), "KLDB");
        EXPECT_EQ(c.keys.Entry(0).pinVerified, 0);
        EXPECT_STREQ(c.keys.Entry(0).baseInfo.holderId, "VELD User");
        EXPECT_TRUE(c.doc.LogText().empty());
    }
}

// The notice of a pulled administrator key while a PIN prompt is up over "UKEY管理": the prompt in
// front gets the notice and closes, the key list behind stays and is redrawn. Tool tips and the
// like are no windows to close.
TEST(RemovalNotice, ThePromptInFrontTakesTheNoticeNotTheListBehindIt) {
    Console c;
    AddThree(c.keys);
    SessionState& s = c.doc.Session();
    QLabel tip("a tool tip", nullptr, Qt::ToolTip);
    bool listStayed = false;
    WhenModal manage("CUeyManaDlg", [&](QWidget* dlg) {
        Child<QTableWidget>(dlg, "keyTable")->selectRow(2);
        WhenModal prompt("CVerifyDlg", [&](QWidget*) {
            tip.show();
            s.adminPulledFlag = kAdminPulled;
            c.frame->OnUKeyListChanged();
        });
        ClickButton(dlg, "changeInfoButton");
        EXPECT_TRUE(prompt.Ran());
        listStayed = dlg->isVisible() && QApplication::activeModalWidget() == dlg;
        qobject_cast<QDialog*>(dlg)->reject();
    });
    c.Click(IDM_UKEY_MANAGER);
    EXPECT_TRUE(manage.Ran());
    EXPECT_TRUE(listStayed);
    EXPECT_TRUE(tip.isVisible());
    EXPECT_EQ(c.ui.shown, std::vector<std::string>{"管理员UKEY已拔出，不能与QTX进行通讯，请重新登陆"});
    EXPECT_EQ(s.adminPulledFlag.load(), 0);
}

// The per-administrator loop of "QTX注册信息查询" while the administrator's key is pulled: the
// monitor ends the session between two entries, the next request is refused with its one box,
// the notice runs while that box is up, and the loop stops there with one message of its own.
// Nothing more goes out: not the other entries, and never a plain request.
TEST(CommandLoop, TheAdministratorListStopsAtThePulledKeyAndSaysSoOnce) {
    Console c;
    SessionState& s = c.doc.Session();
    std::vector<uint8_t> map(8193, 0);
    map[0] = 0xE0;  // slots 1, 2 and 3
    int entries = 0;
    testsupport::LoopbackPeer peer([&](const std::vector<uint8_t>& request) -> std::optional<std::vector<uint8_t>> {
        std::vector<uint8_t> reply{0, 0, 0, 0};
        if (request[3] == 0x09) reply.insert(reply.end(), map.begin(), map.end());
        if (request[3] == 0x06) {
            if (++entries == 1) EndSecureSession(s);  // the monitor thread: the key is out
            const char entry[] = "04SER1" "2026-12-13 05:00";
            reply.insert(reply.end(), entry, entry + 22);
        }
        return reply;
    });
    peer.Connect(s);
    s.connected = 1;
    c.ui.whileUp = [&](const std::string& text) {
        if (text == kAdminPulledText) c.frame->OnUKeyListChanged();  // the monitor's queued notice
    };

    std::vector<ManaInfoRow> rows;
    EXPECT_FALSE(DeviceAdministratorRows(c.ui, s, rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(c.ui.shown, (std::vector<std::string>{kAdminPulledText, "管理员UKEY已拔出，不能与QTX进行通讯，请重新登陆",
                                                    "获取失败，请检查管理员UKEY是否插好"}));
    EXPECT_EQ(peer.Received().size(), 3u);  // the list, its map and the first entry
    EXPECT_EQ(s.socket, -1);
    EXPECT_EQ(s.adminPulledFlag.load(), 0);
}
