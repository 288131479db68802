#pragma once
// A probe for what another thread does: polls a condition instead of sleeping a fixed time.
#include <chrono>
#include <thread>

namespace quorvy::test {

// Polls `condition` every 10 ms until it holds or `limit` passes; answers whether it held. The
// limit bounds a failing test only: a passing one goes on as soon as the condition holds.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace quorvy::test
