#pragma once
// The print folder's watcher: every PDF created directly in the folder is confirmed after a
// short wait (it still exists and is not empty) on a thread of its own and then sent, as a
// DetectedPdf, on the channel the caller gave.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "capture/capture_records.h"
#include "platform/folder_watch.h"
#include "utils/channel.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy::capture {

struct PrintWatcherOptions {
    // How long a new file may take to be written before it is looked at.
    std::chrono::milliseconds confirm_delay{500};
    // Stamps detectedAt; null: the system clock.
    std::shared_ptr<const Clock> clock;
};

inline constexpr std::size_t kDetectedPdfSlots = 32;

class PrintWatcher {
  public:
    PrintWatcher(std::string folder, std::unique_ptr<platform::FolderWatch> watch)
        : folder_(std::move(folder)), watch_(std::move(watch)) {}
    PrintWatcher(PrintWatcher&&) = default;
    PrintWatcher& operator=(PrintWatcher&&) = default;

    const std::string& folder() const { return folder_; }
    bool running() const { return watch_ != nullptr; }
    // Stops watching (its sender goes with it); stopping a stopped watcher only logs.
    void stop();

  private:
    std::string folder_;
    std::unique_ptr<platform::FolderWatch> watch_;
};

// Creates the folder when it cannot be looked at, then watches it. "Failed to create print
// folder: {}", "Failed to initialize print watcher: {}" or "Failed to watch print folder: {}".
Result<PrintWatcher, std::string> print_watcher_start(const std::string& folder,
                                                      Sender<DetectedPdf> sender,
                                                      const PrintWatcherOptions& options = {});

// Whether a created entry is a print candidate: a file whose UTF-8 name does not begin with "."
// and ends in ".pdf" in any letter case.
bool is_print_candidate(const platform::FolderEntryCreated& entry);

}  // namespace quorvy::capture
