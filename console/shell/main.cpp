// keldor: the administrator's console of the cipher machine.
#include <QApplication>
#include <cstdlib>
#include <ctime>

#include "console/shell/keldor_doc.h"
#include "console/shell/main_frame.h"
#include "console/shell/qt_ui.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("keldor");
    QApplication::setApplicationName("keldor");
    // The half-keys of the password sessions come from rand().
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    keldor::CKeldorDoc doc;
    keldor::QtUi ui(doc);
    doc.Session().ui = &ui;
    keldor::CMainFrame frame(doc, ui);
    frame.show();
    return app.exec();
}
