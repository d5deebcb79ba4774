// The symmetric key dialogs offscreen against qtx-sim: the manager in both label modes, the
// generation dialog, the ZMK dialog's close, and the ribbon command that opens the manager.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWizard>
#include <fstream>
#include <QPushButton>
#include <QTableWidget>

#include "console/commands/device_commands.h"
#include "console/keys/dialogs/key_asym_gen_dlg.h"
#include "console/keys/dialogs/key_asym_mng_dlg.h"
#include "console/keys/dialogs/key_file_dlgs.h"
#include "console/keys/dialogs/key_symm_gen_dlg.h"
#include "console/keys/dialogs/key_symmetry_dlg.h"
#include "console/keys/dialogs/symm_zmk_ex_dlg.h"
#include "console/shell/command_table.h"
#include "tests/console/keys/rsa_files.h"
#include "tests/console/session/des_login.h"
#include "tests/console/shell/gui_support.h"
#include "tests/sim/machine/sim_process.h"

using namespace keldor;
using namespace guitest;

namespace {

// A test login with the factory DMK, flags set as the login sets them.
void LogIn(SessionState& s, int port, int featureCode) {
    // The ASSERTs end this helper and not the calling test, so a failed login shows up as a
    // failure at this line, while the test itself keeps running.
    ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", port), 0u);
    ASSERT_EQ(cmd::FactoryInitialize(s), 0u);
    // These flags are set by hand so that the session looks like one after a normal login.
    s.connected = 1;
    s.dmkPresent = 1;
    s.deviceFeatureCode = featureCode;
}

// A cell without an item gives an empty string, so a missing cell fails a comparison instead of
// dereferencing null.
QString Cell(QTableWidget* t, int r, int c) { return t->item(r, c) ? t->item(r, c)->text() : QString(); }

TEST(SymmetricManager, GenerateListDeleteInNormalMode) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path());
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), 1);

    CKeySymmGenDlg gen(s, c.ui);
    // Normal mode defaults to SM4 and offers twenty key types.
    EXPECT_EQ(Child<QComboBox>(&gen, "algorithmCombo")->currentText(), "R - 16字节 SM4");
    EXPECT_EQ(Child<QComboBox>(&gen, "keyTypeCombo")->count(), 20);
    // 0 is below the range of 1 to 2048 and is refused.
    Type(&gen, "indexEdit", "0");
    EXPECT_FALSE(gen.Generate());
    EXPECT_EQ(c.ui.shown.back(), "请输入一个 1 至 2048 之间的整数。");
    Type(&gen, "indexEdit", "3");
    // Eight Chinese characters at two GBK bytes each make 16 bytes, exactly the limit; adding "x"
    // below makes 17 bytes, which is refused.
    Type(&gen, "labelEdit", "中文标签八个字节");  // 16 GBK bytes: fits
    ASSERT_TRUE(gen.Generate()) << c.ui.shown.back();
    EXPECT_EQ(c.ui.shown.back(), "【产生新密钥 [000-KEK/ZMK - 3]，成功】");
    // 33 characters, the same length that keys_sim_test expects for scheme R: a scheme letter
    // followed by 32 hex characters.
    EXPECT_EQ(Child<QLineEdit>(&gen, "keyCipherEdit")->text().size(), 33);
    Type(&gen, "labelEdit", "中文标签八个字节x");
    EXPECT_FALSE(gen.Generate());
    EXPECT_EQ(c.ui.shown.back(), "输入的字符请不要多于 16 个。");
    // Not stored: the index and label fields go grey (and are still checked), no question about
    // index 3.
    Type(&gen, "labelEdit", "Test");
    // With storing off, no index is used, so the key generated at index 3 is not touched and no
    // question is asked about it.
    Child<QCheckBox>(&gen, "storeCheck")->setChecked(false);
    EXPECT_FALSE(Child<QLineEdit>(&gen, "labelEdit")->isEnabled());
    ASSERT_TRUE(gen.Generate());
    // The success message has no index when the key is not stored.
    EXPECT_EQ(c.ui.shown.back(), "【产生新密钥 [000-KEK/ZMK]，成功】");

    CKeySymmetryDlg mgr(s, c.ui, c.keys);
    mgr.show();
    auto* table = Child<QTableWidget>(&mgr, "keyTable");
    // The table fills after show, so the test spins until it holds the one stored key; the
    // unstored key is never listed.
    ASSERT_TRUE(SpinUntil([&] { return table->rowCount() == 1; }));
    EXPECT_EQ(table->columnCount(), 6);
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "类型");
    EXPECT_EQ(Cell(table, 0, 0), "3");
    EXPECT_EQ(Cell(table, 0, 1), "000-KEK/ZMK");
    EXPECT_EQ(Cell(table, 0, 2), "SM4");
    EXPECT_EQ(Cell(table, 0, 3), "中文标签八个字节");
    // In normal mode the component-print button is hidden and the compose button shown; wide mode
    // hides compose as well.
    EXPECT_FALSE(Child<QPushButton>(&mgr, "printComponentButton")->isVisible());
    EXPECT_TRUE(Child<QPushButton>(&mgr, "composeButton")->isVisible());

    // Delete the selected key: asked, done, and the list follows.
    table->selectRow(0);
    // Answers Yes to the confirmation that delete asks for.
    c.ui.answers = {true};
    ClickButton(&mgr, "deleteButton");
    EXPECT_EQ(c.ui.shown.back(), "\n删除对称密钥操作完成！");
    // Read right after the click without spinning: the list has already dropped the row when the
    // click returns.
    EXPECT_EQ(table->rowCount(), 0);
}

TEST(SymmetricManager, WideLabelModeHasFiveColumnsAndLongLabels) {
    qtxtest::TempDir data;
    // The simulator is started with feature code 12, and the session gets kWideLabelFeature to
    // match.
    qtxtest::SimProcess sim(data.path(), {"--feature-code", "12"});
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), kWideLabelFeature);

    CKeySymmGenDlg gen(s, c.ui);
    // In wide mode the default algorithm is DES2 and the key type combo is not visible.
    EXPECT_EQ(Child<QComboBox>(&gen, "algorithmCombo")->currentText(), "DES2_16Byte");
    EXPECT_FALSE(Child<QComboBox>(&gen, "keyTypeCombo")->isVisibleTo(&gen));
    // A 32-character label is accepted here, twice the 16-byte limit of normal mode.
    Type(&gen, "labelEdit", QString(32, 'L'));
    ASSERT_TRUE(gen.Generate()) << c.ui.shown.back();

    CKeySymmetryDlg mgr(s, c.ui, c.keys);
    mgr.show();
    auto* table = Child<QTableWidget>(&mgr, "keyTable");
    ASSERT_TRUE(SpinUntil([&] { return table->rowCount() == 1; }));
    // Five columns with no type column, so the algorithm is in column 1 and the label in column 2.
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
    // Recomputes which commands can be used now that the session is logged in; without this the
    // manager's command would not count as usable.
    c.frame->RefreshCommands();
    ASSERT_TRUE(c.Usable(IDM_KEYMNG_SYM));
    // The handler rejects the manager as soon as it opens modally, so the click returns.
    WhenModal opened("CKeySymmetryDlg", [](QWidget* dlg) { static_cast<QDialog*>(dlg)->reject(); });
    c.Click(IDM_KEYMNG_SYM);
    // Waits until the handler has run and no modal window is left open.
    ASSERT_TRUE(SpinUntil([&] { return opened.Ran() && !QApplication::activeModalWidget(); }));

    // A ZMK and a key of known type; the export under it succeeds and closing says OK.
    cmd::KeyUnderLmk k;
    // k ends up holding the second key, whose check value is compared below.
    ASSERT_EQ(cmd::GenerateSymmetricKey(s, 1, "000", 'R', "zmk", &k), 0u);
    ASSERT_EQ(cmd::GenerateSymmetricKey(s, 2, "001", 'R', "key", &k), 0u);
    CSymmZMKExDlg zmk(s, c.ui, true);
    zmk.Preselect(2, "001-ZPK", "key");
    EXPECT_EQ(Child<QComboBox>(&zmk, "keyTypeCombo")->currentText(), "001-ZPK");
    // Choosing a stored ZMK disables the field for a ZMK cipher under the LMK.
    Child<QCheckBox>(&zmk, "zmkStoredCheck")->setChecked(true);
    EXPECT_FALSE(Child<QLineEdit>(&zmk, "zmkLmkEdit")->isEnabled());
    Type(&zmk, "zmkIndexEdit", "1");
    Child<QComboBox>(&zmk, "schemeCombo")->setCurrentIndex(4);  // "R - 16字节 SM4"
    ASSERT_TRUE(zmk.Run()) << (c.ui.shown.empty() ? "" : c.ui.shown.back());
    // The check value shown after the export equals the one returned when key 2 was generated.
    EXPECT_EQ(Child<QLineEdit>(&zmk, "checkValueEdit")->text().toStdString(), k.checkValue);
    zmk.reject();
    // After a successful Run, closing the dialog with reject still gives Accepted.
    EXPECT_EQ(zmk.result(), QDialog::Accepted);

    // With "STD" (not a type choice) nothing is chosen.
    CSymmZMKExDlg other(s, c.ui, true);
    other.Preselect(2, "STD", "key");
    // "STD" is not one of the combo's entries, so nothing is selected.
    EXPECT_EQ(Child<QComboBox>(&other, "keyTypeCombo")->currentIndex(), -1);
    other.reject();
    // Without an export, the same close gives Rejected.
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
    // With empty Openers the manager has no windows to open, so the buttons that need them stay
    // hidden.
    CKeyAsymMngDlg mgr(s, c.ui, {});
    mgr.show();
    auto* table = Child<QTableWidget>(&mgr, "keyTable");
    EXPECT_EQ(table->columnCount(), 7);
    // Without their windows installed these stay hidden.
    EXPECT_FALSE(Child<QPushButton>(&mgr, "importButton")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(&mgr, "pinButton")->isVisible());

    CKeyAsymGenDlg gen(s, c.ui, &mgr);
    auto* algorithm = Child<QComboBox>(&gen, "algorithmCombo");
    // Eleven algorithms; an RSA-style default of modulus 1024 and exponent 3.
    EXPECT_EQ(algorithm->count(), 11);
    EXPECT_EQ(Child<QComboBox>(&gen, "modulusCombo")->currentText(), "1024");
    EXPECT_EQ(Child<QComboBox>(&gen, "exponentCombo")->currentText(), "3");
    // 65 is past the asymmetric range of 1 to 64.
    Type(&gen, "indexEdit", "65");
    EXPECT_FALSE(gen.Generate());
    EXPECT_EQ(c.ui.shown.back(), "请输入一个 1 至 64 之间的整数。");
    // The second algorithm disables the modulus choice; the key it makes is listed below as ECC
    // with the SM2 curve.
    algorithm->setCurrentIndex(1);
    EXPECT_FALSE(Child<QComboBox>(&gen, "modulusCombo")->isEnabled());
    Type(&gen, "indexEdit", "4");
    Type(&gen, "labelEdit", "sm2");
    ASSERT_TRUE(gen.Generate()) << c.ui.shown.back();
    EXPECT_FALSE(Child<QPlainTextEdit>(&gen, "publicKeyEdit")->toPlainText().isEmpty());
    EXPECT_TRUE(gen.Generated());
    // Refresh is called directly and must return status 0 before the table is checked.
    ASSERT_EQ(mgr.Refresh(), 0u);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(Cell(table, 0, 1), "ECC");
    EXPECT_EQ(Cell(table, 0, 4), "SM2_OSCCA_NEWFP_256");
}

}  // namespace

namespace {

// The composition wizard from the manager's button: three components of a double-length DES key,
// a mismatch, a short and a non-hexadecimal entry refused, the result and its check value.
TEST(SymmetricComposition, ThreeComponentsThroughTheWizard) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path());
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), 1);
    CKeySymmetryDlg mgr(s, c.ui, c.keys);
    mgr.show();
    // The manager starts with no keys on the fresh machine.
    ASSERT_TRUE(SpinUntil([&] { return mgr.Rows().empty(); }));

    // Three 32-character hex components; none of them may appear in the log afterwards.
    const QString parts[3] = {"0123456789ABCDEF0123456789ABCDEF", "fedcba9876543210fedcba9876543210",
                              "00000000000000001111111111111111"};
    std::vector<std::string> buttonStates;
    // The handler drives the whole wizard while it is modal: the attribute page, then one page per
    // component.
    WhenModal wizard("CMainWizard", [&](QWidget* w) {
        auto* wz = static_cast<QWizard*>(w);
        // One letter per button, B, N or F when Back, Next or Finish is enabled and '-' when it is
        // not.
        auto state = [&] {
            return std::string(wz->button(QWizard::BackButton)->isEnabled() ? "B" : "-") +
                   (wz->button(QWizard::NextButton)->isEnabled() ? "N" : "-") +
                   (wz->button(QWizard::FinishButton)->isEnabled() ? "F" : "-");
        };
        buttonStates.push_back(state());
        QWidget* page = wz->currentPage();
        Child<QComboBox>(page, "algorithmCombo")->setCurrentIndex(1);  // "X - 16字节 DES2"
        Child<QComboBox>(page, "countCombo")->setCurrentIndex(1);      // 3
        Type(page, "indexEdit", "20");
        // Leaves the attribute page for the first component page.
        wz->next();
        for (int k = 0; k < 3; ++k) {
            buttonStates.push_back(state());
            page = wz->currentPage();
            if (k == 0) {
                Type(page, "componentEdit", parts[0]);
                Type(page, "confirmEdit", parts[1]);
                wz->next();  // refused: the entries differ
                // 31 characters, one short of the 32 a 16-byte component needs.
                Type(page, "componentEdit", parts[0].left(31));
                Type(page, "confirmEdit", parts[0].left(31));
                wz->next();  // refused: too short
                Type(page, "componentEdit", QString(32, 'G'));
                Type(page, "confirmEdit", QString(32, 'G'));
                wz->next();  // refused: not hexadecimal
            }
            // The refusals kept the wizard on the first component page, so the correct values are
            // typed on the same page.
            Type(page, "componentEdit", parts[k]);
            Type(page, "confirmEdit", parts[k]);
            if (k < 2) {
                wz->next();
            } else {
                // Next is disabled on the last page ("B-F" below), so Finish is clicked.
                wz->button(QWizard::FinishButton)->click();
            }
        }
    });
    std::string shownCheck;
    // The result dialog opens after the wizard finishes; its check value is kept for the
    // comparison with the stored key.
    WhenModal result("CKeySymmCmps3Dlg", [&](QWidget* d) {
        shownCheck = Child<QLineEdit>(d, "checkValueEdit")->text().toStdString();
        EXPECT_EQ(Child<QLabel>(d, "statusLabel")->text(), "合成密钥成功");
        ClickButton(d, "okButton");
    });
    ClickButton(&mgr, "composeButton");
    // On failure both the shown messages and the button states are printed.
    ASSERT_TRUE(SpinUntil([&] { return result.Ran() && !QApplication::activeModalWidget(); }))
        << testing::PrintToString(c.ui.shown) << testing::PrintToString(buttonStates);

    // The attribute page has no Back button, the first two component pages offer Next, and the
    // last page offers only Finish.
    EXPECT_EQ(buttonStates, (std::vector<std::string>{"-N-", "BN-", "BN-", "B-F"}));
    // The three refusals are the last three messages shown, so no other message went through the
    // UI after them.
    const std::vector<std::string> refusals(c.ui.shown.end() - 3, c.ui.shown.end());
    EXPECT_EQ(refusals, (std::vector<std::string>{"两次输入的成份值不一致！", "成份必须是 32 个16进制字符！",
                                                  "成份中包含了非法字符！"}));
    const std::string log = c.doc.LogText();
    EXPECT_NE(log.find("【合成新密钥 - 开始】"), std::string::npos);
    // The label 'Test' is logged even though no label was typed in the wizard.
    EXPECT_NE(log.find("确定密钥属性[ 000-KEK/ZMK | X | 3个成份 | 索引20 | 标签'Test' ]"), std::string::npos);
    EXPECT_NE(log.find("输入成份 - 3"), std::string::npos);
    EXPECT_NE(log.find("【合成新密钥 - 成功】"), std::string::npos);
    // A component value in the log would expose key material, so each must be absent.
    for (const QString& p : parts) EXPECT_EQ(log.find(p.toStdString()), std::string::npos) << "a component in the log";
    ASSERT_EQ(mgr.Refresh(), 0u);
    ASSERT_EQ(mgr.Rows().size(), 1u);
    EXPECT_EQ(mgr.Rows()[0].index, 20);
    // The stored key has the check value that the result dialog showed.
    EXPECT_EQ(mgr.Rows()[0].checkValue, shownCheck);
}

}  // namespace

namespace {

// The import and request dialogs from the asymmetric manager's buttons: a file chosen through the
// dialog's chooser, the key stored and listed, a request for it.
TEST(KeyFileDialogs, ImportAFileThenRequestACertificateForIt) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path());
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), 1);
    // A 1024-bit key written out as an rsa_1310 text file in the simulator's data directory.
    testkeys::Pkey key(EVP_RSA_gen(1024));
    const std::string path = data.path() + "/k.rsa_1310";
    std::ofstream(path) << testkeys::Rsa1310Text(key.get());

    CPfxImpdlg imp(s, c.ui);
    // The index field stays disabled until storing is checked.
    EXPECT_FALSE(Child<QLineEdit>(&imp, "indexEdit")->isEnabled());
    // chooseFile is replaced, so the browse button takes this path without opening a file dialog.
    imp.chooseFile = [&](QWidget*) { return path; };
    ClickButton(&imp, "browseButton");
    EXPECT_EQ(Child<QLineEdit>(&imp, "pathEdit")->text().toStdString(), path);
    Child<QCheckBox>(&imp, "storeCheck")->setChecked(true);
    // 65 is refused as outside 1 to 64.
    Type(&imp, "indexEdit", "65");
    EXPECT_FALSE(imp.Import());
    EXPECT_EQ(c.ui.shown.back(), "请输入一个 1 至 64 之间的整数。");
    Type(&imp, "indexEdit", "7");
    Type(&imp, "labelEdit", "imported");
    ASSERT_TRUE(imp.Import()) << c.ui.shown.back();
    EXPECT_EQ(c.ui.shown.back(), "私钥文件导入成功");
    EXPECT_FALSE(Child<QPlainTextEdit>(&imp, "publicKeyEdit")->toPlainText().isEmpty());
    imp.reject();
    // As with the ZMK dialog, closing after a successful import gives Accepted.
    EXPECT_EQ(imp.result(), QDialog::Accepted);

    // Opened for index 7, the request dialog starts with the stored key chosen and the key text
    // field disabled.
    CCertApply req(s, c.ui, 7);
    EXPECT_TRUE(Child<QCheckBox>(&req, "storedCheck")->isChecked());
    EXPECT_FALSE(Child<QPlainTextEdit>(&req, "keyEdit")->isEnabled());
    // A common name with no value is refused by the console.
    Type(&req, "subjectEdit", "CN=");
    EXPECT_FALSE(req.Request());
    EXPECT_EQ(c.ui.shown.back(), "主题长度非法");
    Type(&req, "subjectEdit", "CN=keldor");
    ASSERT_TRUE(req.Request()) << c.ui.shown.back();
    EXPECT_FALSE(Child<QPlainTextEdit>(&req, "requestEdit")->toPlainText().isEmpty());
}

}  // namespace

namespace {

// The manager's own refusals before a request window opens, and the key permission column.
TEST(AsymmetricManager, RequestSelectionRulesAndThePermissionColumn) {
    qtxtest::TempDir data;
    qtxtest::SimProcess sim(data.path(), {"--feature-code", "12"});
    Console c;
    SessionState& s = c.doc.Session();
    LogIn(s, sim.port(), kWideLabelFeature);
    cmd::KeyPairResult pair;
    // An RSA key at index 1 and an ECC key at index 2, made directly through the commands.
    ASSERT_EQ(cmd::GenerateRsaKeyPair(s, 1, 1024, 65537, "r", &pair), 0u);
    ASSERT_EQ(cmd::GenerateEccKeyPair(s, 2, 7, "s", &pair), 0u);

    std::vector<std::pair<int, std::string>> asked;
    CKeyAsymMngDlg::Openers openers;
    // Records each index and algorithm it is called with, and reports a PIN entered only for index
    // 1.
    openers.keyPin = [&](QWidget*, int index, const std::string& algorithm, bool* pinEntered) {
        asked.emplace_back(index, algorithm);
        *pinEntered = index == 1;
        return true;
    };
    std::vector<int> requested;
    openers.certRequest = [&](QWidget*, int index) { requested.push_back(index); };
    CKeyAsymMngDlg mgr(s, c.ui, openers);
    mgr.show();
    auto* table = Child<QTableWidget>(&mgr, "keyTable");
    ASSERT_EQ(mgr.Refresh(), 0u);
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_TRUE(Child<QPushButton>(&mgr, "pinButton")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(&mgr, "certRequestButton")->isVisible());  // hidden in wide mode

    // With nothing selected, the PIN button shows a message and calls no opener.
    ClickButton(&mgr, "pinButton");
    EXPECT_EQ(c.ui.shown.back(), "您没有选中任何密钥，请重试！");
    // MultiSelection makes each selectRow add a row instead of replacing the selection.
    table->setSelectionMode(QAbstractItemView::MultiSelection);
    table->selectRow(0);
    table->selectRow(1);
    ClickButton(&mgr, "pinButton");
    // The opener is called once for each selected row, in row order.
    EXPECT_EQ(asked, (std::vector<std::pair<int, std::string>>{{1, "RSA"}, {2, "ECC"}}));
    // Column 7 shows *** only for the key whose PIN was reported as entered.
    EXPECT_EQ(Cell(table, 0, 7), "***");
    EXPECT_EQ(Cell(table, 1, 7), "");

    // The request's selection rules (the button is hidden here; the rules are the manager's).
    QMetaObject::invokeMethod(Child<QPushButton>(&mgr, "certRequestButton"), "click");
    EXPECT_EQ(c.ui.shown.back(), "不允许选择多个密钥,请重试");
    table->clearSelection();
    table->selectRow(1);
    QMetaObject::invokeMethod(Child<QPushButton>(&mgr, "certRequestButton"), "click");
    // The ECC row is refused, because only RSA keys can be requested.
    EXPECT_EQ(c.ui.shown.back(), "请选择RSA密钥,暂不支持SM2的P10请求");
    table->clearSelection();
    table->selectRow(0);
    // The RSA row reaches the opener with index 1; the click after clearing the selection reaches
    // it with 0, and neither shows a refusal.
    QMetaObject::invokeMethod(Child<QPushButton>(&mgr, "certRequestButton"), "click");
    table->clearSelection();
    QMetaObject::invokeMethod(Child<QPushButton>(&mgr, "certRequestButton"), "click");
    EXPECT_EQ(requested, (std::vector<int>{1, 0}));
}

}  // namespace
