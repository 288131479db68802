#include "capture/print_watcher.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "services/body_text.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/time_format.h"

namespace quorvy::capture {
namespace {

namespace fs = std::filesystem;

const auto& log() {
    static const auto logger = get_logger("quorvy_desktop_lib::capture::print_watcher");
    return logger;
}

bool ends_with_pdf(const std::string& name) {
    if (name.size() < 4) return false;
    return ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".pdf";
}

// Body of a confirmation thread: after the delay the file must still be there and hold data.
void await_printed_pdf(fs::path path, std::string name, Sender<DetectedPdf> sender,
                       std::chrono::milliseconds delay, std::shared_ptr<const Clock> clock) {
    std::this_thread::sleep_for(delay);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return;
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0) return;
    DetectedPdf pdf{name, path.string(), size, format_rfc3339_utc(clock->now())};
    // A closed channel (the watcher was replaced and its loop ended) drops the record.
    sender.send(std::move(pdf));
}

}  // namespace

bool is_print_candidate(const platform::FolderEntryCreated& entry) {
    if (entry.is_directory || entry.name.empty()) return false;
    if (!is_valid_utf8(entry.name)) return false;
    if (entry.name.front() == '.') return false;
    return ends_with_pdf(entry.name);
}

void PrintWatcher::stop() {
    watch_.reset();
    log()->info("Print watcher stopped: {}", folder_);
}

Result<PrintWatcher, std::string> print_watcher_start(const std::string& folder,
                                                      Sender<DetectedPdf> sender,
                                                      const PrintWatcherOptions& options) {
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) {
        ec.clear();
        fs::create_directories(folder, ec);
        if (ec)
            return make_unexpected(fmt::format("Failed to create print folder: {}", ec.message()));
    }
    const auto delay = options.confirm_delay;
    std::shared_ptr<const Clock> clock =
        options.clock ? options.clock : std::make_shared<SystemClock>();
    auto handler = [sender, delay, clock](const platform::FolderEntryCreated& entry) {
        if (!is_print_candidate(entry)) return;
        // One short-lived thread per candidate; the handler itself never waits.
        std::thread(await_printed_pdf, entry.path, entry.name, sender, delay, clock).detach();
    };
    auto watch = platform::FolderWatch::start(folder, std::move(handler));
    if (!watch) {
        if (watch.error().kind == platform::FolderWatchFailure::Init) {
            return make_unexpected(
                fmt::format("Failed to initialize print watcher: {}", watch.error().reason));
        }
        return make_unexpected(
            fmt::format("Failed to watch print folder: {}", watch.error().reason));
    }
    log()->info("Print watcher started: {}", folder);
    return PrintWatcher(folder, std::move(*watch));
}

}  // namespace quorvy::capture
