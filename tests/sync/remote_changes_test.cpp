// The delta applier against writers that run beside it (the file callbacks, the watcher).
#include <gmock/gmock.h>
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

RemoteFile remote_file(std::string id, std::string name, bool deleted = false) {
    RemoteFile file;
    file.id = std::move(id);
    file.name = std::move(name);
    file.account = "acct";
    file.size = 3;
    file.updated_at = "2024-01-01T00:00:00.000Z";
    file.is_deleted = deleted;
    return file;
}

// An id sent twice in one delta is one change: its last record.
TEST_F(RemoteChangesTest, TheLastRecordOfAnIdWins) {
    use_stub_mode();
    const struct {
        const char* name;
        std::vector<RemoteFile> files;
        std::optional<std::string> path;  // the row's path, none: no row
    } cases[] = {
        {"sent twice",
         {remote_file("n1", "new.txt"), remote_file("n1", "new.txt")},
         "General\\new.txt"},
        {"renamed within the delta",
         {remote_file("n1", "old.txt"), remote_file("n1", "new.txt")},
         "General\\new.txt"},
        {"created and deleted",
         {remote_file("n1", "new.txt"), remote_file("n1", "new.txt", true)},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangesResponse delta;
        delta.files = c.files;
        const auto report = apply_changes(ctx, delta);
        EXPECT_TRUE(report.errors.empty());
        const auto row = *db->get_sync_state("n1");
        EXPECT_EQ(row ? row->local_path : std::nullopt, c.path);
        EXPECT_EQ(exists("General\\new.txt"), c.path.has_value());
        EXPECT_FALSE(exists("General\\new (2).txt"));
        EXPECT_FALSE(exists("General\\old.txt"));
        ASSERT_TRUE(db->clear_all_sync_data());
        std::filesystem::remove_all(at("General"));
    }
}

// A record of a contact nobody listed gets no made-up folder; once the contact is known, the
// next delta that names the record places it.
TEST_F(RemoteChangesTest, ARecordOfAnUnknownContactIsSkippedUntilTheContactIsKnown) {
    use_stub_mode();
    ASSERT_TRUE(ensure_drive_structure(ctx));
    RemoteFile file = remote_file("f1", "a.pdf");
    file.contact = "ghost";
    RemoteFolder folder;
    folder.id = "d1";
    folder.name = "Tax";
    folder.account = "acct";
    folder.contact = "ghost";
    ChangesResponse delta;
    delta.files = {file};
    delta.folders = {folder};
    auto report = apply_changes(ctx, delta);
    ASSERT_EQ(report.errors.size(), 2u);
    EXPECT_THAT(report.errors[0].message, ::testing::HasSubstr("Owner unknown"));
    EXPECT_FALSE(exists("Contacts\\ghost"));
    EXPECT_FALSE((*db->get_sync_state("f1")).has_value());
    EXPECT_FALSE((*db->get_sync_state("d1")).has_value());

    delta.contacts = std::vector<RemoteContact>{{"ghost", "Gus", "Host", "individual", {}}};
    report = apply_changes(ctx, delta);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ((*db->get_sync_state("f1"))->local_path, "Contacts\\Gus Host\\a.pdf");
    EXPECT_EQ((*db->get_sync_state("d1"))->local_path, "Contacts\\Gus Host\\Tax");
    EXPECT_FALSE(exists("Contacts\\ghost"));
}

// Folder cycles from the server end at their first repeat, and every folder made has its row.
TEST_F(RemoteChangesTest, AFolderCycleIsCutAndMakesNoUntrackedFolders) {
    use_stub_mode();
    auto folder = [](std::string id, std::string parent) {
        RemoteFolder f;
        f.id = f.name = std::move(id);
        f.parent_id = std::move(parent);
        f.account = "acct";
        return f;
    };
    ChangesResponse delta;
    delta.folders = {folder("A", "B"), folder("B", "A"), folder("S", "S")};
    for (int run = 0; run < 2; ++run) {
        const auto report = apply_changes(ctx, delta);
        EXPECT_TRUE(report.errors.empty());
    }
    EXPECT_EQ((*db->get_sync_state("A"))->local_path, "General\\A");
    EXPECT_EQ((*db->get_sync_state("B"))->local_path, "General\\A\\B");
    EXPECT_EQ((*db->get_sync_state("S"))->local_path, "General\\S");
    std::size_t folders = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(at("General")))
        if (e.is_directory()) ++folders;
    EXPECT_EQ(folders, 3u);
}

}  // namespace
}  // namespace quorvy::sync_test
