/*
 * Keeps the server locks of opened files renewed and releases each one when its file is no longer
 * in use. begin_open hands out an OpenId, start_renewal creates the file's entry with its renewal
 * thread, and start_monitor adds the thread that watches the file and ends in the release.
 * current_open_ names the newest open of a file, so tasks of an older open can tell that the lock
 * is no longer theirs; releasing_ marks files whose release is under way and makes a new open
 * wait. mutex_ guards this state but is let go before a thread is joined, because the tasks take
 * it themselves. A task that ends on its own parks its thread in finished_, which later calls
 * empty.
 */
#include "sync/locks/file_locks.h"

#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_in_use.h"
#include "services/api_client.h"
#include "services/api_endpoints.h"
#include "utils/logger.h"
#include "utils/stop_link.h"

namespace quorvy::sync {
namespace {

constexpr auto lock_log = target_logger<"quorvy_desktop_lib::commands::lock_commands">;

constexpr auto monitor_log = target_logger<"quorvy_desktop_lib::file_monitor">;

// Empty when the time cannot be read, for instance because the file is gone; the error_code
// overload keeps that from throwing.
std::optional<std::filesystem::file_time_type> last_write(const std::filesystem::path& path) {
    std::error_code ec;
    auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

}  // namespace

nlohmann::ordered_json lock_auto_released_json(const std::string& file_id, bool was_modified) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["fileId"] = file_id;
    out["wasModified"] = was_modified;
    return out;
}

FileLocks::FileLocks(std::shared_ptr<ApiClient> client, std::stop_token program_stop,
                     std::shared_ptr<const Clock> clock, FileLockTimings timings)
    : client_(std::move(client)),
      program_stop_(std::move(program_stop)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      timings_(timings) {}

FileLocks::~FileLocks() {
    // The task threads hold a plain pointer to this object, so they must have ended before its
    // members go.
    stop_all();
}

// Ends the threads without sending release requests of its own. With current_open_ cleared,
// begin_release answers false, so a monitor that had not yet begun its release sends none either.
void FileLocks::stop_all() {
    std::map<std::string, Entry> entries;
    std::vector<std::jthread> finished;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
        finished.swap(finished_);
        current_open_.clear();
    }
    // Stops are requested from all tasks before the first join, so their endings overlap and the
    // wait does not add up file by file.
    for (auto& [id, entry] : entries) {
        entry.monitor.request_stop();
        entry.renewal.request_stop();
    }
    for (auto& [id, entry] : entries) {
        join_other(entry.monitor);
        join_other(entry.renewal);
    }
    for (auto& task : finished) join_other(task);
    // A monitor stopped in its release may have retired itself meanwhile.
    join_finished();
}

void FileLocks::join_other(std::jthread& task) {
    if (!task.joinable()) return;
    task.request_stop();
    // A thread cannot join itself; join() would throw. This is reached when a task's own thread
    // gets here, for example through a hook that calls stop, and the thread then runs on to its
    // end detached.
    if (task.get_id() == std::this_thread::get_id()) {
        task.detach();
    } else {
        task.join();
    }
}

// Threads are swapped out under the lock and joined after it, since a parked thread may still be
// leaving the function that took the lock.
void FileLocks::join_finished() {
    std::vector<std::jthread> finished;
    {
        std::lock_guard lock(mutex_);
        finished.swap(finished_);
    }
    for (auto& task : finished) join_other(task);
}

// The caller holds mutex_. Comparing the id keeps an older open that ends late from erasing the
// record of a newer one.
void FileLocks::forget_open_locked(const std::string& file_id, OpenId open) {
    auto current = current_open_.find(file_id);
    if (current != current_open_.end() && current->second == open) current_open_.erase(current);
}

FileLocks::OpenId FileLocks::begin_open(const std::string& file_id) {
    join_finished();
    std::unique_lock lock(mutex_);
    // A release still in flight would end the lock about to be taken. Bounded by the request's
    // own timeout.
    release_ended_.wait(lock, [&] { return !releasing_.contains(file_id); });
    const OpenId open = next_open_++;
    // From here the monitor of an earlier open can no longer release the lock: if open 7 is being
    // watched and 8 begins, begin_release for 7 finds 8 and answers false.
    current_open_[file_id] = open;
    return open;
}

void FileLocks::cancel_open(const std::string& file_id, OpenId open) {
    std::lock_guard lock(mutex_);
    auto current = current_open_.find(file_id);
    if (current == current_open_.end() || current->second != open) return;
    auto held = entries_.find(file_id);
    if (held != entries_.end()) {
        // Hands the file back to the open that still has an entry. With 7 held and 8 cancelled,
        // the current open is 7 again and its monitor may release the lock; leaving 8 there would
        // block that release.
        current->second = held->second.open;
    } else {
        current_open_.erase(current);
    }
}

// Replaces the file's whole entry, so the monitor of an earlier open is stopped too and
// start_monitor has to follow for the new one. The loop renews but does not acquire, so the caller
// must already hold the lock.
void FileLocks::start_renewal(const std::string& file_id, const std::string& client_id,
                              OpenId open) {
    join_finished();
    Entry replaced;
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[file_id];
        replaced = std::move(entry);
        // Moving out the threads leaves the old flags behind, so the entry is reset before it is
        // filled.
        entry = Entry{};
        entry.open = open;
        entry.renewal_running = true;
        // Started with mutex_ held: should the loop end at once, its retire waits until the thread
        // is stored in the entry and can recognise itself by its id.
        entry.renewal = std::jthread([this, file_id, client_id, open](std::stop_token stop) {
            renew_loop(std::move(stop), file_id, client_id, open);
        });
    }
    join_other(replaced.monitor);
    join_other(replaced.renewal);
}

void FileLocks::start_monitor(const std::string& file_id, const std::filesystem::path& path,
                              OpenId open, MonitorHooks hooks) {
    join_finished();
    std::jthread replaced;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(file_id);
        // Gone (unlocked meanwhile) or owned by a later open.
        if (found == entries_.end() || found->second.open != open) return;
        Entry& entry = found->second;
        replaced = std::move(entry.monitor);
        entry.monitor_running = true;
        entry.monitor = std::jthread(
            [this, file_id, path, open, hooks = std::move(hooks)](std::stop_token stop) mutable {
                monitor_loop(std::move(stop), file_id, path, open, std::move(hooks));
            });
    }
    join_other(replaced);
}

// Called by a task as its last step. The entry itself stays, so holds still answers true after
// renewing has turned false.
void FileLocks::retire(const std::string& file_id, OpenId open, bool renewal) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(file_id);
    if (found == entries_.end() || found->second.open != open) return;
    std::jthread& task = renewal ? found->second.renewal : found->second.monitor;
    (renewal ? found->second.renewal_running : found->second.monitor_running) = false;
    // Taken out already by whoever stops it, which then joins it.
    if (task.get_id() != std::this_thread::get_id()) return;
    // The thread cannot join itself, so it waits here for the next join_finished.
    finished_.push_back(std::move(task));
}

void FileLocks::renew_loop(std::stop_token stop, std::string file_id, std::string client_id,
                           OpenId open) {
    StopLink link(std::move(stop), program_stop_);
    // Sleeps before the first request, so nothing is sent until one interval has passed. A stop of
    // this task or of the program ends the sleep and the loop.
    while (clock_->sleep_for(link.token(), timings_.renew_interval)) {
        auto renewed = api::renew_lock(*client_, file_id, client_id);
        // One failed request ends the renewal for this open without a retry; the monitor goes on
        // and still releases the lock later.
        if (!renewed) {
            lock_log()->warn("Failed to renew lock for file {}: {}", file_id,
                             renewed.error().to_string());
            break;
        }
        if (!renewed->renewed) {
            lock_log()->warn("Lock for file {} was not renewed; renewal stopped", file_id);
            break;
        }
    }
    retire(file_id, open, true);
}

// Claims the release for this open. The checks and the mark share one lock, so no newer open can
// slip in between, and on false nothing has changed. After true the caller must call end_release,
// or begin_open would wait for this file forever.
bool FileLocks::begin_release(const std::string& file_id, OpenId open, std::jthread& renewal) {
    std::lock_guard lock(mutex_);
    auto current = current_open_.find(file_id);
    if (current == current_open_.end() || current->second != open) return false;
    auto found = entries_.find(file_id);
    if (found == entries_.end() || found->second.open != open) return false;
    if (!releasing_.insert(file_id).second) return false;
    renewal = std::move(found->second.renewal);
    found->second.renewal_running = false;
    return true;
}

// With an open id it also drops that open's entry; without one it just clears the mark, for
// callers that took the entry out beforehand.
void FileLocks::end_release(const std::string& file_id, std::optional<OpenId> open) {
    {
        std::lock_guard lock(mutex_);
        releasing_.erase(file_id);
        if (open) {
            forget_open_locked(file_id, *open);
            auto found = entries_.find(file_id);
            if (found != entries_.end() && found->second.open == *open) {
                // Called from the monitor itself, which cannot join its own thread.
                if (found->second.monitor.get_id() == std::this_thread::get_id()) {
                    finished_.push_back(std::move(found->second.monitor));
                }
                entries_.erase(found);
            }
        }
    }
    // Waiters for different files share this condition variable, so waking a single one might pick
    // a thread whose file is still being released.
    release_ended_.notify_all();
}

void FileLocks::monitor_loop(std::stop_token stop, std::string file_id, std::filesystem::path path,
                             OpenId open, MonitorHooks hooks) {
    StopLink link(std::move(stop), program_stop_);
    const auto token = link.token();
    auto in_use = hooks.in_use ? hooks.in_use : platform::is_file_in_use;
    // Answers whether the file was modified, or nothing when a stop cut a sleep short.
    auto watch = [&]() -> std::optional<bool> {
        if (!clock_->sleep_for(token, timings_.monitor_start_delay)) return std::nullopt;
        // The baseline is read after the start delay, so writes made before that do not count as
        // modifications.
        const auto initial = last_write(path);
        int free_probes = 0;
        while (free_probes < 2) {
            if (!clock_->sleep_for(token, timings_.monitor_poll_interval)) return std::nullopt;
            // Two free probes in a row are needed, so a brief gap between two uses does not end
            // the watch: free, busy, free, free counts 1, 0, 1, 2.
            free_probes = in_use(path) ? 0 : free_probes + 1;
        }
        monitor_log()->info("File {} is no longer in use, preparing auto-release", file_id);
        const auto now = last_write(path);
        // A file missing at the baseline counts as modified if it exists now; one that has
        // vanished since counts as unmodified.
        const bool was_modified = initial ? (now && *now > *initial) : now.has_value();
        if (was_modified) {
            monitor_log()->info("File {} was modified, triggering sync before lock release",
                                file_id);
            if (hooks.request_sync) hooks.request_sync();
            // The lock is kept through this pause to give the requested sync time before others
            // can take the file.
            if (!clock_->sleep_for(token, timings_.modified_grace)) return std::nullopt;
        }
        return was_modified;
    };
    const auto was_modified = watch();
    std::jthread renewal;
    // The token is checked again because a stop may arrive after the last sleep. The lock is then
    // left to whoever asked for the stop.
    if (!was_modified || token.stop_requested()) {
        retire(file_id, open, false);
        return;
    }
    if (!begin_release(file_id, open, renewal)) {
        monitor_log()->info("File {} was opened again; its newer lock stays", file_id);
        retire(file_id, open, false);
        return;
    }
    // The renewal must have ended before the release is sent, or a renewal still in flight could
    // reach the server after it.
    join_other(renewal);
    auto released = api::release_lock_request(*client_, file_id);
    // A failed release is just logged; the event is still emitted and the entry still dropped.
    if (released) {
        monitor_log()->info("Auto-released lock for file {}", file_id);
    } else {
        monitor_log()->warn("Failed to auto-release lock for file {}: {}", file_id,
                            released.error().to_string());
    }
    // Before the file is free again, so that the event never follows a newer open's lock.
    if (hooks.emit) {
        // The file is still marked as releasing here, so this hook must not call begin_open for
        // it: the wait would block the very thread that ends it.
        hooks.emit(nlohmann::json(lock_auto_released_json(file_id, *was_modified)));
    }
    end_release(file_id, open);
}

// For an open that failed after its lock was taken. It does nothing when a newer open owns the
// file or a release is already under way, and it works without an entry, as when the renewal was
// not started yet.
void FileLocks::abandon_open(const std::string& file_id, OpenId open) {
    join_finished();
    Entry taken;
    {
        std::lock_guard lock(mutex_);
        auto current = current_open_.find(file_id);
        if (current == current_open_.end() || current->second != open) return;
        // Marked before the lock is let go, so a new begin_open waits until the request below is
        // over.
        if (!releasing_.insert(file_id).second) return;
        current_open_.erase(current);
        auto found = entries_.find(file_id);
        if (found != entries_.end() && found->second.open == open) {
            taken = std::move(found->second);
            entries_.erase(found);
        }
    }
    join_other(taken.monitor);
    join_other(taken.renewal);
    auto released = api::release_lock_request(*client_, file_id);
    if (released) {
        lock_log()->info("Released lock for file {} after the open failed", file_id);
    } else {
        lock_log()->warn("Failed to release lock for file {} after the open failed: {}", file_id,
                         released.error().to_string());
    }
    end_release(file_id, std::nullopt);
}

// Ends the file's tasks and forgets its open but sends no release request itself. An unknown file
// is ignored.
void FileLocks::stop(const std::string& file_id) {
    join_finished();
    Entry taken;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(file_id);
        if (found == entries_.end()) return;
        taken = std::move(found->second);
        entries_.erase(found);
        forget_open_locked(file_id, taken.open);
    }
    join_other(taken.monitor);
    join_other(taken.renewal);
}

void FileLocks::release_all() {
    join_finished();
    std::map<std::string, Entry> entries;
    std::vector<std::string> to_release;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
        for (const auto& [file_id, entry] : entries) {
            // Opens that have no entry yet are not in this map and keep their place in
            // current_open_.
            forget_open_locked(file_id, entry.open);
            // A file already being released is its releaser's.
            if (releasing_.insert(file_id).second) to_release.push_back(file_id);
        }
    }
    for (auto& [id, entry] : entries) entry.monitor.request_stop();
    for (auto& [id, entry] : entries) join_other(entry.monitor);
    for (auto& [id, entry] : entries) entry.renewal.request_stop();
    for (auto& [id, entry] : entries) join_other(entry.renewal);
    // Sent one after another once every task taken above has ended, so no renewal can follow a
    // release. Each end_release frees its own file, and a failure does not hold up the rest.
    for (const auto& file_id : to_release) {
        auto released = api::release_lock_request(*client_, file_id);
        if (released) {
            lock_log()->info("Released lock for file {} on signout", file_id);
        } else {
            lock_log()->warn("Failed to release lock for file {} on signout: {}", file_id,
                             released.error().to_string());
        }
        end_release(file_id, std::nullopt);
    }
    // Picks up a task that retired between the join at the top and the swap.
    join_finished();
}

bool FileLocks::renewing(const std::string& file_id) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(file_id);
    return found != entries_.end() && found->second.renewal_running;
}

bool FileLocks::monitoring(const std::string& file_id) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(file_id);
    return found != entries_.end() && found->second.monitor_running;
}

bool FileLocks::holds(const std::string& file_id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(file_id);
}

std::size_t FileLocks::threads() const {
    std::lock_guard lock(mutex_);
    // Parked threads count until they are joined, so one file with both tasks plus one parked
    // thread gives 3. Threads already taken out for joining are not included.
    std::size_t count = finished_.size();
    for (const auto& [id, entry] : entries_) {
        count += entry.renewal.joinable() + entry.monitor.joinable();
    }
    return count;
}

}  // namespace quorvy::sync
