// The key backup and restore wizards offscreen, pressed the way an administrator presses them,
// against qtx-sim and keys of the in-process token: the texts and buttons of every page, a backup
// to a file and to a key-storage UKey restored from both, and a pulled administrator key.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <filesystem>

#include "console/commands/device_commands.h"
#include "console/dmk/dialogs/dmk_pages.h"
#include "console/dmk/dialogs/key_mng_sel_file_dlg.h"
#include "console/keys/dialogs/key_backup_wizards.h"
#include "console/shell/command_table.h"
#include "tests/console/dmk/dmk_fixture.h"
#include "tests/console/session/des_login.h"
#include "tests/console/shell/gui_support.h"

namespace {

using namespace keldor;
using dmk::Buttons;

std::string B(Buttons b) {
    return std::string(b.back ? "Back " : "") + (b.next ? "Next " : "") + (b.finish ? "Finish" : "");
}

constexpr int kKeys = 3;

class BackupGuiTest : public dmktest::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        ASSERT_EQ(cmd::FactoryInitialize(s_), 0u);
        for (int i = 1; i <= kKeys; ++i) {
            cmd::KeyUnderLmk k;
            ASSERT_EQ(cmd::GenerateSymmetricKey(s_, i, "000", 'R', "key" + std::to_string(i), &k), 0u);
            checkValues_.push_back(k.checkValue);
        }
    }
    void Next(CMainWizard& w) {
        w.button(QWizard::NextButton)->click();
        QApplication::processEvents();
    }
    void Back(CMainWizard& w) {
        w.button(QWizard::BackButton)->click();
        QApplication::processEvents();
    }
    void Finish(CMainWizard& w) {
        w.button(QWizard::FinishButton)->click();
        QApplication::processEvents();
    }
    // Shows the wizard, then picks each named key on its share page in turn (each page as shown
    // goes to *seen when given).
    void PressShares(CMainWizard& w, std::initializer_list<const char*> keys, std::vector<std::string>* seen = nullptr) {
        w.show();
        QApplication::processEvents();
        for (const char* key : keys) {
            if (seen) seen->push_back(Seen(w));
            Pick(key);
            Next(w);
        }
    }
    // The backup of the three keys opened in the frame, its pages added.
    void BeginBackup(CMainWizard& w, int saveMode) {
        keys::KeySelection selection;
        selection.saveMode = saveMode;
        selection.symmetric = {1, 2, 3};
        ASSERT_TRUE(backup::StartBackup(c_, selection, &w.Backup()));
        AddKeyBackupPages(w);
    }
    CKeyMngSelFileDlg* FilePage(CMainWizard& w) {
        auto* file = dynamic_cast<CKeyMngSelFileDlg*>(w.currentPage());
        if (file == nullptr) throw std::runtime_error("not on the file page");
        return file;
    }
    // What the page in front shows: its heading and prompt (or the file page's caption), and the
    // buttons the frame enabled.
    std::string Seen(CMainWizard& w) {
        QWizardPage* page = w.currentPage();
        std::string text = page->title().toStdString() + " | ";
        if (auto* file = dynamic_cast<CKeyMngSelFileDlg*>(page)) {
            text += file->captionLabel->text().toStdString();
        } else if (auto* opr = dynamic_cast<CIcOprDlg*>(page)) {
            text += opr->headingLabel->text().toStdString() + " | " + opr->promptLabel->text().toStdString();
        }
        return text + " | " + B(w.CurrentButtons());
    }
    std::vector<std::string> CheckValues() {
        std::vector<std::string> values;
        for (int i = 1; i <= kKeys; ++i) {
            cmd::SymmetricKeyInfo info;
            values.push_back(cmd::GetSymmetricKeyInfo(s_, i, &info) == 0 ? info.checkValue : "absent");
        }
        return values;
    }
    void ClearKeys() {
        ASSERT_EQ(cmd::ClearSymmetricKeys(s_), 0u);
        ASSERT_EQ(CheckValues(), std::vector<std::string>(kKeys, "absent"));
    }
    bool SaidLine(const std::string& text) {
        for (const auto& line : ui_.lines)
            if (line.text == text) return true;
        return false;
    }

    std::vector<std::string> checkValues_;
};

TEST_F(BackupGuiTest, BackupToFileAndUKeyThenRestoreFromEachPageByPage) {
    const std::string path = dir_.path() + "/backup_keys.dat";
    std::vector<std::string> seen;
    for (const char* name : {"S1", "S2", "S3", "K1"}) Add(name);

    // --- Backup to both: three shares, the file, one key-storage UKey.
    {
        CMainWizard w(c_);
        backup::LogBackupStart(c_);
        ASSERT_NO_FATAL_FAILURE(BeginBackup(w, 3));
        PressShares(w, {"S1", "S2", "S3"}, &seen);
        seen.push_back(Seen(w));
        CKeyMngSelFileDlg* file = FilePage(w);
        ui_.filePaths.push_back(path);
        file->browseButton->click();
        EXPECT_EQ(ui_.fileRequests, std::vector<std::string>{"save 全部文件(*.*)|*.*|*.dat|| dat backup_keys"});
        EXPECT_EQ(file->pathEdit->text().toStdString(), path);
        seen.push_back(Seen(w));
        Finish(w);
        EXPECT_EQ(LastMessage(), "存储密钥到备份文件，成功");
        EXPECT_EQ(file->progressBar->value(), 100);
        EXPECT_TRUE(std::filesystem::exists(path));
        seen.push_back(Seen(w));  // the file is written; on to the key-storage UKey
        Next(w);
        seen.push_back(Seen(w));
        Pick("K1");
        Next(w);
        seen.push_back(Seen(w));
        // Back steps through the key-storage UKeys on the page itself; the same key is written again.
        Back(w);
        seen.push_back(Seen(w));
        Pick("K1");
        Next(w);
        EXPECT_TRUE(w.isVisible());
        Finish(w);
        EXPECT_EQ(w.result(), QDialog::Accepted);
        backup::EndBackup(c_, w.Backup(), true);
        EXPECT_TRUE(SaidLine("【密钥备份 - 完成】"));
    }
    EXPECT_EQ(faketoken::StoredBaseInfo("S3").roleNumber, 3u);
    EXPECT_EQ(faketoken::StoredBaseInfo("K1").role, RoleCode(UKeyRole::KeyCipher));

    // --- Restore from the file, the shares read in another order.
    ClearKeys();
    {
        CMainWizard w(c_);
        ASSERT_TRUE(backup::StartRestore(c_, &w.Restore()));
        AddKeyRestorePages(w, RestoreSource::File);
        PressShares(w, {"S3", "S1"}, &seen);
        seen.push_back(Seen(w));
        CKeyMngSelFileDlg* file = FilePage(w);
        ui_.filePaths.push_back(std::nullopt);  // the open dialog cancelled
        file->browseButton->click();
        EXPECT_EQ(ui_.fileRequests.back(), "open 全部文件(*.*)|*.*|*.dat|| dat ");
        // Typing a path offers no Finish; choosing one through "..." does.
        file->pathEdit->setText("/typed/path");
        Q_EMIT file->pathEdit->textEdited(file->pathEdit->text());
        seen.push_back(Seen(w));
        ui_.filePaths.push_back(path);
        file->browseButton->click();
        seen.push_back(Seen(w));
        Finish(w);
        EXPECT_EQ(LastMessage(), "恢复导入成功，共 3 个密钥");
        EXPECT_EQ(w.result(), QDialog::Accepted);
        backup::EndRestore(c_, w.Restore(), true);
        EXPECT_TRUE(SaidLine("【密钥恢复 - 完成】"));
    }
    EXPECT_EQ(CheckValues(), checkValues_);

    // --- Restore from the key-storage UKey, each key to its own index.
    ClearKeys();
    {
        CMainWizard w(c_);
        std::vector<int> asked;
        w.chooseTarget = [&](const std::string&, int, int source, int* target, bool* rest) {
            asked.push_back(source);
            *target = source;
            *rest = false;
            return true;
        };
        ASSERT_TRUE(backup::StartRestore(c_, &w.Restore()));
        AddKeyRestorePages(w, RestoreSource::UKey);
        PressShares(w, {"S2", "S3"});
        seen.push_back(Seen(w));
        Pick("K1");
        ui_.yesNo.push_back(false);  // no other key-storage UKey
        Next(w);
        EXPECT_EQ(asked, (std::vector<int>{1, 2, 3}));
        seen.push_back(Seen(w));
        // Back from "密钥恢复完成": one more key-storage UKey after all.
        Back(w);
        seen.push_back(Seen(w));
        Pick("K1");
        ui_.yesNo.push_back(false);
        Next(w);
        Finish(w);
        EXPECT_EQ(w.result(), QDialog::Accepted);
        backup::EndRestore(c_, w.Restore(), true);
    }
    EXPECT_EQ(CheckValues(), checkValues_);

    const std::string share = "UKEY操作 |  密钥备份 - 制作密钥备份密钥UKEY | ";
    const std::string read = "UKEY操作 |  密钥恢复 - 读取密钥备份密钥UKEY | ";
    const std::string store = "UKEY操作 | 密钥备份,共需1个UKEY - 写入密钥数据 | ";
    const std::string fetch = "UKEY操作 |   密钥恢复 - 读取密钥存储UKEY | ";
    const std::string saveFile = "密钥备份文件 | 密钥备份 - 选择要保存的备份密钥文件： | ";
    const std::string readFile = "密钥备份文件 | 密钥恢复 - 选择要恢复的备份密钥文件： | ";
    const std::vector<std::string> expected = {
        share + "请插入第1个UKEY | Next ",
        share + "请插入第2个UKEY | Back Next ",
        share + "请插入第3个UKEY | Back Next ",
        saveFile + "Back ",
        saveFile + "Back Finish",
        saveFile + "Next ",
        store + "请插入第1个UKEY | Next ",
        store + "备份完毕 | Back Finish",
        store + "请插入第1个UKEY | Back Next ",
        read + "请插入第1个密钥UKEY | Next ",
        read + "请插入第2个密钥UKEY | Back Next ",
        readFile + "Back ",
        readFile + "Back ",
        readFile + "Back Finish",
        fetch + "请插入密钥存储UKEY | Next ",
        fetch + "密钥恢复完成 | Back Finish",
        fetch + "请插入密钥存储UKEY | Next ",
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(BackupGuiTest, AFailedFileKeepsThePageForAnotherTry) {
    for (const char* name : {"S1", "S2", "S3"}) Add(name);
    CMainWizard w(c_);
    ASSERT_NO_FATAL_FAILURE(BeginBackup(w, 1));
    PressShares(w, {"S1", "S2", "S3"});
    CKeyMngSelFileDlg* file = FilePage(w);
    ui_.filePaths.push_back(std::nullopt);  // the dialog cancelled: nothing changes
    file->browseButton->click();
    EXPECT_EQ(B(w.CurrentButtons()), "Back ");
    ui_.filePaths.push_back(dir_.path() + "/no such folder/backup_keys.dat");
    file->browseButton->click();
    Finish(w);
    EXPECT_EQ(w.currentPage(), file);
    EXPECT_TRUE(w.isVisible());
    EXPECT_NE(LastMessage(), "存储密钥到备份文件，成功");
    EXPECT_EQ(B(w.CurrentButtons()), "Back Finish");
    file->pathEdit->setText(QString::fromStdString(dir_.path() + "/backup_keys.dat"));
    Finish(w);
    EXPECT_EQ(LastMessage(), "存储密钥到备份文件，成功");
    EXPECT_EQ(w.result(), QDialog::Accepted);
    backup::EndBackup(c_, w.Backup(), true);
}

// The restore from a key-storage UKey asks "请选择密钥索引" for each key until the administrator keeps
// the source index for the rest: the first key moves to index 5, the others keep theirs.
TEST_F(BackupGuiTest, RestoreFromUKeyAsksTheTargetIndexDialog) {
    for (const char* name : {"S1", "S2", "S3", "K1"}) Add(name);
    {
        CMainWizard w(c_);
        ASSERT_NO_FATAL_FAILURE(BeginBackup(w, 2));
        PressShares(w, {"S1", "S2", "S3", "K1"});
        Finish(w);
        ASSERT_EQ(w.result(), QDialog::Accepted);
        backup::EndBackup(c_, w.Backup(), true);
    }
    ClearKeys();
    CMainWizard w(c_);
    ASSERT_TRUE(backup::StartRestore(c_, &w.Restore()));
    AddKeyRestorePages(w, RestoreSource::UKey);
    w.chooseTarget = TargetIndexDialog(c_, &w);
    PressShares(w, {"S1", "S2"});
    int asked = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QWidget* d = QApplication::activeModalWidget();
        if (!d || d->objectName() != "CKbkGetDstIdxDlg" || !d->isVisible()) return;
        if (++asked == 1) {
            guitest::Child<QCheckBox>(d, "sameIndexCheck")->setChecked(false);
            guitest::Type(d, "targetIndexEdit", "5");
        } else {
            guitest::Child<QCheckBox>(d, "restSameCheck")->setChecked(true);
        }
        guitest::ClickButton(d, "okButton");
    });
    answer.start(20);
    Pick("K1");
    ui_.yesNo.push_back(false);
    Next(w);
    answer.stop();
    EXPECT_EQ(asked, 2);
    Finish(w);
    EXPECT_EQ(w.result(), QDialog::Accepted);
    backup::EndRestore(c_, w.Restore(), true);
    EXPECT_EQ(CheckValues(), (std::vector<std::string>{"absent", checkValues_[1], checkValues_[2]}));
    cmd::SymmetricKeyInfo moved;
    ASSERT_EQ(cmd::GetSymmetricKeyInfo(s_, 5, &moved), 0u);
    EXPECT_EQ(moved.checkValue, checkValues_[0]);
}

// Pulling the administrator key while a wizard is up: the notice closes the wizard, which ends
// as cancelled.
TEST_F(BackupGuiTest, PulledAdministratorKeyClosesEachWizardWithItsCancelLine) {
    struct Case {
        int command;
        bool choosesKeys;
        const char* cancelLine;
    };
    const Case cases[] = {
        {IDM_KEYS_BACKUP, true, "【密钥备份 - 取消】"},
        {IDM_BACK_FROM_FILE, false, "【密钥恢复 - 取消】"},
        {IDM_BACK_FROM_CARD, false, "【密钥恢复 - 取消】"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cancelLine);
        guitest::Console c;
        SessionState& s = c.doc.Session();
        ASSERT_EQ(testsupport::DesTestLogin(s, "127.0.0.1", sim_.port()), 0u);
        s.connected = 1;
        s.dmkPresent = 1;
        s.deviceFeatureCode = 7;
        c.frame->RefreshCommands();
        std::unique_ptr<guitest::WhenModal> choice;
        if (k.choosesKeys) {
            choice = std::make_unique<guitest::WhenModal>("CKbkGetKeyIdDlg", [](QWidget* dlg) {
                guitest::Child<QCheckBox>(dlg, "allSymmetricCheck")->setChecked(true);
                guitest::Child<QCheckBox>(dlg, "toFileCheck")->setChecked(true);
                guitest::ClickButton(dlg, "okButton");
            });
        }
        std::string shownPage;
        guitest::WhenModal wizard("CMainWizard", [&](QWidget* dlg) {
            shownPage = static_cast<QWizard*>(dlg)->currentPage()->findChild<QLabel*>("headingLabel")->text().toStdString();
            s.adminPulledFlag = kAdminPulled;
            c.frame->OnUKeyListChanged();
        });
        c.Click(k.command);
        ASSERT_TRUE(guitest::SpinUntil([&] { return wizard.Ran() && !QApplication::activeModalWidget(); }));
        EXPECT_EQ(shownPage, k.choosesKeys ? " 密钥备份 - 制作密钥备份密钥UKEY" : " 密钥恢复 - 读取密钥备份密钥UKEY");
        // The notice is the one box: the end command owed to the machine fails only in the log.
        EXPECT_EQ(c.ui.shown, std::vector<std::string>{"管理员UKEY已拔出，不能与QTX进行通讯，请重新登陆"});
        const std::string log = c.doc.LogText();
        EXPECT_NE(log.find(k.cancelLine), std::string::npos) << log;
        EXPECT_EQ(s.secureSession.load() + s.connected.load(), 0);
    }
}

}  // namespace
