/*
 * Runs the sync engine from a background thread that waits for the interval or a debounced
 * request, performs one run, and turns its result into an extra pause before the next wait.
 * Starting and stopping go through a running flag that the loop polls, while shutdown also
 * requests a stop through the threads' tokens and joins them. The mutex guards that flag and the
 * loop list; the interval is atomic and requests go through a stored notification, so neither
 * needs the mutex.
 */
#include "sync/engine/scheduler.h"

#include <algorithm>

#include "database/app_settings.h"
#include "utils/logger.h"
#include "utils/stop_link.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::sync_scheduler">;

}  // namespace

std::uint64_t interval_from_setting(const std::optional<std::string>& stored) {
    const auto parsed = stored ? parse_setting_u64(*stored) : std::nullopt;
    return std::max<std::uint64_t>(parsed.value_or(5), 1);
}

// requested_ is built on *clock_, so clock_ must stay declared before it in the class. A null
// clock is replaced by the system clock first.
SyncScheduler::SyncScheduler(std::shared_ptr<SyncRunner> engine, std::uint64_t interval_seconds,
                             std::shared_ptr<const Clock> clock, SchedulerTimings timings,
                             std::stop_token program_stop)
    : engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      requested_(*clock_),
      timings_(timings),
      interval_(std::max<std::uint64_t>(interval_seconds, 1)),
      program_stop_(std::move(program_stop)) {}

SyncScheduler::~SyncScheduler() {
    shutdown();
}

void SyncScheduler::shutdown() {
    std::vector<Loop> loops;
    {
        // The list is swapped out under the lock but joined after it is released: an ending loop
        // takes mutex_ to set its done flag, so joining with it held would deadlock.
        std::lock_guard lock(mutex_);
        running_ = false;
        shut_down_ = true;
        loops.swap(loops_);
    }
    // Every loop is asked to stop before the first join, so their waits end together, not one
    // after another.
    for (Loop& loop : loops) loop.thread.request_stop();
    // The jthreads join as they go.
}

void SyncScheduler::start_scheduler() {
    std::lock_guard lock(mutex_);
    if (running_) {
        log()->warn("Scheduler already running");
        return;
    }
    if (shut_down_ || program_stop_.stop_requested()) return;
    running_ = true;
    log()->info("Starting sync scheduler");
    // Loops that saw the cleared flag and ended are joined here; one that has not looked at the
    // flag yet keeps running beside the new one (their runs exclude each other).
    std::erase_if(loops_, [](const Loop& loop) { return loop.done->load(); });
    // The flag is shared by the thread and its list entry, which lets others see that the loop has
    // ended without joining it. The new thread's first is_running() blocks until this function
    // releases mutex_.
    auto done = std::make_shared<std::atomic<bool>>(false);
    loops_.push_back(Loop{std::jthread([this, done](std::stop_token stop) {
                              scheduler_loop(stop);
                              {
                                  // Setting the flag under mutex_ keeps wait_stopped from missing
                                  // the notification between testing its predicate and going to
                                  // sleep.
                                  std::lock_guard lock(mutex_);
                                  done->store(true);
                              }
                              loops_changed_.notify_all();
                          }),
                          done});
}

void SyncScheduler::stop_scheduler() {
    log()->info("Stopping sync scheduler");
    std::lock_guard lock(mutex_);
    // This wakes nobody: a loop waiting out a 300-second interval notices the cleared flag only
    // when that wait ends or a request cuts it short.
    running_ = false;
}

bool SyncScheduler::is_running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

Result<void, SyncError> SyncScheduler::manual_sync() {
    log()->info("Manual sync triggered");
    return engine_->run_sync();
}

void SyncScheduler::set_sync_interval(std::uint64_t seconds) {
    seconds = std::max<std::uint64_t>(seconds, 1);
    interval_.store(seconds);
    log()->info("Sync interval updated to {} seconds", seconds);
}

std::uint64_t SyncScheduler::interval() const {
    return interval_.load();
}

void SyncScheduler::request_sync() {
    requested_.notify_one();
}

SyncScheduler::Wake SyncScheduler::wait_for_request(const std::stop_token& stop,
                                                    std::chrono::milliseconds timeout) {
    if (requested_.wait_for(stop, timeout)) return Wake::Requested;
    // The wait returns false for both a timeout and a stop, so the token tells them apart.
    return stop.stop_requested() ? Wake::Stopped : Wake::TimedOut;
}

bool SyncScheduler::wait_stopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // An empty list satisfies the predicate, so the call returns true at once when no loop was
    // ever started.
    return loops_changed_.wait_for(lock, timeout, [this] {
        return std::all_of(loops_.begin(), loops_.end(),
                           [](const Loop& loop) { return loop.done->load(); });
    });
}

std::chrono::milliseconds SyncScheduler::wait_after(const Result<void, SyncError>& result,
                                                    std::uint32_t& failures) {
    if (result) {
        failures = 0;
        return {};
    }
    switch (result.error().kind()) {
        case SyncError::Kind::Offline:
        case SyncError::Kind::Network:
            log()->info("Sync skipped (offline/network), waiting 60s");
            failures = 0;
            return timings_.offline_wait;
        case SyncError::Kind::Unauthenticated:
            log()->warn("Sync skipped (unauthenticated), waiting 60s");
            failures = 0;
            return timings_.offline_wait;
        case SyncError::Kind::AlreadySyncing:
        // Being turned away says nothing about the engine's health, so the failure count stays as
        // it is and no pause is added.
        case SyncError::Kind::DriveUnderMaintenance:
            return {};
        default:
            break;
    }
    log()->error("Sync failed: {}", result.error());
    // With the default timings, consecutive failures pause 5 s, then 10 s; the third pauses 15 s
    // and resets the count, so a fourth pauses 5 s again.
    ++failures;
    if (failures < kSchedulerFailureCeiling) return timings_.backoff_step * failures;
    log()->warn("Max retries ({}) reached, waiting longer before next attempt",
                kSchedulerFailureCeiling);
    failures = 0;
    return timings_.backoff_ceiling_wait;
}

void SyncScheduler::scheduler_loop(std::stop_token own_stop) {
    // Either the thread's own stop or the program's ends the waits below.
    const StopLink link(std::move(own_stop), program_stop_);
    const std::stop_token stop = link.token();
    std::uint32_t failures = 0;
    for (;;) {
        if (!is_running() || stop.stop_requested()) break;
        // The wait is clamped, the stored interval is not: a huge interval must not overflow
        // the timer's arithmetic into a busy loop.
        const auto seconds = std::min<std::uint64_t>(
            interval_.load(),
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(timings_.longest_wait).count()));
        const auto interval_wait =
            std::chrono::milliseconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
        // Each further request restarts the debounce: with the default 2 s, requests at 0 s and
        // 1.5 s lead to one run at 3.5 s. An interval that passes without a request runs at once.
        auto wake = wait_for_request(stop, interval_wait);
        while (wake == Wake::Requested) wake = wait_for_request(stop, timings_.debounce);
        if (wake == Wake::Stopped) break;
        // The flag may have been cleared during the wait, and a stopped scheduler must not begin
        // another run.
        if (!is_running() || stop.stop_requested()) break;

        const auto result = engine_->run_sync();
        const auto pause = wait_after(result, failures);
        // The pause comes on top of the next interval wait. A request does not shorten it, but
        // stays stored and is taken by that next wait.
        if (pause > std::chrono::milliseconds::zero() && !clock_->sleep_for(stop, pause)) break;
    }
    log()->info("Sync scheduler stopped");
}

}  // namespace quorvy
