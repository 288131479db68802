#pragma once
// The server edit locks this process holds: one renewal loop per lock and one opened-file
// monitor per opened file, each on its own std::jthread, kept by file id. The tasks of one file id
// belong to one "open" (one acquisition): a later acquisition of the same file replaces the
// earlier open's tasks, and the earlier monitor never gives back the later open's lock.
// Entries are recorded before the starting call returns, so a stop that follows always finds them,
// and removed when the lock ends. No mutex is held across a request to the service: a release in
// flight holds up only a new acquisition of the same file. A task that ended by itself is joined
// by the next call, whatever file it concerns, or at the stop of all.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/clock.h"

namespace quorvy {
class ApiClient;
}

namespace quorvy::sync {

struct FileLockTimings {
    std::chrono::steady_clock::duration renew_interval = std::chrono::seconds(300);
    // The monitor's first wait, its poll interval and its wait after asking for a sync.
    std::chrono::steady_clock::duration monitor_start_delay = std::chrono::seconds(3);
    std::chrono::steady_clock::duration monitor_poll_interval = std::chrono::seconds(3);
    std::chrono::steady_clock::duration modified_grace = std::chrono::seconds(5);
};

// The LockAutoReleased record: {fileId, wasModified}.
nlohmann::ordered_json lock_auto_released_json(const std::string& file_id, bool was_modified);

// What an opened-file monitor needs from outside the sync layer.
struct MonitorHooks {
    std::function<void()> request_sync;
    // lock_auto_released with its payload; may be called after the desktop is gone.
    std::function<void(nlohmann::json)> emit;
    // Whether some process holds the file open; none: the /proc scan.
    std::function<bool(const std::filesystem::path&)> in_use;
};

class FileLocks {
  public:
    using OpenId = std::uint64_t;

    // Every loop also ends when `program_stop` is requested. The loops wait on `clock` (null:
    // the system clock).
    FileLocks(std::shared_ptr<ApiClient> client, std::stop_token program_stop,
              std::shared_ptr<const Clock> clock = nullptr, FileLockTimings timings = {});
    // Stops every task without releasing anything on the server.
    ~FileLocks();
    FileLocks(const FileLocks&) = delete;
    FileLocks& operator=(const FileLocks&) = delete;

    // Starts a new acquisition of `file_id`: waits for a release of that file in flight, and
    // makes every earlier open of it stale (its monitor will not release). Call before the lock
    // request.
    OpenId begin_open(const std::string& file_id);

    // The acquisition of `open` failed: an earlier open of the file, when one holds the lock,
    // owns it again.
    void cancel_open(const std::string& file_id, OpenId open);

    // Renews the lock every renew_interval under `client_id`; replaces the tasks of an earlier
    // open of the file (stopping them). The loop ends on the first failed renewal or on an
    // answer that the lock was not renewed, and logs why; the entry stays until the lock is
    // given back or a stop.
    void start_renewal(const std::string& file_id, const std::string& client_id, OpenId open);

    // Watches `path` until no process holds it open (two free probes in a row), then asks for a
    // sync when it was modified, stops the renewal, releases the lock, emits lock_auto_released
    // and removes the file's entry. Only while `open` is still the file's current open.
    void start_monitor(const std::string& file_id, const std::filesystem::path& path, OpenId open,
                       MonitorHooks hooks);

    // Undoes an open whose later step failed: stops its tasks and releases its lock (unless a
    // later open of the file has taken over).
    void abandon_open(const std::string& file_id, OpenId open);

    // unlock_file: stops the monitor and then the renewal of the file (no release).
    void stop(const std::string& file_id);

    // Sign-out: stops every monitor and renewal, then releases each recorded lock that no
    // monitor is releasing already, logging each result; never fails.
    void release_all();

    // Program end: stops every task without releasing anything (the locks lapse on the server).
    void stop_all();

    bool renewing(const std::string& file_id) const;
    bool monitoring(const std::string& file_id) const;
    // Whether a lock of the file is recorded.
    bool holds(const std::string& file_id) const;
    // Threads started and not joined yet, running or finished.
    std::size_t threads() const;

  private:
    struct Entry {
        OpenId open = 0;
        std::jthread renewal;
        std::jthread monitor;
        bool renewal_running = false;
        bool monitor_running = false;
    };

    void renew_loop(std::stop_token stop, std::string file_id, std::string client_id, OpenId open);
    void monitor_loop(std::stop_token stop, std::string file_id, std::filesystem::path path,
                      OpenId open, MonitorHooks hooks);
    // The task of `open` on the calling thread ends: its thread goes to the finished ones.
    void retire(const std::string& file_id, OpenId open, bool renewal);
    // Marks the lock of `open` as being released and takes its renewal out, while `open` is
    // still current; false when stale.
    bool begin_release(const std::string& file_id, OpenId open, std::jthread& renewal);
    // The release of the file ended: its entry goes, when `open` still has it (none: the caller
    // took it), and waiting acquisitions go on.
    void end_release(const std::string& file_id, std::optional<OpenId> open);
    // Joins the tasks that ended by themselves; never from one of this object's threads.
    void join_finished();
    static void join_other(std::jthread& task);
    void forget_open_locked(const std::string& file_id, OpenId open);

    std::shared_ptr<ApiClient> client_;
    std::stop_token program_stop_;
    std::shared_ptr<const Clock> clock_;
    FileLockTimings timings_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, OpenId> current_open_;
    // Files whose release request is in flight; at most one release of a file at a time.
    std::set<std::string> releasing_;
    std::condition_variable release_ended_;
    std::vector<std::jthread> finished_;
    OpenId next_open_ = 1;
};

}  // namespace quorvy::sync
