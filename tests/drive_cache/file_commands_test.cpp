// The file commands against the dev service with a real database and a temporary drive.
#include "commands/file_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "services/transfer_client.h"
#include "sync/echo_suppression.h"
#include "sync_engine/engine_fixture.h"
#include "test_support/files.h"
#include "test_support/recording_suppression.h"
#include "utils/time_format.h"

namespace quorvy::sync_test {
namespace {

using commands::FileCommandContext;

// Runs the commands a page calls on single files and on the file list, and compares their answers
// with the database row, the drive folder and the requests the service received. Most tests store
// the row of one notes file, call a command through a fresh context and then read the row back,
// because an answer and the stored state can differ. Injected faults show what a failed call
// leaves behind. Downloads also pass through echo suppression and a cache eviction pass, so both
// are observed here as well.
constexpr const char* kNotes = "Call Jane about the extension before the deadline.\n";

// Builds on the engine fixture, which supplies the database, service, drive and fault injection.
// The transfer client, suppression recorder and clock are members, so they outlive the contexts
// made for single calls and the recorder gathers calls over a whole test.
class FileCommandsTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The context carries no drive path, so the commands depend on this setting to find the
        // folder; it has to be stored before the first command runs.
        ASSERT_TRUE(db->set_setting("drive_folder_path", drive.string()));
    }

    FileCommandContext ctx() { return {*db, *api, transfer, suppression, nullptr, system_clock}; }

    // Counts the API calls that ask for the download, not the transfer of the contents, which goes
    // through a /storage path.
    int download_requests() const {
        int n = 0;
        for (const auto& r : service->requests())
            if (r.method == "GET" && r.path.ends_with("/files/file-jane-notes/download")) ++n;
        return n;
    }

    std::filesystem::path notes_path() const { return drive / "Contacts/Jane Doe/Notes.txt"; }

    TransferClient transfer;
    RecordingSuppression suppression;
    SystemClock system_clock;
};

TEST_F(FileCommandsTest, PinDownloadsOnceAndAnswersTheRecord) {
    store_notes_row("synced");
    auto pinned = commands::pin_file(ctx(), "file-jane-notes");
    ASSERT_TRUE(pinned) << pinned.error();
    // The stored row alone is not proof of a download, so the contents on disk are compared too.
    EXPECT_EQ(test::read_file(notes_path()), kNotes);
    // Every key of the record, in its order.
    std::vector<std::string> keys;
    // The order is part of the check, so the record has to keep its keys as inserted; sorted keys
    // would put "is_downloaded" right after "id".
    for (const auto& [key, value] : pinned->items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "local_path", "size", "mime_type",
                                        "visibility", "is_downloaded", "is_pinned", "sync_status",
                                        "remote_updated_at", "local_updated_at"}));
    EXPECT_EQ((*pinned)["is_downloaded"], true);
    EXPECT_EQ((*pinned)["is_pinned"], true);
    EXPECT_TRUE((*pinned)["local_updated_at"].is_string());
    auto activity = db->list_recent_activity(-1);
    ASSERT_EQ(activity->size(), 1u);
    EXPECT_EQ((*activity)[0].operation, ChangeOperation::Download);
    // The write, and its temporary copy, happened under suppression, released afterwards.
    const std::string notes = "Contacts\\Jane Doe\\Notes.txt";
    // Two paths, each suppressed and released once, make four calls. Suppression of the target
    // comes first, so it is already in force when the temporary copy is written.
    ASSERT_EQ(suppression.calls.size(), 4u);
    EXPECT_EQ(suppression.calls.front(), "+" + notes);
    EXPECT_EQ(std::count(suppression.calls.begin(), suppression.calls.end(), "-" + notes), 1);

    // The file is now downloaded, so pinning it again must not fetch it. The equal record also
    // shows that local_updated_at was not stamped anew.
    auto again = commands::pin_file(ctx(), "file-jane-notes");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *pinned);
    EXPECT_EQ(download_requests(), 1);
}

TEST_F(FileCommandsTest, AFailedDownloadKeepsThePinAndWritesNothing) {
    store_notes_row("synced");
    // Hits the transfer of the contents, so the command fails after the pin has been stored, with
    // the service's status in its error text.
    fault("GET", "/storage/*", 403);
    auto pinned = commands::pin_file(ctx(), "file-jane-notes");
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), "Download failed with status: 403 Forbidden");
    // The pin records what the user asked for and outlives the failure, while the file and the
    // downloaded flag stay absent.
    EXPECT_TRUE(*db->is_pinned("file-jane-notes"));
    EXPECT_FALSE(std::filesystem::exists(notes_path()));
    EXPECT_FALSE((**db->get_sync_state("file-jane-notes")).is_downloaded);
}

TEST_F(FileCommandsTest, ErrorTextsOfUnknownAndPathlessFiles) {
    // The wording depends on the command: pinning and downloading name the sync state, the other
    // two do not.
    EXPECT_EQ(commands::pin_file(ctx(), "nope").error(), "File not found in sync state");
    EXPECT_EQ(commands::download_file(ctx(), "nope").error(), "File not found in sync state");
    EXPECT_EQ(commands::get_file_info(ctx(), "nope").error(), "File not found");
    EXPECT_EQ(commands::toggle_file_visibility(ctx(), "nope").error(), "File not found");
    SyncState row;
    row.id = "file-jane-notes";
    row.type = "file";
    row.name = "Notes.txt";
    // Known to the database but without a local path, so the download has no target and must say
    // so instead of reporting an unknown file.
    ASSERT_TRUE(db->upsert_sync_state(row));
    EXPECT_EQ(commands::download_file(ctx(), "file-jane-notes").error(), "File has no local path");
    // Removing a pin that does not exist counts as success, so callers need not check for one
    // first.
    EXPECT_TRUE(commands::unpin_file(ctx(), "never-pinned"));
}

TEST_F(FileCommandsTest, DownloadOfAFileMarkedDownloadedAnswersItsPathWithoutTheServer) {
    // The row claims a download that is not on disk. The command goes by the flag alone: it
    // answers the path, asks the service for nothing and does not create the file.
    store_notes_row("synced", true);
    auto path = commands::download_file(ctx(), "file-jane-notes");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->get<std::string>(), notes_path().string());
    EXPECT_EQ(download_requests(), 0);
    EXPECT_FALSE(std::filesystem::exists(notes_path()));
}

TEST_F(FileCommandsTest, ListingLeavesOutEditedRowsAndCorrectsMissingDownloads) {
    store_notes_row("synced", true);  // marked downloaded, nothing on disk
    // Of these three only the conflict row is listed; together with the notes row that makes two.
    for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
             {"a-modified", "modified"}, {"b-deleted", "deleted"}, {"c-conflict", "conflict"}}) {
        SyncState row;
        row.id = id;
        row.type = "file";
        row.name = id;
        row.sync_status = status;
        row.is_downloaded = true;  // no local path: stays downloaded
        ASSERT_TRUE(db->upsert_sync_state(row));
    }
    ASSERT_TRUE(db->pin_file_row("c-conflict"));

    // Has to run before the listing, which corrects the stored flag; afterwards the stale value
    // could no longer be seen.
    auto info = commands::get_file_info(ctx(), "file-jane-notes");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["is_downloaded"], true);  // as stored, no disk check

    auto listed = commands::list_synced_files(ctx());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // Names compare by character code, where capitals come before small letters, so "N" precedes
    // "c".
    EXPECT_EQ((*listed)[0]["id"], "file-jane-notes");  // by name: "Notes.txt" < "c-conflict"
    for (const auto& file : *listed) {
        // Without a local path there is nothing to look for on disk, so the flag of the conflict
        // row stands; the notes row has a path but no file and is corrected.
        if (file["id"] == "c-conflict") {
            EXPECT_EQ(file["is_downloaded"], true);
            EXPECT_EQ(file["is_pinned"], true);
        } else {
            EXPECT_EQ(file["is_downloaded"], false);
            EXPECT_EQ(file["is_pinned"], false);
        }
    }
    // The correction is written back to the database and not just shown in the answer.
    EXPECT_FALSE((**db->get_sync_state("file-jane-notes")).is_downloaded);
}

// The page asks for a window of the list: the names holding its search, a limited number,
// with the same rows left out; a large drive answers no more than asked.
TEST_F(FileCommandsTest, ListingAnswersOnlyTheAskedWindow) {
    for (int i = 0; i < 40; ++i) {
        SyncState row;
        row.id = fmt::format("r{:02}", i);
        row.type = "file";
        row.name = fmt::format("Report {:02}.pdf", i);
        // Marks 00, 10, 20 and 30 as modified, so the first row of each group of ten must be
        // missing from the answers.
        row.sync_status = i % 10 == 0 ? "modified" : "synced";
        ASSERT_TRUE(db->upsert_sync_state(row));
    }
    store_notes_row("synced", true);  // marked downloaded, nothing on disk
    auto names = [](const auto& listed) {
        std::vector<std::string> out;
        for (const auto& f : listed) out.push_back(f["name"]);
        return out;
    };
    // Rows are left out before the limit is applied: "report 1" with a limit of 4 gives 11 to 14,
    // not three names after dropping 10. The search ignores case, and a limit of 0 answers nothing
    // rather than everything.
    const struct {
        std::optional<std::string> search;
        std::optional<std::uint32_t> limit;
        std::vector<std::string> expected;
    } cases[] = {
        {std::nullopt, 3, {"Notes.txt", "Report 01.pdf", "Report 02.pdf"}},
        {"report 1", 4, {"Report 11.pdf", "Report 12.pdf", "Report 13.pdf", "Report 14.pdf"}},
        {"REPORT 3",
         100,
         {"Report 31.pdf", "Report 32.pdf", "Report 33.pdf", "Report 34.pdf", "Report 35.pdf",
          "Report 36.pdf", "Report 37.pdf", "Report 38.pdf", "Report 39.pdf"}},
        {"nothing like it", 5, {}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        auto listed = commands::list_synced_files(ctx(), {c.search, c.limit});
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(names(*listed), c.expected) << c.search.value_or("(none)");
    }
    // Without a limit: every listed row, as before.
    auto all = commands::list_synced_files(ctx());
    ASSERT_TRUE(all);
    // 40 reports less the 4 modified ones, plus the notes row.
    EXPECT_EQ(all->size(), 37u);
    // The answered rows are checked on disk as in the full list.
    EXPECT_FALSE((**db->get_sync_state("file-jane-notes")).is_downloaded);
}

TEST_F(FileCommandsTest, VisibilityTogglesAndAFailedCallChangesNothing) {
    store_notes_row("synced");
    auto first = commands::toggle_file_visibility(ctx(), "file-jane-notes");
    ASSERT_TRUE(first) << first.error();
    // The answer is the new value, so two calls in a row return to where the row started.
    EXPECT_EQ(*first, "client_visible");
    auto second = commands::toggle_file_visibility(ctx(), "file-jane-notes");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "internal");
    EXPECT_EQ((**db->get_sync_state("file-jane-notes")).visibility, "internal");

    // Set after the two successful calls, so the row holds a known value; when the service refuses
    // the change, the local row must not run ahead of it.
    fault("PATCH", "/v2/desktop/files/file-jane-notes", 500);
    auto failed = commands::toggle_file_visibility(ctx(), "file-jane-notes");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_EQ((**db->get_sync_state("file-jane-notes")).visibility, "internal");
}

// The download replaces what stands at the target only by renaming a complete temporary copy
// over it: a link there is replaced, never written through, and a failed rename leaves no
// temporary file behind.
TEST_F(FileCommandsTest, TheDownloadReplacesALinkAndLeavesNoTraceWhenItFails) {
    store_notes_row("synced");
    const auto folder = notes_path().parent_path();
    const auto outside = dir.path() / "outside.txt";
    std::ofstream(outside) << "outside";
    std::filesystem::create_directories(folder);
    // Points out of the drive folder. Opening the target for writing would follow the link and
    // overwrite the outside file, whereas a rename replaces the link itself.
    std::filesystem::create_symlink(outside, notes_path());
    auto path = commands::download_file(ctx(), "file-jane-notes");
    ASSERT_TRUE(path) << path.error();
    EXPECT_FALSE(std::filesystem::is_symlink(notes_path()));
    EXPECT_EQ(test::read_file(notes_path()), kNotes);
    EXPECT_EQ(test::read_file(outside), "outside");

    // A folder with contents where the file goes: the rename fails.
    store_notes_row("synced");
    // Storing the row again clears its downloaded flag, without which the command would answer the
    // path and write nothing. The file then makes room for a folder of the same name.
    std::filesystem::remove(notes_path());
    write_file("Contacts/Jane Doe/Notes.txt/kept.txt", "kept");
    auto failed = commands::download_file(ctx(), "file-jane-notes");
    ASSERT_FALSE(failed);
    // Only the start is compared, since the rest of the text describes the underlying error.
    EXPECT_EQ(failed.error().rfind("Failed to write file: ", 0), 0u) << failed.error();
    std::vector<std::string> names;
    // A temporary copy left beside the target would show up here as a second name.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Notes.txt"});
    EXPECT_EQ(test::read_file(notes_path() / "kept.txt"), "kept");
    EXPECT_FALSE((**db->get_sync_state("file-jane-notes")).is_downloaded);
}

// With the limit 0 the download's eviction pass empties the cache, except for the file that
// was just downloaded.
TEST_F(FileCommandsTest, TheDownloadsEvictionKeepsTheFileJustDownloaded) {
    // Stored before the download because the eviction pass runs inside that command. Zero is taken
    // as a real limit, not as a reason to use the default.
    ASSERT_TRUE(db->set_setting("max_cache_size_mb", "0"));
    store_notes_row("synced");
    SyncState old;
    old.id = "file-old";
    old.type = "file";
    old.name = "Old.txt";
    old.local_path = "Old.txt";
    // Equal to the three bytes written below; a copy whose size differs from its row would be
    // spared when files are deleted without a connected root.
    old.size = 3;
    old.is_downloaded = true;
    old.last_synced_at = format_cursor_time(std::chrono::system_clock::now());
    write_file("Old.txt", "old");
    ASSERT_TRUE(db->upsert_sync_state(old));

    auto path = commands::download_file(ctx(), "file-jane-notes");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(test::read_file(notes_path()), kNotes);
    EXPECT_TRUE((**db->get_sync_state("file-jane-notes")).is_downloaded);
    // The older file is gone from disk as well as from the row, so the pass did run and the notes
    // file was spared on purpose.
    EXPECT_FALSE(std::filesystem::exists(drive / "Old.txt"));
    EXPECT_FALSE((**db->get_sync_state("file-old")).is_downloaded);
}

}  // namespace
}  // namespace quorvy::sync_test
