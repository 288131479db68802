/*
 * Both functions forward to system_clock(), so a deadline and a sleep follow the same clock.
 */
#include "utils/stop_sleep.h"

#include "utils/clock.h"

namespace quorvy {

SteadyTime deadline_after(SteadyDuration timeout) {
    return system_clock().deadline_after(timeout);
}

bool sleep_for(std::stop_token stop, SteadyDuration duration) {
    return system_clock().sleep_for(std::move(stop), duration);
}

}  // namespace quorvy
