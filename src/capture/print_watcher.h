#pragma once
// The print folder's watcher: every PDF created directly in the folder is confirmed after a
// short wait (it still exists and is not empty) by the watcher's confirmation thread and then
// sent, as a DetectedPdf, on the channel the caller gave.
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
    // Stamps detectedAt and times the confirmations; null: the system clock.
    std::shared_ptr<const Clock> clock;
};

inline constexpr std::size_t kDetectedPdfSlots = 32;

class PdfConfirmations;

class PrintWatcher {
  public:
    PrintWatcher(std::string folder, std::unique_ptr<PdfConfirmations> confirmations,
                 std::unique_ptr<platform::FolderWatch> watch);
    PrintWatcher(PrintWatcher&&) noexcept;
    PrintWatcher& operator=(PrintWatcher&&) noexcept;
    ~PrintWatcher();

    const std::string& folder() const { return folder_; }
    bool running() const { return watch_ != nullptr; }
    // Stops watching, then stops and joins the confirmation thread (confirmations still
    // waiting are dropped; its sender goes with it). Stopping a stopped watcher only logs.
    void stop();

  private:
    std::string folder_;
    // Declared before watch_, so that the watch (whose handler feeds it) goes first.
    std::unique_ptr<PdfConfirmations> confirmations_;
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
