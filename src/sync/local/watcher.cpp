/*
 * Feeds file changes below the drive root to one consumer. A DirWatcher callback passes each
 * notification to handle_watcher_event, which maps it to one or two candidates, lets
 * build_change_event filter and rewrite the path, drops the program's own echoes and sends the
 * rest into a bounded channel. The handler's context holds the sending end and is shared by the
 * callback and LocalWatcher, so remount can swap the DirWatcher while the consumer keeps its
 * receiver. start, stop, remount and set_root run under mutex_, and the consumer is called with it
 * held.
 */
#include "sync/local/watcher.h"

#include <algorithm>
#include <vector>

#include "utils/logger.h"
#include "utils/utf8.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::local_watcher">;

constexpr auto start_log = target_logger<"quorvy_desktop_lib::commands::auth_commands">;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Folds A to Z by hand, so the result does not depend on the locale; bytes of multi-byte UTF-8
// characters are compared unchanged.
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

}  // namespace

// With root "/home/u/Drive/" the trailing slash goes first; "/home/u/Drive/docs/a.txt" then leaves
// "/docs/a.txt", loses its leading slash and becomes the relative path "docs\a.txt". The suffix
// tests look at the end of the whole path, so "myautorun.inf" is dropped as well.
std::optional<LocalChangeEvent> build_change_event(std::string_view drive_root,
                                                   const std::filesystem::path& path,
                                                   LocalChangeKind kind) {
    const std::string text = lossy_utf8(path.native());
    if (ends_with(text, ".quorvy")) return std::nullopt;
    if (ends_with_ascii_nocase(text, "autorun.inf")) return std::nullopt;
    std::string root(drive_root);
    std::replace(root.begin(), root.end(), '\\', '/');
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (text.compare(0, root.size(), root) != 0) return std::nullopt;
    // A view into text, which therefore has to stay alive and unchanged until relative is copied
    // from it.
    std::string_view rest = std::string_view(text).substr(root.size());
    // "/drive2/a" does not lie below "/drive".
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    // Hidden entries are skipped below the root only: a drive inside ~/.local is still watched.
    if (rest.front() == '.' || rest.find("/.") != std::string_view::npos) return std::nullopt;
    // Separators become "\" below, so a file named "a\b" would be indistinguishable from "b" in a
    // folder "a".
    if (rest.find('\\') != std::string_view::npos) {
        log()->warn("Skipping a name with a backslash, which the drive cannot store: {}", text);
        return std::nullopt;
    }
    std::string relative(rest);
    std::replace(relative.begin(), relative.end(), '/', '\\');
    return LocalChangeEvent{text, std::move(relative), kind};
}

void handle_watcher_event(WatcherHandlerContext& context,
                          const Result<WatchNotification, WatchError>& event,
                          std::stop_token stop) {
    if (!event) {
        log()->warn("Watcher error: {}; the drive was rescanned and a sync is requested",
                    event.error().text);
        // An error carries no path to act on, so the whole drive has to be looked at again.
        // Without a registry the handler gets an empty snapshot.
        if (context.lost_events) {
            context.lost_events(context.suppression != nullptr ? context.suppression->snapshot()
                                                               : SuppressionSnapshot{});
        }
        return;
    }
    const auto& note = *event;
    // Every case below reads paths[0], so a notification without paths has to end here.
    if (note.paths.empty()) return;
    std::vector<std::pair<std::filesystem::path, LocalChangeKind>> candidates;
    switch (note.kind) {
        case WatchKind::Create:
        case WatchKind::RenameTo:
            candidates.emplace_back(note.paths[0], LocalChangeKind::Created);
            break;
        case WatchKind::Remove:
        case WatchKind::RenameFrom:
            candidates.emplace_back(note.paths[0], LocalChangeKind::Removed);
            break;
        case WatchKind::ModifyData:
        case WatchKind::ModifyMetadata:
            candidates.emplace_back(note.paths[0], LocalChangeKind::Modified);
            break;
        case WatchKind::RenameBoth:
            // A rename with both ends becomes a removal of the old path, then a creation of the
            // new one. Each half is filtered alone: renaming ".tmp" to "a.txt" yields just the
            // creation of "a.txt".
            candidates.emplace_back(note.paths[0], LocalChangeKind::Removed);
            if (note.paths.size() >= 2) {
                candidates.emplace_back(note.paths[1], LocalChangeKind::Created);
            }
            break;
    }
    for (const auto& [path, kind] : candidates) {
        auto change = build_change_event(context.drive_root, path, kind);
        if (!change) continue;
        if (context.suppression != nullptr &&
            context.suppression->is_path_suppressed(change->relative_path)) {
            continue;
        }
        // A closed channel drops the event; a stop (the watcher is being dropped) ends the batch.
        if (!context.sender.send(std::move(*change), stop) && stop.stop_requested()) return;
    }
}

LocalWatcher::LocalWatcher(std::string drive_root, LocalWatcherSettings settings)
    : settings_(settings), root_(std::move(drive_root)) {}

LocalWatcher::~LocalWatcher() {
    std::lock_guard lock(mutex_);
    // Done under the lock, so a start or remount still in progress finishes first.
    watcher_.reset();
}

namespace {

// The callback holds its own reference to the context, so the context outlives the last
// notification whichever owner lets go first. Null means creation failed and was already logged.
std::unique_ptr<DirWatcher> make_dir_watcher(
    const std::shared_ptr<WatcherHandlerContext>& context) {
    auto watcher = DirWatcher::create(
        [context](const Result<WatchNotification, WatchError>& event, std::stop_token stop) {
            handle_watcher_event(*context, event, stop);
        });
    if (!watcher) {
        start_log()->error("Failed to start file watcher: {}",
                           "Failed to initialize watcher: " + watcher.error());
        return nullptr;
    }
    return std::move(*watcher);
}

}  // namespace

void LocalWatcher::start(const Consumer& consume, LostEventsHandler lost_events) {
    std::lock_guard lock(mutex_);
    if (watcher_) return;
    // A configured capacity of 0 is raised to 1, so the channel has room for at least one event.
    auto [sender, receiver] = make_bounded_channel<LocalChangeEvent>(
        std::max<std::size_t>(settings_.channel_capacity, 1));
    auto context = std::make_shared<WatcherHandlerContext>(WatcherHandlerContext{
        root_, std::move(sender), std::move(lost_events), settings_.suppression});
    watcher_ = make_dir_watcher(context);
    // context_ and consume_ are still unset here, so a later start begins afresh and remount has
    // nothing to act on.
    if (!watcher_) return;
    context_ = std::move(context);
    consume_ = consume;
    if (auto watched = watcher_->watch(root_); !watched) {
        // The idle watcher stays in the slot: later starts do nothing until a stop empties it
        // or the drive is mounted again.
        start_log()->error("Failed to start file watcher: {}",
                           "Failed to watch path: " + watched.error());
        pending_ = std::move(receiver);
        return;
    }
    log()->info("Started watching: {}", root_);
    // Events that arrived since watch() wait in the channel. The consumer runs with mutex_ held
    // and must not call back into this object, which would lock the mutex twice.
    if (consume_) consume_(std::move(receiver));
}

void LocalWatcher::stop() {
    std::lock_guard lock(mutex_);
    if (watcher_) {
        watcher_->unwatch(root_);
        watcher_.reset();
    }
    // The callback's reference went with the watcher, so this drops the last one and with it the
    // sending end; the consumer then sees the channel close. Resetting it before the watcher would
    // leave the channel open until the watcher goes.
    context_.reset();
    consume_ = nullptr;
    pending_.reset();
    log()->info("Stopped watching: {}", root_);
}

void LocalWatcher::remount(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    if (!watcher_ || !context_) return;
    // Compared as text without touching the disk: "/mnt/./drive" equals "/mnt/drive", but symbolic
    // links are not resolved.
    if (root.lexically_normal() != std::filesystem::path(root_).lexically_normal()) return;
    auto fresh = make_dir_watcher(context_);
    if (!fresh) return;
    // The new instance must be watching before the old one is replaced; on failure the old watcher
    // and a pending receiver stay for the next mount.
    if (auto watched = fresh->watch(root_); !watched) {
        start_log()->error("Failed to start file watcher: {}",
                           "Failed to watch path: " + watched.error());
        return;
    }
    // Dropping the old instance interrupts a send of its that waits on a full channel.
    watcher_ = std::move(fresh);
    log()->info("Started watching: {}", root_);
    if (pending_) {
        auto receiver = std::move(*pending_);
        pending_.reset();
        if (consume_) consume_(std::move(receiver));
    }
    // Whatever was written while no live watch existed reached no one.
    if (context_->lost_events) {
        // Called with mutex_ held, unlike the call from the event handler, so the handler must not
        // use this LocalWatcher.
        context_->lost_events(context_->suppression != nullptr ? context_->suppression->snapshot()
                                                               : SuppressionSnapshot{});
    }
}

bool LocalWatcher::has_watcher() const {
    std::lock_guard lock(mutex_);
    return watcher_ != nullptr;
}

std::string LocalWatcher::root() const {
    std::lock_guard lock(mutex_);
    return root_;
}

void LocalWatcher::set_root(std::string drive_root) {
    std::lock_guard lock(mutex_);
    // A running handler filters by the root copied into its context at start, while stop unwatches
    // root_; changing it between the two would make them disagree.
    root_ = std::move(drive_root);
}

}  // namespace quorvy
