#pragma once
// Loggers by target. Every target of the program begins with "quorvy_desktop_lib::" followed by
// the module path, e.g. "quorvy_desktop_lib::database::migrations". All loggers write into one
// process-wide fan-out sink; the logging set-up (lib/logging) attaches the console and file
// outputs to it, each with its own target filter.
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvy {

// The logger for `target`, created on first use (thread-safe). Cheap to call, but a file that
// logs names its logger once with target_logger below.
std::shared_ptr<spdlog::logger> get_logger(std::string_view target);

// A log target as a template argument: the text of a string literal.
template <std::size_t N>
struct LogTarget {
    char text[N]{};
    consteval LogTarget(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The logger for `target`, looked up once. A file names its accessor in one line:
//   constexpr auto log = target_logger<"quorvy_desktop_lib::database">;
template <LogTarget target>
const std::shared_ptr<spdlog::logger>& target_logger() {
    static const auto logger = get_logger(target.view());
    return logger;
}

// The fan-out sink every logger writes into.
std::shared_ptr<spdlog::sinks::dist_sink_mt> process_log_sink();

}  // namespace quorvy
