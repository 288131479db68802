#pragma once
// Driving code that waits on a ManualClock from a test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>

#include "utils/clock.h"

namespace quorvy::testing {

// Runs `work` on a thread of its own and, each time that thread blocks on `clock`, moves the clock
// to the deadline of its wait, so that every wait ends as if its time had passed. Answers what
// `work` answered. A wait without a deadline fails the test (nothing would end it).
template <class Work>
auto run_leaping(ManualClock& clock, Work work) {
    auto result = std::async(std::launch::async, std::move(work));
    // The work's end is not an event of the clock: looked at between short probes.
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (!clock.await_waiting(1, std::chrono::milliseconds(5))) continue;
        if (!clock.advance_to_next_deadline()) {
            ADD_FAILURE() << "the work waits without a deadline";
            break;
        }
    }
    return result.get();
}

}  // namespace quorvy::testing
