// keldor: the administrator's console of the cipher machine.
#include <QApplication>
#include <QPointer>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "console/shell/command_line.h"
#include "console/shell/keldor_doc.h"
#include "console/shell/main_frame.h"
#include "console/shell/program_place.h"
#include "console/shell/qt_translations.h"
#include "console/shell/qt_ui.h"
#include "console/ukey/ukey_list.h"
#include "console/ukey/ukey_monitor.h"

int main(int argc, char** argv) {
    // A result of zero or more means the command line was answered without the window and becomes
    // the exit code. A negative result goes on to start the window.
    if (int rc = keldor::AnswerConsoleCommandLine(keldor::ParseConsoleCommandLine(argc, argv)); rc >= 0) return rc;

    QApplication app(argc, argv);
    QApplication::setOrganizationName("keldor");
    QApplication::setApplicationName("keldor");
    QApplication::setApplicationVersion(KELDOR_VERSION);
    // Ties the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName("org.keldor.Keldor");
    // Missing translations only print a warning, and the program still starts.
    if (!keldor::InstallQtChineseTranslations(app))
        std::fputs("keldor: Qt's Chinese translations (qtbase_zh_CN.qm) are missing; its own buttons stay English\n",
                   stderr);
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    keldor::UKeyList keys;
    keldor::CKeldorDoc doc;
    keldor::QtUi ui(doc);
    // The session reaches the UI through this pointer, which is set before the frame or the
    // monitor can use it.
    doc.Session().ui = &ui;
    keldor::CMainFrame frame(doc, ui, keys);
    frame.SetSettingsPath(keldor::CipherIniFor(keldor::ThisProgram()));

    // The monitor thread only posts: the window handles key events on its own thread.
    QPointer<keldor::CMainFrame> target(&frame);
    // The QPointer is checked on the UI thread, so a key event queued after the frame is gone does
    // nothing.
    keldor::UKeyMonitor monitor(keys, doc.Session(), [target] {
        QMetaObject::invokeMethod(
            qApp, [target] { if (target) target->OnUKeyListChanged(); }, Qt::QueuedConnection);
    });
    monitor.Start();

    frame.show();
    // Recovery runs after show, as the frame requires, so its notices go into a visible output
    // view.
    frame.RecoverEarlierLogs();
    int rc = app.exec();
    // The monitor thread is stopped once the event loop ends, before the keys, the document and
    // the frame it refers to are destroyed.
    monitor.Stop();
    return rc;
}
