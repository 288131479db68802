#pragma once
// Process logging: one console output and one daily UTC log file, each with its own target
// filter, both fed by the process-wide sink every logger writes into (utils/logger.h).
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy {

// The target prefix of every logger of the program, and the one the Qt layer logs under.
inline constexpr std::string_view kProgramTarget = "quorvy_desktop";
inline constexpr std::string_view kFrameworkTarget = "qt";
// The file-name prefix of the daily log files: "quorvy-desktop.log.2026-03-05".
inline constexpr std::string_view kLogFilePrefix = "quorvy-desktop.log";

// `target=level` (or a bare `level` for every target): an event passes when its target begins
// with `target` and its level is at least `level`; the longest matching target decides.
struct LogDirective {
    std::string target;
    spdlog::level::level_enum level;
    bool operator==(const LogDirective&) const = default;
};
using LogFilter = std::vector<LogDirective>;

// Parses "target=level,..." ; none when any directive does not parse. An empty text gives an
// empty filter (which lets nothing through).
std::optional<LogFilter> parse_log_filter(std::string_view text);

// The console filter for the value of SPDLOG_LEVEL (null when unset): the default filter when
// unset or unparsable.
LogFilter console_log_filter(const char* env_value);
LogFilter default_console_filter();
LogFilter file_log_filter();

bool filter_allows(const LogFilter& filter, std::string_view target,
                   spdlog::level::level_enum level);

// One line: "2026-03-05T10:20:30.123456Z  INFO quorvy_desktop_lib::x: message\n", optionally
// with the level coloured.
std::string format_log_line(const spdlog::details::log_msg& msg, bool colour);

// Appends each line with one write() to "<dir>/<prefix>.<UTC date>", opening the next day's
// file with the first line written after midnight UTC. Never deletes files.
class UtcDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Opens today's file; fails with the system's error text when it cannot.
    static Result<std::shared_ptr<UtcDailyFileSink>, std::string> open(std::filesystem::path dir,
                                                                       const Clock& clock,
                                                                       LogFilter filter);
    ~UtcDailyFileSink() override;

    std::filesystem::path current_path() const;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    UtcDailyFileSink(std::filesystem::path dir, const Clock& clock, LogFilter filter);
    Result<void, std::string> open_for_date(const std::string& date);

    std::filesystem::path dir_;
    const Clock& clock_;
    LogFilter filter_;
    std::string date_;
    int fd_ = -1;
};

// Writes filtered, optionally coloured lines to a stream (stdout by default).
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    ConsoleSink(LogFilter filter, bool colour, std::FILE* out = stdout)
        : filter_(std::move(filter)), colour_(colour), out_(out) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override { std::fflush(out_); }

  private:
    LogFilter filter_;
    bool colour_;
    std::FILE* out_;
};

// Colour on unless NO_COLOR is set to a non-empty value.
bool console_colour_enabled(const char* no_color_value);

struct LoggingOptions {
    std::filesystem::path logs_dir;
    const char* filter_env = nullptr;    // SPDLOG_LEVEL
    const char* no_color_env = nullptr;  // NO_COLOR
    const Clock* clock = nullptr;        // the system clock when null
};

// Installs both outputs on the process-wide sink (replacing earlier ones). Fails only when the
// log file cannot be opened.
Result<void, std::string> init_logging(const LoggingOptions& options);

// The log folder: roaming application data (else ".") / com.quorvy.desktop / logs.
std::filesystem::path log_folder();

}  // namespace quorvy
