// The delta applier against writers that run beside it (the file callbacks, the watcher).
#include <gtest/gtest.h>

#include <fstream>

#include "sync/remote/remote_changes.h"
#include "sync/sync_fixture.h"

namespace quorvy::sync_test {
namespace {

using RemoteChangesTest = SyncFixture;

TEST_F(RemoteChangesTest, ALocalEditMadeWhileTheDeltaIsAppliedIsKept) {
    use_stub_mode();
    SyncState known;
    known.id = "f1";
    known.type = "file";
    known.account_id = "acct";
    known.name = "a.txt";
    known.local_path = "General\\a.txt";
    known.size = 3;
    known.mime_type = "text/plain";
    known.remote_updated_at = "2024-01-01T00:00:00.000Z";
    known.last_synced_at = "2024-01-01T00:00:00.000Z";
    known.is_downloaded = true;
    ASSERT_TRUE(db->upsert_sync_state(known));
    std::filesystem::create_directories(at("General"));
    std::ofstream(at("General\\a.txt")) << "abc";

    // The server renamed the file; while the applier moves it, the watcher records a local edit
    // (after the applier read the row, before its batch is written).
    files->before_rename = [&] {
        ASSERT_TRUE(db->update_sync_state("f1", [](SyncState& row) {
            row.sync_status = "modified";
            row.local_updated_at = "2024-06-01T00:00:00.000Z";
        }));
    };
    RemoteFile renamed;
    renamed.id = "f1";
    renamed.name = "b.txt";
    renamed.account = "acct";
    renamed.size = 3;
    renamed.mime_type = "text/plain";
    renamed.updated_at = "2024-01-01T00:00:00.000Z";
    ChangesResponse delta;
    delta.files.push_back(renamed);
    const auto report = apply_changes(ctx, delta);
    files->before_rename = nullptr;

    EXPECT_TRUE(report.errors.empty()) << report.errors.front().message;
    EXPECT_EQ(report.files_updated, 1u);
    const SyncState stored = **db->get_sync_state("f1");
    // The edit stays to be pushed; the server's rename is stored all the same.
    EXPECT_EQ(stored.sync_status, "modified");
    EXPECT_EQ(stored.local_updated_at, "2024-06-01T00:00:00.000Z");
    EXPECT_TRUE(stored.is_downloaded);
    EXPECT_EQ(stored.name, "b.txt");
    EXPECT_EQ(stored.local_path, "General\\b.txt");
    EXPECT_TRUE(exists("General\\b.txt"));
}

}  // namespace
}  // namespace quorvy::sync_test
