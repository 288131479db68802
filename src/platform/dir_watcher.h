#pragma once
// A recursive directory watcher over inotify. inotify watches one directory at a time, so this
// wrapper watches every directory below the root, adds a watch (and scans the contents) of each
// new directory, pairs the two halves of a move by their cookie, and re-walks the tree after a
// queue overflow. Notifications are delivered on the watcher's own thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/result.h"

namespace quorvy {

enum class WatchKind {
    Create,          // paths[0] appeared (also each entry found in a new directory)
    Remove,          // paths[0] is gone
    ModifyData,      // paths[0]'s contents changed
    ModifyMetadata,  // paths[0]'s attributes changed
    RenameFrom,      // paths[0] moved away (out of the watched tree, or its pair never came)
    RenameTo,        // paths[0] arrived from outside the watched tree
    RenameBoth,      // paths[0] became paths[1], both inside the tree
};

struct WatchNotification {
    WatchKind kind = WatchKind::Create;
    std::vector<std::filesystem::path> paths;
    bool is_directory = false;
};

// A problem the watcher met while running. After an overflow the tree was walked again and
// every directory is watched, but changes made meanwhile may have gone unreported.
struct WatchError {
    bool overflow = false;
    std::string text;
};

// Runs on the watcher's thread. `stop` is requested when the watcher is being dropped: a
// handler that waits (a full channel) must give up then.
using WatchHandler =
    std::function<void(const Result<WatchNotification, WatchError>& event, std::stop_token stop)>;

class DirWatcher {
  public:
    // A watcher with its thread, watching nothing yet. The failure is the system's text.
    static Result<std::unique_ptr<DirWatcher>, std::string> create(WatchHandler handler);

    // Stops the thread (interrupting a waiting handler) and joins it.
    virtual ~DirWatcher() = default;

    // Watches `root` and every directory below it. The failure is the system's text.
    virtual Result<void, std::string> watch(const std::filesystem::path& root) = 0;
    // Stops watching `root` and everything below it.
    virtual void unwatch(const std::filesystem::path& root) = 0;
    // How many directories are watched now (for tests and logs).
    virtual std::size_t watched_directories() const = 0;
};

}  // namespace quorvy
