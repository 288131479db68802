// The exclusion of sync runs from each other and from a drive move or wipe.
#include <gtest/gtest.h>

#include <future>

#include "sync/engine/run_gate.h"

namespace quorvy::sync_test {
namespace {

TEST(SyncRunGate, OneRunAtATimeWhateverElseHappens) {
    SyncRunGate gate;
    auto first = gate.enter();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->claim_run());
    EXPECT_TRUE(gate.run_in_progress());

    // A second run is turned away by the flag alone, not by any status value.
    auto second = gate.enter();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->claim_run().error(), SyncError::already_syncing());
    {
        auto third = gate.enter();
        ASSERT_TRUE(third);
        EXPECT_EQ(third->claim_run().error(), SyncError::already_syncing());
    }
    // A turned-away run leaving does not end the first one.
    EXPECT_TRUE(gate.run_in_progress());
    first = make_unexpected(SyncError::offline());
    EXPECT_FALSE(gate.run_in_progress());
    EXPECT_TRUE(second->claim_run());
}

TEST(SyncRunGate, MaintenanceTurnsRunsAwayAndWaitsForTheOneInProgress) {
    SyncRunGate gate;
    {
        std::unique_lock move(gate.maintenance());
        EXPECT_EQ(gate.enter().error(), SyncError::drive_under_maintenance());
    }
    auto run = gate.enter();
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->claim_run());
    std::promise<void> locked;
    auto wipe = std::async(std::launch::async, [&] {
        std::unique_lock hold(gate.maintenance());
        // Only reachable once the run has left.
        EXPECT_FALSE(gate.run_in_progress());
        locked.set_value();
    });
    run = make_unexpected(SyncError::offline());
    locked.get_future().wait();
    wipe.get();
}

}  // namespace
}  // namespace quorvy::sync_test
