/*
 * Checks keyed background tasks from start through replacement, abort and self-abort to
 * destruction of the map. The long-running bodies come from Probe, whose promise tells the test
 * that the body began and whose flag tells that its sleep is over. That flag is read without
 * waiting, because start, abort, abort_all and the destructor return only after the task they stop
 * has ended, unless the task itself makes the call.
 */
#include "utils/task_map.h"

#include "utils/stop_sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace quorvy {
namespace {

using namespace std::chrono_literals;

constexpr auto kUpperBound = 10s;

// A task body that runs until stopped and then marks itself ended.
struct Probe {
    std::promise<void> started_promise;
    std::future<void> started = started_promise.get_future();
    std::atomic<bool> ended{false};

    auto body() {
        return [this](std::stop_token stop) {
            // A promise can be set only once, so each Probe serves a single run.
            started_promise.set_value();
            sleep_for(stop, 1h);
            ended = true;
        };
    }
};

TEST(TaskMap, StartReplacesAndStopsTheEarlierTask) {
    TaskMap<std::string> tasks;
    Probe old_task, new_task;
    tasks.start("file-1", old_task.body());
    // Waiting for the old body to begin makes the next start replace a running task, not one still
    // starting up.
    ASSERT_EQ(old_task.started.wait_for(kUpperBound), std::future_status::ready);

    tasks.start("file-1", new_task.body());
    EXPECT_TRUE(old_task.ended);  // start returns after the replaced task ended
    ASSERT_EQ(new_task.started.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_FALSE(new_task.ended);
    EXPECT_EQ(tasks.size(), 1u);
}

TEST(TaskMap, AbortStopsAndRemovesOnlyThatTask) {
    TaskMap<std::string> tasks;
    Probe first, second;
    tasks.start("a", first.body());
    tasks.start("b", second.body());

    // No start is awaited here, so the abort may come before the body sleeps; sleep_for then
    // returns at once and ended is still set.
    EXPECT_TRUE(tasks.abort("a"));
    EXPECT_TRUE(first.ended);
    EXPECT_FALSE(tasks.contains("a"));
    EXPECT_TRUE(tasks.contains("b"));
    EXPECT_FALSE(second.ended);
    EXPECT_FALSE(tasks.abort("a"));

    tasks.abort_all();
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskMap, FinishedTaskLingersUntilAborted) {
    TaskMap<int> tasks;
    std::promise<void> done;
    tasks.start(7, [&done](std::stop_token) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kUpperBound), std::future_status::ready);
    // A body that returned leaves its entry behind: contains and size still count it, and abort
    // still returns true.
    EXPECT_TRUE(tasks.contains(7));
    EXPECT_TRUE(tasks.abort(7));
    EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskMap, TaskMayAbortOrReplaceItselfWithoutDeadlock) {
    TaskMap<std::string> tasks;
    std::promise<bool> aborted;
    tasks.start("self", [&](std::stop_token stop) {
        // A task cannot wait for its own end, so this call removes the entry, requests the stop
        // and returns while the body is still running.
        const bool removed = tasks.abort("self");
        aborted.set_value(removed && stop.stop_requested());
    });
    auto result = aborted.get_future();
    ASSERT_EQ(result.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(tasks.contains("self"));

    std::promise<void> replaced;
    Probe successor;
    tasks.start("again", [&](std::stop_token) {
        tasks.start("again", successor.body());
        replaced.set_value();
    });
    ASSERT_EQ(replaced.get_future().wait_for(kUpperBound), std::future_status::ready);
    ASSERT_EQ(successor.started.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_TRUE(tasks.contains("again"));
}

TEST(TaskMap, DestructionStopsRunningTasks) {
    Probe probe;
    {
        TaskMap<int> tasks;
        tasks.start(1, probe.body());
        ASSERT_EQ(probe.started.wait_for(kUpperBound), std::future_status::ready);
    }
    EXPECT_TRUE(probe.ended);
}

}  // namespace
}  // namespace quorvy
