// Takes the README's screenshots offscreen: the main window and the console's main dialogs, each
// saved as a PNG into the folder given on the command line. The keys shown are made up here; no
// device or key is touched.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QPixmap>
#include <QTableWidget>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>

#include "console/dmk/dialogs/dmk_pages.h"
#include "console/dmk/dialogs/dmk_wizards.h"
#include "console/shell/about_dlg.h"
#include "console/keys/dialogs/kbk_get_dst_idx_dlg.h"
#include "console/keys/dialogs/kbk_get_key_id_dlg.h"
#include "console/keys/dialogs/key_asym_mng_dlg.h"
#include "console/keys/dialogs/key_backup_wizards.h"
#include "console/dmk/dialogs/key_mng_sel_file_dlg.h"
#include "console/keys/dialogs/key_file_dlgs.h"
#include "console/keys/dialogs/key_symm_cmps.h"
#include "console/keys/dialogs/key_symm_gen_dlg.h"
#include "console/keys/dialogs/key_symmetry_dlg.h"
#include "console/shell/keldor_doc.h"
#include "console/shell/login_dlg.h"
#include "console/shell/main_frame.h"
#include "console/shell/qt_translations.h"
#include "console/shell/qt_ui.h"
#include "console/shell/ribbon.h"
#include "console/ukey/dialogs/ukey_list_dlg.h"
#include "console/ukey/dialogs/ukey_mana_dlg.h"
#include "console/ukey/ukey_list.h"
#include "console/device/dialogs/dev_date_time_dlg.h"
#include "console/device/dialogs/dev_host_cfg_dlg.h"
#include "console/device/dialogs/log_export_dlg.h"
#include <QLineEdit>
#include <QTabWidget>

namespace {

// Shows the widget and lets Qt handle its pending events so layout and painting are done, then
// grabs it and saves it as name.png in dir. It prints "wrote" or "FAILED" with the path and
// returns whether the save worked. Callers write ok = Save(...) && ok so that Save runs first and
// every shot is still taken after an earlier one failed.
bool Save(QWidget& w, const QString& dir, const char* name) {
    w.show();
    QApplication::processEvents();
    QString path = QDir(dir).filePath(QString(name) + ".png");
    bool ok = w.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Builds one made-up UKey list entry. The reader name is cut to fit deviceName, the serial's
// characters are copied into the serial field without a terminator, and the base info is made from
// the given creation time before its role code is overwritten with the given role.
void AddKey(keldor::UKeyList& keys, const char* serial, keldor::UKeyRole role, const char* made) {
    keldor::UKeyListEntry e;
    std::snprintf(e.deviceName, sizeof e.deviceName, "KX7000 Virtual Reader %s", serial);
    std::memcpy(e.devInfo.SerialNumber, serial, std::strlen(serial));
    e.baseInfo = keldor::FormattedBaseInfo(made);
    e.baseInfo.role = keldor::RoleCode(role);
    keys.Append(e);
}

// The Ui port's message box, saved instead of waiting for an answer.
class ShootingUi : public keldor::QtUi {
public:
    // dir_ is where RunMessageBox writes its picture.
    ShootingUi(keldor::CKeldorDoc& doc, QString dir) : QtUi(doc), dir_(std::move(dir)) {}
    bool saved = false;

protected:
    // Stands in for the modal run: the box is saved as message-box.png and then hidden, and saved
    // records whether that worked. Returning No gives AskYesNo a "no" answer without anyone
    // clicking.
    QMessageBox::StandardButton RunMessageBox(QMessageBox& box) override {
        saved = Save(box, dir_, "message-box");
        box.hide();
        return QMessageBox::No;
    }

private:
    QString dir_;
};

// The wizards' pages are shown without a machine: nothing they say on opening is kept.
class QuietUi : public keldor::UiPort {
public:
    // Every output and message is dropped, and each question, key pick and PIN check is answered
    // false, so no page can act on an answer.
    void OutputLine(std::string_view, keldor::OutputKind) override {}
    void ShowMessage(std::string_view, keldor::UiIcon) override {}
    bool AskYesNo(std::string_view, keldor::UiIcon) override { return false; }
    bool PickUKey(int, keldor::PickMode, bool) override { return false; }
    bool VerifyPin(int) override { return false; }
};

// A wizard opened on one of its pages.
bool SaveWizardPage(keldor::CMainWizard& w, int id, const QString& dir, const char* name) {
    // setStartId alone does not move a wizard that is already showing; restart brings it back to
    // that start page before the shot.
    w.setStartId(id);
    w.restart();
    return Save(w, dir, name);
}

}  // namespace

int main(int argc, char** argv) {
    // QApplication takes Qt's own options such as -platform out of argc and argv, so the count
    // check below sees only the output folder.
    QApplication app(argc, argv);
    QApplication::setOrganizationName("keldor-screenshots");
    // Installed before any widget exists, so Qt's standard buttons in every shot carry Chinese
    // text.
    keldor::InstallQtChineseTranslations(app);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    QString out = QString::fromLocal8Bit(argv[1]);
    // Makes the output folder and any missing parents; an existing folder is left as it is.
    QDir().mkpath(out);
    // Holds the login dialog's cipher.ini, so the user's real settings are untouched; the folder
    // is removed when scratch goes out of scope.
    QTemporaryDir scratch;

    keldor::CKeldorDoc doc;
    keldor::QtUi ui(doc);
    keldor::UKeyList keys;
    // Index 0 is the administrator, index 1 an empty key and index 2 a DMK component key; the
    // pickers below select rows by these indexes.
    AddKey(keys, "UK20260001", keldor::UKeyRole::Administrator, "2026-03-02 09:14:05");
    AddKey(keys, "UK20260002", keldor::UKeyRole::Empty, "2026-03-02 09:20:41");
    AddKey(keys, "UK20260003", keldor::UKeyRole::DmkComponent, "2026-03-03 15:02:17");
    keldor::CMainFrame frame(doc, ui, keys);
    frame.SetLogPlace({});  // nothing of this run is saved
    doc.OutputLine("【TCP模式管理员[UK20260001]登录QTX[192.168.0.100]，成功】", keldor::OutputKind::Entry);
    doc.OutputLine("【获取UKEY信息，成功】", keldor::OutputKind::Entry);
    doc.OutputLine("UKEY序号  : UK20260003", keldor::OutputKind::Detail);
    doc.OutputLine("UKEY类型  : DMK成份UKEY", keldor::OutputKind::Detail);
    doc.OutputLine("DMK成份UKEY序号: 1", keldor::OutputKind::Detail);
    // The session is marked connected and secure with a DMK and a host by hand. With adminIndex 0
    // set, RefreshCommands enables the ribbon as it would be after a real login.
    keldor::SessionState& s = doc.Session();
    s.connected = 1;
    s.secureSession = 1;
    s.dmkPresent = 1;
    s.deviceFeatureCode = 1;
    s.currentHost = "192.168.0.100";
    keys.adminIndex = 0;
    frame.RefreshCommands();
    bool ok = Save(frame, out, "main-window");

    keldor::CTcpLoginDlg login(ui, s, keys, scratch.filePath("cipher.ini").toStdString(), &frame);
    ok = Save(login, out, "login") && ok;

    keldor::CUKeyListDlg picker(ui, keys, s, keldor::RoleCode(keldor::UKeyRole::Administrator),
                                keldor::PickMode::Use, true, &frame);
    // Row 0 is the administrator key, the role this picker was opened for.
    picker.findChild<QTableWidget*>("keyTable")->selectRow(0);
    ok = Save(picker, out, "ukey-list") && ok;

    keldor::CUeyManaDlg manage(ui, keys, s, &frame);
    // Row 2, the DMK component key, so the management dialog shows a key that is not the
    // administrator.
    manage.findChild<QTableWidget*>("keyTable")->selectRow(2);
    ok = Save(manage, out, "ukey-manage") && ok;

    keldor::CAboutDlg about(&frame);
    ok = Save(about, out, "about") && ok;
    // A question of the UKey management: Qt's own Yes and No, in Chinese.
    ShootingUi boxUi(doc, out);
    // With the main window set, the box opens over the frame as in the program. AskYesNo's own
    // answer is not used: only whether the picture was written counts.
    boxUi.SetMainWindow(&frame);
    boxUi.AskYesNo("该UKEY不是空UKEY，是否继续？", keldor::UiIcon::Question);
    ok = boxUi.saved && ok;
    keldor::device::HostConfigState host;
    host.loaded = true;
    // A loaded reference configuration, so the dialog opens filled in with cipher mode.
    host.reference.config = {"192.168.0.100", 8018, "255.255.255.0", "", 2, 1, 300, 0};
    host.reference.mode = keldor::device::kModeCipher;
    keldor::CDevHostCfgDlg hostDlg(ui, s, host, &frame);
    ok = Save(hostDlg, out, "host-config") && ok;

    keldor::CDevDateTimeDlg timeDlg(ui, s, keldor::cmd::DeviceTime{2026, 3, 2, 9, 30, 15}, &frame);
    ok = Save(timeDlg, out, "device-time") && ok;

    keldor::CLogExportDlg logDlg(ui, s, &frame);
    logDlg.findChild<QLineEdit*>("pathEdit")->setText("/home/admin/qtx-error.log");
    ok = Save(logDlg, out, "log-export") && ok;

    // These reports go through the Ui port before the main window is shot again, so their lines
    // are in it for the diagnostics picture.
    keldor::device::ReportSelfTest(ui, {0, 0, 0, 0, 0x1F});
    keldor::device::ReportServiceStatus(ui, {0, 64, 3});
    keldor::device::ReportResourceUsage(ui, {"080.00", "035.20"});
    // Shows the ribbon's last tab; if the ribbon has no tab widget, the frame is saved as it is.
    if (auto* tabs = frame.Ribbon()->findChild<QTabWidget*>()) tabs->setCurrentIndex(tabs->count() - 1);
    ok = Save(frame, out, "diagnostics") && ok;
    // The DMK wizards' first pages and the authorization status.
    QuietUi quiet;
    // A fresh offline session together with QuietUi means none of the wizard pages can reach a
    // machine or change the main session s.
    keldor::SessionState offline;
    keldor::dmk::Context c{quiet, offline, keys};
    auto first = keldor::MakeFirstInitializationWizard(c, &frame);
    // Set before the pages open, so the count and components pages show three components.
    first->State().componentCount = 3;
    ok = SaveWizardPage(*first, 0, out, "dmk-first-caution") && ok;
    ok = SaveWizardPage(*first, 1, out, "dmk-first-count") && ok;
    ok = SaveWizardPage(*first, 2, out, "dmk-first-components") && ok;
    auto restore = keldor::MakeRestoreInitializationWizard(c, &frame);
    ok = SaveWizardPage(*restore, 1, out, "dmk-restore-count") && ok;
    auto factory = keldor::MakeFactoryInitializationWizard(c, &frame);
    ok = SaveWizardPage(*factory, 1, out, "dmk-factory-first") && ok;
    auto authorize = keldor::MakeAuthorizationWizard(c, 3, &frame);
    ok = SaveWizardPage(*authorize, 0, out, "auth-verify") && ok;
    ok = SaveWizardPage(*authorize, 2, out, "auth-categories") && ok;
    auto exportDmk = keldor::MakeDmkExportWizard(c, &frame);
    ok = SaveWizardPage(*exportDmk, 0, out, "dmk-export-count") && ok;
    keldor::dmk::AuthStatusView view;
    view.mode = 3;
    const char* remaining[] = {"8", "至关机", "0", "0", "无限", "0", "27", "0"};
    // Each category gets one row, with its remaining text taken from the array in order; the array
    // holds eight entries, so kCategoryCount must not be larger.
    for (int i = 0; i < keldor::dmk::kCategoryCount; ++i) view.rows.push_back({i, i + 1, remaining[i]});
    keldor::CAuthStatusDlg status(c, view, &frame);
    ok = Save(status, out, "auth-status") && ok;

    // The key managers and their dialogs, with rows as a machine would list them.
    keldor::CKeySymmetryDlg symmetric(offline, quiet, keys, &frame);
    // Rows are put straight into the table, as a machine's key list would fill it.
    symmetric.SetRows({{1, "000-KEK/ZMK", "SM4", "Test", "7A1B3C4D5E6F7081", "2026-12-13 06:30:12"},
                       {2, "001-ZPK", "DES2", "支付密钥", "0F1E2D3C4B5A6978", "2026-12-13 06:31:40"},
                       {20, "002-PVK/TPK/TMK", "DES3", "TMK-20", "1122334455667788", "2026-12-13 06:33:05"}});
    ok = Save(symmetric, out, "keys-symmetric") && ok;
    keldor::SessionState wide;
    // Only the feature code is set, so this second dialog lays out for wide labels and shows a
    // label of the full width.
    wide.deviceFeatureCode = keldor::kWideLabelFeature;
    keldor::CKeySymmetryDlg symmetricWide(wide, quiet, keys, &frame);
    symmetricWide.SetRows({{1, "000-KEK/ZMK", "DES2", "WIDE-LABEL-KEY-OF-THIRTY-TWO-BYT", "7A1B3C4D5E6F7081", "2026-12-13 06:30:12"}});
    ok = Save(symmetricWide, out, "keys-symmetric-wide") && ok;
    keldor::CKeySymmGenDlg generate(offline, quiet, &frame);
    ok = Save(generate, out, "keys-generate") && ok;
    keldor::ComposeRun composeRun;
    // Three components, set before the wizard is made so its attribute and component pages show
    // that count.
    composeRun.attributes.components = 3;
    auto compose = keldor::MakeSymmetricCompositionWizard(c, composeRun, &frame);
    ok = SaveWizardPage(*compose, 0, out, "keys-compose-attributes") && ok;
    ok = SaveWizardPage(*compose, 1, out, "keys-compose-component") && ok;
    keldor::CKeyAsymMngDlg asymmetric(offline, quiet, {}, &frame);
    asymmetric.SetRows({{3, 1, "RSA", "2048", "65537", "", "rsa-sign", "2026-12-13 06:35:00", ""},
                        {5, 2, "ECC", "256", "", "SM2_OSCCA_NEWFP_256", "中文", "2026-12-13 06:36:10", ""}});
    ok = Save(asymmetric, out, "keys-asymmetric") && ok;
    keldor::CPfxImpdlg import(offline, quiet, &frame);
    ok = Save(import, out, "keys-import") && ok;
    keldor::CCertApply request(offline, quiet, 3, &frame);
    ok = Save(request, out, "keys-cert-request") && ok;
    // Backup and restore: the key choice and the target index of a restored key.
    keldor::CKbkGetKeyIdDlg keyChoice(offline, quiet, &frame);
    // These object names must match the dialog's own names: findChild returns null for an unknown
    // name, and the call would then fail at once.
    keyChoice.findChild<QCheckBox*>("symmetricCheck")->setChecked(true);
    keyChoice.findChild<QLineEdit*>("symmetricEdit")->setText("1,3,10-12");
    keyChoice.findChild<QCheckBox*>("allSm2Check")->setChecked(true);
    keyChoice.findChild<QCheckBox*>("toFileCheck")->setChecked(true);
    ok = Save(keyChoice, out, "backup-key-choice") && ok;
    keldor::CKbkGetDstIdxDlg target(quiet, "对称", 0, 12, false, &frame);
    ok = Save(target, out, "restore-target-index") && ok;
    // The backup wizard to a file and to key-storage UKeys: a share page and the file page.
    keldor::CMainWizard backupWizard(c, &frame);
    // The save mode and the key groups are set before the pages are added, so the pages see this
    // backup plan when they open.
    backupWizard.Backup().selection.saveMode = 3;
    backupWizard.Backup().groups = {{0, {1, 2, 3}}, {2, {1}}};
    keldor::AddKeyBackupPages(backupWizard);
    ok = SaveWizardPage(backupWizard, 0, out, "backup-share") && ok;
    // Page 3 of these backup pages is the file page; its path is set first, then the wizard is
    // moved to it.
    auto* file = static_cast<keldor::CKeyMngSelFileDlg*>(backupWizard.page(3));
    file->pathEdit->setText("/media/backup/backup_keys.dat");
    backupWizard.setStartId(3);
    backupWizard.restart();
    // Set once the file page is current, just before the shot, so the picture shows a backup in
    // progress.
    file->progressBar->setValue(46);
    ok = Save(backupWizard, out, "backup-file") && ok;
    ok = SaveWizardPage(backupWizard, 4, out, "backup-storage") && ok;
    // The restore from key-storage UKeys: its key-storage page.
    keldor::CMainWizard restoreWizard(c, &frame);
    // Only the restore pages for key-storage UKeys are added; page 2 is their key-storage page.
    keldor::AddKeyRestorePages(restoreWizard, keldor::RestoreSource::UKey);
    ok = SaveWizardPage(restoreWizard, 2, out, "restore-storage") && ok;

    s.connected = 0;  // nothing to reset: no connection was opened
    // The frame is hidden before the program ends.
    frame.hide();
    // The exit code is 0 only when every picture was saved, and 1 otherwise.
    return ok ? 0 : 1;
}
