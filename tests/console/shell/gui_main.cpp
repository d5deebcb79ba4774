// GUI tests run offscreen, with settings in a folder of their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>

#include "console/shell/qt_translations.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string config = (std::filesystem::temp_directory_path() / ("keldor-gui-config-" + std::to_string(getpid()))).string();
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QApplication app(argc, argv);
    QApplication::setOrganizationName("keldor-test");
    QApplication::setApplicationName("keldor-gui-test");
    // Qt's own texts in Chinese, as in the console.
    keldor::InstallQtChineseTranslations(app);
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(config, ec);
    return rc;
}
