// Qt's own texts (the standard buttons of message boxes and button boxes, the file dialogs) in
// Chinese, as the rest of the console speaks. Texts the console sets itself are not touched.
#pragma once

class QCoreApplication;

namespace keldor {

// Installs Qt's Chinese translations (qtbase_zh_CN.qm from Qt's translations folder) into the
// application. False, with Qt's English left in place, when the file is not there.
bool InstallQtChineseTranslations(QCoreApplication& app);

}  // namespace keldor
