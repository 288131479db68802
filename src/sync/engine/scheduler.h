#pragma once
// The sync scheduler: runs the engine every `interval` seconds while the user is signed in, and
// about two seconds after the last of a burst of sync requests; backs off after failed runs.
// Its waits go through the injected Clock, so tests drive the loop on virtual time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "sync/sync_error.h"
#include "utils/clock.h"
#include "utils/notify.h"
#include "utils/result.h"

namespace quorvy {

// What the scheduler runs: one sync run of the engine, excluded from every other run.
class SyncRunner {
  public:
    virtual ~SyncRunner() = default;
    virtual Result<void, SyncError> run_sync() = 0;
};

struct SchedulerTimings {
    std::chrono::milliseconds debounce = std::chrono::seconds(2);
    std::chrono::milliseconds offline_wait = std::chrono::seconds(60);
    std::chrono::milliseconds backoff_step = std::chrono::seconds(5);
    std::chrono::milliseconds backoff_ceiling_wait = std::chrono::seconds(15);
    // The longest interval wait; a larger stored interval waits this long and stays stored.
    std::chrono::milliseconds longest_wait = std::chrono::hours(24);
};

inline constexpr std::uint32_t kSchedulerFailureCeiling = 3;

// The interval from the setting sync_interval_seconds: 5 when missing or unreadable, 0 gives 1.
std::uint64_t interval_from_setting(const std::optional<std::string>& stored);

class SyncScheduler {
  public:
    SyncScheduler(std::shared_ptr<SyncRunner> engine, std::uint64_t interval_seconds,
                  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>(),
                  SchedulerTimings timings = {}, std::stop_token program_stop = {});
    // Stops every loop (their waits end at once) and joins them.
    ~SyncScheduler();
    // The same, for the program's shutdown; the scheduler cannot be started again after it.
    void shutdown();
    SyncScheduler(const SyncScheduler&) = delete;
    SyncScheduler& operator=(const SyncScheduler&) = delete;

    // Sets the running flag and starts the loop; a second call while running only warns.
    void start_scheduler();
    // Clears the flag; the loop ends at its next look at it, a run in progress goes on.
    void stop_scheduler();
    bool is_running() const;
    // One run now, outside the loop: no debounce, no effect on the loop's backoff.
    Result<void, SyncError> manual_sync();
    // 0 counts as 1; applies from the loop's next wait.
    void set_sync_interval(std::uint64_t seconds);
    std::uint64_t interval() const;
    // Asks for a run soon (debounced).
    void request_sync();
    // Waits until no loop is left (after stop_scheduler); false when `timeout` passed first.
    bool wait_stopped(std::chrono::milliseconds timeout);

  private:
    struct Loop {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void scheduler_loop(std::stop_token stop);
    // The wait of step 5 for `result`, with the failure counter updated.
    std::chrono::milliseconds wait_after(const Result<void, SyncError>& result,
                                         std::uint32_t& failures);

    std::shared_ptr<SyncRunner> engine_;
    // Takes the stored request or waits for one, at most `timeout`.
    enum class Wake { Requested, TimedOut, Stopped };
    Wake wait_for_request(const std::stop_token& stop, std::chrono::milliseconds timeout);

    std::shared_ptr<const Clock> clock_;
    // Sync requests: a single permit, kept (once) for the next wait; on clock_.
    Notify requested_;
    SchedulerTimings timings_;
    std::atomic<std::uint64_t> interval_;
    mutable std::mutex mutex_;  // the running flag and the loop list
    std::condition_variable loops_changed_;
    bool running_ = false;
    bool shut_down_ = false;
    // The program's stop request ends every wait of the loops as well.
    std::stop_token program_stop_;
    std::vector<Loop> loops_;
};

}  // namespace quorvy
