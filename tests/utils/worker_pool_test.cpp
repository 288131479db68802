#include "utils/worker_pool.h"
#include "utils/runtime.h"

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
    EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPool, GrowingPoolAddsThreadsWhileAllAreBusy) {
    constexpr int kJobs = 4;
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

TEST(Runtime, WorkerJobsWaitingOnBlockingJobsDoNotStarveThePool) {
    // More worker jobs than worker threads, each waiting on a blocking-pool job.
    const std::size_t count = worker_pool().thread_count() * 2;
    std::vector<std::future<int>> results;
    for (std::size_t i = 0; i < count; ++i) {
        results.push_back(worker_pool().submit(
            [i] { return blocking_pool().submit([i] { return static_cast<int>(i); }).get(); }));
    }
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(results[i].wait_for(kUpperBound), std::future_status::ready);
        EXPECT_EQ(results[i].get(), static_cast<int>(i));
    }
    EXPECT_GE(worker_pool().thread_count(), 4u);
}

}  // namespace
}  // namespace quorvy
