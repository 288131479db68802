#pragma once
// "Now" for everything that stamps or schedules by wall-clock time. The program's clock is the
// Runtime's (utils/runtime.h), handed to whatever needs it; tests inject a fixed clock.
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

}  // namespace quorvy
