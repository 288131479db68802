// The sync status report the interface polls.
#include <gtest/gtest.h>

#include "sync/engine/status_report.h"
#include "test_support/world.h"

namespace quorvy::sync_test {
namespace {

// The status is worked out from both arguments: a stored Syncing without activity reads "idle",
// Idle with activity reads "syncing", and Offline stays "offline" even while there is activity.
TEST(StatusReport, KeysInOrderAndStatusFromActivity) {
    test::World world;
    ASSERT_TRUE(world.open_local());
    Database& db = *world.db;
    // The three rows share one path and have no entity id, yet each counts, so pending_changes is
    // 3 and not 1.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(db.enqueue_change("upload", "file", std::nullopt, "General\\a", std::nullopt));
    auto idle = sync_status_report(db, SyncStatus::Syncing, false);
    ASSERT_TRUE(idle);
    // Comparing the dumped text pins the key order as well as the values; last_synced_at is null
    // until the setting is written.
    EXPECT_EQ(idle->dump(),
              R"({"status":"idle","last_synced_at":null,"pending_changes":3,"errors":[]})");
    ASSERT_TRUE(db.set_setting("last_synced_at", "2024-01-01T00:00:00.000Z"));
    EXPECT_EQ((*sync_status_report(db, SyncStatus::Idle, true))["status"], "syncing");
    EXPECT_EQ((*sync_status_report(db, SyncStatus::Offline, true))["status"], "offline");
    const auto error = *sync_status_report(db, SyncStatus::Error, false);
    EXPECT_EQ(error["status"], "error");
    EXPECT_EQ(error["last_synced_at"], "2024-01-01T00:00:00.000Z");
}

// A given-up change is no synced state: whatever the engine is doing, the report says "error" and
// names the change until the user clears the history; other rows never count.
TEST(StatusReport, GivenUpChangesShowAsErrorUntilTheHistoryIsCleared) {
    // Four rows are queued, one per outcome: completed, still pending, abandoned with a reason,
    // and failed without one. Only the pending one may count as pending, and only the last two may
    // appear as errors.
    test::World world;
    ASSERT_TRUE(world.open_local());
    Database& db = *world.db;
    auto done = db.enqueue_change("rename", "file", "f-done", "General\\done.txt", std::nullopt);
    ASSERT_TRUE(done && db.set_change_result(*done, "completed", std::nullopt));
    ASSERT_TRUE(
        db.enqueue_change("upload", "file", std::nullopt, "General\\new.txt", std::nullopt));
    auto refused =
        db.enqueue_change("upload", "file", std::nullopt, "General\\a.txt", std::nullopt);
    ASSERT_TRUE(refused && db.abandon_change(*refused, "Rejected: Rejected (400): bad name"));
    // With neither a path nor a message, the report has to fall back on the entity id and the
    // operation, giving "f-gone: delete given up".
    auto stuck = db.enqueue_change("delete", "file", "f-gone", std::nullopt, std::nullopt);
    ASSERT_TRUE(stuck && db.set_change_result(*stuck, "failed", std::nullopt));

    // Error is left out of the loop because it would read "error" even without given-up rows.
    for (SyncStatus status : {SyncStatus::Idle, SyncStatus::Syncing, SyncStatus::Offline}) {
        for (bool activity : {false, true}) {
            auto report = sync_status_report(db, status, activity);
            ASSERT_TRUE(report);
            EXPECT_EQ((*report)["status"], "error") << report->dump();
        }
    }
    EXPECT_EQ(
        sync_status_report(db, SyncStatus::Idle, false)->dump(),
        R"({"status":"error","last_synced_at":null,"pending_changes":1,"errors":[)"
        R"("General\\a.txt: Rejected: Rejected (400): bad name","f-gone: delete given up"]})");

    // Clearing drops the given-up rows but must spare new.txt, so the count stays 1 while the
    // status returns to "idle".
    ASSERT_TRUE(db.clear_completed_changes());
    const auto cleared = *sync_status_report(db, SyncStatus::Idle, false);
    EXPECT_EQ(cleared["status"], "idle");
    EXPECT_EQ(cleared["pending_changes"], 1);
    EXPECT_TRUE(cleared["errors"].empty());
}

}  // namespace
}  // namespace quorvy::sync_test
