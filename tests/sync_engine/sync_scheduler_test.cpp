// The scheduler loop on virtual time: when runs start, how failures back off, and how requests
// are debounced.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "keyring/log_capture.h"
#include "sync/engine/scheduler.h"

namespace quorvy::sync_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers scripted results and records when each run started (virtual time since the runner was
// made); a run's duration passes on the clock. After the last one it stops the scheduler.
class ScriptedRunner final : public SyncRunner {
  public:
    struct Step {
        Result<void, SyncError> result;
        milliseconds duration{0};
        bool request_during_run = false;
    };

    ScriptedRunner(ManualClock& clock, std::vector<Step> steps)
        : origin(clock.steady_now()), clock_(clock), steps_(steps.begin(), steps.end()) {}

    Result<void, SyncError> run_sync() override {
        std::lock_guard lock(mutex_);
        starts.push_back(std::chrono::duration_cast<milliseconds>(clock_.steady_now() - origin));
        Step step = steps_.front();
        steps_.pop_front();
        clock_.advance(step.duration);
        if (step.request_during_run) scheduler->request_sync();
        if (steps_.empty()) scheduler->stop_scheduler();
        return step.result;
    }

    const SteadyTime origin;
    SyncScheduler* scheduler = nullptr;
    std::vector<milliseconds> starts;

  private:
    ManualClock& clock_;
    std::mutex mutex_;
    std::deque<Step> steps_;
};

const Result<void, SyncError> kOk{};
const Result<void, SyncError> kDbFail = make_unexpected(SyncError::database("disk full"));

// Moves the clock for the scheduler's loop until the loop has ended: whenever it waits, the
// requests whose time has come are made, else time goes to the earlier of the wait's end and the
// next request. `requests` are times since the runner was made.
void drive_loop(ManualClock& clock, SyncScheduler& scheduler, const ScriptedRunner& runner,
                std::vector<milliseconds> requests = {}) {
    std::deque<SteadyTime> due;
    for (auto t : requests) due.push_back(runner.origin + t);
    while (!scheduler.wait_stopped(milliseconds(0))) {
        if (!clock.await_waiting(1, milliseconds(5))) continue;  // the loop runs, or has ended
        const SteadyTime now = clock.steady_now();
        if (!due.empty() && due.front() <= now) {
            while (!due.empty() && due.front() <= now) due.pop_front();
            scheduler.request_sync();
            continue;
        }
        const auto deadline = clock.next_deadline();
        if (!deadline) {
            ADD_FAILURE() << "the loop waits without a deadline";
            return;
        }
        clock.advance((!due.empty() && due.front() < *deadline ? due.front() : *deadline) - now);
    }
}

// Runs the loop until the script ends; answers the start times of the runs.
std::vector<milliseconds> run_script(std::vector<ScriptedRunner::Step> steps,
                                     std::vector<milliseconds> requests = {},
                                     std::uint64_t interval = 30) {
    auto clock = std::make_shared<ManualClock>();
    auto runner = std::make_shared<ScriptedRunner>(*clock, std::move(steps));
    SyncScheduler scheduler(runner, interval, clock);
    runner->scheduler = &scheduler;
    scheduler.start_scheduler();
    drive_loop(*clock, scheduler, *runner, std::move(requests));
    return runner->starts;
}

TEST(SyncScheduler, RunsOnItsIntervalMeasuredFromTheEndOfTheLastRun) {
    const auto starts = run_script({{kOk, seconds(4)}, {kOk, seconds(4)}, {kOk}});
    EXPECT_EQ(starts, (std::vector<milliseconds>{seconds(30), seconds(64), seconds(98)}));
}

TEST(SyncScheduler, DebouncesABurstOfRequests) {
    const auto starts = run_script({{kOk}}, {milliseconds(0), milliseconds(1500), seconds(3)});
    EXPECT_EQ(starts, (std::vector<milliseconds>{seconds(5)}));
}

TEST(SyncScheduler, RequestDuringARunStartsTheNextTwoSecondsAfterIt) {
    const auto starts = run_script({{kOk, seconds(10), true}, {kOk}});
    EXPECT_EQ(starts, (std::vector<milliseconds>{seconds(30), seconds(42)}));
}

TEST(SyncScheduler, OfflineWaitsSixtySecondsEvenWhenRequestsArrive) {
    const auto starts = run_script({{make_unexpected(SyncError::offline())}, {kOk}}, {seconds(40)});
    // The request at 40 s is kept and ends the next wait at once: 30 + 60 + 2.
    EXPECT_EQ(starts, (std::vector<milliseconds>{seconds(30), seconds(92)}));
}

TEST(SyncScheduler, FailuresBackOffFiveTenFifteenThenStartOver) {
    testing::LogCapture logs;
    const auto starts = run_script({{kDbFail}, {kDbFail}, {kDbFail}, {kDbFail}, {kOk}});
    std::vector<milliseconds> pauses;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        pauses.push_back(starts[i] - starts[i - 1] - seconds(30));
    }
    EXPECT_EQ(pauses,
              (std::vector<milliseconds>{seconds(5), seconds(10), seconds(15), seconds(5)}));
    int warnings = 0;
    for (const auto& line : logs.lines()) {
        if (line.text == "Max retries (3) reached, waiting longer before next attempt") ++warnings;
    }
    EXPECT_EQ(warnings, 1);
}

TEST(SyncScheduler, SuccessResetsAndAlreadySyncingLeavesTheBackoffAlone) {
    const auto starts = run_script({{kDbFail},
                                    {make_unexpected(SyncError::already_syncing())},
                                    {kDbFail},
                                    {kOk},
                                    {kDbFail},
                                    {kOk}});
    std::vector<milliseconds> pauses;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        pauses.push_back(starts[i] - starts[i - 1] - seconds(30));
    }
    // AlreadySyncing neither waits nor counts; the second failure is the second in a row.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{seconds(5), seconds(0), seconds(10), seconds(0),
                                                 seconds(5)}));
}

TEST(SyncScheduler, HugeIntervalWaitsADayAndStaysStored) {
    auto clock = std::make_shared<ManualClock>();
    auto runner =
        std::make_shared<ScriptedRunner>(*clock, std::vector<ScriptedRunner::Step>{{kOk}});
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    SyncScheduler scheduler(runner, 30, clock);
    runner->scheduler = &scheduler;
    scheduler.set_sync_interval(huge);
    scheduler.start_scheduler();
    drive_loop(*clock, scheduler, *runner);
    EXPECT_EQ(runner->starts, (std::vector<milliseconds>{std::chrono::hours(24)}));
    EXPECT_EQ(scheduler.interval(), huge);
}

TEST(SyncScheduler, StopDuringABackoffEndsWithoutAnotherRun) {
    testing::LogCapture logs;
    // The script's only run fails offline and stops the scheduler: the loop finishes its 60 s
    // wait and ends.
    const auto starts = run_script({{make_unexpected(SyncError::offline())}});
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Sync scheduler stopped"));
}

TEST(SyncScheduler, SecondStartOnlyWarnsAndIntervalZeroCountsAsOne) {
    testing::LogCapture logs;
    auto clock = std::make_shared<ManualClock>();
    auto runner =
        std::make_shared<ScriptedRunner>(*clock, std::vector<ScriptedRunner::Step>{{kOk}});
    SyncScheduler scheduler(runner, 0, clock);
    runner->scheduler = &scheduler;
    EXPECT_EQ(scheduler.interval(), 1u);
    scheduler.start_scheduler();
    scheduler.start_scheduler();
    drive_loop(*clock, scheduler, *runner);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Scheduler already running"));
    EXPECT_EQ(runner->starts, (std::vector<milliseconds>{seconds(1)}));
}

TEST(SyncScheduler, IntervalFromTheSetting) {
    EXPECT_EQ(interval_from_setting(std::nullopt), 5u);
    EXPECT_EQ(interval_from_setting("abc"), 5u);
    EXPECT_EQ(interval_from_setting("0"), 1u);
    EXPECT_EQ(interval_from_setting("120"), 120u);
    EXPECT_EQ(interval_from_setting("+7"), 7u);
    for (const char* unreadable : {"-5", "7 ", ""}) {
        EXPECT_EQ(interval_from_setting(std::string(unreadable)), 5u) << unreadable;
    }
}

class CountingRunner final : public SyncRunner {
  public:
    Result<void, SyncError> run_sync() override {
        ++runs;
        return {};
    }
    std::atomic<int> runs{0};
};

// The program's stop ends a loop in its interval wait at once, and no loop starts after it.
TEST(SyncScheduler, ProgramStopEndsTheLoopsAndNoneStartsAfterIt) {
    std::stop_source program;
    auto runner = std::make_shared<CountingRunner>();
    SyncScheduler scheduler(runner, 3600, std::make_shared<SystemClock>(), SchedulerTimings{},
                            program.get_token());
    scheduler.start_scheduler();
    program.request_stop();
    EXPECT_TRUE(scheduler.wait_stopped(seconds(5)));
    scheduler.shutdown();
    scheduler.start_scheduler();
    EXPECT_FALSE(scheduler.is_running());
    EXPECT_EQ(runner->runs.load(), 0);
}

}  // namespace
}  // namespace quorvy::sync_test
