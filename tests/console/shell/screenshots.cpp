// Takes the README's screenshots offscreen: the main window and the console's dialogs, each saved
// as a PNG into the folder given on the command line.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "console/shell/about_dlg.h"
#include "console/shell/keldor_doc.h"
#include "console/shell/main_frame.h"
#include "console/shell/qt_ui.h"

namespace {

bool Save(QWidget& w, const QString& dir, const char* name) {
    w.show();
    QApplication::processEvents();
    QString path = QDir(dir).filePath(QString(name) + ".png");
    bool ok = w.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("keldor-screenshots");
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    keldor::CKeldorDoc doc;
    keldor::QtUi ui(doc);
    keldor::CMainFrame frame(doc, ui);
    frame.SetLogPlace({});  // nothing of this run is saved
    doc.OutputLine("【TCP模式测试登录QTX[127.0.0.1]，成功】", keldor::OutputKind::Entry);
    doc.OutputLine("【获取UKEY信息，成功】", keldor::OutputKind::Entry);
    doc.OutputLine("UKEY序号  : UK0001", keldor::OutputKind::Detail);
    doc.OutputLine("UKEY类型  : 管理员UKEY", keldor::OutputKind::Detail);
    bool ok = Save(frame, out, "main-window");

    keldor::CAboutDlg about(&frame);
    ok = Save(about, out, "about") && ok;
    frame.hide();
    return ok ? 0 : 1;
}
