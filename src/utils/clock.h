#pragma once
// Time for the whole program: wall-clock "now" for stamps, steady "now" for intervals, and the
// waits of loops and threads, which a std::stop_token ends. The program's clock is the Runtime's
// (utils/runtime.h), handed to whatever needs it; tests inject a ManualClock, whose time moves
// only when the test moves it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

#include "utils/stop_sleep.h"

namespace quorvy {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock time, for stamps and names.
    virtual SystemTime now() const = 0;
    // Monotonic time, for intervals and deadlines.
    virtual SteadyTime steady_now() const = 0;
    // Waits on `wake` (the caller holds `lock` on its mutex, and notifies `wake` under it) until
    // done() holds, stop is requested or steady time reaches `deadline`. Answers done().
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wake,
                            std::stop_token stop, SteadyTime deadline,
                            const std::function<bool()>& done) const = 0;

    // Wakes the waits on `wake`; call it where one would call wake.notify_all(). The virtual
    // clock also stops counting them as waiting at once, so that its probes never see a thread
    // as waiting that is about to go on.
    virtual void notify_all(std::condition_variable_any& wake) const { wake.notify_all(); }

    // steady_now() + timeout; saturates instead of overflowing for huge timeouts.
    SteadyTime deadline_after(SteadyDuration timeout) const;
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wake,
                  std::stop_token stop, SteadyDuration timeout,
                  const std::function<bool()>& done) const;
    // True when the full time passed; false at once when stop is requested, also when it already
    // was before the call.
    bool sleep_until(std::stop_token stop, SteadyTime deadline) const;
    bool sleep_for(std::stop_token stop, SteadyDuration duration) const;
};

class SystemClock final : public Clock {
  public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wake,
                    std::stop_token stop, SteadyTime deadline,
                    const std::function<bool()>& done) const override;
};

// The system clock for the defaults of objects that tests build without one.
const Clock& system_clock();

// Virtual time for tests: both clocks stand still until the test moves them, and a wait ends when
// advance() reaches its deadline. The probes tell a test that a thread is waiting on the clock.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(SystemTime start = {});
    SystemTime now() const override;
    SteadyTime steady_now() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wake,
                    std::stop_token stop, SteadyTime deadline,
                    const std::function<bool()>& done) const override;
    void notify_all(std::condition_variable_any& wake) const override;

    // Sets the wall clock alone (as a change of the system time does).
    void set(SystemTime t);
    // Moves both clocks and ends the waits whose deadline is reached.
    void advance(SteadyDuration d);

    // ---- probes ----
    // Threads blocked in a wait now: not counted from the moment advance() or notify_all()
    // ends their wait (a stop request ends it without that promptness).
    std::size_t waiting() const;
    // The earliest deadline of the blocked waits; none when no blocked wait has one.
    std::optional<SteadyTime> next_deadline() const;
    // Blocks (in real time, at most `bound`) until at least `count` threads are blocked in a
    // wait. False when the bound passed first.
    bool await_waiting(std::size_t count = 1,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // Moves both clocks to the earliest deadline of the blocked waits; false (and nothing moves)
    // when no blocked wait has a deadline.
    bool advance_to_next_deadline();

  private:
    struct Waiter {
        SteadyTime deadline;
        std::condition_variable_any* wake;
        bool blocked;
    };
    std::size_t waiting_locked() const;
    std::optional<SteadyTime> next_deadline_locked() const;
    void advance_locked(SteadyDuration d);

    mutable std::mutex mutex_;
    mutable std::condition_variable probe_;
    SystemTime wall_;
    SteadyTime steady_;
    mutable std::list<Waiter> waiters_;
};

}  // namespace quorvy
