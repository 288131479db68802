// The exclusion of sync runs from each other and from a drive move or wipe.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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

// Waits (bounded) until `n` callers wait for the lock.
bool until_waiting(const MaintenanceLock& lock, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lock.waiting() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A move or wipe that waits for the run in progress turns further runs away at once, so a
// stream of runs cannot hold it off; a caller that waits for the shared hold (a conflict
// resolution) comes after it.
TEST(SyncRunGate, RunsAreTurnedAwayFromTheMomentMaintenanceIsAsked) {
    SyncRunGate gate;
    auto run = gate.enter();
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->claim_run());

    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard lock(order_mutex);
        order.emplace_back(what);
    };
    auto move = std::async(std::launch::async, [&] {
        std::unique_lock hold(gate.maintenance());
        note("move");
    });
    ASSERT_TRUE(until_waiting(gate.maintenance(), 1));
    EXPECT_TRUE(gate.maintenance().maintenance_pending());
    EXPECT_EQ(gate.enter().error(), SyncError::drive_under_maintenance());

    auto resolve = std::async(std::launch::async, [&] {
        std::shared_lock hold(gate.maintenance());
        note("resolve");
    });
    ASSERT_TRUE(until_waiting(gate.maintenance(), 2));
    run = make_unexpected(SyncError::offline());
    move.get();
    resolve.get();
    EXPECT_EQ(order, (std::vector<std::string>{"move", "resolve"}));
    EXPECT_FALSE(gate.maintenance().maintenance_pending());
    EXPECT_TRUE(gate.enter());
}

TEST(SyncRunGate, AnAnnouncedMoveTurnsRunsAwayBeforeItAsksForTheLock) {
    SyncRunGate gate;
    {
        MaintenanceLock::Announcement asked(gate.maintenance());
        EXPECT_EQ(gate.enter().error(), SyncError::drive_under_maintenance());
    }
    EXPECT_TRUE(gate.enter());
}

}  // namespace
}  // namespace quorvy::sync_test
