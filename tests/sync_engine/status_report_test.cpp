// The sync status report the interface polls.
#include <gtest/gtest.h>

#include "sync/engine/status_report.h"
#include "test_support/world.h"

namespace quorvy::sync_test {
namespace {

TEST(StatusReport, KeysInOrderAndStatusFromActivity) {
    test::World world;
    ASSERT_TRUE(world.open_local());
    Database& db = *world.db;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(db.enqueue_change("upload", "file", std::nullopt, "General\\a", std::nullopt));
    auto idle = sync_status_report(db, SyncStatus::Syncing, false);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->dump(),
              R"({"status":"idle","last_synced_at":null,"pending_changes":3,"errors":[]})");
    ASSERT_TRUE(db.set_setting("last_synced_at", "2024-01-01T00:00:00.000Z"));
    EXPECT_EQ((*sync_status_report(db, SyncStatus::Idle, true))["status"], "syncing");
    EXPECT_EQ((*sync_status_report(db, SyncStatus::Offline, true))["status"], "offline");
    const auto error = *sync_status_report(db, SyncStatus::Error, false);
    EXPECT_EQ(error["status"], "error");
    EXPECT_EQ(error["last_synced_at"], "2024-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace quorvy::sync_test
