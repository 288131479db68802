/*
 * Covers job handling, growth and the two ways of ending a WorkerPool, then the Runtime that joins
 * a quick and a blocking pool under one stop token. submit hands back a future with the result or
 * exception, while spawn only reports whether the job was accepted. Destroying a pool runs what is
 * queued; shutdown drops the queue and waits no longer than its deadline. Latches and promises
 * hold jobs at known points, which fixes the order of events.
 */
#include "utils/worker_pool.h"
#include "utils/runtime.h"
#include "utils/stop_sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvy {
namespace {

using namespace std::chrono_literals;

constexpr auto kUpperBound = 10s;

TEST(WorkerPool, FuturesCarryResultsAndExceptions) {
    WorkerPool pool(2);
    auto answer = pool.submit([] { return 42; });
    auto text = pool.submit([s = std::string("moved in")] { return s; });
    auto failure = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    auto nothing = pool.submit([] {});

    EXPECT_EQ(answer.get(), 42);
    EXPECT_EQ(text.get(), "moved in");
    EXPECT_THROW(
        {
            try {
                failure.get();
            } catch (const std::runtime_error& e) {
                // EXPECT_THROW checks only the type, so the message is checked here and the
                // exception rethrown for it.
                EXPECT_STREQ(e.what(), "boom");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NO_THROW(nothing.get());
}

TEST(WorkerPool, SpawnedJobRunsAndAThrowingOneDoesNotStopThePool) {
    WorkerPool pool(1);
    std::promise<void> ran;
    pool.spawn([] { throw std::runtime_error("ignored"); });
    // With a single thread this job runs only after the throwing one is over, which shows that the
    // pool carried on.
    pool.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kUpperBound), std::future_status::ready);
}

TEST(WorkerPool, DestructorFinishesQueuedWorkIncludingWorkQueuedMeanwhile) {
    std::atomic<int> done{0};
    {
        WorkerPool pool(1);
        std::promise<void> release;
        auto gate = release.get_future().share();
        pool.spawn([gate] { gate.wait(); });  // keeps the rest queued until the pool is destroyed
        for (int i = 0; i < 50; ++i) {
            pool.spawn([&pool, &done] {
                ++done;
                pool.spawn([&done] { ++done; });
            });
        }
        release.set_value();
    }
    // The 50 outer jobs each count once and queue one more that counts once, so nothing is lost
    // only if the total is 100.
    EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPool, GrowingPoolAddsThreadsWhileAllAreBusy) {
    constexpr int kJobs = 4;
    // Built with 0 and kJobs, the pool has no thread until work arrives and ends up with one per
    // job, four in all.
    WorkerPool pool(0, kJobs);
    EXPECT_EQ(pool.thread_count(), 0u);
    // Each job waits for all the others, so this only finishes with kJobs threads at once.
    std::latch all_running(kJobs);
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(pool.submit([&all_running] { all_running.arrive_and_wait(); }));
    }
    for (auto& job : jobs) ASSERT_EQ(job.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(WorkerPool, FixedPoolNeverExceedsItsSize) {
    WorkerPool pool(2);
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 20; ++i) jobs.push_back(pool.submit([] {}));
    for (auto& job : jobs) job.get();
    EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(WorkerPool, ShutdownIsBoundedDropsQueuedJobsAndRefusesNewOnes) {
    WorkerPool pool(1);
    std::promise<void> release;
    std::promise<void> running;
    pool.spawn([&running, gate = release.get_future().share()] {
        running.set_value();
        gate.wait();
    });
    std::atomic<bool> queued_ran{false};
    auto queued = pool.submit([&queued_ran] { queued_ran = true; });
    // Until the first job runs, it is itself still queued, and shutdown could drop it instead of
    // waiting for it.
    running.get_future().wait();

    // The running job ignores the stop: the bound ends the wait instead of hanging on it.
    EXPECT_FALSE(pool.shutdown(std::chrono::steady_clock::now() + 50ms));
    EXPECT_EQ(pool.running(), 1u);
    EXPECT_FALSE(pool.spawn([&queued_ran] { queued_ran = true; }));
    // A refused or dropped job leaves its future with a broken promise, so get throws instead of
    // blocking forever.
    EXPECT_THROW(pool.submit([] {}).get(), std::future_error);
    EXPECT_THROW(queued.get(), std::future_error) << "the queued job was not dropped";

    release.set_value();
    // shutdown may be called again after it timed out: the job has been released, so this call can
    // join the thread and return true.
    EXPECT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + kUpperBound));
    EXPECT_EQ(pool.running(), 0u);
    EXPECT_EQ(pool.thread_count(), 0u) << "the threads were not joined";
    EXPECT_FALSE(queued_ran);
}

TEST(Runtime, StopRequestReachesWaitingJobsAndTheShutdownJoinsThem) {
    Runtime runtime(RuntimeOptions{.quick_threads = 1, .blocking_threads = 8, .clock = nullptr});
    // Eight jobs for eight blocking threads: with fewer threads all_waiting would never reach zero
    // and the wait below would hang.
    constexpr int kWaiting = 8;
    std::latch all_waiting(kWaiting);
    std::atomic<int> stopped{0};
    for (int i = 0; i < kWaiting; ++i) {
        ASSERT_TRUE(runtime.blocking().spawn([&runtime, &all_waiting, &stopped] {
            all_waiting.count_down();
            // sleep_for returns false when a stop cuts it short, so stopped counts just the jobs
            // that the stop reached.
            if (!sleep_for(runtime.stop_token(), std::chrono::hours(1))) ++stopped;
        }));
    }
    all_waiting.wait();
    // Waiting work holds the blocking pool, never the quick one.
    auto quick = runtime.quick().submit([] { return 7; });
    ASSERT_EQ(quick.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_EQ(quick.get(), 7);

    EXPECT_TRUE(runtime.shutdown(kUpperBound));
    EXPECT_TRUE(runtime.stop_requested());
    EXPECT_EQ(stopped, kWaiting);
    EXPECT_FALSE(runtime.quick().spawn([] {}));
    EXPECT_FALSE(runtime.blocking().spawn([] {}));
}

}  // namespace
}  // namespace quorvy
