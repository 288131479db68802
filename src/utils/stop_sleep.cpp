#include "utils/stop_sleep.h"

#include <condition_variable>
#include <mutex>

namespace quorvy {

SteadyTime deadline_after(SteadyDuration timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= SteadyDuration::zero()) return now;
    if (timeout > SteadyTime::max() - now) return SteadyTime::max();
    return now + timeout;
}

bool sleep_for(std::stop_token stop, SteadyDuration duration) {
    if (stop.stop_requested()) return false;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing but the stop request notifies `wake`, so the wait ends on the deadline or on stop.
    wake.wait_until(lock, stop, deadline_after(duration), [] { return false; });
    return !stop.stop_requested();
}

}  // namespace quorvy
