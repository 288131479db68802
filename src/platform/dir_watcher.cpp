#include "platform/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace quorvy {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
// The two halves of a move are queued back to back by the kernel but may land in two reads;
// an unpaired "from" waits this long for its partner before it counts as a move out.
constexpr auto kPairingWindow = std::chrono::milliseconds(30);

std::string errno_text(int err) {
    return std::strerror(err);
}

bool is_below_or_same(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

struct PendingMove {
    std::uint32_t cookie = 0;
    fs::path path;
    bool is_directory = false;
    std::chrono::steady_clock::time_point deadline;
};

class InotifyWatcher final : public DirWatcher {
  public:
    InotifyWatcher(int inotify_fd, int wake_fd, WatchHandler handler)
        : fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    ~InotifyWatcher() override {
        thread_.request_stop();
        wake();
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        ::close(wake_fd_);
    }

    Result<void, std::string> watch(const fs::path& root) override {
        std::lock_guard lock(mutex_);
        const int wd = ::inotify_add_watch(fd_, root.c_str(), kWatchMask);
        if (wd < 0) return make_unexpected(root.string() + ": " + errno_text(errno));
        record(wd, root);
        roots_.push_back(root);
        std::vector<WatchNotification> none;
        add_children(root, false, none);
        return {};
    }

    void unwatch(const fs::path& root) override {
        std::lock_guard lock(mutex_);
        std::erase(roots_, root);
        remove_subtree(root);
    }

    std::size_t watched_directories() const override {
        std::lock_guard lock(mutex_);
        return by_wd_.size();
    }

  private:
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }

    void record(int wd, const fs::path& dir) {
        if (auto old = by_wd_.find(wd); old != by_wd_.end()) by_path_.erase(old->second);
        by_wd_[wd] = dir;
        by_path_[dir] = wd;
    }

    // Watches `dir` (already known to be a directory) and everything below it; with `report`,
    // every entry found is reported as created (they appeared before the watch existed).
    void add_tree(const fs::path& dir, bool report, std::vector<WatchNotification>& out) {
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
        if (wd < 0) return;  // gone again, or not a directory any more
        record(wd, dir);
        add_children(dir, report, out);
    }

    void add_children(const fs::path& dir, bool report, std::vector<WatchNotification>& out) {
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
            if (report) out.push_back({WatchKind::Create, {it->path()}, is_dir});
            if (is_dir) add_tree(it->path(), report, out);
        }
    }

    void remove_subtree(const fs::path& dir) {
        for (auto it = by_path_.lower_bound(dir); it != by_path_.end();) {
            if (!is_below_or_same(it->first, dir)) break;
            ::inotify_rm_watch(fd_, it->second);
            by_wd_.erase(it->second);
            it = by_path_.erase(it);
        }
    }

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

    void run(std::stop_token stop) {
        alignas(inotify_event) char buffer[64 * 1024];
        std::optional<PendingMove> pending;
        while (!stop.stop_requested()) {
            int timeout = -1;
            if (pending) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    pending->deadline - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (stop.stop_requested()) return;
            if (ready < 0 && errno != EINTR) {
                deliver(make_unexpected(WatchError{false, "poll: " + errno_text(errno)}), stop);
                return;
            }
            std::vector<WatchNotification> out;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                const auto n = ::read(fd_, buffer, sizeof buffer);
                if (n > 0) {
                    if (!process(buffer, static_cast<std::size_t>(n), pending, out, stop)) {
                        continue;
                    }
                }
            }
            if (pending && std::chrono::steady_clock::now() >= pending->deadline) {
                flush_move_out(pending, out);
            }
            for (const auto& note : out) {
                if (stop.stop_requested()) return;
                deliver(note, stop);
            }
        }
    }

    void deliver(const Result<WatchNotification, WatchError>& event, std::stop_token stop) {
        if (handler_) handler_(event, stop);
    }

    void flush_move_out(std::optional<PendingMove>& pending, std::vector<WatchNotification>& out) {
        if (pending->is_directory) {
            std::lock_guard lock(mutex_);
            remove_subtree(pending->path);
        }
        out.push_back({WatchKind::RenameFrom, {pending->path}, pending->is_directory});
        pending.reset();
    }

    // False when an overflow was handled (the batch is dropped: the queue lost events anyway).
    bool process(const char* buffer, std::size_t size, std::optional<PendingMove>& pending,
                 std::vector<WatchNotification>& out, std::stop_token stop) {
        for (std::size_t offset = 0; offset < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                if (pending) flush_move_out(pending, out);
                for (const auto& note : out) deliver(note, stop);
                out.clear();
                deliver(make_unexpected(WatchError{true, "event queue overflow"}), stop);
                rescan();
                return false;
            }
            handle(*event, pending, out);
        }
        return true;
    }

    void rescan() {
        std::lock_guard lock(mutex_);
        std::vector<WatchNotification> none;
        for (const auto& root : roots_) add_tree(root, false, none);
    }

    void handle(const inotify_event& event, std::optional<PendingMove>& pending,
                std::vector<WatchNotification>& out) {
        std::unique_lock lock(mutex_);
        if (event.mask & IN_IGNORED) {
            if (auto it = by_wd_.find(event.wd); it != by_wd_.end()) {
                by_path_.erase(it->second);
                by_wd_.erase(it);
            }
            return;
        }
        const auto dir = by_wd_.find(event.wd);
        if (dir == by_wd_.end() || event.len == 0) return;  // events on a watched dir itself
        const fs::path path = dir->second / std::string(event.name);
        const bool is_dir = (event.mask & IN_ISDIR) != 0;
        const bool pairs = (event.mask & IN_MOVED_TO) && pending && pending->cookie == event.cookie;
        if (pending && !pairs) {
            lock.unlock();
            flush_move_out(pending, out);
            lock.lock();
        }
        if (event.mask & IN_CREATE) {
            out.push_back({WatchKind::Create, {path}, is_dir});
            if (is_dir) add_tree(path, true, out);
        } else if (event.mask & IN_DELETE) {
            out.push_back({WatchKind::Remove, {path}, is_dir});
        } else if (event.mask & IN_MODIFY) {
            out.push_back({WatchKind::ModifyData, {path}, is_dir});
        } else if (event.mask & IN_ATTRIB) {
            out.push_back({WatchKind::ModifyMetadata, {path}, is_dir});
        } else if (event.mask & IN_MOVED_FROM) {
            pending = PendingMove{event.cookie, path, is_dir,
                                  std::chrono::steady_clock::now() + kPairingWindow};
        } else if (event.mask & IN_MOVED_TO) {
            if (pairs) {
                if (is_dir) move_subtree(pending->path, path);
                out.push_back({WatchKind::RenameBoth, {pending->path, path}, is_dir});
                pending.reset();
            } else {
                out.push_back({WatchKind::RenameTo, {path}, is_dir});
                if (is_dir) add_tree(path, true, out);
            }
        }
    }

    const int fd_;
    const int wake_fd_;
    WatchHandler handler_;
    mutable std::mutex mutex_;
    std::unordered_map<int, fs::path> by_wd_;
    std::map<fs::path, int> by_path_;
    std::vector<fs::path> roots_;
    std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<DirWatcher>, std::string> DirWatcher::create(WatchHandler handler) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return make_unexpected("inotify_init1: " + errno_text(errno));
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        return make_unexpected("eventfd: " + errno_text(err));
    }
    return std::unique_ptr<DirWatcher>(
        std::make_unique<InotifyWatcher>(fd, wake, std::move(handler)));
}

}  // namespace quorvy
