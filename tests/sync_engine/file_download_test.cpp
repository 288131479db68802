// The automatic download of one file against the dev service, and the candidate selection.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/file_ops.h"
#include "sync/echo_suppression.h"
#include "sync/remote/download.h"
#include "sync_engine/engine_fixture.h"
#include "test_support/files.h"
#include "test_support/recording_suppression.h"

namespace quorvy::sync_test {
namespace {

// Downloads one known file from the dev service into the drive folder, and checks the choice of
// rows to download and the removal of stubs and partial files. notes_row stores the row, download
// passes it to download_candidate with the fixture's helpers, and the tests then compare the
// folder's listing, the stored row and the activity list. The recorded suppression calls, "+path"
// at the start and "-path" at the release, show that the writes are hidden from the folder
// watcher. A download that fails must leave the row and the files as they were.
class DownloadTest : public EngineTest {
  protected:
    SyncState notes_row(const std::string& local_path = "Contacts\\Jane Doe\\Notes.txt") {
        SyncState row;
        row.id = "file-jane-notes";
        row.type = "file";
        row.name = "Notes.txt";
        row.local_path = local_path;
        row.sync_status = "synced";
        // EXPECT and not ASSERT, because ASSERT returns without a value and doesn't compile in a
        // function that returns one.
        EXPECT_TRUE(db->upsert_sync_state(row));
        return row;
    }

    Result<void, std::string> download(const SyncState& row) {
        return download_candidate({*api, transfer, *db, suppression, clock, *files}, drive, row);
    }

    std::vector<std::string> names_in(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        // Directory order is unspecified, so the names are sorted before a test compares them with
        // a fixed list. Hidden files are included, so an exact match also proves that no temporary
        // file was left.
        std::sort(names.begin(), names.end());
        return names;
    }

    TransferClient transfer;
    RecordingSuppression suppression;
    std::shared_ptr<FileOps> files = make_system_file_ops();
};

TEST_F(DownloadTest, WritesTheFileRemovesTheStubAndRecordsTheDownload) {
    const auto row = notes_row();
    write_file("Contacts/Jane Doe/Notes.txt.quorvy", "{}");
    ASSERT_TRUE(download(row));

    EXPECT_EQ(test::read_file(drive / "Contacts/Jane Doe/Notes.txt"),
              "Call Jane about the extension before the deadline.\n");
    EXPECT_EQ(names_in(drive / "Contacts/Jane Doe"), std::vector<std::string>{"Notes.txt"});
    const auto stored = **db->get_sync_state("file-jane-notes");
    EXPECT_TRUE(stored.is_downloaded);
    EXPECT_EQ(stored.sync_status, "synced");
    auto activity = db->list_recent_activity(-1);
    ASSERT_EQ(activity->size(), 1u);
    EXPECT_EQ((*activity)[0].operation, ChangeOperation::Download);
    EXPECT_FALSE((*activity)[0].is_remote);
    // Every write happened under suppression of the target, released afterwards.
    ASSERT_FALSE(suppression.calls.empty());
    // The first recorded call has to be the start for the target; a write before it could be taken
    // for a local edit. The count of 1 below shows a single release.
    EXPECT_EQ(suppression.calls.front(), "+Contacts\\Jane Doe\\Notes.txt");
    EXPECT_EQ(std::count(suppression.calls.begin(), suppression.calls.end(),
                         "-Contacts\\Jane Doe\\Notes.txt"),
              1);
}

TEST_F(DownloadTest, FailedTransferLeavesTargetAndStubAsTheyWere) {
    const auto row = notes_row();
    write_file("Contacts/Jane Doe/Notes.txt", "placeholder");
    write_file("Contacts/Jane Doe/Notes.txt.quorvy", "{}");
    // Only the storage address fails. The request for the download address still succeeds, so the
    // error comes from the transfer itself.
    fault("GET", "/storage/*", 500);
    auto done = download(row);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Download returned status: 500 Internal Server Error");
    EXPECT_EQ(test::read_file(drive / "Contacts/Jane Doe/Notes.txt"), "placeholder");
    EXPECT_EQ(names_in(drive / "Contacts/Jane Doe"),
              (std::vector<std::string>{"Notes.txt", "Notes.txt.quorvy"}));
    EXPECT_FALSE((**db->get_sync_state("file-jane-notes")).is_downloaded);
    EXPECT_TRUE(db->list_recent_activity(-1)->empty());
}

TEST_F(DownloadTest, FailedWriteNamesTheErrorAndLeavesNoTrace) {
    // A file where the folder should be: nothing can be written below it.
    write_file("Blocked", "x");
    const auto row = notes_row("Blocked\\Notes.txt");
    auto done = download(row);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind("Failed to write file: ", 0), 0u) << done.error();
    EXPECT_FALSE((**db->get_sync_state("file-jane-notes")).is_downloaded);
    // The listing of the drive's root shows that neither a temporary file nor a new folder was
    // left behind.
    EXPECT_EQ(names_in(drive), std::vector<std::string>{"Blocked"});
}

TEST_F(DownloadTest, MissingDownloadAddress) {
    SyncState row = notes_row();
    // Changed after the row was stored, so only this copy carries an id unknown to the service.
    // The download stops at the address request, before any transfer.
    row.id = "file-nowhere";
    auto done = download(row);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Failed to get download URL: Not found");
}

TEST_F(DownloadTest, CandidatesAndStubCompanions) {
    write_file("General/here.txt", "x");
    auto make = [](std::string id, std::string type, std::optional<std::string> path,
                   bool downloaded) {
        SyncState s;
        s.id = std::move(id);
        s.type = std::move(type);
        s.local_path = std::move(path);
        s.is_downloaded = downloaded;
        return s;
    };
    // A row is picked if it is a file with a path and is either not downloaded or marked so while
    // its file is missing. Thus "b" is picked because gone.txt doesn't exist, and "c" although
    // here.txt does; "a" has its file, "d" is a folder and "e" has no path.
    const auto picked = select_download_candidates(
        {make("a", "file", "General\\here.txt", true), make("b", "file", "General\\gone.txt", true),
         make("c", "file", "General\\here.txt", false), make("d", "folder", "General", false),
         make("e", "file", std::nullopt, false)},
        drive);
    std::vector<std::string> ids;
    for (const auto& s : picked) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));

    // No companion to remove counts as success, so callers need not check for one first.
    EXPECT_TRUE(remove_stub_companion(drive, "General\\none.txt"));
    write_file("General/here.txt.quorvy", "{}");
    EXPECT_TRUE(remove_stub_companion(drive, "General\\here.txt"));
    EXPECT_FALSE(std::filesystem::exists(drive / "General/here.txt.quorvy"));
    EXPECT_TRUE(std::filesystem::exists(drive / "General/here.txt"));
    // A companion that cannot be removed (a folder with something in it) answers the IO text.
    write_file("General/stuck.txt.quorvy/inside", "x");
    const auto stuck = remove_stub_companion(drive, "General\\stuck.txt");
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().rfind("IO error: ", 0), 0u) << stuck.error();
}

// Only the temporary files of downloads that an earlier run of the program left unfinished go:
// the name must be exactly such a file's, and it must have been written before the start.
TEST_F(DownloadTest, InterruptedDownloadsOfAnEarlierRunAreRemoved) {
    const std::vector<std::string> left = {"General/.a.txt.quorvy-part-123",
                                           "Contacts/Jane Doe/.b c.pdf.quorvy-part-9"};
    // Each name misses one condition: the leading dot, the digits at the end, digits only, and a
    // name before the suffix. The last one fits the pattern and is kept only for its later write
    // time.
    const std::vector<std::string> kept = {
        "General/a.txt.quorvy-part-123", "General/.a.txt.quorvy-part-",
        "General/.a.txt.quorvy-part-12x", "General/.quorvy-part-5",
        "General/.c.txt.quorvy-part-77"};
    for (const auto& rel : left) write_file(rel, "partial");
    for (const auto& rel : kept) write_file(rel, "keep");
    // The name fits and the time is early enough; it stays because it is a folder.
    std::filesystem::create_directories(drive / "General/.d.quorvy-part-1");
    // Written after the start: a download in progress now.
    const auto started = std::chrono::system_clock::now() + std::chrono::seconds(1);
    // last_write_time works with the file clock, while `started` is on the system clock. The files
    // just written lie before `started`, one second ahead, and .c.txt lies about four seconds
    // after it.
    const auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(drive / "General/.c.txt.quorvy-part-77",
                                     now + std::chrono::seconds(5));

    EXPECT_EQ(remove_interrupted_downloads(drive, started, suppression), left.size());
    for (const auto& rel : left) EXPECT_FALSE(std::filesystem::exists(drive / rel)) << rel;
    for (const auto& rel : kept) EXPECT_TRUE(std::filesystem::exists(drive / rel)) << rel;
    EXPECT_TRUE(std::filesystem::is_directory(drive / "General/.d.quorvy-part-1"));
    // Each removal hidden from the folder watcher (in no particular order of folders).
    auto calls = suppression.calls;
    std::sort(calls.begin(), calls.end());
    // "+" sorts before "-", so the starts come first. Sorting gives up the order of the calls and
    // checks only that each removed file has one start and one release.
    EXPECT_EQ(calls, (std::vector<std::string>{"+Contacts\\Jane Doe\\.b c.pdf.quorvy-part-9",
                                               "+General\\.a.txt.quorvy-part-123",
                                               "-Contacts\\Jane Doe\\.b c.pdf.quorvy-part-9",
                                               "-General\\.a.txt.quorvy-part-123"}));
}

}  // namespace
}  // namespace quorvy::sync_test
