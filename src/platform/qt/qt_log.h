#pragma once
namespace quorvy::qt {

// Sends Qt's own messages to the program's log under the framework's target "qt".
void install_qt_log_handler();

}  // namespace quorvy::qt
