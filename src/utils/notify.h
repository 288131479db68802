#pragma once
// A single-permit notification: a request made while nobody waits is kept (once) for the next
// wait, so it cannot be lost between two waits.
#include "utils/clock.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quorvy {

class Notify {
  public:
    // Timed waits run on `clock`, which outlives this object.
    explicit Notify(const Clock& clock = system_clock()) : clock_(clock) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Wakes one waiter that no earlier call woke; with none, stores the permit. Several calls
    // while nobody waits still store just one permit.
    void notify_one();

    // Takes the stored permit or waits for a notification. False when stop is requested first
    // (at once when it already was; a stored permit then stays for the next wait).
    bool wait(std::stop_token stop = {});

    // As wait(), also false when `timeout` passes first.
    bool wait_for(std::stop_token stop, SteadyDuration timeout);

  private:
    bool wait_until(const std::stop_token& stop, std::optional<SteadyTime> deadline);

    const Clock& clock_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool permit_ = false;
    std::size_t waiters_ = 0;
    // Notifications handed to current waiters and not taken yet; never more than waiters_.
    std::size_t wakeups_ = 0;
};

}  // namespace quorvy
