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

// Virtual time that moves only when the loop waits: a wait ends at the next scripted request
// or at its timeout, whichever comes first; requests keep a single permit.
class VirtualTimer final : public SchedulerTimer {
  public:
    explicit VirtualTimer(std::vector<milliseconds> requests_at = {}) {
        for (auto t : requests_at) scripted_.push_back(t);
    }

    Wake wait_for_request(std::stop_token, milliseconds timeout) override {
        std::lock_guard lock(mutex_);
        take_due();
        if (permit_) {
            permit_ = false;
            return Wake::Requested;
        }
        if (!scripted_.empty() && scripted_.front() < now_ + timeout) {
            now_ = scripted_.front();
            take_due();
            permit_ = false;
            return Wake::Requested;
        }
        now_ += timeout;
        return Wake::TimedOut;
    }
    bool sleep(std::stop_token, milliseconds duration) override {
        std::lock_guard lock(mutex_);
        now_ += duration;
        return true;
    }
    void request() override {
        std::lock_guard lock(mutex_);
        permit_ = true;
    }
    milliseconds now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

  private:
    // Scripted requests whose time has come become the stored permit.
    void take_due() {
        while (!scripted_.empty() && scripted_.front() <= now_) {
            scripted_.pop_front();
            permit_ = true;
        }
    }

    mutable std::mutex mutex_;
    milliseconds now_{0};
    std::deque<milliseconds> scripted_;
    bool permit_ = false;
};

// Answers scripted results and records when each run started; after the last one it stops
// the scheduler.
class ScriptedRunner final : public SyncRunner {
  public:
    struct Step {
        Result<void, SyncError> result;
        milliseconds duration{0};
        bool request_during_run = false;
    };

    ScriptedRunner(VirtualTimer& timer, std::vector<Step> steps)
        : timer_(timer), steps_(steps.begin(), steps.end()) {}

    Result<void, SyncError> run_sync() override {
        std::lock_guard lock(mutex_);
        starts.push_back(timer_.now());
        Step step = steps_.front();
        steps_.pop_front();
        timer_.advance(step.duration);
        if (step.request_during_run) timer_.request();
        if (steps_.empty()) scheduler->stop_scheduler();
        return step.result;
    }

    SyncScheduler* scheduler = nullptr;
    std::vector<milliseconds> starts;

  private:
    VirtualTimer& timer_;
    std::mutex mutex_;
    std::deque<Step> steps_;
};

const Result<void, SyncError> kOk{};
const Result<void, SyncError> kDbFail = make_unexpected(SyncError::database("disk full"));

// Runs the loop until the script ends; answers the start times of the runs.
std::vector<milliseconds> run_script(std::vector<ScriptedRunner::Step> steps,
                                     std::vector<milliseconds> requests = {},
                                     std::uint64_t interval = 30) {
    auto timer = std::make_shared<VirtualTimer>(std::move(requests));
    auto runner = std::make_shared<ScriptedRunner>(*timer, std::move(steps));
    SyncScheduler scheduler(runner, interval, timer);
    runner->scheduler = &scheduler;
    scheduler.start_scheduler();
    EXPECT_TRUE(scheduler.wait_stopped(std::chrono::seconds(10)));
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
    auto timer = std::make_shared<VirtualTimer>();
    auto runner =
        std::make_shared<ScriptedRunner>(*timer, std::vector<ScriptedRunner::Step>{{kOk}});
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    SyncScheduler scheduler(runner, 30, timer);
    runner->scheduler = &scheduler;
    scheduler.set_sync_interval(huge);
    scheduler.start_scheduler();
    ASSERT_TRUE(scheduler.wait_stopped(std::chrono::seconds(10)));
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
    auto timer = std::make_shared<VirtualTimer>();
    auto runner =
        std::make_shared<ScriptedRunner>(*timer, std::vector<ScriptedRunner::Step>{{kOk}});
    SyncScheduler scheduler(runner, 0, timer);
    runner->scheduler = &scheduler;
    EXPECT_EQ(scheduler.interval(), 1u);
    scheduler.start_scheduler();
    scheduler.start_scheduler();
    ASSERT_TRUE(scheduler.wait_stopped(std::chrono::seconds(10)));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Scheduler already running"));
    EXPECT_EQ(runner->starts.size(), 1u);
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
    SyncScheduler scheduler(runner, 3600, std::make_shared<RealSchedulerTimer>(),
                            SchedulerTimings{}, program.get_token());
    scheduler.start_scheduler();
    program.request_stop();
    EXPECT_TRUE(scheduler.wait_stopped(seconds(5)));
    scheduler.shutdown();
    scheduler.start_scheduler();
    EXPECT_FALSE(scheduler.is_running());
    EXPECT_EQ(runner->runs.load(), 0);
}

TEST(SyncScheduler, RealTimerKeepsOneRequestForTheNextWait) {
    RealSchedulerTimer timer;
    timer.request();
    timer.request();
    std::stop_source stop;
    EXPECT_EQ(timer.wait_for_request(stop.get_token(), milliseconds(1)),
              SchedulerTimer::Wake::Requested);
    EXPECT_EQ(timer.wait_for_request(stop.get_token(), milliseconds(1)),
              SchedulerTimer::Wake::TimedOut);
    stop.request_stop();
    EXPECT_EQ(timer.wait_for_request(stop.get_token(), seconds(5)), SchedulerTimer::Wake::Stopped);
}

}  // namespace
}  // namespace quorvy::sync_test
