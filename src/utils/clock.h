#pragma once
// "Now" for everything that stamps or schedules by wall-clock time; tests inject a fixed clock.
#include <atomic>
#include <chrono>
#include <memory>

namespace quorvy {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
};

class SystemClock final : public Clock {
  public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(SystemTime start = {}) : now_(start.time_since_epoch().count()) {}
    SystemTime now() const override { return SystemTime(SystemTime::duration(now_.load())); }
    void set(SystemTime t) { now_.store(t.time_since_epoch().count()); }
    void advance(SystemTime::duration d) { now_.fetch_add(d.count()); }

  private:
    std::atomic<SystemTime::rep> now_;
};

// The process-wide clock: the system clock unless a test replaced it.
const Clock& process_clock();
// Replaces the process-wide clock (tests only); pass nullptr to restore the system clock.
void set_process_clock(std::shared_ptr<const Clock> clock);

}  // namespace quorvy
