/*
 * Admits a sync run in two steps: enter takes the shared maintenance lock without waiting, then
 * claim_run sets the run flag by compare-exchange.
 */
#include "sync/engine/run_gate.h"

namespace quorvy {

Result<SyncRunGate::Permit, SyncError> SyncRunGate::enter() {
    std::shared_lock lock(maintenance_, std::try_to_lock);
    if (!lock.owns_lock()) return make_unexpected(SyncError::drive_under_maintenance());
    return Permit(this, std::move(lock));
}

Result<void, SyncError> SyncRunGate::Permit::claim_run() {
    // A repeated claim succeeds because this permit already owns the flag.
    if (claimed_) return {};
    bool expected = false;
    if (!gate_->in_progress_.compare_exchange_strong(expected, true)) {
        return make_unexpected(SyncError::already_syncing());
    }
    claimed_ = true;
    return {};
}

}  // namespace quorvy
