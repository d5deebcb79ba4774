// Renders the program's mark (the window icon) as the PNG files of the desktop's icon theme:
//   keldor_icons DIR NAME SIZE...   writes DIR/<size>x<size>/apps/NAME.png for every size
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "console/shell/icons.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DIR NAME SIZE...\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(dir).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(folder, name);
        if (size <= 0 || !QDir().mkpath(folder) || !keldor::ProgramPicture(size).save(file, "PNG")) {
            std::fprintf(stderr, "keldor_icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
