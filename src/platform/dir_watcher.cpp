/*
 * Keeps an inotify watch on each directory it can reach below the given roots and turns raw kernel
 * events into notifications for one handler. The loop's thread calls on_events, which translates a
 * batch into out_, and on_wake, which hands the collected notes to the handler. Callers use watch
 * and unwatch from other threads, so the watch maps and the roots are guarded by mutex_.
 * Half-finished moves wait in pending_ until their partner, another event or the deadline settles
 * them.
 */
#include "platform/dir_watcher.h"

#include <sys/inotify.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/inotify_loop.h"

namespace quorvy {
namespace {

namespace fs = std::filesystem;

// IN_ONLYDIR with IN_DONT_FOLLOW makes adding a watch fail on anything but a real directory, even
// if the path was replaced by a link after it was listed. IN_EXCL_UNLINK stops events for children
// already unlinked but still open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
// The two halves of a move are queued back to back by the kernel but may land in two reads;
// an unpaired "from" waits this long for its partner before it counts as a move out.
constexpr auto kPairingWindow = std::chrono::milliseconds(30);

std::string errno_text(int err) {
    return std::strerror(err);
}

// Compares whole path components, not characters: "/r/a/x" is below "/r/a", while "/r/ab" is not.
bool is_below_or_same(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// The first half of a move, held back until it is known whether the second half follows. There is
// room for one, so a newer event that is not its partner settles it first.
struct PendingMove {
    std::uint32_t cookie = 0;
    fs::path path;
    bool is_directory = false;
    std::chrono::steady_clock::time_point deadline;
};

class InotifyWatcher final : public DirWatcher, private InotifyLoop::Client {
  public:
    InotifyWatcher(std::unique_ptr<InotifyLoop> loop, WatchHandler handler)
        : loop_(std::move(loop)), handler_(std::move(handler)) {
        // Started in the body, when the other members are built, because the loop may call back
        // into this object from its thread at once.
        loop_->start(*this);
    }

    // The loop must stop before the members its callbacks use are destroyed.
    ~InotifyWatcher() override { loop_->stop(); }

    Result<void, std::string> watch(const fs::path& root) override {
        // Held over the whole walk: an event that arrives for a new watch waits in handle until
        // its descriptor is recorded, instead of being dropped as unknown.
        std::lock_guard lock(mutex_);
        const auto wd = loop_->add_watch(root, kWatchMask);
        if (!wd) return make_unexpected(root.string() + ": " + errno_text(wd.error()));
        record(*wd, root);
        roots_.push_back(root);
        // The walk reports nothing, but out_ cannot serve as the unused list because it belongs to
        // the loop's thread.
        std::vector<WatchNotification> none;
        add_children(root, false, none);
        return {};
    }

    void unwatch(const fs::path& root) override {
        std::lock_guard lock(mutex_);
        // The root leaves roots_ too, or the next rescan would watch it again.
        std::erase(roots_, root);
        remove_subtree(root);
    }

    std::size_t watched_directories() const override {
        std::lock_guard lock(mutex_);
        return by_wd_.size();
    }

  private:
    void record(int wd, const fs::path& dir) {
        // inotify returns the existing descriptor for a directory that is already watched, so `wd`
        // may be known under an older path; that path's entry must go.
        if (auto old = by_wd_.find(wd); old != by_wd_.end()) by_path_.erase(old->second);
        by_wd_[wd] = dir;
        by_path_[dir] = wd;
    }

    // Watches `dir` (already known to be a directory) and everything below it; with `report`,
    // every entry found is reported as created (they appeared before the watch existed).
    void add_tree(const fs::path& dir, bool report, std::vector<WatchNotification>& out) {
        // The watch comes before the listing. An entry created in between can be reported twice,
        // by the listing and by its event, but it is not missed.
        const auto wd = loop_->add_watch(dir, kWatchMask);
        if (!wd) return;  // gone again, or not a directory any more
        record(*wd, dir);
        add_children(dir, report, out);
    }

    void add_children(const fs::path& dir, bool report, std::vector<WatchNotification>& out) {
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // is_directory follows links, so the second test keeps the walk from leaving the tree
            // or running in circles through a linked directory.
            const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
            if (report) out.push_back({WatchKind::Create, {it->path()}, is_dir});
            if (is_dir) add_tree(it->path(), report, out);
        }
    }

    void remove_subtree(const fs::path& dir) {
        // Paths sort by component, so `dir` and all entries below it stand together: "/r/a/x"
        // comes right after "/r/a" and before "/r/a-b". The walk can therefore stop at the first
        // outsider. The caller holds mutex_.
        for (auto it = by_path_.lower_bound(dir); it != by_path_.end();) {
            if (!is_below_or_same(it->first, dir)) break;
            loop_->remove_watch(it->second);
            by_wd_.erase(it->second);
            it = by_path_.erase(it);
        }
    }

    // The kernel's watches follow a renamed directory, so only the recorded paths change. Moving
    // "/r/a" to "/r/b" turns "/r/a/x" into "/r/b/x". The new entries are added after the loop so
    // that they cannot fall into the range being walked.
    void move_subtree(const fs::path& from, const fs::path& to) {
        std::vector<std::pair<fs::path, int>> moved;
        for (auto it = by_path_.lower_bound(from); it != by_path_.end();) {
            if (!is_below_or_same(it->first, from)) break;
            const auto rest = it->first.lexically_relative(from);
            moved.emplace_back(rest == "." ? to : to / rest, it->second);
            it = by_path_.erase(it);
        }
        for (const auto& [path, wd] : moved) record(wd, path);
    }

    // The loop's side: pending_ and out_ are touched on the loop's thread only.

    std::optional<std::chrono::steady_clock::time_point> next_deadline() override {
        if (!pending_) return std::nullopt;
        return pending_->deadline;
    }

    void on_events(std::span<const InotifyEvent> events, std::stop_token stop) override {
        for (const auto& event : events) {
            if (event.mask & IN_Q_OVERFLOW) {
                // The rest of the batch is dropped: the queue lost events anyway.
                if (pending_) flush_move_out();
                deliver_out(stop, false);
                deliver(make_unexpected(WatchError{true, "event queue overflow"}), stop);
                rescan();
                return;
            }
            handle(event);
        }
    }

    void on_wake(std::stop_token stop) override {
        if (pending_ && std::chrono::steady_clock::now() >= pending_->deadline) flush_move_out();
        deliver_out(stop, true);
    }

    void on_failure(std::string_view text, std::stop_token stop) override {
        deliver(make_unexpected(WatchError{false, std::string(text)}), stop);
    }

    // With `until_stop`, delivery ends when the watcher is being dropped.
    void deliver_out(std::stop_token stop, bool until_stop) {
        // The handler runs without mutex_ held; otherwise a handler that calls watch or unwatch
        // would deadlock.
        auto notes = std::move(out_);
        out_.clear();
        for (const auto& note : notes) {
            if (until_stop && stop.stop_requested()) return;
            deliver(note, stop);
        }
    }

    void deliver(const Result<WatchNotification, WatchError>& event, std::stop_token stop) {
        if (handler_) handler_(event, stop);
    }

    // Needs pending_ to be set and mutex_ to be free, since it takes the lock itself. A directory
    // that left the tree keeps its kernel watches, which would go on reporting under the old path
    // unless removed here.
    void flush_move_out() {
        if (pending_->is_directory) {
            std::lock_guard lock(mutex_);
            remove_subtree(pending_->path);
        }
        out_.push_back({WatchKind::RenameFrom, {pending_->path}, pending_->is_directory});
        pending_.reset();
    }

    void rescan() {
        std::lock_guard lock(mutex_);
        std::vector<WatchNotification> none;
        for (const auto& root : roots_) add_tree(root, false, none);
    }

    void handle(const InotifyEvent& event) {
        std::unique_lock lock(mutex_);
        // The kernel sends this when a watch ends, for instance because the directory was deleted.
        // After remove_subtree the descriptor is already forgotten and nothing is left to do.
        if (event.mask & IN_IGNORED) {
            if (auto it = by_wd_.find(event.wd); it != by_wd_.end()) {
                by_path_.erase(it->second);
                by_wd_.erase(it);
            }
            return;
        }
        const auto dir = by_wd_.find(event.wd);
        if (dir == by_wd_.end() || event.name.empty()) return;  // events on a watched dir itself
        const fs::path path = dir->second / std::string(event.name);
        const bool is_dir = (event.mask & IN_ISDIR) != 0;
        // A "from" and a "to" with the same cookie are one rename. If another event on a known
        // directory comes between them, they are reported as RenameFrom and RenameTo instead.
        const bool pairs =
            (event.mask & IN_MOVED_TO) && pending_ && pending_->cookie == event.cookie;
        // Flushing first keeps the notes in the order of the events. The lock is released because
        // flush_move_out takes it; `path` is a copy, so it stays valid even if the maps change
        // meanwhile.
        if (pending_ && !pairs) {
            lock.unlock();
            flush_move_out();
            lock.lock();
        }
        if (event.mask & IN_CREATE) {
            out_.push_back({WatchKind::Create, {path}, is_dir});
            if (is_dir) add_tree(path, true, out_);
        } else if (event.mask & IN_DELETE) {
            out_.push_back({WatchKind::Remove, {path}, is_dir});
        } else if (event.mask & IN_MODIFY) {
            out_.push_back({WatchKind::ModifyData, {path}, is_dir});
        } else if (event.mask & IN_ATTRIB) {
            out_.push_back({WatchKind::ModifyMetadata, {path}, is_dir});
        } else if (event.mask & IN_MOVED_FROM) {
            pending_ = PendingMove{event.cookie, path, is_dir,
                                   std::chrono::steady_clock::now() + kPairingWindow};
        } else if (event.mask & IN_MOVED_TO) {
            if (pairs) {
                if (is_dir) move_subtree(pending_->path, path);
                out_.push_back({WatchKind::RenameBoth, {pending_->path, path}, is_dir});
                pending_.reset();
            } else {
                out_.push_back({WatchKind::RenameTo, {path}, is_dir});
                // A directory moved in brings contents that caused no events here, so they are
                // reported as created after the RenameTo.
                if (is_dir) add_tree(path, true, out_);
            }
        }
    }

    const std::unique_ptr<InotifyLoop> loop_;
    WatchHandler handler_;
    mutable std::mutex mutex_;
    // Finds the directory an event belongs to; the sorted by_path_ finds whole subtrees.
    std::unordered_map<int, fs::path> by_wd_;
    std::map<fs::path, int> by_path_;
    std::vector<fs::path> roots_;
    std::optional<PendingMove> pending_;
    std::vector<WatchNotification> out_;
};

}  // namespace

Result<std::unique_ptr<DirWatcher>, std::string> DirWatcher::create(WatchHandler handler) {
    auto loop = InotifyLoop::create();
    if (!loop) return make_unexpected(loop.error().call + ": " + loop.error().reason);
    return std::unique_ptr<DirWatcher>(
        std::make_unique<InotifyWatcher>(std::move(*loop), std::move(handler)));
}

}  // namespace quorvy
