// The virtual clock: its waits end only when the test moves time, on their notification or on
// stop, and its probes tell the test what waits.
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <future>

#include "utils/notify.h"

namespace quorvy {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, ASleepEndsWhenTimeReachesItsDeadlineAndNotBefore) {
    ManualClock clock(SystemTime(1000s));
    const auto started = clock.steady_now();
    auto slept = std::async(std::launch::async, [&] { return clock.sleep_for({}, 10s); });
    ASSERT_TRUE(clock.await_waiting());
    EXPECT_EQ(clock.next_deadline(), started + 10s);
    clock.advance(9s);
    // Still blocked: an early wake would have left the count at zero.
    EXPECT_EQ(clock.waiting(), 1u);
    EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(clock.waiting(), 0u);  // at once, before the thread runs
    EXPECT_TRUE(slept.get());
    EXPECT_EQ(clock.now(), SystemTime(1010s));  // the wall clock moved with it
    EXPECT_EQ(clock.next_deadline(), std::nullopt);
}

TEST(ManualClock, StopEndsAWaitAndAStoppedWaitDoesNotBlock) {
    ManualClock clock;
    std::stop_source stop;
    auto slept =
        std::async(std::launch::async, [&] { return clock.sleep_for(stop.get_token(), 1h); });
    ASSERT_TRUE(clock.await_waiting());
    stop.request_stop();
    EXPECT_FALSE(slept.get());
    EXPECT_FALSE(clock.sleep_for(stop.get_token(), 1h));
    // A zero duration has nothing to wait for.
    EXPECT_TRUE(clock.sleep_for({}, 0s));
}

TEST(ManualClock, SetMovesOnlyTheWallClock) {
    ManualClock clock;
    const auto steady = clock.steady_now();
    clock.set(SystemTime(5s));
    EXPECT_EQ(clock.now(), SystemTime(5s));
    EXPECT_EQ(clock.steady_now(), steady);
}

// A timed Notify on the virtual clock: a request ends the wait at once and the probe no longer
// counts it; without one the wait ends only when time reaches its timeout.
TEST(ManualClock, NotifyWaitsEndOnARequestOrOnVirtualTime) {
    ManualClock clock;
    const auto t0 = clock.steady_now();
    Notify requested(clock);
    auto first = std::async(std::launch::async, [&] { return requested.wait_for({}, 30s); });
    ASSERT_TRUE(clock.await_waiting());
    requested.notify_one();
    EXPECT_EQ(clock.waiting(), 0u);
    EXPECT_TRUE(first.get());
    EXPECT_EQ(clock.steady_now() - t0, 0s);

    auto second = std::async(std::launch::async, [&] { return requested.wait_for({}, 30s); });
    ASSERT_TRUE(clock.await_waiting());
    ASSERT_TRUE(clock.advance_to_next_deadline());
    EXPECT_FALSE(second.get());
    EXPECT_EQ(clock.steady_now() - t0, 30s);
    EXPECT_FALSE(clock.advance_to_next_deadline());  // nothing waits any more
}

TEST(ManualClock, ProbeCountsEveryBlockedThread) {
    ManualClock clock;
    auto short_sleep = std::async(std::launch::async, [&] { return clock.sleep_for({}, 1s); });
    auto long_sleep = std::async(std::launch::async, [&] { return clock.sleep_for({}, 5s); });
    ASSERT_TRUE(clock.await_waiting(2));
    EXPECT_FALSE(clock.await_waiting(3, 0ms));
    ASSERT_TRUE(clock.advance_to_next_deadline());
    EXPECT_TRUE(short_sleep.get());
    EXPECT_EQ(clock.waiting(), 1u);
    ASSERT_TRUE(clock.advance_to_next_deadline());
    EXPECT_TRUE(long_sleep.get());
}

TEST(SystemClock, DeadlinesSaturateAndStopEndsASleep) {
    const Clock& clock = system_clock();
    EXPECT_EQ(clock.deadline_after(SteadyDuration::max()), SteadyTime::max());
    std::stop_source stop;
    auto slept =
        std::async(std::launch::async, [&] { return clock.sleep_for(stop.get_token(), 1h); });
    stop.request_stop();
    EXPECT_FALSE(slept.get());
}

}  // namespace
}  // namespace quorvy
