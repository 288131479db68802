#pragma once
// Loggers by target. Every target of the program begins with "quorvy_desktop_lib::" followed by
// the module path, e.g. "quorvy_desktop_lib::database::migrations". All loggers write into one
// process-wide fan-out sink; the logging set-up (lib/logging) attaches the console and file
// outputs to it, each with its own target filter.
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvy {

// The logger for `target`, created on first use (thread-safe). Cheap to call; cache it in a
// function-local static where a module logs often.
std::shared_ptr<spdlog::logger> get_logger(std::string_view target);

// The fan-out sink every logger writes into.
std::shared_ptr<spdlog::sinks::dist_sink_mt> process_log_sink();

}  // namespace quorvy
