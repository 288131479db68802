// One QApplication for the whole test program (WebEngine starts once per process); listing the
// tests needs none.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "platform/qt/web_assets.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> app;
    if (!::testing::GTEST_FLAG(list_tests)) {
        quorvy::qt::register_app_scheme();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    return RUN_ALL_TESTS();
}
