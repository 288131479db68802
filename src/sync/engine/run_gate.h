#pragma once
// What keeps sync runs apart: from a drive move or a wipe (the maintenance lock, which each run
// holds shared and the move or wipe exclusively; a run is turned away from the moment a move or
// wipe asks for it, not only once it holds it) and from each other (a flag that only a run
// sets and clears, so that no other writer of the displayed status can let a second run start
// beside the first).
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "sync/maintenance_lock.h"
#include "sync/sync_error.h"
#include "utils/result.h"

namespace quorvy {

class SyncRunGate {
  public:
    // Held by one run from its first step to its return.
    class Permit {
      public:
        Permit(Permit&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)),
              lock_(std::move(other.lock_)),
              claimed_(std::exchange(other.claimed_, false)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (claimed_) gate_->in_progress_.store(false);
        }
        // Marks the run as the one in progress; AlreadySyncing when another run is.
        Result<void, SyncError> claim_run();

      private:
        friend class SyncRunGate;
        Permit(SyncRunGate* gate, std::shared_lock<MaintenanceLock> lock)
            : gate_(gate), lock_(std::move(lock)) {}

        SyncRunGate* gate_;
        std::shared_lock<MaintenanceLock> lock_;
        bool claimed_ = false;
    };

    // A shared hold of the maintenance lock, taken without waiting: DriveUnderMaintenance
    // while a move or a wipe holds it or asks for it.
    Result<Permit, SyncError> enter();

    // The drive move and the wipe take this for writing; that waits for a run in progress.
    MaintenanceLock& maintenance() { return maintenance_; }
    bool run_in_progress() const { return in_progress_.load(); }

  private:
    MaintenanceLock maintenance_;
    std::atomic<bool> in_progress_{false};
};

}  // namespace quorvy
