#include "utils/stop_sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace quorvy {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A sleep that ignores its stop would hold a test for this long before failing.
constexpr auto kLongSleep = 30s;
constexpr auto kUpperBound = 10s;

TEST(StopSleep, FullTimePassesWithoutStop) {
    std::stop_source source;
    const auto started = steady_clock::now();
    EXPECT_TRUE(sleep_for(source.get_token(), 30ms));
    EXPECT_GE(steady_clock::now() - started, 30ms);
    EXPECT_TRUE(sleep_for(std::stop_token{}, 1ms));  // a token that can never stop
}

TEST(StopSleep, AlreadyStoppedReturnsAtOnce) {
    std::stop_source source;
    source.request_stop();
    const auto started = steady_clock::now();
    EXPECT_FALSE(sleep_for(source.get_token(), kLongSleep));
    EXPECT_LT(steady_clock::now() - started, kUpperBound);
}

TEST(StopSleep, StopDuringSleepEndsIt) {
    std::stop_source source;
    std::promise<void> sleeping;
    auto slept = std::async(std::launch::async, [&] {
        sleeping.set_value();
        return sleep_for(source.get_token(), kLongSleep);
    });
    sleeping.get_future().wait();
    source.request_stop();
    ASSERT_EQ(slept.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_FALSE(slept.get());
}

TEST(StopSleep, HugeDurationDoesNotOverflowTheDeadline) {
    EXPECT_EQ(deadline_after(SteadyDuration::max()), SteadyTime::max());
    std::stop_source source;
    auto slept = std::async(std::launch::async,
                            [&] { return sleep_for(source.get_token(), SteadyDuration::max()); });
    // An overflowed deadline lies in the past, so the sleep would end at once and report success.
    EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
    source.request_stop();
    ASSERT_EQ(slept.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_FALSE(slept.get());
}

}  // namespace
}  // namespace quorvy
