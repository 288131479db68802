/*
 * Exercises Notify as a one-slot wake-up: a notification either ends a wait or is stored as a
 * single permit for a later one, and a stop ends a wait with false without spending that permit.
 */
#include "utils/notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quorvy {
namespace {

using namespace std::chrono_literals;

constexpr auto kUpperBound = 10s;

TEST(Notify, NotificationWhileNobodyWaitsIsKeptOnlyOnce) {
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    // The two calls left one permit: this wait takes it without blocking, the next runs out its 20
    // ms.
    EXPECT_TRUE(notify.wait_for({}, 0ms));
    EXPECT_FALSE(notify.wait_for({}, 20ms));
}

TEST(Notify, WakesAWaitingThread) {
    Notify notify;
    auto woken = std::async(std::launch::async, [&] { return notify.wait(); });
    // May run before the other thread reaches wait(); the stored permit makes both orders pass.
    notify.notify_one();
    ASSERT_EQ(woken.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_TRUE(woken.get());
}

TEST(Notify, StopEndsTheWaitAndKeepsAStoredPermit) {
    Notify notify;
    std::stop_source source;
    auto waited = std::async(std::launch::async, [&] { return notify.wait(source.get_token()); });
    source.request_stop();
    ASSERT_EQ(waited.wait_for(kUpperBound), std::future_status::ready);
    EXPECT_FALSE(waited.get());

    notify.notify_one();
    EXPECT_FALSE(notify.wait(source.get_token()));  // already stopped: at once
    EXPECT_TRUE(notify.wait_for({}, 0ms));          // the permit is still there
}

}  // namespace
}  // namespace quorvy
