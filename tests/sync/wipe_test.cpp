// The local wipe at sign-out.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <shared_mutex>

#include "sync/sync_fixture.h"
#include "sync/tree/wipe.h"

namespace quorvy::sync_test {
namespace {

// Adds a write() that also creates missing parent folders, so a test can lay out a deep tree file
// by file.
class WipeTest : public SyncFixture {
  public:
    void write(const std::string& rel, const std::string& content) {
        std::filesystem::create_directories(at(rel).parent_path());
        std::ofstream(at(rel)) << content;
    }
};

TEST_F(WipeTest, RemovesTheManagedFoldersAndTheSyncDataButNothingElse) {
    TempDir outside;
    std::ofstream(outside.path() / "precious.txt") << "keep";
    // The read-only mark works as a tripwire: a wipe that followed the link below would clear it
    // before deleting, and the check at the end would notice.
    ASSERT_TRUE(ctx.attributes->set_readonly_directory(outside.path()));
    write("Contacts\\Jane\\a.pdf", "a");
    ASSERT_TRUE(ctx.attributes->set_readonly_directory(at("Contacts\\Jane")));
    std::filesystem::create_directory_symlink(outside.path(), at("Contacts\\Jane\\link"));
    // A link back to its own ancestor: a walk that followed it would enter Contacts again and
    // again.
    std::filesystem::create_directory_symlink(at("Contacts"), at("Contacts\\Jane\\loop"));
    write("General\\b.txt", "b");
    write("Other\\c.txt", "c");
    SyncState row;
    row.id = "f";
    row.type = "file";
    row.local_path = "General\\b.txt";
    ASSERT_TRUE(db->upsert_sync_state(row));
    ASSERT_TRUE(db->set_setting("user_info", "{}"));
    ASSERT_TRUE(db->set_setting("last_synced_at", "x"));

    MaintenanceLock maintenance;
    DriveTreeWipe wipe(ctx, maintenance);  // as sign-out calls it
    // Calls go through the interface, so the test covers the same entry point that sign-out uses.
    LocalWipe& port = wipe;
    port.wipe_local_data([&] { return ctx.drive_root; });

    EXPECT_FALSE(exists("Contacts"));
    EXPECT_FALSE(exists("General"));
    // Other is not one of the managed folders, so it must survive although it lies inside the
    // drive.
    EXPECT_TRUE(exists("Other\\c.txt"));
    EXPECT_TRUE(std::filesystem::exists(outside.path() / "precious.txt"));
    EXPECT_TRUE(ctx.attributes->marks(outside.path())->readonly);  // links never followed
    EXPECT_FALSE((*db->get_sync_state("f")).has_value());
    EXPECT_EQ(*db->get_setting("user_info"), std::nullopt);
    EXPECT_EQ(*db->get_setting("last_synced_at"), std::nullopt);
    // User and sync settings go, but the setting for the drive's location stays.
    EXPECT_TRUE(db->get_setting("drive_folder_path")->has_value());
    EXPECT_TRUE(suppression->was_suppressed("Contacts\\Jane"));
    EXPECT_TRUE(suppression->balanced());
}

TEST_F(WipeTest, AManagedFolderThatIsALinkGoesWithoutItsTargetBeingTouched) {
    TempDir outside;
    std::filesystem::create_directories(outside.path() / "Jane");
    std::ofstream(outside.path() / "Jane" / "a.pdf") << "keep";
    ASSERT_TRUE(ctx.attributes->set_readonly_directory(outside.path()));
    ASSERT_TRUE(ctx.attributes->set_readonly_directory(outside.path() / "Jane"));
    // Creating a symlink does not create its parent, so the drive root must be there first.
    std::filesystem::create_directories(ctx.drive_root);
    std::filesystem::create_directory_symlink(outside.path(), at("Contacts"));

    MaintenanceLock maintenance;
    wipe_local_data(ctx, maintenance);

    std::error_code ec;
    // symlink_status looks at the link itself; a plain exists() would follow it and report on the
    // target instead.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at("Contacts"), ec)));
    EXPECT_TRUE(std::filesystem::exists(outside.path() / "Jane" / "a.pdf"));
    EXPECT_TRUE(ctx.attributes->marks(outside.path())->readonly);
    EXPECT_TRUE(ctx.attributes->marks(outside.path() / "Jane")->readonly);
}

TEST_F(WipeTest, AFolderThatCannotGoDoesNotStopTheWipe) {
    write("Companies\\Acme\\a.pdf", "a");
    write("General\\b.txt", "b");
    ASSERT_TRUE(db->set_setting("user_info", "{}"));
    // The marker matches the folder and everything below it, so the file inside must survive as
    // well.
    files->failing.insert("Companies");
    MaintenanceLock maintenance;
    wipe_local_data(ctx, maintenance);
    EXPECT_TRUE(exists("Companies\\Acme\\a.pdf"));
    EXPECT_FALSE(exists("General"));
    EXPECT_EQ(*db->get_setting("user_info"), std::nullopt);
}

TEST_F(WipeTest, WaitsForARunInProgressAndBlocksTheNext) {
    write("General\\b.txt", "b");
    MaintenanceLock maintenance;
    // A shared hold stands for the sync run. The wipe needs the lock exclusively, so it has to
    // wait in its own thread.
    std::shared_lock run(maintenance);  // a sync run in progress
    auto wipe = std::async(std::launch::async, [&] { wipe_local_data(ctx, maintenance); });
    // A timeout is the expected result: the wipe is still waiting after 200 ms, and the next check
    // shows that it deleted nothing beforehand.
    EXPECT_EQ(wipe.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(exists("General\\b.txt"));
    // Must come before get(), which would otherwise wait forever for a wipe that is itself waiting
    // for this lock.
    run.unlock();
    wipe.get();
    EXPECT_FALSE(exists("General"));
}

}  // namespace
}  // namespace quorvy::sync_test
