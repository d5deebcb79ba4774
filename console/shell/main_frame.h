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

#include "console/shell/operation_log.h"

namespace keldor {

class CKeldorDoc;
class CKeldorView;
class CRibbon;
class QtUi;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    CMainFrame(CKeldorDoc& doc, QtUi& ui, QWidget* parent = nullptr);
    ~CMainFrame() override;

    CKeldorDoc& Document() { return doc_; }
    QtUi& Ui() { return ui_; }
    CRibbon* Ribbon() { return ribbon_; }
    CKeldorView* View() { return view_; }

    // Gives a ribbon command its action; a command without one stays disabled.
    void SetCommandHandler(int commandId, std::function<void()> handler);

    // Re-reads the session flags into the ribbon and the status bar.
    void RefreshCommands();

    // Where the operation log is saved; tests point it at a folder of their own.
    void SetLogPlace(LogPlace place) { logPlace_ = std::move(place); }
    // The pause before the login dialog opens; tests shorten it.
    void SetLoginDelay(std::chrono::milliseconds delay) { loginDelay_ = delay; }

    // Opens the login dialog; installed by the program once the login flows are wired.
    std::function<void()> loginDialog;

    // The status bar panes.
    QLabel* ConnectionPane() const { return pane120_; }
    QLabel* KeyPane() const { return pane121_; }

public slots:
    // The UKey list changed (queued from the monitor thread).
    void OnUKeyListChanged();

signals:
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

    CKeldorDoc& doc_;
    QtUi& ui_;
    CRibbon* ribbon_ = nullptr;
    CKeldorView* view_ = nullptr;
    QLabel* pane120_ = nullptr;
    QLabel* pane121_ = nullptr;
    QTimer refreshTimer_;
    std::map<int, std::function<void()>> handlers_;
    LogPlace logPlace_;
    std::chrono::milliseconds loginDelay_{1000};
    bool loginPending_ = false;
    bool closed_ = false;
};

}  // namespace keldor
