// The symmetric key dialogs offscreen against qtx-sim: the manager in both label modes, the
// generation dialog, the ZMK dialog's close, and the ribbon command that opens the manager.
#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include "console/commands/device_commands.h"
#include "console/keys/dialogs/key_asym_gen_dlg.h"
#include "console/keys/dialogs/key_asym_mng_dlg.h"
#include "console/keys/dialogs/key_symm_gen_dlg.h"
#include "console/keys/dialogs/key_symmetry_dlg.h"
#include "console/keys/dialogs/symm_zmk_ex_dlg.h"
#include "console/shell/command_table.h"
#include "tests/console/session/des_login.h"
#include "tests/console/shell/gui_support.h"
#include "tests/sim/machine/sim_process.h"

using namespace keldor;
using namespace guitest;

namespace {

// A test login with the factory DMK, flags set as the login sets them.
void LogIn(SessionState& s, int port, int featureCode) {
    ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", port), 0u);
    ASSERT_EQ(cmd::FactoryInitialize(s), 0u);
    s.connected = 1;
    s.dmkPresent = 1;
    s.deviceFeatureCode = featureCode;
}

QString Cell(QTableWidget* t, int r, int c) { return t->item(r, c) ? t->item(r, c)->text() : QString(); }

TEST(SymmetricManager, GenerateListDeleteInNormalMode) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path());
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), 1);

    CKeySymmGenDlg gen(s, c.ui);
    EXPECT_EQ(Child<QComboBox>(&gen, "algorithmCombo")->currentText(), "R - 16字节 SM4");
    EXPECT_EQ(Child<QComboBox>(&gen, "keyTypeCombo")->count(), 20);
    Type(&gen, "indexEdit", "0");
    EXPECT_FALSE(gen.Generate());
    EXPECT_EQ(c.ui.shown.back(), "请输入一个 1 至 2048 之间的整数。");
    Type(&gen, "indexEdit", "3");
    Type(&gen, "labelEdit", "中文标签八个字节");  // 16 GBK bytes: fits
    ASSERT_TRUE(gen.Generate()) << c.ui.shown.back();
    EXPECT_EQ(c.ui.shown.back(), "【产生新密钥 [000-KEK/ZMK - 3]，成功】");
    EXPECT_EQ(Child<QLineEdit>(&gen, "keyCipherEdit")->text().size(), 33);
    Type(&gen, "labelEdit", "中文标签八个字节x");
    EXPECT_FALSE(gen.Generate());
    EXPECT_EQ(c.ui.shown.back(), "输入的字符请不要多于 16 个。");
    // Not stored: the index and label fields go grey (and are still checked), no question about
    // index 3.
    Type(&gen, "labelEdit", "Test");
    Child<QCheckBox>(&gen, "storeCheck")->setChecked(false);
    EXPECT_FALSE(Child<QLineEdit>(&gen, "labelEdit")->isEnabled());
    ASSERT_TRUE(gen.Generate());
    EXPECT_EQ(c.ui.shown.back(), "【产生新密钥 [000-KEK/ZMK]，成功】");

    CKeySymmetryDlg mgr(s, c.ui);
    mgr.show();
    auto* table = Child<QTableWidget>(&mgr, "keyTable");
    ASSERT_TRUE(SpinUntil([&] { return table->rowCount() == 1; }));
    EXPECT_EQ(table->columnCount(), 6);
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "类型");
    EXPECT_EQ(Cell(table, 0, 0), "3");
    EXPECT_EQ(Cell(table, 0, 1), "000-KEK/ZMK");
    EXPECT_EQ(Cell(table, 0, 2), "SM4");
    EXPECT_EQ(Cell(table, 0, 3), "中文标签八个字节");
    EXPECT_FALSE(Child<QPushButton>(&mgr, "printComponentButton")->isVisible());
    EXPECT_TRUE(Child<QPushButton>(&mgr, "composeButton")->isVisible());

    // Delete the selected key: asked, done, and the list follows.
    table->selectRow(0);
    c.ui.answers = {true};
    ClickButton(&mgr, "deleteButton");
    EXPECT_EQ(c.ui.shown.back(), "\n删除对称密钥操作完成！");
    EXPECT_EQ(table->rowCount(), 0);
}

TEST(SymmetricManager, WideLabelModeHasFiveColumnsAndLongLabels) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path(), {"--feature-code", "12"});
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), kWideLabelFeature);

    CKeySymmGenDlg gen(s, c.ui);
    EXPECT_EQ(Child<QComboBox>(&gen, "algorithmCombo")->currentText(), "DES2_16Byte");
    EXPECT_FALSE(Child<QComboBox>(&gen, "keyTypeCombo")->isVisibleTo(&gen));
    Type(&gen, "labelEdit", QString(32, 'L'));
    ASSERT_TRUE(gen.Generate()) << c.ui.shown.back();

    CKeySymmetryDlg mgr(s, c.ui);
    mgr.show();
    auto* table = Child<QTableWidget>(&mgr, "keyTable");
    ASSERT_TRUE(SpinUntil([&] { return table->rowCount() == 1; }));
    EXPECT_EQ(table->columnCount(), 5);
    EXPECT_EQ(Cell(table, 0, 1), "DES2");
    EXPECT_EQ(Cell(table, 0, 2), QString(32, 'L'));
    for (const char* hidden : {"composeButton", "zmkExportButton", "zmkImportButton"}) {
        EXPECT_FALSE(Child<QPushButton>(&mgr, hidden)->isVisible()) << hidden;
    }
}

TEST(SymmetricManager, TheRibbonOpensItAndTheZmkDialogEndsWithOkAfterAnExport) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path());
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), 1);
    c.frame->RefreshCommands();
    ASSERT_TRUE(c.Usable(IDM_KEYMNG_SYM));
    WhenModal opened("CKeySymmetryDlg", [](QWidget* dlg) { static_cast<QDialog*>(dlg)->reject(); });
    c.Click(IDM_KEYMNG_SYM);
    ASSERT_TRUE(SpinUntil([&] { return opened.Ran() && !QApplication::activeModalWidget(); }));

    // A ZMK and a key of known type; the export under it succeeds and closing says OK.
    cmd::KeyUnderLmk k;
    ASSERT_EQ(cmd::GenerateSymmetricKey(s, 1, "000", 'R', "zmk", &k), 0u);
    ASSERT_EQ(cmd::GenerateSymmetricKey(s, 2, "001", 'R', "key", &k), 0u);
    CSymmZMKExDlg zmk(s, c.ui, true);
    zmk.Preselect(2, "001-ZPK", "key");
    EXPECT_EQ(Child<QComboBox>(&zmk, "keyTypeCombo")->currentText(), "001-ZPK");
    Child<QCheckBox>(&zmk, "zmkStoredCheck")->setChecked(true);
    EXPECT_FALSE(Child<QLineEdit>(&zmk, "zmkLmkEdit")->isEnabled());
    Type(&zmk, "zmkIndexEdit", "1");
    Child<QComboBox>(&zmk, "schemeCombo")->setCurrentIndex(4);  // "R - 16字节 SM4"
    ASSERT_TRUE(zmk.Run()) << (c.ui.shown.empty() ? "" : c.ui.shown.back());
    EXPECT_EQ(Child<QLineEdit>(&zmk, "checkValueEdit")->text().toStdString(), k.checkValue);
    zmk.reject();
    EXPECT_EQ(zmk.result(), QDialog::Accepted);

    // With "STD" (not a type choice) nothing is chosen.
    CSymmZMKExDlg other(s, c.ui, true);
    other.Preselect(2, "STD", "key");
    EXPECT_EQ(Child<QComboBox>(&other, "keyTypeCombo")->currentIndex(), -1);
    other.reject();
    EXPECT_EQ(other.result(), QDialog::Rejected);
}

}  // namespace

namespace {

TEST(AsymmetricManager, GenerateFromTheDialogAndTheListFollows) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path());
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), 1);
    CKeyAsymMngDlg mgr(s, c.ui, {});
    mgr.show();
    auto* table = Child<QTableWidget>(&mgr, "keyTable");
    EXPECT_EQ(table->columnCount(), 7);
    // Without their windows installed these stay hidden.
    EXPECT_FALSE(Child<QPushButton>(&mgr, "importButton")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(&mgr, "pinButton")->isVisible());

    CKeyAsymGenDlg gen(s, c.ui, &mgr);
    auto* algorithm = Child<QComboBox>(&gen, "algorithmCombo");
    EXPECT_EQ(algorithm->count(), 11);
    EXPECT_EQ(Child<QComboBox>(&gen, "modulusCombo")->currentText(), "1024");
    EXPECT_EQ(Child<QComboBox>(&gen, "exponentCombo")->currentText(), "3");
    Type(&gen, "indexEdit", "65");
    EXPECT_FALSE(gen.Generate());
    EXPECT_EQ(c.ui.shown.back(), "请输入一个 1 至 64 之间的整数。");
    algorithm->setCurrentIndex(1);
    EXPECT_FALSE(Child<QComboBox>(&gen, "modulusCombo")->isEnabled());
    Type(&gen, "indexEdit", "4");
    Type(&gen, "labelEdit", "sm2");
    ASSERT_TRUE(gen.Generate()) << c.ui.shown.back();
    EXPECT_FALSE(Child<QPlainTextEdit>(&gen, "publicKeyEdit")->toPlainText().isEmpty());
    EXPECT_TRUE(gen.Generated());
    ASSERT_EQ(mgr.Refresh(), 0u);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(Cell(table, 0, 1), "ECC");
    EXPECT_EQ(Cell(table, 0, 4), "SM2_OSCCA_NEWFP_256");
}

}  // namespace
