#pragma once
// The echo-suppression registry: the program's own writes inside the drive are wrapped in
// suppress_path / release_path so that the watcher and the guard callbacks ignore them. A path
// counts as suppressed while a suppression of it (or of a folder above it) is open and for a grace
// period after its last suppress or release; while a full rebuild runs, and for a quiet period
// after it, every path counts as suppressed.
//
// Keys are drive-relative paths compared through drive_path_key ("/" or "\", any case).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sync/echo_suppression.h"
#include "utils/clock.h"

namespace quorvy {

struct GlobalSuppressionWindow {
    std::uint32_t active_builds = 0;
    SteadyTime quiet_until{};
};

struct EchoSuppressionSettings {
    std::chrono::milliseconds grace = std::chrono::seconds(2);
    std::chrono::milliseconds rebuild_quiet = std::chrono::seconds(10);
    // A snapshot also holds the paths whose grace ended this recently: the events a watcher
    // loses in an overflow happened while it was behind, which may be well before it notices.
    std::chrono::milliseconds snapshot_lookback = std::chrono::seconds(30);
    // The most of those remembered (the oldest go first).
    std::size_t snapshot_lookback_paths = 16384;
};

class EchoSuppressionRegistry final : public EchoSuppression {
  public:
    // Grace periods and windows run on the steady time of `clock`; null: the system clock.
    explicit EchoSuppressionRegistry(std::shared_ptr<const Clock> clock = nullptr,
                                     EchoSuppressionSettings settings = {});

    // An empty path does nothing.
    void suppress_path(std::string_view path) override;
    void release_path(std::string_view path) override;
    // True while the global window is open, while the path or a folder above it is suppressed,
    // or within the grace period after the last suppress or release of either.
    bool is_path_suppressed(std::string_view path) override;

    // The rebuild protocol: begin adds a running build, end removes one and starts the quiet
    // period.
    void begin_global_window() override;
    void end_global_window() override;
    // A copy of the window (the lock is held only for the read).
    GlobalSuppressionWindow global_window();
    // What counts as suppressed now, and what stopped counting within the lookback.
    SuppressionSnapshot snapshot() override;

    std::size_t entry_count();  // for tests

  private:
    struct Entry {
        std::int32_t count = 0;
        SteadyTime expires_at{};
    };

    SteadyTime now() const;
    // Drops the entries whose grace is over; the caller holds entries_mutex_.
    void purge_locked(SteadyTime at);
    // A new grace: the entry ends at `expires_at` unless suppressed again.
    void note_expiry_locked(SteadyTime expires_at);

    std::shared_ptr<const Clock> clock_;
    EchoSuppressionSettings settings_;
    std::mutex window_mutex_;
    GlobalSuppressionWindow window_;
    std::mutex entries_mutex_;
    std::unordered_map<std::string, Entry> entries_;
    // No released entry's grace ends before this, so queries before it skip the purge's walk.
    SteadyTime next_expiry_ = SteadyTime::max();
    // Purged entries, oldest first, with the end of their grace: kept for snapshots.
    std::deque<std::pair<SteadyTime, std::string>> ended_;
};

}  // namespace quorvy
