/*
 * Brings the drive's sync root up and down, keeping one connection for the whole object. A start
 * registers the folder, then connects with retries; if that fails, it clears the registration and
 * goes through both steps once more. The mutex serialises start and stop and guards the key and
 * the failure time, while the connected flag is atomic so that a finished start can be recognised
 * without the lock.
 */
#include "sync/sync_root.h"

#include <thread>

#include "utils/logger.h"

namespace quorvy {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = get_logger("quorvy_desktop_lib::sync::cloud_filter");
    return logger;
}

}  // namespace

cloud_files::SyncRootRegistration drive_registration(const std::filesystem::path& root,
                                                     const std::filesystem::path& icon) {
    return {root,
            "Quorvy!Default!Account",
            "Quorvy Drive",
            "Quorvy",
            "1.0",
            "{3F29A6B4-0000-4000-8000-000000000001}",
            icon};
}

SyncRoot::SyncRoot(std::shared_ptr<cloud_files::CloudFiles> cloud_files,
                   cloud_files::SyncRootCallbacks callbacks, std::shared_ptr<const Clock> clock,
                   SyncRootSettings settings, std::filesystem::path icon)
    : cloud_files_(std::move(cloud_files)),
      callbacks_(std::move(callbacks)),
      clock_(std::move(clock)),
      settings_(settings),
      icon_(std::move(icon)) {}

// Runs with start_lock_ held by start, so a stop or a second start waits through the pauses too.
// The pause comes only between attempts: the defaults give 5 attempts and 4 pauses, 1.6 s of
// waiting.
std::optional<cloud_files::ConnectionKey> SyncRoot::connect_with_retries(
    const std::filesystem::path& root) {
    for (int attempt = 1; attempt <= settings_.connect_attempts; ++attempt) {
        auto key = cloud_files_->connect_sync_root(root, callbacks_);
        if (key) return *key;
        if (attempt < settings_.connect_attempts) {
            log()->warn("cloud_filter: connect attempt {} failed ({}); retrying", attempt,
                        key.error().message());
            std::this_thread::sleep_for(settings_.retry_pause);
        } else {
            log()->error("cloud_filter: failed to connect sync root after {} attempts: {}", attempt,
                         key.error().message());
        }
    }
    return std::nullopt;
}

bool SyncRoot::start(const std::filesystem::path& root) {
    if (connected_.load()) return true;
    std::lock_guard lock(start_lock_);
    // Checked again because another thread may have finished connecting while this one waited for
    // the lock.
    if (connected_.load()) return true;
    // No on-demand files on this machine: nothing to try, nothing to wait for.
    if (!cloud_files_->is_available()) return false;
    // With the default 60 s, a failure at 10:00:00 answers false until 10:01:00, when the full
    // sequence may run again.
    if (failed_at_ && clock_->now() < *failed_at_ + settings_.failure_cooldown) return false;

    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
        log()->warn("cloud_filter: could not create drive root {}: {}", root.string(),
                    ec.message());

    const auto registration = drive_registration(root, icon_);
    // A failed registration is not final here; whether the connection succeeds decides the
    // outcome.
    if (auto r = cloud_files_->register_sync_root(registration, cloud_files::RegisterMode::Update);
        !r) {
        log()->debug(
            "cloud_filter: filter register returned {} (continuing — likely already "
            "registered)",
            r.error().message());
    }
    auto key = connect_with_retries(root);
    if (!key) {
        log()->warn(
            "cloud_filter: connect failed; clearing stale registration at {} and "
            "re-registering",
            root.string());
        (void)cloud_files_->unregister_sync_root(root);
        std::this_thread::sleep_for(settings_.recovery_pause);
        // If this registration fails, key stays empty and the failure is remembered below. With
        // the defaults, both rounds together pause for 3.5 s.
        if (cloud_files_->register_sync_root(registration, cloud_files::RegisterMode::Fresh))
            key = connect_with_retries(root);
    }
    if (!key) {
        failed_at_ = clock_->now();
        return false;
    }
    failed_at_.reset();
    // The key is stored before the flag is raised, so the flag never announces a connection whose
    // key is not yet set.
    connection_key_ = *key;
    connected_.store(true);
    log()->debug("cloud_filter: sync root connected at {} (connection key {})", root.string(),
                 *key);
    return true;
}

void SyncRoot::stop(const std::filesystem::path& root) {
    std::lock_guard lock(start_lock_);
    // The exchange lowers the flag and tells whether there was a connection, so a repeated stop
    // does not disconnect twice. Unregistering is still tried when nothing was connected.
    if (connected_.exchange(false) && connection_key_ != 0)
        (void)cloud_files_->disconnect_sync_root(connection_key_);
    failed_at_.reset();
    if (auto r = cloud_files_->unregister_sync_root(root); !r) {
        log()->debug("cloud_filter: unregister returned {} (may not have been registered)",
                     r.error().message());
    } else {
        log()->debug("cloud_filter: sync root unregistered");
    }
}

void SyncRoot::warn_unavailable() {
    if (warned_.exchange(true)) return;
    log()->warn(
        "cloud_filter: Cloud Filter API unavailable — falling back to legacy sidecars. "
        "Files opened from Explorer may not hydrate on this machine. Ensure the drive folder is "
        "on a local NTFS volume and Cloud Files is enabled.");
}

}  // namespace quorvy
