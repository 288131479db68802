/*
 * Routes Qt's messages into the program's logger, with the level chosen from Qt's message type. Qt
 * may call the handler from any thread that logs.
 */
#include "platform/qt/qt_log.h"

#include <QString>
#include <QtGlobal>

#include "utils/logger.h"

namespace quorvy::qt {
namespace {

void forward(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const auto& log = target_logger<"qt">();
    const std::string text = message.toStdString();
    switch (type) {
        case QtDebugMsg:
            // The text is an argument, not the format, so braces in a Qt message are printed as
            // they are.
            log->debug("{}", text);
            break;
        case QtInfoMsg:
            log->info("{}", text);
            break;
        case QtWarningMsg:
            log->warn("{}", text);
            break;
        case QtCriticalMsg:
            log->error("{}", text);
            break;
        case QtFatalMsg:
            // Qt aborts the process once the handler returns from a fatal message.
            log->critical("{}", text);
            break;
    }
}

}  // namespace

void install_qt_log_handler() {
    qInstallMessageHandler(forward);
}

}  // namespace quorvy::qt
