// The main window: ribbon, output view and status bar over the one document. It dispatches the
// ribbon's commands, re-evaluates their enabling rules whenever the session may have changed, and
// saves the operation log when it closes.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "console/shell/operation_journal.h"
#include "console/shell/operation_log.h"

namespace keldor {

class CKeldorDoc;
class CKeldorView;
class CRibbon;
class QtUi;
class UKeyList;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    CMainFrame(CKeldorDoc& doc, QtUi& ui, UKeyList& keys, QWidget* parent = nullptr);
    ~CMainFrame() override;

    CKeldorDoc& Document() { return doc_; }
    QtUi& Ui() { return ui_; }
    UKeyList& Keys() { return keys_; }
    CRibbon* Ribbon() { return ribbon_; }
    CKeldorView* View() { return view_; }

    // Gives a ribbon command its action; a command without one stays disabled.
    void SetCommandHandler(int commandId, std::function<void()> handler);

    // Re-reads the session flags into the ribbon and the status bar.
    void RefreshCommands();

    // Where the operation log is saved; tests point it at a folder of their own.
    void SetLogPlace(LogPlace place) { logPlace_ = std::move(place); }
    // Logs left by consoles that ended without closing (their journals) become log files, and
    // the output says where each went. Run once the window shows.
    void RecoverEarlierLogs();
    // The pause before the login dialog opens; tests shorten it.
    void SetLoginDelay(std::chrono::milliseconds delay) { loginDelay_ = delay; }

    // The connection settings file the login dialog reads and rewrites.
    void SetSettingsPath(std::string path) { settingsPath_ = std::move(path); }

    // The status bar panes.
    QLabel* ConnectionPane() const { return pane120_; }
    QLabel* KeyPane() const { return pane121_; }

public Q_SLOTS:
    // The UKey list changed (queued from the monitor thread).
    void OnUKeyListChanged();

Q_SIGNALS:
    // Emitted on the UI thread after the UKey list changed, for open key dialogs.
    void ukeyListChanged();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void RunCommand(int commandId);
    void OpenLogin();
    void Logout();
    void ShowErrorCodeLookup();
    void ShowAbout();
    void ChangeLook(int look);
    void ManageUKeys();
    // The notices when the administrator's key was pulled out, then the refresh of key lists.
    void RemovalNotices();

    CKeldorDoc& doc_;
    QtUi& ui_;
    UKeyList& keys_;
    CRibbon* ribbon_ = nullptr;
    CKeldorView* view_ = nullptr;
    QLabel* pane120_ = nullptr;
    QLabel* pane121_ = nullptr;
    QTimer refreshTimer_;
    std::map<int, std::function<void()>> handlers_;
    LogPlace logPlace_;
    // Made at the first line, in the log folder of that moment.
    std::unique_ptr<OperationJournal> journal_;
    std::string settingsPath_ = "cipher.ini";
    std::chrono::milliseconds loginDelay_{1000};
    bool loginPending_ = false;
    bool closed_ = false;
};

}  // namespace keldor
