#pragma once
// Starting and stopping the drive's sync root over the Cloud Files layer. `start` is idempotent
// and cheap once connected; every placeholder operation calls it first. A failed start is
// remembered for a cool-down during which `start` answers false at once, so that a drive of
// many files never repeats the whole start sequence (with its pauses) once per file.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/cloud_files/cloud_files.h"
#include "utils/clock.h"

namespace quorvy {

struct SyncRootSettings {
    int connect_attempts = 5;
    std::chrono::milliseconds retry_pause{400};
    std::chrono::milliseconds recovery_pause{300};
    std::chrono::seconds failure_cooldown{60};
};

// The fixed values the drive is registered with.
cloud_files::SyncRootRegistration drive_registration(const std::filesystem::path& root,
                                                     const std::filesystem::path& icon);

class SyncRoot {
  public:
    SyncRoot(std::shared_ptr<cloud_files::CloudFiles> cloud_files,
             cloud_files::SyncRootCallbacks callbacks, std::shared_ptr<const Clock> clock,
             SyncRootSettings settings = {}, std::filesystem::path icon = {});

    // True when the sync root at `root` is connected on return. May block for the retries of
    // a start; never while a recent failure is remembered.
    bool start(const std::filesystem::path& root);
    // Disconnects and unregisters; forgets a remembered failure. Never fails.
    void stop(const std::filesystem::path& root);
    bool is_connected() const { return connected_.load(); }

    // Logs the fall-back warning once per object.
    void warn_unavailable();

    cloud_files::CloudFiles& cloud_files() { return *cloud_files_; }

  private:
    std::optional<cloud_files::ConnectionKey> connect_with_retries(
        const std::filesystem::path& root);

    std::shared_ptr<cloud_files::CloudFiles> cloud_files_;
    cloud_files::SyncRootCallbacks callbacks_;
    std::shared_ptr<const Clock> clock_;
    SyncRootSettings settings_;
    std::filesystem::path icon_;

    std::mutex start_lock_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> warned_{false};
    cloud_files::ConnectionKey connection_key_ = 0;  // under start_lock_
    std::optional<SystemTime> failed_at_;            // under start_lock_
};

}  // namespace quorvy
