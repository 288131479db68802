#pragma once
// The scanner service: one thread, "scanner-thread", owns the scanner backend and serves list
// and scan requests one at a time, in order of arrival; callers send a request and wait for its
// one answer. A scan applies the settings, takes the pages one by one into its PDF (see
// scan_assembly.h) and writes the PDF into the scans folder.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/capture_records.h"
#include "capture/scan_assembly.h"
#include "platform/scanner/scanner_device.h"
#include "utils/channel.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace quorvy::capture {

struct ScannerOptions {
    // The longest a scan may take; a device that hangs is cancelled then.
    std::chrono::milliseconds scan_time_limit = std::chrono::minutes(10);
    // How long past the time limit a caller waits for the thread's answer: a device that ignores
    // the cancel must not hold the caller (and the page) for ever.
    std::chrono::milliseconds reply_margin = std::chrono::minutes(1);
    // How long ending the service waits for the thread before leaving it to finish alone.
    std::chrono::milliseconds join_limit = std::chrono::seconds(5);
    // Names the scan files (local time); null: the system clock.
    std::shared_ptr<const Clock> clock;
    // The program's stop request: it cancels a scan in progress and ends the thread.
    std::stop_token stop;
    // Bounds on one scan's pages and document.
    ScanLimits limits;
    // Told on the scanner thread after each page has gone into the document; may be empty.
    std::function<void(const ScanProgress&)> on_page;
};

struct ListDevicesCommand {
    std::promise<Result<std::vector<ScannerDevice>, std::string>> reply;
};
struct ScanCommand {
    std::string device_id;
    ScanSettings settings;
    std::filesystem::path output_dir;
    std::promise<Result<ScannedDocument, std::string>> reply;
};
using ScannerCommand = std::variant<ListDevicesCommand, ScanCommand>;

// Owns the thread; closing the last sender ends it and the owner joins it.
class ScannerThread;

// The sending end of the scanner thread's requests. Copies share the thread, which ends (and is
// joined) once the last copy is gone.
class ScannerService {
  public:
    Result<std::vector<ScannerDevice>, std::string> list_devices() const;
    Result<ScannedDocument, std::string> scan_document(
        const std::string& device_id, const ScanSettings& settings,
        const std::filesystem::path& output_dir) const;

  private:
    friend Result<ScannerService, std::string> start_scanner_service(
        std::shared_ptr<platform::ScannerBackend>, ScannerOptions);
    // Declared first so that the sender goes (closing the channel) before the thread is joined.
    std::shared_ptr<ScannerThread> thread_;
    Sender<ScannerCommand> sender_;
    std::chrono::milliseconds reply_limit_{};
};

// Starts "scanner-thread" over `backend`; "Failed to spawn scanner thread: {}" when the system
// cannot start it.
Result<ScannerService, std::string> start_scanner_service(
    std::shared_ptr<platform::ScannerBackend> backend, ScannerOptions options = {});

// The application's scanner slot: the service, or none when its thread could not be started.
// List and scan requests hold the lock until their answer has come, so a second request waits
// for the first to finish.
struct ScannerSlot {
    std::mutex mutex;
    std::optional<ScannerService> service;
};

// ---- the pieces of a scan, for tests ----

// "bw" and "blackwhite" scan as text, "grayscale" as grey, anything else in colour (exact case).
platform::ScanIntent scan_intent(const std::string& color_mode);
// The scan area of a paper size ("letter", "a4", "legal", exact case); none for other texts.
std::optional<platform::ScanArea> paper_area(const std::string& paper_size);
// "Scan_" + local time as %Y%m%d_%H%M%S.
std::string scan_file_stem(const Clock& clock);

}  // namespace quorvy::capture
