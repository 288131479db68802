/*
 * Holds at most one print watcher behind a mutex and forwards the PDFs it detects as events.
 * restart and autostart each create a bounded channel, give its sender to a new watcher and pass
 * the receiver to install, which starts a loop thread and puts the watcher into the slot. The
 * loops and the auto-start thread refer to the caller's EventSink, so it must outlive them;
 * stop_all joins them all, and the destructor calls it.
 */
#include "capture/print_control.h"

#include <fmt/format.h>

#include <filesystem>

#include "database/connection.h"
#include "platform/default_folders.h"
#include "utils/logger.h"
#include "utils/stop_sleep.h"

namespace quorvy::capture {
namespace {

namespace fs = std::filesystem;

constexpr auto log = target_logger<"quorvy_desktop_lib::capture::print_control">;

// Creates the folder only when its status cannot be read. The first error is cleared, so `ec` ends
// up telling whether the creation worked.
void ensure_folder(const std::string& folder, std::error_code& ec) {
    (void)fs::status(folder, ec);
    if (!ec) return;
    ec.clear();
    fs::create_directories(folder, ec);
}

}  // namespace

std::string current_print_folder(Database& db) {
    return db.get_setting_or("print_folder_path", platform::default_print_folder());
}

void emit_pdf_detected(EventSink& events, const DetectedPdf& pdf) {
    events.emit(kPrintPdfDetected, nlohmann::json(to_json(pdf)));
}

PrintWatcherSlot::PrintWatcherSlot(PrintWatcherOptions options) : options_(options) {}

PrintWatcherSlot::~PrintWatcherSlot() {
    stop_all();
}

void PrintWatcherSlot::stop_all() {
    // Must come first and without the lock. The auto-start thread may be inside install, which
    // needs the mutex, and if it ran on later it could refill the slot after it was emptied.
    autostart_ = std::jthread();  // stops and joins
    std::vector<Loop> loops;
    {
        std::lock_guard lock(mutex_);
        if (watcher_) watcher_->stop();
        watcher_.reset();
        loops.swap(loops_);
    }
    // Every loop is asked to stop before the first join, so their endings overlap instead of
    // adding up.
    for (auto& loop : loops) loop.thread.request_stop();
    loops.clear();  // joins
}

Result<void, std::string> PrintWatcherSlot::restart(Database& db, EventSink& events) {
    {
        std::optional<PrintWatcher> old;
        {
            std::lock_guard lock(mutex_);
            old.swap(watcher_);
        }
        // The old watcher is stopped before the new one starts, and outside the lock, so callers
        // of running() need not wait while its thread is joined.
        if (old) old->stop();
    }
    const std::string folder = current_print_folder(db);
    std::error_code ec;
    ensure_folder(folder, ec);
    if (ec) return make_unexpected(fmt::format("Failed to create print folder: {}", ec.message()));
    auto [sender, receiver] = make_bounded_channel<DetectedPdf>(kDetectedPdfSlots);
    auto watcher = print_watcher_start(folder, std::move(sender), options_);
    if (!watcher) return make_unexpected(std::move(watcher.error()));
    install(std::move(*watcher), std::move(receiver), events, false);
    log()->info("Print watcher started and event loop spawned");
    return {};
}

void PrintWatcherSlot::install(PrintWatcher watcher, Receiver<DetectedPdf> receiver,
                               EventSink& events, bool from_autostart) {
    // Shared by the thread and its Loop record, so that a later install can tell a finished loop
    // from a running one without joining it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread loop([receiver = std::move(receiver), &events, done,
                       from_autostart](std::stop_token stop) mutable {
        while (auto pdf = receiver.recv(stop)) {
            if (from_autostart) {
                log()->info("Auto-start: Detected PDF: {}", pdf->name);
            } else {
                log()->info("Detected PDF: {} ({})", pdf->name, pdf->path);
            }
            emit_pdf_detected(events, *pdf);
        }
        if (!from_autostart && !stop.stop_requested())
            log()->info("Print watcher event loop ended");
        done->store(true);
    });
    // Declared outside the locked block so that the replaced watcher is stopped, and finished
    // threads are joined, after the mutex is released.
    std::optional<PrintWatcher> replaced;
    std::vector<Loop> finished;
    {
        std::lock_guard lock(mutex_);
        replaced.swap(watcher_);
        watcher_ = std::move(watcher);
        for (auto it = loops_.begin(); it != loops_.end();) {
            // The flag is the last thing a loop sets, so joining such a thread hardly waits.
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = loops_.erase(it);
            } else {
                ++it;
            }
        }
        loops_.push_back(Loop{std::move(loop), std::move(done)});
    }
    if (replaced) replaced->stop();
}

// Leaves the forwarding loop's thread in loops_, where a later install or stop_all collects it.
void PrintWatcherSlot::shutdown() {
    std::optional<PrintWatcher> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(watcher_);
    }
    if (old) old->stop();
    log()->info("Print watcher stopped");
}

bool PrintWatcherSlot::stop_if_running() {
    std::optional<PrintWatcher> old;
    {
        std::lock_guard lock(mutex_);
        // Testing and taking happen under one lock, so two callers cannot both stop the same
        // watcher.
        if (!watcher_ || !watcher_->running()) return false;
        old.swap(watcher_);
    }
    old->stop();
    return true;
}

bool PrintWatcherSlot::running() const {
    std::lock_guard lock(mutex_);
    return watcher_ && watcher_->running();
}

std::optional<std::string> PrintWatcherSlot::watched_folder() const {
    std::lock_guard lock(mutex_);
    if (!watcher_) return std::nullopt;
    return watcher_->folder();
}

void PrintWatcherSlot::autostart(std::shared_ptr<Database> db, EventSink& events,
                                 std::chrono::milliseconds delay) {
    // The assignment stops and joins an earlier auto-start. The thread shares ownership of the
    // database, which therefore stays alive through the delay.
    autostart_ = std::jthread([this, db = std::move(db), &events, delay](std::stop_token stop) {
        const Clock& clock = options_.clock ? *options_.clock : system_clock();
        if (!clock.sleep_for(stop, delay)) return;
        const std::string folder = current_print_folder(*db);
        // The error can be dropped because print_watcher_start tries to create the folder again
        // and reports a failure, which is logged below.
        std::error_code ignored;
        ensure_folder(folder, ignored);
        auto [sender, receiver] = make_bounded_channel<DetectedPdf>(kDetectedPdfSlots);
        auto watcher = print_watcher_start(folder, std::move(sender), options_);
        if (!watcher) {
            log()->error("Failed to auto-start print watcher: {}", watcher.error());
            return;
        }
        // Replaces, and thereby stops, a watcher that restart may have installed during the delay.
        install(std::move(*watcher), std::move(receiver), events, true);
        log()->info("Print watcher auto-started");
    });
}

void PrintWatcherSlot::remember_uploaded(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Paths are kept in memory and compared as exact strings; adding one twice changes nothing.
    uploaded_.insert(path);
}

bool PrintWatcherSlot::was_uploaded(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return uploaded_.count(path) > 0;
}

}  // namespace quorvy::capture
