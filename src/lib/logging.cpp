/*
 * Turns log messages into text lines and delivers them to a daily file and to the console. Each
 * sink first asks its own filter, using the logger's name as the target, then formats the line and
 * writes it out. The file sink also compares the date before each line and changes files when it
 * differs. init_logging builds both sinks and installs them together once the file is open.
 */
#include "lib/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/known_folders.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

// Case does not matter, so "WARN" and "Warning" both give warn. Any other word, the empty text
// included, gives none, which makes the whole filter text invalid.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

// Names are padded to five characters so that the targets line up. Levels above error also read
// ERROR.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return " INFO";
        case spdlog::level::warn:
            return " WARN";
        default:
            return "ERROR";
    }
}

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "\033[35m";
        case spdlog::level::debug:
            return "\033[34m";
        case spdlog::level::info:
            return "\033[32m";
        case spdlog::level::warn:
            return "\033[33m";
        default:
            return "\033[31m";
    }
}

// A write may take only part of the data or be interrupted by a signal, so it goes on with the
// rest until nothing is left. Any other error gives up, and part of the line may already be
// written.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// Example: "info, qt=warn" gives {"", info} and {"qt", warn}. Blank items, as after a trailing
// comma, are skipped, but "qt=" or "=debug" refuses the whole text.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
    LogFilter filter;
    while (!text.empty()) {
        // Without a comma, find returns npos, which the minimum turns into the text's end; the one
        // below likewise keeps remove_prefix within the text for the last item.
        const size_t comma = std::min(text.find(','), text.size());
        const std::string_view item = trim(text.substr(0, comma));
        text.remove_prefix(std::min(comma + 1, text.size()));
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(item);
            if (!level) return std::nullopt;
            // An empty target is a prefix of every name, so a bare level applies wherever no
            // longer target matches.
            filter.push_back({"", *level});
            continue;
        }
        const std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.push_back({std::string(target), *level});
    }
    return filter;
}

LogFilter default_console_filter() {
    return {{std::string(kProgramTarget), spdlog::level::info},
            {std::string(kFrameworkTarget), spdlog::level::info}};
}

// The file's filter is fixed and does not depend on the environment; it takes the program's debug
// lines, which the default console filter leaves out.
LogFilter file_log_filter() {
    return {{std::string(kProgramTarget), spdlog::level::debug},
            {std::string(kFrameworkTarget), spdlog::level::info}};
}

// A set but empty value parses to an empty filter, so it silences the console instead of choosing
// the default.
LogFilter console_log_filter(const char* env_value) {
    if (env_value == nullptr) return default_console_filter();
    auto parsed = parse_log_filter(env_value);
    return parsed ? *parsed : default_console_filter();
}

// With {"", info} and {"qt", warn}, an info message from "qt.gui" matches both; "qt" is longer and
// asks for warn, so the message is dropped. A target that matches no directive is dropped too.
bool filter_allows(const LogFilter& filter, std::string_view target,
                   spdlog::level::level_enum level) {
    const LogDirective* best = nullptr;
    for (const auto& d : filter) {
        if (target.substr(0, d.target.size()) != d.target) continue;
        // The >= lets the later of two equally long targets win, so a repeated target overrides
        // the earlier one.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best != nullptr && best->level != spdlog::level::off && level >= best->level;
}

std::string format_log_line(const spdlog::details::log_msg& msg, bool colour) {
    const std::string stamp = format_rfc3339_utc(msg.time);
    // Microsecond precision is plenty in a log; keep the "Z" form used by log readers.
    const std::string time =
        stamp.substr(0, 19) + fmt::format(".{:06}Z", [&] {
            // Only the part below a second is kept, padded to six digits: 42 microseconds become
            // ".000042Z", where unpadded digits would read as 0.42 seconds.
            const auto since = msg.time.time_since_epoch();
            return std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1'000'000;
        }());
    const std::string_view name = level_name(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (colour) {
        return fmt::format("{} {}{}\033[0m {}: {}\n", time, level_colour(msg.level), name, target,
                           text);
    }
    return fmt::format("{} {} {}: {}\n", time, name, target, text);
}

// The clock is kept by reference and must outlive the sink.
UtcDailyFileSink::UtcDailyFileSink(std::filesystem::path dir, const Clock& clock, LogFilter filter)
    : dir_(std::move(dir)), clock_(clock), filter_(std::move(filter)) {}

UtcDailyFileSink::~UtcDailyFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

// The constructor is private, so a caller can get a sink only after its first file has been
// opened.
Result<std::shared_ptr<UtcDailyFileSink>, std::string> UtcDailyFileSink::open(
    std::filesystem::path dir, const Clock& clock, LogFilter filter) {
    std::shared_ptr<UtcDailyFileSink> sink(
        new UtcDailyFileSink(std::move(dir), clock, std::move(filter)));
    if (auto opened = sink->open_for_date(format_utc_date(clock.now())); !opened) {
        return make_unexpected(opened.error());
    }
    return sink;
}

std::filesystem::path UtcDailyFileSink::current_path() const {
    return dir_ / fmt::format("{}.{}", kLogFilePrefix, date_);
}

// The new file is opened before the old one is closed, so a failure leaves descriptor and date
// untouched and the sink still usable. Append mode lets a second start on the same day add to the
// file.
Result<void, std::string> UtcDailyFileSink::open_for_date(const std::string& date) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);  // open() reports what matters
    const auto path = dir_ / fmt::format("{}.{}", kLogFilePrefix, date);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return make_unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = date;
    return {};
}

// base_sink calls this under its mutex, which keeps the date check, the change of file and the
// write together.
void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_allows(filter_, target, msg.level)) return;
    // The file follows the clock at writing time, while the line shows the message's own time, so
    // a line stamped just before midnight can land in the next day's file. After a failed change
    // the date stays old, and the next line that passes the filter tries again.
    if (const std::string today = format_utc_date(clock_.now()); today != date_) {
        // Keep writing to the old file when the new one cannot be opened.
        (void)open_for_date(today);
    }
    (void)write_all(fd_, format_log_line(msg, false));
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_allows(filter_, target, msg.level)) return;
    const std::string line = format_log_line(msg, colour_);
    std::fwrite(line.data(), 1, line.size(), out_);
    // Flushed after each line so that it appears at once even when the stream is buffered, as with
    // a pipe.
    std::fflush(out_);
}

bool console_colour_enabled(const char* no_color_value) {
    return no_color_value == nullptr || *no_color_value == '\0';
}

std::filesystem::path log_folder() {
    const auto base = platform::roaming_app_data_dir().value_or(".");
    return base / platform::kAppIdentifier / "logs";
}

Result<void, std::string> init_logging(const LoggingOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(options.logs_dir, ec);  // failure: open reports it
    // Static because the file sink keeps a reference to it beyond this call; a clock given in the
    // options must live as long.
    static const SystemClock system_clock;
    const Clock& clock = options.clock != nullptr ? *options.clock : system_clock;
    auto file = UtcDailyFileSink::open(options.logs_dir, clock, file_log_filter());
    if (!file) return make_unexpected(file.error());
    auto console = std::make_shared<ConsoleSink>(console_log_filter(options.filter_env),
                                                 console_colour_enabled(options.no_color_env));
    // Reached only with the file open, so a failure above leaves the earlier outputs in place.
    process_log_sink()->set_sinks({console, *file});
    return {};
}

}  // namespace quorvy
