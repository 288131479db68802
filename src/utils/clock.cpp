/*
 * Implements the waits and deadlines behind Clock twice over: on real time for SystemClock, and on
 * time moved by hand for ManualClock. wait_for and the sleeps turn a duration into a deadline and
 * end in the virtual wait_until, so a clock supplies just that and its two "now"s. ManualClock
 * lists each wait in waiters_, guarded by mutex_ like its two times. Moving time marks the waits
 * it ends as not blocked and notifies them, and the probes read the same list. Where both locks
 * are needed, the caller's is taken before mutex_.
 */
#include "utils/clock.h"

#include <algorithm>

namespace quorvy {

SteadyTime Clock::deadline_after(SteadyDuration timeout) const {
    const auto now = steady_now();
    if (timeout <= SteadyDuration::zero()) return now;
    // Compares with the room left, because adding first could overflow: with 5 ticks left before
    // max, a timeout of 6 gives max.
    if (timeout > SteadyTime::max() - now) return SteadyTime::max();
    return now + timeout;
}

bool Clock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wake,
                     std::stop_token stop, SteadyDuration timeout,
                     const std::function<bool()>& done) const {
    // The deadline is fixed once here, so waking early and waiting again does not lengthen the
    // timeout.
    return wait_until(lock, wake, std::move(stop), deadline_after(timeout), done);
}

bool Clock::sleep_until(std::stop_token stop, SteadyTime deadline) const {
    if (stop.stop_requested()) return false;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing but the stop request notifies `wake`, so the wait ends on the deadline or on stop.
    wait_until(lock, wake, stop, deadline, [] { return false; });
    // The wait's own answer is always false here, since its done() never holds, so the result
    // comes from the stop request.
    return !stop.stop_requested();
}

bool Clock::sleep_for(std::stop_token stop, SteadyDuration duration) const {
    return sleep_until(std::move(stop), deadline_after(duration));
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wake,
                             std::stop_token stop, SteadyTime deadline,
                             const std::function<bool()>& done) const {
    return wake.wait_until(lock, std::move(stop), deadline, done);
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

// Steady time starts an hour past its epoch, as a real one does, so that it never equals the zero
// time point that some records use for "never".
ManualClock::ManualClock(SystemTime start) : wall_(start), steady_(std::chrono::hours(1)) {}

SystemTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

SteadyTime ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

namespace {

// The caller's lock and the clock's, taken and given back together, in this order. A waiter
// checks its deadline under both, and advance() moves time under the clock's: so a move cannot
// fall between the check and the block and be missed.
struct BothLocks {
    std::unique_lock<std::mutex>& outer;
    std::mutex& inner;
    void lock() {
        outer.lock();
        inner.lock();
    }
    void unlock() {
        inner.unlock();
        outer.unlock();
    }
};

}  // namespace

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& wake,
                             std::stop_token stop, SteadyTime deadline,
                             const std::function<bool()>& done) const {
    mutex_.lock();
    // A list keeps `self` valid while other waits come and go. `blocked` starts false and turns
    // true only once the check below has decided to block.
    const auto self = waiters_.insert(waiters_.end(), Waiter{deadline, &wake, false});
    BothLocks both{lock, mutex_};
    // The check runs with both locks held. After a wakeup that ends nothing it sets `blocked`
    // again, which brings the thread back into the count and wakes await_waiting().
    wake.wait(both, stop, [&] {
        const bool over = done() || steady_ >= deadline;
        self->blocked = !over && !stop.stop_requested();
        if (self->blocked) probe_.notify_all();
        return over;
    });
    // The wait returns with both locks held again, so the entry goes before anyone can notify
    // through its `wake` pointer. The caller's lock stays held for done().
    waiters_.erase(self);
    mutex_.unlock();
    return done();
}

void ManualClock::set(SystemTime t) {
    std::lock_guard lock(mutex_);
    // Deadlines are in steady time, so no wait can end here and none is notified.
    wall_ = t;
}

void ManualClock::notify_all(std::condition_variable_any& wake) const {
    std::lock_guard lock(mutex_);
    for (Waiter& waiter : waiters_) {
        if (waiter.wake == &wake) waiter.blocked = false;
    }
    wake.notify_all();
}

void ManualClock::advance(SteadyDuration d) {
    std::lock_guard lock(mutex_);
    advance_locked(d);
}

bool ManualClock::advance_to_next_deadline() {
    std::lock_guard lock(mutex_);
    const auto next = next_deadline_locked();
    if (!next) return false;
    // The clamp keeps time from running backwards if the deadline already lies behind.
    advance_locked(std::max(*next - steady_, SteadyDuration::zero()));
    return true;
}

void ManualClock::advance_locked(SteadyDuration d) {
    steady_ += d;
    wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
    // With waits due in 5 s and 10 s, moving by 7 s ends the first and leaves the second blocked.
    for (Waiter& waiter : waiters_) {
        if (waiter.deadline > steady_) continue;
        waiter.blocked = false;
        waiter.wake->notify_all();
    }
}

std::size_t ManualClock::waiting_locked() const {
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return w.blocked; }));
}

std::size_t ManualClock::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_locked();
}

std::optional<SteadyTime> ManualClock::next_deadline_locked() const {
    std::optional<SteadyTime> next;
    for (const Waiter& waiter : waiters_) {
        // A deadline of max means a wait without a time limit, which moving to the next deadline
        // must not jump to.
        if (!waiter.blocked || waiter.deadline == SteadyTime::max()) continue;
        if (!next || waiter.deadline < *next) next = waiter.deadline;
    }
    return next;
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
    std::lock_guard lock(mutex_);
    return next_deadline_locked();
}

bool ManualClock::await_waiting(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return probe_.wait_for(lock, bound, [&] { return waiting_locked() >= count; });
}

}  // namespace quorvy
