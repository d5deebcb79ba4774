// keldor: the administrator's console of the cipher machine.
#include <QApplication>
#include <QPointer>
#include <cstdlib>
#include <ctime>

#include "console/shell/keldor_doc.h"
#include "console/shell/main_frame.h"
#include "console/shell/qt_ui.h"
#include "console/ukey/ukey_list.h"
#include "console/ukey/ukey_monitor.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("keldor");
    QApplication::setApplicationName("keldor");
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    keldor::UKeyList keys;
    keldor::CKeldorDoc doc;
    keldor::QtUi ui(doc);
    doc.Session().ui = &ui;
    keldor::CMainFrame frame(doc, ui, keys);

    // The monitor thread only posts: the window handles key events on its own thread.
    QPointer<keldor::CMainFrame> target(&frame);
    keldor::UKeyMonitor monitor(keys, doc.Session(), [target] {
        QMetaObject::invokeMethod(
            qApp, [target] { if (target) target->OnUKeyListChanged(); }, Qt::QueuedConnection);
    });
    monitor.Start();

    frame.show();
    frame.RecoverEarlierLogs();
    int rc = app.exec();
    monitor.Stop();
    return rc;
}
