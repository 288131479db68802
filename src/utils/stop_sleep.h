#pragma once
// Sleeps and deadlines on the system clock for stoppable loops: a std::stop_token request cuts
// every wait short. Loops whose timing tests drive wait on an injected Clock (utils/clock.h).
#include <chrono>
#include <stop_token>

namespace quorvy {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// The steady-clock time `timeout` from now; saturates instead of overflowing for huge timeouts.
SteadyTime deadline_after(SteadyDuration timeout);

// Sleeps for `duration`. True when the full time passed; false at once when stop is requested,
// also when it already was before the call.
bool sleep_for(std::stop_token stop, SteadyDuration duration);

}  // namespace quorvy
