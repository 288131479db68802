#pragma once
// The one print-watcher slot of the application: starting, replacing and stopping the watcher,
// the loop that forwards detected PDFs to the page as print_pdf_detected, the start-up
// auto-start, and the record of which PDFs this process has uploaded.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/print_watcher.h"
#include "utils/event_sink.h"

namespace quorvy {
class Database;
}

namespace quorvy::capture {

inline constexpr std::string_view kPrintPdfDetected = "print_pdf_detected";

// print_folder_path, or the profile folder joined with "Print to Quorvy" when it has no row
// or cannot be read.
std::string current_print_folder(Database& db);

// Emits print_pdf_detected with the record; the sink's own failures are its business.
void emit_pdf_detected(EventSink& events, const DetectedPdf& pdf);

class PrintWatcherSlot {
  public:
    explicit PrintWatcherSlot(PrintWatcherOptions options = {});
    // Stops the watcher, the auto-start and every forwarding loop (stop_all).
    ~PrintWatcherSlot();
    PrintWatcherSlot(const PrintWatcherSlot&) = delete;
    PrintWatcherSlot& operator=(const PrintWatcherSlot&) = delete;

    // Empties the slot (stopping what ran), starts a watcher on the current print folder and a
    // loop that forwards its records to `events`. The slot stays empty on failure.
    Result<void, std::string> restart(Database& db, EventSink& events);
    // Takes the watcher out and stops it; fine when none runs.
    void shutdown();
    // The program's shutdown: stops the watcher, the auto-start and every forwarding loop and
    // waits for them, so that no event is sent after it returns.
    void stop_all();
    // Stops a running watcher and answers true; false (nothing changed) when none runs.
    bool stop_if_running();
    bool running() const;
    // The folder of the running watcher.
    std::optional<std::string> watched_folder() const;

    // After `delay`, starts a watcher as the start-up does (errors are only logged).
    void autostart(std::shared_ptr<Database> db, EventSink& events,
                   std::chrono::milliseconds delay = std::chrono::seconds(1));

    // PDFs uploaded by print_upload_file in this process, by path.
    void remember_uploaded(const std::string& path);
    bool was_uploaded(const std::string& path) const;

  private:
    struct Loop {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void install(PrintWatcher watcher, Receiver<DetectedPdf> receiver, EventSink& events,
                 bool from_autostart);

    const PrintWatcherOptions options_;
    mutable std::mutex mutex_;
    std::optional<PrintWatcher> watcher_;
    std::vector<Loop> loops_;
    std::set<std::string> uploaded_;
    std::jthread autostart_;
};

}  // namespace quorvy::capture
