#pragma once
// The watcher slot: the drive folder's directory watcher together with the local-change task
// that reads its events. The sign-in commands and a drive move start it; sign-out, session
// clearing, a drive move and the program's shutdown stop it. Start and stop are serialised;
// stopping never waits on a full channel (the watcher's send gives up when it is dropped), and
// it returns once the task has handled what the channel still held and ended.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sync/local/local_changes.h"
#include "sync/local/watcher.h"

namespace quorvy {

class FileWatcher {
  public:
    FileWatcher(std::filesystem::path drive_root, LocalChangeParts parts,
                LocalWatcherSettings settings = {});
    // Stops a running watcher.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Starts the drive's sync root (the mount), then watches the slot's folder and starts the
    // task, unless a watcher runs already. A failure is logged ("Failed to start file watcher:
    // {}"), never returned; a watch that failed is tried again when the drive is mounted.
    void start();
    // The same on `folder`, which becomes the slot's folder; a watcher running on another folder
    // is stopped first.
    void start(const std::filesystem::path& folder);
    // Stops the watcher and waits for the task to end; logs "Stopped watching: {}" also when
    // nothing ran.
    void stop();

    bool is_running() const;
    std::filesystem::path root() const;

  private:
    void start_locked();
    void stop_locked();
    // Waits for the local-change task, which ends once its channel is closed and drained.
    void join_task();

    mutable std::mutex mutex_;
    LocalChangeParts parts_;
    LocalWatcher watcher_;
    // Guards task_, which a mount of the drive may start from the mounting thread.
    std::mutex task_mutex_;
    std::jthread task_;
    // Filled when the watcher lost events, with what was suppressed then; the task takes it and
    // walks the drive.
    struct RescanRequest {
        std::mutex mutex;
        std::optional<SuppressionSnapshot> suppressed;
    };
    std::shared_ptr<RescanRequest> rescan_ = std::make_shared<RescanRequest>();
};

}  // namespace quorvy
