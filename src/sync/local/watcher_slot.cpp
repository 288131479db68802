#include "sync/local/watcher_slot.h"

#include <system_error>
#include <utility>

#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::commands::auth_commands">;

// The watcher drops the echoes of the registry that the task consults.
LocalWatcherSettings with_registry(LocalWatcherSettings settings, const LocalChangeParts& parts) {
    if (settings.suppression == nullptr) settings.suppression = parts.suppression;
    return settings;
}

}  // namespace

FileWatcher::FileWatcher(std::filesystem::path drive_root, LocalChangeParts parts,
                         LocalWatcherSettings settings)
    : parts_(std::move(parts)), watcher_(drive_root.string(), with_registry(settings, parts_)) {
    // Every mount of the drive gets a watch of its own: one on an earlier mount sees nothing.
    if (parts_.drive.sync_root) {
        parts_.drive.sync_root->set_connected_listener(
            [this](const std::filesystem::path& root) { watcher_.remount(root); });
    }
}

FileWatcher::~FileWatcher() {
    if (parts_.drive.sync_root) parts_.drive.sync_root->set_connected_listener(nullptr);
    std::lock_guard lock(mutex_);
    if (watcher_.has_watcher()) stop_locked();
    join_task();
}

void FileWatcher::start() {
    std::lock_guard lock(mutex_);
    start_locked();
}

void FileWatcher::start(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    if (watcher_.has_watcher()) {
        if (watcher_.root() == folder.string()) return;
        stop_locked();
    }
    watcher_.set_root(folder.string());
    start_locked();
}

void FileWatcher::stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

bool FileWatcher::is_running() const {
    std::lock_guard lock(mutex_);
    return watcher_.has_watcher();
}

std::filesystem::path FileWatcher::root() const {
    return watcher_.root();
}

void FileWatcher::start_locked() {
    if (watcher_.has_watcher()) return;
    join_task();
    // The drive is mounted before it is watched: a watch on the folder beneath the mount, or
    // on a dead mount of a crashed run, would see nothing written through the new one.
    if (parts_.drive.sync_root) (void)parts_.drive.sync_root->start_sync_root(watcher_.root());
    {
        std::lock_guard lock(rescan_->mutex);
        rescan_->suppressed.reset();
    }
    LocalChangeParts parts = parts_;
    parts.drive.drive_root = watcher_.root();
    parts.take_rescan_request = [rescan = rescan_] {
        std::lock_guard lock(rescan->mutex);
        return std::exchange(rescan->suppressed, std::nullopt);
    };
    auto lost_events = [rescan = rescan_,
                        request_sync = parts_.request_sync](SuppressionSnapshot suppressed) {
        {
            std::lock_guard lock(rescan->mutex);
            if (rescan->suppressed) {
                rescan->suppressed->merge(std::move(suppressed));
            } else {
                rescan->suppressed = std::move(suppressed);
            }
        }
        if (request_sync) request_sync();
    };
    // Kept by the watcher: a watch that failed hands its channel over at the next mount.
    watcher_.start(
        [this, parts = std::move(parts)](Receiver<LocalChangeEvent> receiver) {
            try {
                std::lock_guard task_lock(task_mutex_);
                task_ = std::jthread([parts, receiver = std::move(receiver)]() mutable {
                    run_local_change_task(std::move(parts), std::move(receiver));
                });
            } catch (const std::system_error& e) {
                log()->error("Failed to start file watcher: {}", e.what());
            }
        },
        std::move(lost_events));
}

void FileWatcher::stop_locked() {
    // Dropping the watcher closes the channel; the task drains it and ends.
    watcher_.stop();
    join_task();
}

void FileWatcher::join_task() {
    std::jthread task;
    {
        std::lock_guard lock(task_mutex_);
        task = std::move(task_);
    }
    if (task.joinable()) task.join();
}

}  // namespace quorvy
