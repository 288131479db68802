/*
 * Counts wakeups so that each notification releases one waiter, although all of them are woken to
 * look. mutex_ guards the permit and both counts.
 */
#include "utils/notify.h"

namespace quorvy {

void Notify::notify_one() {
    std::lock_guard lock(mutex_);
    // With two waiters, two calls raise wakeups_ to 2, and a third stores the permit.
    if (waiters_ > wakeups_) {
        ++wakeups_;
        // All wake; the counted wakeup goes to one of them.
        clock_.notify_all(wake_);
    } else {
        permit_ = true;
    }
}

bool Notify::wait(std::stop_token stop) {
    return wait_until(stop, std::nullopt);
}

bool Notify::wait_for(std::stop_token stop, SteadyDuration timeout) {
    return wait_until(stop, clock_.deadline_after(timeout));
}

bool Notify::wait_until(const std::stop_token& stop, std::optional<SteadyTime> deadline) {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    if (permit_) {
        permit_ = false;
        return true;
    }
    ++waiters_;
    const auto woken = [this] { return wakeups_ > 0; };
    const bool notified = deadline ? clock_.wait_until(lock, wake_, stop, *deadline, woken)
                                   : wake_.wait(lock, stop, woken);
    --waiters_;
    // A waiter that gives up saw wakeups_ at 0 under the lock, so it leaves no wakeup behind.
    if (notified) --wakeups_;
    return notified;
}

}  // namespace quorvy
