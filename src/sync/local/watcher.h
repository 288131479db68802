#pragma once
// The local watcher: a recursive directory watcher on the drive root whose handler turns each
// notification into LocalChangeEvent values and sends them into a bounded channel that the
// local-change task reads. Sending blocks while the channel is full (back-pressure), but never
// past a stop: dropping the watcher interrupts the send, so stop_watching cannot deadlock
// against a consumer that has stopped reading.
//
// Echoes of the program's own writes are dropped here, as the watcher reads them: under a burst
// the task may get to an event long after it happened, when the write's grace is over.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/dir_watcher.h"
#include "sync/local/echo_registry.h"
#include "utils/channel.h"

namespace quorvy {

enum class LocalChangeKind : std::uint8_t { Created = 0, Modified = 1, Removed = 2 };

struct LocalChangeEvent {
    std::string path;           // absolute, as the watcher reported it (lossy UTF-8)
    std::string relative_path;  // below the drive root, "\" separators, never empty
    LocalChangeKind kind = LocalChangeKind::Created;

    bool operator==(const LocalChangeEvent&) const = default;
};

// The event for `path`, or none when it is the root itself, lies outside the root, has a
// component below the root that begins with ".", ends with ".quorvy" (exact case) or with
// "autorun.inf" (any case), or has a name holding "\" (which the stored form cannot carry).
std::optional<LocalChangeEvent> build_change_event(std::string_view drive_root,
                                                   const std::filesystem::path& path,
                                                   LocalChangeKind kind);

// Called after a watcher error (an overflow among them) with what counted as suppressed when it
// was read: changes may have been lost, so the drive is walked again and a sync requested.
using LostEventsHandler = std::function<void(SuppressionSnapshot suppressed)>;

struct WatcherHandlerContext {
    std::string drive_root;
    Sender<LocalChangeEvent> sender;
    // May be empty.
    LostEventsHandler lost_events;
    // The registry of the program's own writes; their events are not sent. Null: none dropped.
    EchoSuppression* suppression = nullptr;
};

// The directory watcher's handler: maps the notification to events and sends them in order.
void handle_watcher_event(WatcherHandlerContext& context,
                          const Result<WatchNotification, WatchError>& event, std::stop_token stop);

struct LocalWatcherSettings {
    std::size_t channel_capacity = 256;
    // The registry of the program's own writes; null: the process-wide one.
    EchoSuppression* suppression = nullptr;
};

// The watcher slot: the running watcher or none, and the drive root. Start and stop are
// serialised by the slot's own mutex.
class LocalWatcher {
  public:
    using Consumer = std::function<void(Receiver<LocalChangeEvent>)>;

    explicit LocalWatcher(std::string drive_root, LocalWatcherSettings settings = {});
    ~LocalWatcher();

    // start_file_watcher: when no watcher runs, watches the root recursively and hands the
    // receiving end to `consume` (which starts the local-change task). Failures are logged.
    void start(const Consumer& consume, LostEventsHandler lost_events = {});
    // stop_watching: drops the watcher (its thread is joined); logs "Stopped watching: {}".
    void stop();
    // After `root` was mounted again: a started watcher watches the new mount with a fresh
    // inotify instance (the old watch died with the old mount), keeping its channel, and asks
    // for a walk of the drive for what changed meanwhile. A watcher whose watch failed at start
    // hands its channel to the consumer now. Nothing happens for another root or when stopped.
    void remount(const std::filesystem::path& root);

    bool has_watcher() const;
    std::string root() const;
    // The drive move gives the slot its new root (call between stop and start).
    void set_root(std::string drive_root);

  private:
    LocalWatcherSettings settings_;
    mutable std::mutex mutex_;
    std::string root_;
    std::unique_ptr<DirWatcher> watcher_;
    // While started: the handler's context (its channel end), the consumer, and the receiving
    // end not yet handed over because the watch failed.
    std::shared_ptr<WatcherHandlerContext> context_;
    Consumer consume_;
    std::optional<Receiver<LocalChangeEvent>> pending_;
};

}  // namespace quorvy
