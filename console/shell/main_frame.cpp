#include "console/shell/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QStatusBar>
#include <QVBoxLayout>

#include "console/dmk/dialogs/dmk_wizards.h"
#include "console/dmk/dmk_export.h"
#include "console/keys/dialogs/key_asym_mng_dlg.h"
#include "console/keys/dialogs/key_backup_wizards.h"
#include "console/keys/dialogs/key_file_dlgs.h"
#include "console/keys/dialogs/key_symmetry_dlg.h"
#include "console/session/secure_exchange.h"
#include "console/shell/about_dlg.h"
#include "console/shell/error_code_dlg.h"
#include "console/shell/icons.h"
#include "console/shell/keldor_doc.h"
#include "console/shell/keldor_view.h"
#include "console/shell/login_dlg.h"
#include "console/shell/program_place.h"
#include "console/shell/qt_ui.h"
#include "console/shell/ribbon.h"
#include "console/shell/styles.h"
#include "console/ukey/dialogs/ukey_list_dlg.h"
#include "console/ukey/dialogs/ukey_mana_dlg.h"
#include "console/ukey/dialogs/verify_dlg.h"
#include "console/ukey/ukey_list.h"
#include "console/device/dialogs/dev_date_time_dlg.h"
#include "console/device/dialogs/dev_host_cfg_dlg.h"
#include "console/device/dialogs/log_export_dlg.h"

namespace keldor {

namespace {

constexpr char kAdminPulledNotice[] = "管理员UKEY已拔出，不能与QTX进行通讯，请重新登陆";

}  // namespace

CMainFrame::CMainFrame(CKeldorDoc& doc, QtUi& ui, UKeyList& keys, QWidget* parent)
    : QMainWindow(parent), doc_(doc), ui_(ui), keys_(keys), logPlace_(DefaultLogPlace()) {
    setObjectName("mainFrame");
    setWindowTitle("Keldor - 密码机管理终端");
    setWindowIcon(QIcon(ProgramPicture(64)));
    ui_.SetMainWindow(this);
    SessionState& session = doc_.Session();
    session.onReset = [this] {
        auto lock = keys_.Lock();
        keys_.selected = 0;
        keys_.adminIndex = -1;
        keys_.adminSlot = -1;
        keys_.adminContainer = -1;
    };
    ui_.picker = [this, &session](int role, PickMode mode, bool forcePin) {
        CUKeyListDlg dlg(ui_, keys_, session, role, mode, forcePin, QApplication::activeModalWidget());
        return dlg.exec() == QDialog::Accepted;
    };
    ui_.pinPrompt = [this](int index) {
        return CVerifyDlg::Run(ui_, keys_, index, QApplication::activeModalWidget());
    };

    int look = ReadApplicationLook();
    ApplyApplicationLook(look);

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    ribbon_ = new CRibbon;
    ribbon_->CheckStyle(look);
    view_ = new CKeldorView;
    layout->addWidget(ribbon_);
    layout->addWidget(view_, 1);
    setCentralWidget(central);

    pane120_ = new QLabel;
    pane120_->setObjectName("pane120");
    pane121_ = new QLabel;
    pane121_->setObjectName("pane121");
    statusBar()->addPermanentWidget(pane120_);
    statusBar()->addPermanentWidget(pane121_);

    connect(&doc_, &CKeldorDoc::textAppended, view_, &CKeldorView::AppendText);
    doc_.SetLineSink([this](std::string_view line) {
        if (!journal_) journal_ = std::make_unique<OperationJournal>(OperationLogDirectory(logPlace_));
        journal_->Append(line);
    });
    connect(ribbon_, &CRibbon::commandTriggered, this, &CMainFrame::RunCommand);
    connect(ribbon_, &CRibbon::styleChosen, this, &CMainFrame::ChangeLook);

    SetCommandHandler(IDM_CNN_TCPIP, [this] { OpenLogin(); });
    SetCommandHandler(IDM_LOGOUT, [this] { Logout(); });
    SetCommandHandler(IDM_ERRORCODE, [this] { ShowErrorCodeLookup(); });
    SetCommandHandler(ID_APP_ABOUT, [this] { ShowAbout(); });
    SetCommandHandler(ID_APP_EXIT, [this] { close(); });
    SetCommandHandler(IDM_UKEY_MANAGER, [this] { ManageUKeys(); });
    // The machine itself: settings, clock, log and diagnostics.
    SetCommandHandler(IDM_DEV_HOSTPORT, [this] { CDevHostCfgDlg::Run(ui_, doc_.Session(), this); });
    SetCommandHandler(IDM_DEV_RESETTIME, [this] { CDevDateTimeDlg::Run(ui_, doc_.Session(), this); });
    SetCommandHandler(IDM_LOG_EXPORT, [this] { CLogExportDlg(ui_, doc_.Session(), this).exec(); });
    SetCommandHandler(IDM_LOG_CLEAR, [this] { device::ClearDeviceLog(ui_, doc_.Session()); });
    SetCommandHandler(IDM_DGN_GET_SVRVR, [this] { device::ShowDeviceBaseInfo(ui_, doc_.Session()); });
    SetCommandHandler(IDM_DGN_SELFTEST, [this] { device::RunSelfTest(ui_, doc_.Session()); });
    SetCommandHandler(IDM_DGN_SVCSTATUS, [this] { device::ShowServiceStatus(ui_, doc_.Session()); });
    SetCommandHandler(IDM_DGN_PERFORMANCE, [this] { device::ShowResourceUsage(ui_, doc_.Session()); });
    // The DMK ceremonies and operator authorization.
    auto dmkCommand = [this](void (*run)(dmk::Context&, QWidget*)) {
        return [this, run] {
            dmk::Context c{ui_, doc_.Session(), keys_};
            run(c, this);
        };
    };
    SetCommandHandler(IDM_LMK_GENNEW, dmkCommand(&RunFirstInitialization));
    SetCommandHandler(IDM_LMK_IMPORT, dmkCommand(&RunRestoreInitialization));
    SetCommandHandler(IDM_LOADTESTDMK, dmkCommand(&RunFactoryInitialization));
    SetCommandHandler(IDM_AUTH_AUTH, dmkCommand(&RunOperatorAuthorization));
    SetCommandHandler(IDM_EXPORT_DMK, dmkCommand(&RunDmkExport));
    SetCommandHandler(IDM_LMK_GETCV, dmkCommand([](dmk::Context& c, QWidget*) { dmk::ShowDmkCheckValue(c); }));
    SetCommandHandler(IDM_AUTH_GET_STATUS, dmkCommand([](dmk::Context& c, QWidget* parent) {
                          CAuthStatusDlg dlg(c, parent);
                          dlg.exec();
                      }));
    // Key backup and restore.
    SetCommandHandler(IDM_KEYS_BACKUP, dmkCommand(&RunKeyBackup));
    SetCommandHandler(IDM_BACK_FROM_FILE, dmkCommand(&RunKeyRestoreFromFile));
    SetCommandHandler(IDM_BACK_FROM_CARD, dmkCommand(&RunKeyRestoreFromUKey));
    SetCommandHandler(IDM_KEYMNG_SYM, [this] {
        CKeySymmetryDlg dlg(doc_.Session(), ui_, keys_, this);
        dlg.exec();
    });
    SetCommandHandler(IDM_KEYMNG_ASYM, [this] {
        CKeyAsymMngDlg::Openers openers;
        openers.keyPin = [this](QWidget* parent, int index, const std::string& algorithm, bool* pinEntered) {
            dmk::Context c{ui_, doc_.Session(), keys_};
            CAUTHPRIKEY dlg(c, QString::number(index), QString::fromStdString(algorithm), parent);
            const bool ok = dlg.exec() == QDialog::Accepted;
            *pinEntered = dlg.PinSet();
            return ok;
        };
        openers.importFile = [this](QWidget* parent) {
            CPfxImpdlg dlg(doc_.Session(), ui_, parent);
            return dlg.exec() == QDialog::Accepted;
        };
        openers.certRequest = [this](QWidget* parent, int index) {
            CCertApply dlg(doc_.Session(), ui_, index, parent);
            dlg.exec();
        };
        CKeyAsymMngDlg dlg(doc_.Session(), ui_, std::move(openers), this);
        dlg.exec();
    });

    // The monitor thread may end the session at any moment; besides the explicit refreshes after
    // each command and each key event, a light poll keeps the ribbon true to the flags.
    refreshTimer_.setInterval(500);
    connect(&refreshTimer_, &QTimer::timeout, this, &CMainFrame::RefreshCommands);
    refreshTimer_.start();

    resize(1024, 680);
    RefreshCommands();
}

CMainFrame::~CMainFrame() { doc_.SetLineSink({}); }

void CMainFrame::RecoverEarlierLogs() {
    std::filesystem::path dir = OperationLogDirectory(logPlace_);
    if (dir.empty()) return;
    for (const std::filesystem::path& log : RecoverJournals(dir)) doc_.OutputLine(RecoveredLogNotice(log), OutputKind::Entry);
}

void CMainFrame::SetCommandHandler(int commandId, std::function<void()> handler) {
    ribbon_->SetHandled(commandId, static_cast<bool>(handler));
    if (handler)
        handlers_[commandId] = std::move(handler);
    else
        handlers_.erase(commandId);
    RefreshCommands();
}

void CMainFrame::RefreshCommands() {
    SessionState& s = doc_.Session();
    RibbonFlags flags;
    flags.connected = s.connected.load() != 0;
    flags.dmkPresent = s.dmkPresent.load() != 0;
    flags.featureCode = static_cast<uint32_t>(s.deviceFeatureCode.load());
    // A login waiting for its dialog counts as connecting: the command must not run twice.
    ribbon_->Refresh(flags);
    if (loginPending_) ribbon_->Action(IDM_CNN_TCPIP)->setEnabled(false);
    if (flags.connected) {
        QString kind = s.secureSession.load() ? "管理员登录" : "测试登录";
        pane120_->setText(QString("QTX[%1] 已连接（%2）").arg(QString::fromStdString(s.currentHost), kind));
    } else {
        pane120_->setText("QTX 未连接");
    }
    int keyCount;
    {
        auto lock = keys_.Lock();
        keyCount = keys_.Count();
    }
    pane121_->setText(QString("UKEY：%1").arg(keyCount));
}

void CMainFrame::OnUKeyListChanged() {
    RemovalNotices();
    RefreshCommands();
    Q_EMIT ukeyListChanged();
}

void CMainFrame::RemovalNotices() {
    // The flag is taken, and the session ended, before any box opens: a later batch of key events
    // (the other keys pulled one after another) that comes while the notice is up finds nothing
    // left to announce, and nothing can go out on the connection meanwhile.
    const bool pulled = ClearAdminPulled(doc_.Session());
    QPointer<QWidget> front = QApplication::activeModalWidget();
    if (!front) front = QApplication::activeWindow();
    if (dynamic_cast<UKeyRefreshTarget*>(front.data())) {
        if (pulled) ui_.ShowMessageOn(front, kAdminPulledNotice, UiIcon::Exclamation);
        // The box ran an event loop of its own: the window may be gone by now.
        if (auto* keyWindow = dynamic_cast<UKeyRefreshTarget*>(front.data())) keyWindow->OnRefreshRequest(pulled);
        return;
    }
    // The window in front is visited first, as the desktop lists its windows from the top; tool
    // tips and menus are not windows to close.
    QList<QWidget*> windows;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        Qt::WindowType type = w->windowType();
        if (w == this || !w->isVisible() || (type != Qt::Window && type != Qt::Dialog)) continue;
        if (w == front)
            windows.prepend(w);
        else
            windows.append(w);
    }
    // The first window gets the notice and closes. With no dialog open the notice goes over the
    // main window: left pending, it would turn up at some later key event and close whatever key
    // list happened to be open then.
    if (pulled) {
        QPointer<QWidget> owner = windows.isEmpty() ? static_cast<QWidget*>(this) : windows.front();
        ui_.ShowMessageOn(owner, kAdminPulledNotice, UiIcon::Exclamation);
        if (owner && owner != this) owner->close();
    }
    // Key lists behind the front window are redrawn too, so none shows a key that is gone.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == front || !w->isVisible()) continue;
        if (auto* list = dynamic_cast<UKeyRefreshTarget*>(w)) list->OnRefreshRequest(false);
    }
}

void CMainFrame::RunCommand(int commandId) {
    auto it = handlers_.find(commandId);
    if (it != handlers_.end()) {
        auto handler = it->second;  // a handler may replace itself
        handler();
    }
    RefreshCommands();
}

void CMainFrame::OpenLogin() {
    if (loginPending_) return;
    loginPending_ = true;
    statusBar()->showMessage("正在打开登录窗口…");
    RefreshCommands();
    QTimer::singleShot(loginDelay_, this, [this] {
        loginPending_ = false;
        statusBar()->clearMessage();
        CTcpLoginDlg dlg(ui_, doc_.Session(), keys_, settingsPath_, this);
        dlg.exec();
        RefreshCommands();
    });
}

void CMainFrame::Logout() {
    SessionReset(doc_.Session());
    doc_.OutputLine("【退出密码机连接】", OutputKind::Entry);
}

void CMainFrame::ShowErrorCodeLookup() {
    CErrorCodeDlg dlg(this);
    dlg.exec();
}

void CMainFrame::ShowAbout() {
    CAboutDlg dlg(this);
    dlg.exec();
}

void CMainFrame::ManageUKeys() {
    CUeyManaDlg dlg(ui_, keys_, doc_.Session(), this);
    dlg.exec();
}

void CMainFrame::ChangeLook(int look) {
    ApplyApplicationLook(look);
    StoreApplicationLook(look);
    ribbon_->CheckStyle(look);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (!closed_) {
        closed_ = true;
        refreshTimer_.stop();
        SessionReset(doc_.Session());
        LogSaveResult result = SaveOperationLog(doc_.LogText(), logPlace_, doc_.Now());
        // Only a log safely on disk replaces the journal; otherwise the next start recovers it.
        if (journal_ && (result == LogSaveResult::Saved || result == LogSaveResult::NothingToSave))
            journal_->Discard();
        std::string_view message = LogSaveMessage(result);
        if (!message.empty())
            ui_.ShowMessage(message, result == LogSaveResult::Saved ? UiIcon::Information : UiIcon::Error);
    }
    event->accept();
}

}  // namespace keldor
