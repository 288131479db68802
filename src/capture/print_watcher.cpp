#include "capture/print_watcher.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/time_format.h"
#include "utils/utf8.h"

namespace quorvy::capture {
namespace {

namespace fs = std::filesystem;

constexpr auto log = target_logger<"quorvy_desktop_lib::capture::print_watcher">;

bool ends_with_pdf(const std::string& name) {
    if (name.size() < 4) return false;
    return ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".pdf";
}

}  // namespace

// One thread confirms the candidates in the order they were seen: each is looked at once its
// delay has passed; it must still be there and hold data. The thread is joined by stop, so
// nothing of it outlives the watcher.
class PdfConfirmations {
  public:
    PdfConfirmations(Sender<DetectedPdf> sender, std::chrono::milliseconds delay,
                     std::shared_ptr<const Clock> clock)
        : sender_(std::move(sender)),
          delay_(delay),
          clock_(std::move(clock)),
          thread_([this](std::stop_token stop) { run(stop); }) {}

    // Called by the folder watch's thread; never waits for a confirmation.
    void add(fs::path path, std::string name) {
        std::lock_guard lock(mutex_);
        waiting_.push_back(
            Candidate{clock_->deadline_after(delay_), std::move(path), std::move(name)});
        clock_->notify_all(changed_);
    }

  private:
    struct Candidate {
        SteadyTime due;
        fs::path path;
        std::string name;
    };

    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            if (waiting_.empty()) {
                changed_.wait(lock, stop, [&] { return !waiting_.empty(); });
                continue;
            }
            // Every candidate has the same delay: the front is the first one due, and one added
            // meanwhile is due later, so only the time or a stop ends this wait.
            clock_->wait_until(lock, changed_, stop, waiting_.front().due, [] { return false; });
            if (stop.stop_requested()) break;
            Candidate candidate = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            confirm(candidate, stop);
            lock.lock();
        }
    }

    void confirm(const Candidate& candidate, std::stop_token stop) {
        std::error_code ec;
        const auto status = fs::status(candidate.path, ec);
        if (ec || !fs::is_regular_file(status)) return;
        const auto size = fs::file_size(candidate.path, ec);
        if (ec || size == 0) return;
        DetectedPdf pdf{candidate.name, candidate.path.string(), size,
                        format_rfc3339_utc(clock_->now())};
        // A closed channel (the loop ended) drops the record; a full one waits unless stopped.
        sender_.send(std::move(pdf), stop);
    }

    Sender<DetectedPdf> sender_;
    const std::chrono::milliseconds delay_;
    const std::shared_ptr<const Clock> clock_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Candidate> waiting_;
    std::jthread thread_;  // last: starts after, and is joined before, the members it uses
};

PrintWatcher::PrintWatcher(std::string folder, std::unique_ptr<PdfConfirmations> confirmations,
                           std::unique_ptr<platform::FolderWatch> watch)
    : folder_(std::move(folder)),
      confirmations_(std::move(confirmations)),
      watch_(std::move(watch)) {}
PrintWatcher::PrintWatcher(PrintWatcher&&) noexcept = default;
PrintWatcher& PrintWatcher::operator=(PrintWatcher&& other) noexcept {
    if (this == &other) return *this;
    // The running watch goes before the confirmations its handler feeds.
    watch_ = std::move(other.watch_);
    confirmations_ = std::move(other.confirmations_);
    folder_ = std::move(other.folder_);
    return *this;
}
PrintWatcher::~PrintWatcher() = default;

bool is_print_candidate(const platform::FolderEntryCreated& entry) {
    if (entry.is_directory || entry.name.empty()) return false;
    if (!is_valid_utf8(entry.name)) return false;
    if (entry.name.front() == '.') return false;
    return ends_with_pdf(entry.name);
}

void PrintWatcher::stop() {
    watch_.reset();          // no more candidates
    confirmations_.reset();  // joins the confirmation thread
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
    auto confirmations = std::make_unique<PdfConfirmations>(std::move(sender), delay, clock);
    // The watch is stopped before the confirmations go (PrintWatcher's member order).
    auto handler = [queue = confirmations.get()](const platform::FolderEntryCreated& entry) {
        if (!is_print_candidate(entry)) return;
        queue->add(entry.path, entry.name);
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
    return PrintWatcher(folder, std::move(confirmations), std::move(*watch));
}

}  // namespace quorvy::capture
