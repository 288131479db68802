// The change-queue processor against the dev service: what each (operation, answer) leaves in
// change_queue and sync_state, and which requests reach the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "sync/engine/status_report.h"
#include "sync/local/change_queue.h"
#include "sync_engine/engine_fixture.h"
#include "test_support/temp_dir.h"

namespace quorvy::sync_test {
namespace {

// Puts changes into change_queue, runs the processor over them and checks the queue rows, the
// sync_state rows and the requests that reached the service. Each process() call is one run with a
// new processor, so whatever carries over between runs is in the database. A run answers how many
// changes it completed. A change that fails for a passing reason returns to "pending" with its
// retry_count raised, and the fourth such failure makes it "failed" with an error text; a refusal
// gets there at once. Tests set faults on the service before a run and read the rows afterwards
// through queue_row.
class OfflineQueueTest : public EngineTest {
  protected:
    std::uint32_t process() {
        OfflineQueueProcessor processor(*db, *api, clock);
        auto done = processor.process_offline_queue(drive);
        // The streamed text is evaluated only when the check fails, so error() is not read from a
        // successful result.
        EXPECT_TRUE(done) << done.error().to_string();
        return done.value_or(0);
    }

    // Answers the id of the queue row, for queue_row. Uploads and folder creations have no entity,
    // since the server doesn't know them yet, and pass an absolute path; updates name the entity
    // and pass a drive-relative path with backslashes.
    std::int64_t enqueue(const std::string& op, const std::optional<std::string>& entity,
                         const std::optional<std::string>& path,
                         const std::optional<std::string>& payload = std::nullopt,
                         const std::string& type = "file") {
        auto id = db->enqueue_change(op, type, entity, path, payload);
        EXPECT_TRUE(id);
        return *id;
    }
};

TEST_F(OfflineQueueTest, EmptyQueueAnswersZero) {
    EXPECT_EQ(process(), 0u);
}

TEST_F(OfflineQueueTest, UploadIntoAContactFolderRecordsTheNewFile) {
    // The upload takes its contactId from this category row, found through the folder. The file
    // lies directly in that folder, so its row has no parent_id.
    own_contact_folder("Jane Doe", "contact-jane");
    const auto path = write_file("Contacts/Jane Doe/report.pdf", "%PDF-1.4 hello");
    const auto id = enqueue("upload", std::nullopt, path);

    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(queue_row(id).status, "completed");
    auto rows = db->find_sync_state_by_path("Contacts\\Jane Doe\\report.pdf");
    ASSERT_TRUE(rows && *rows);
    const SyncState& file = **rows;
    EXPECT_EQ(file.contact_id, "contact-jane");
    EXPECT_EQ(file.parent_id, std::nullopt);
    EXPECT_EQ(file.sync_status, "synced");
    EXPECT_EQ(file.visibility, "internal");
    // "%PDF-1.4 hello" has 8 + 1 + 5 = 14 bytes, the size that the request also has to state.
    EXPECT_EQ(file.size, 14);
    EXPECT_EQ(service->file_content(file.id), "%PDF-1.4 hello");
    // Request keys in byte order.
    for (const auto& r : service->requests()) {
        if (r.path == "/v2/desktop/files/upload-url") {
            EXPECT_EQ(
                r.body,
                R"({"contactId":"contact-jane","mimeType":"application/pdf","name":"report.pdf","size":14})");
        }
    }
}

// A local name that is not UTF-8 cannot travel as text: the file goes up named "file" (its type
// still taken from its extension) instead of being refused on every attempt.
TEST_F(OfflineQueueTest, UploadOfANameThatIsNotUtf8GoesUpAsFile) {
    own_contact_folder("Jane Doe", "contact-jane");
    // \xe9 alone is an incomplete UTF-8 sequence. The escape ends at the dot, which is no hex
    // digit.
    const auto id = enqueue("upload", std::nullopt,
                            write_file("Contacts/Jane Doe/caf\xe9.pdf", "%PDF-1.4 latin"));

    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(queue_row(id).status, "completed");
    // The local path keeps the raw byte, so the row can still be found by the real file name; only
    // the name known to the server is replaced.
    auto rows = db->find_sync_state_by_path("Contacts\\Jane Doe\\caf\xe9.pdf");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((*rows)->name, "file");
    EXPECT_EQ(service->file_content((*rows)->id), "%PDF-1.4 latin");
    for (const auto& r : service->requests()) {
        if (r.path == "/v2/desktop/files/upload-url") {
            EXPECT_EQ(
                r.body,
                R"({"contactId":"contact-jane","mimeType":"application/pdf","name":"file","size":14})");
        }
    }
}

TEST_F(OfflineQueueTest, UploadCreatesMissingFoldersOnceForTheWholeRun) {
    own_contact_folder("Jane Doe", "contact-jane");
    const auto first =
        enqueue("upload", std::nullopt, write_file("Contacts/Jane Doe/A/B/x.pdf", "x"));
    const auto second =
        enqueue("upload", std::nullopt, write_file("Contacts/Jane Doe/A/B/y.pdf", "y"));

    EXPECT_EQ(process(), 2u);
    EXPECT_EQ(queue_row(first).status, "completed");
    EXPECT_EQ(queue_row(second).status, "completed");
    // Both uploads need A and B, yet there are two creations and not four: the second upload uses
    // the folders made for the first.
    EXPECT_EQ(count_requests("POST", "/v2/desktop/folders"), 2);
    auto a = db->find_sync_state_by_path("Contacts\\Jane Doe\\A");
    auto b = db->find_sync_state_by_path("Contacts\\Jane Doe\\A\\B");
    ASSERT_TRUE(a && *a && b && *b);
    // Folders directly below a contact's folder have no parent. From there on each level points to
    // the one above: B to A, and x.pdf to B.
    EXPECT_EQ((*a)->parent_id, std::nullopt);
    EXPECT_EQ((*b)->parent_id, (*a)->id);
    auto x = db->find_sync_state_by_path("Contacts\\Jane Doe\\A\\B\\x.pdf");
    ASSERT_TRUE(x && *x);
    EXPECT_EQ((*x)->parent_id, (*b)->id);
}

// One attempt per call; what an answer of the upload-address request or of its confirmation
// leaves in the row. A refusal that may pass (missing target, clash, throttling, server
// trouble) is retried; the rest is given up at once.
TEST_F(OfflineQueueTest, UploadAddressAnswersDecideRetryOrAbandon) {
    constexpr const char* address = "/v2/desktop/files/upload-url";
    constexpr const char* confirm = "/v2/desktop/files/confirm-upload";
    struct Case {
        const char* path;
        int status;
        const char* row_status;
        int retry_count;
        const char* error_prefix;  // empty: no error
    };
    // A refusal given up at once is stored with retry_count 3, the value that a change also has
    // after using up its retries. A later run leaves both kinds alone.
    const Case cases[] = {
        {address, 403, "failed", 3, "Rejected: Forbidden"},
        {address, 400, "failed", 3, "Rejected: Rejected (400)"},
        {address, 404, "pending", 1, ""},
        {address, 409, "pending", 1, ""},
        {address, 429, "pending", 1, ""},
        {address, 425, "pending", 1, ""},
        {address, 408, "pending", 1, ""},
        {address, 500, "pending", 1, ""},
        {address, 503, "pending", 1, ""},
        {confirm, 409, "pending", 1, ""},
        {confirm, 404, "pending", 1, ""},
        {confirm, 502, "pending", 1, ""},
        {confirm, 403, "failed", 3, "Rejected: Forbidden"},
        {confirm, 400, "failed", 3, "Rejected: Rejected (400)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
        // Faults stay set until cleared. An address fault from an earlier case would stop the
        // upload before it reached the confirmation that the later cases test.
        service->clear_faults();
        fault("POST", c.path, c.status);
        const auto id = enqueue("upload", std::nullopt, write_file("General/a.txt", "a"));
        process();
        const auto stored = queue_row(id);
        EXPECT_EQ(stored.status, c.row_status);
        EXPECT_EQ(stored.retry_count, c.retry_count);
        // An empty prefix stands for a NULL error column: a change that is still to be retried
        // stores no text.
        if (*c.error_prefix == '\0') {
            EXPECT_EQ(stored.error, std::nullopt);
        } else {
            ASSERT_TRUE(stored.error);
            EXPECT_EQ(stored.error->rfind(c.error_prefix, 0), 0u) << *stored.error;
        }
        // Rows left "pending" would be tried again by the next case's run and mix with its result.
        exec_sql("DELETE FROM change_queue");
    }
}

// A clash on the confirmation is tried on the next cycles with the row's retry count, and once
// given up the change stays in the status report until a later upload of the file goes through.
TEST_F(OfflineQueueTest, ConfirmClashIsRetriedThenReportedUntilTheFileGoesUp) {
    fault("POST", "/v2/desktop/files/confirm-upload", 409);
    const auto path = write_file("General/a.txt", "a");
    const auto id = enqueue("upload", std::nullopt, path);
    // Three runs leave the change "pending" with counts 1, 2 and 3. The report stays "idle" all
    // the while, since a change that still has retries is no error.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        process();
        EXPECT_EQ(queue_row(id).status, "pending");
        EXPECT_EQ(queue_row(id).retry_count, attempt);
        EXPECT_EQ((*sync_status_report(*db, SyncStatus::Idle, false))["status"], "idle");
    }
    // The fourth failure ends it. The 409 then appears as a network error, whereas a refusal given
    // up at once is stored as "Rejected: ".
    process();
    const auto stored = queue_row(id);
    EXPECT_EQ(stored.status, "failed");
    ASSERT_TRUE(stored.error);
    EXPECT_EQ(stored.error->rfind("Network error: Rejected (409)", 0), 0u) << *stored.error;

    auto report = *sync_status_report(*db, SyncStatus::Idle, false);
    EXPECT_EQ(report["status"], "error");
    EXPECT_EQ(report["pending_changes"], 0);
    ASSERT_EQ(report["errors"].size(), 1u);
    // A report entry is the queued path, here absolute, followed by the stored error text.
    EXPECT_EQ(report["errors"][0], path + ": " + *stored.error);

    // The user saves the file again and the server takes it this time.
    service->clear_faults();
    // This is a second queue row for the same path. The failed row is not touched by the test, so
    // the empty error list below comes from the later upload having completed.
    const auto again = enqueue("upload", std::nullopt, write_file("General/a.txt", "b"));
    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(queue_row(again).status, "completed");
    report = *sync_status_report(*db, SyncStatus::Idle, false);
    EXPECT_EQ(report["status"], "idle");
    EXPECT_TRUE(report["errors"].empty()) << report.dump();
}

// A kill after the server confirmed a new file but before its sync_state row was written (here:
// the row write fails and the change is left "processing", as a killed process leaves it): the
// next run records the server's file instead of uploading it a second time.
TEST_F(OfflineQueueTest, UploadConfirmedBeforeAKillIsRecordedNotSentAgain) {
    const auto path = write_file("General/report.txt", "quarterly");
    const auto id = enqueue("upload", std::nullopt, path);
    // The trigger aborts every insert into sync_state. The server has confirmed the file by then,
    // but the client can't record it.
    exec_sql(
        "CREATE TRIGGER no_row BEFORE INSERT ON sync_state BEGIN SELECT RAISE(ABORT, 'killed'); "
        "END");
    process();
    // The test means something only if the confirmation did reach the server in the first run, so
    // it stops here otherwise.
    ASSERT_EQ(test::requests_to(*service, "POST", "/v2/desktop/files/confirm-upload").size(), 1u);
    exec_sql("DROP TRIGGER no_row");
    // The failed write was handled as an ordinary error; a killed process could not have done
    // that, so the row is put back to "processing" by hand.
    exec_sql("UPDATE change_queue SET status = 'processing' WHERE id = " + std::to_string(id));

    process();
    EXPECT_EQ(queue_row(id).status, "completed");
    // Still one confirmation after the second run: the row below was made from the file that the
    // server already had.
    EXPECT_EQ(test::requests_to(*service, "POST", "/v2/desktop/files/confirm-upload").size(), 1u);
    auto rows = db->find_sync_state_by_path("General\\report.txt");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(service->file_content((*rows)->id), "quarterly");
    EXPECT_EQ((*rows)->sync_status, "synced");
    EXPECT_EQ((*rows)->size, 9);
}

// An intent whose confirmation never took effect (no such file on the server) uploads as usual.
TEST_F(OfflineQueueTest, UploadIntentWithoutAServerFileUploadsOnce) {
    const auto path = write_file("General/report.txt", "quarterly");
    // The two raw strings join into one JSON object, a stored intent as an earlier run would leave
    // it. No file on the service matches it, so the processor has nothing to record and must
    // upload, with exactly one confirmation.
    const auto id = enqueue("upload", std::nullopt, path,
                            R"({"uploadIntent":{"s3Key":"k","name":"report.txt","size":9,)"
                            R"("folderId":"nope","contactId":null,"companyId":null}})");
    process();
    EXPECT_EQ(queue_row(id).status, "completed");
    EXPECT_EQ(test::requests_to(*service, "POST", "/v2/desktop/files/confirm-upload").size(), 1u);
    auto rows = db->find_sync_state_by_path("General\\report.txt");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(service->file_content((*rows)->id), "quarterly");
}

TEST_F(OfflineQueueTest, RefusedStoragePutIsRetriedFourTimesThenFails) {
    // A 403 from storage counts as a passing failure and is retried, unlike a 403 from the address
    // request, which is given up at once.
    fault("PUT", "/storage/*", 403);
    const auto id = enqueue("upload", std::nullopt, write_file("General/a.txt", "a"));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        process();
        EXPECT_EQ(queue_row(id).status, "pending");
        EXPECT_EQ(queue_row(id).retry_count, attempt);
        EXPECT_EQ(queue_row(id).error, std::nullopt);
    }
    process();
    const auto stored = queue_row(id);
    EXPECT_EQ(stored.status, "failed");
    // The count stays at 3 on the fourth failure: it counts the retries granted, not the attempts
    // made.
    EXPECT_EQ(stored.retry_count, 3);
    EXPECT_EQ(stored.error, "Network error: S3 upload failed with status: 403 Forbidden");
    // A fifth call leaves it alone.
    const auto requests_before = service->requests().size();
    process();
    EXPECT_EQ(service->requests().size(), requests_before);
    EXPECT_EQ(queue_row(id).status, "failed");
}

TEST_F(OfflineQueueTest, UploadOfAVanishedFileCompletesWithoutARequest) {
    const auto id = enqueue("upload", std::nullopt, (drive / "General/gone.txt").string());
    // With the file gone there is nothing to send, so the change counts as completed and not as an
    // error to retry.
    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(queue_row(id).status, "completed");
    EXPECT_TRUE(service->requests().empty());
}

// Only regular files go up: a link would send what lies outside the drive, a pipe would hold
// the run in open() for ever, and a folder read as a file used to go up empty.
TEST_F(OfflineQueueTest, LinksPipesAndFoldersAreNeverSent) {
    own_contact_folder("Jane Doe", "contact-jane");
    const TempDir elsewhere;
    const auto secret = elsewhere.path() / "secret.txt";
    test::write_file(secret, "outside the drive");
    const auto folder = drive / "Contacts/Jane Doe/folder.pdf";
    // This also creates the Jane Doe folder on disk, which the links and the pipe below need;
    // own_contact_folder stores only a row.
    std::filesystem::create_directories(folder);
    const auto link = drive / "Contacts/Jane Doe/link.pdf";
    std::filesystem::create_symlink(secret, link);
    const auto pipe = drive / "Contacts/Jane Doe/pipe.pdf";
    // Nothing ever opens this pipe for writing, so a plain open for reading would block without
    // end.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    store_notes_row("modified", true);
    const auto notes = drive / "Contacts/Jane Doe/Notes.txt";
    // Puts a link where the row expects the downloaded notes file, to show that updates are
    // checked as uploads are.
    std::filesystem::create_symlink(secret, notes);

    const std::pair<std::int64_t, const char*> refused[] = {
        {enqueue("upload", std::nullopt, link.string()),
         "Rejected: link.pdf is a symbolic link: links are not synced"},
        {enqueue("upload", std::nullopt, pipe.string()),
         "Rejected: pipe.pdf is a named pipe: named pipes are not synced"},
        {enqueue("update", "file-jane-notes", "Contacts\\Jane Doe\\Notes.txt"),
         "Rejected: Notes.txt is a symbolic link: links are not synced"},
    };
    const auto folder_id = enqueue("upload", std::nullopt, folder.string());

    // The run gets its own thread so that a blocked open() fails the test after 30 seconds instead
    // of hanging it.
    auto run = std::async(std::launch::async, [this] { return process(); });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Free a run stuck opening the pipe, then fail.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "the queue waited on the named pipe";
    }
    // This waits for the run to finish, so it must come after the attempt to free it. The count is
    // 0 because three changes were refused and the folder is kept for a retry.
    EXPECT_EQ(run.get(), 0u);
    for (const auto& [id, text] : refused) {
        EXPECT_EQ(queue_row(id).status, "failed");
        EXPECT_EQ(queue_row(id).error, text);
    }
    // A folder is a read failure: kept for another try.
    EXPECT_EQ(queue_row(folder_id).status, "pending");
    EXPECT_EQ(queue_row(folder_id).retry_count, 1);
    for (const auto& r : service->requests()) {
        EXPECT_NE(r.method, "PUT") << r.path;
        EXPECT_EQ(r.path.find("upload-url"), std::string::npos) << r.path;
    }
    // The refused update leaves the row "modified", so the local change isn't recorded as sent.
    EXPECT_EQ((**db->get_sync_state("file-jane-notes")).sync_status, "modified");
}

// The service knows neither id and answers "Not found" to both. For a file that means the goal is
// reached already; for a folder it is a refusal.
TEST_F(OfflineQueueTest, DeletesAndFolderDeletes) {
    SyncState gone;
    gone.id = "file-gone";
    gone.type = "file";
    gone.name = "gone.txt";
    ASSERT_TRUE(db->upsert_sync_state(gone));
    SyncState folder = gone;
    folder.id = "folder-gone";
    folder.type = "folder";
    ASSERT_TRUE(db->upsert_sync_state(folder));

    // A file the server no longer has: the row goes, the change completes.
    const auto file_delete = enqueue("delete", "file-gone", std::nullopt);
    // A folder the server no longer has: abandoned at once, the row stays.
    const auto folder_delete =
        enqueue("delete_folder", "folder-gone", std::nullopt, std::nullopt, "folder");
    process();
    EXPECT_EQ(queue_row(file_delete).status, "completed");
    EXPECT_FALSE(*db->get_sync_state("file-gone"));
    EXPECT_EQ(queue_row(folder_delete).status, "failed");
    EXPECT_EQ(queue_row(folder_delete).retry_count, 3);
    EXPECT_EQ(queue_row(folder_delete).error, "Rejected: Not found");
    EXPECT_TRUE(*db->get_sync_state("folder-gone"));
}

TEST_F(OfflineQueueTest, RefusedFileDeleteIsRetriedAsANetworkFailure) {
    fault("DELETE", "/v2/desktop/files/*", 403);
    const auto id = enqueue("delete", "file-jane-notes", std::nullopt);
    // The first attempt and three retries, which matches the four DELETE requests counted below. A
    // 403 on a file delete is retried, while the address request of an upload is given up on the
    // same status.
    for (int i = 0; i < 4; ++i) process();
    const auto stored = queue_row(id);
    EXPECT_EQ(stored.status, "failed");
    EXPECT_EQ(stored.retry_count, 3);
    EXPECT_EQ(stored.error, "Network error: Forbidden");
    EXPECT_EQ(count_requests("DELETE", "/v2/desktop/files/file-jane-notes"), 4);
}

TEST_F(OfflineQueueTest, RenamesMovesAndDownloads) {
    store_notes_row("modified");

    const auto renamed = enqueue(
        "rename", "file-jane-notes", std::nullopt,
        R"({"newName":"Call notes.txt","newLocalPath":"Contacts\\Jane Doe\\Call notes.txt"})");
    // A newName that is not a string counts as missing. Such a data error isn't final at once: it
    // goes through the same retries as a network failure.
    const auto no_name = enqueue("rename", "file-jane-notes", std::nullopt, R"({"newName":5})");
    // A payload that can't be parsed doesn't fail the move. It is sent without a target, which is
    // the "{}" checked below.
    const auto moved = enqueue("move", "file-jane-notes", std::nullopt, "not json");
    const auto download = enqueue("download", "file-jane-notes", std::nullopt);
    // Rename, move and download complete; only the rename without a usable name is left over, and
    // it doesn't stop the changes queued after it.
    EXPECT_EQ(process(), 3u);

    EXPECT_EQ(queue_row(renamed).status, "completed");
    const auto row = **db->get_sync_state("file-jane-notes");
    EXPECT_EQ(row.name, "Call notes.txt");
    EXPECT_EQ(row.local_path, "Contacts\\Jane Doe\\Call notes.txt");
    EXPECT_EQ(row.sync_status, "synced");
    EXPECT_EQ(service->state()["files"].dump().find("Call notes.txt") != std::string::npos, true);

    EXPECT_EQ(queue_row(no_name).status, "pending");
    EXPECT_EQ(queue_row(no_name).retry_count, 1);
    // With the run above this makes four attempts, after which the change is failed and its error
    // text stored.
    for (int i = 0; i < 3; ++i) process();
    EXPECT_EQ(queue_row(no_name).status, "failed");
    EXPECT_EQ(queue_row(no_name).error, "Invalid data: Missing newName in rename payload");

    EXPECT_EQ(queue_row(moved).status, "completed");
    for (const auto& r : service->requests()) {
        if (r.path == "/v2/desktop/files/file-jane-notes/move") {
            EXPECT_EQ(r.body, "{}");
        }
    }
    EXPECT_EQ(queue_row(download).status, "completed");
}

TEST_F(OfflineQueueTest, QueuedUpdateUploadsOnceAndMarksTheRowSynced) {
    // The status "modified" is what the push of modified rows looks for. The upload from the queue
    // has to clear it, or the same content would be sent a second time.
    store_notes_row("modified", true);
    write_file("Contacts/Jane Doe/Notes.txt", "new text");
    const auto id = enqueue("update", "file-jane-notes", "Contacts\\Jane Doe\\Notes.txt");

    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(queue_row(id).status, "completed");
    EXPECT_EQ(service->file_content("file-jane-notes"), "new text");
    // The cycle's push of modified rows finds nothing left to send.
    EXPECT_EQ((**db->get_sync_state("file-jane-notes")).sync_status, "synced");
    EXPECT_TRUE(db->list_by_sync_status("modified")->empty());
}

TEST_F(OfflineQueueTest, ChangesOfAFileInConflictAreHeldBack) {
    store_notes_row("conflict");
    write_file("Contacts/Jane Doe/Notes.txt", "mine");
    const auto id = enqueue("update", "file-jane-notes", "Contacts\\Jane Doe\\Notes.txt");

    // Holding back is not a failed attempt: the row stays "pending" with retry_count 0 and nothing
    // is sent, so a conflict can stay open without using up the retries.
    EXPECT_EQ(process(), 0u);
    EXPECT_EQ(queue_row(id).status, "pending");
    EXPECT_EQ(queue_row(id).retry_count, 0);
    EXPECT_TRUE(service->requests().empty());

    // "modified" is also the status that "keep_local" leaves. It releases the same queue row,
    // which then goes up without being queued again.
    ASSERT_TRUE(db->update_sync_status("file-jane-notes", "modified"));
    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(service->file_content("file-jane-notes"), "mine");
}

TEST_F(OfflineQueueTest, StaleProcessingRowIsRevivedButAFinalFailureIsNot) {
    const auto stale = enqueue("download", "x", std::nullopt);
    const auto dead = enqueue("download", "y", std::nullopt);
    // A run that was cut off leaves its row "processing", and the next run has to take it up
    // again. The second row is "failed" with its retries used up, so the run completes one change
    // and not two.
    exec_sql("UPDATE change_queue SET status = 'processing', retry_count = 1 WHERE id = " +
             std::to_string(stale));
    exec_sql("UPDATE change_queue SET status = 'failed', retry_count = 3 WHERE id = " +
             std::to_string(dead));
    EXPECT_EQ(process(), 1u);
    EXPECT_EQ(queue_row(stale).status, "completed");
    EXPECT_EQ(queue_row(dead).status, "failed");
}

TEST_F(OfflineQueueTest, FailedFolderLookupIsRetriedWithoutCreatingAFolder) {
    own_contact_folder("Jane Doe", "contact-jane");
    const auto id = enqueue("create_folder", std::nullopt,
                            (drive / "Contacts/Jane Doe/New").string(), std::nullopt, "folder");
    // Without the table the lookup ends in an error, not in "no such folder". Treating the two
    // alike would create a folder on the server that may exist there already. The queue is in
    // another table, so the run itself still works.
    exec_sql("ALTER TABLE sync_state RENAME TO sync_state_away");
    process();
    const auto stored = queue_row(id);
    EXPECT_EQ(stored.status, "pending");
    EXPECT_EQ(stored.retry_count, 1);
    EXPECT_EQ(count_requests("POST", "/v2/desktop/folders"), 0);
}

TEST_F(OfflineQueueTest, FolderCreationRules) {
    own_contact_folder("Jane Doe", "contact-jane");
    // A contact's own folder stands for the contact and is never created as a folder, so this is
    // refused for good. The message shows the path with forward slashes, while rows store
    // backslashes.
    const auto category = enqueue("create_folder", std::nullopt,
                                  (drive / "Contacts/Jane Doe").string(), std::nullopt, "folder");
    // No row says whom Contacts/Nobody belongs to. This and the path outside the drive are kept
    // for a retry, not refused, and neither keeps the last change from completing.
    const auto unowned =
        enqueue("create_folder", std::nullopt, (drive / "Contacts/Nobody/New/Sub").string(),
                std::nullopt, "folder");
    const auto outside =
        enqueue("create_folder", std::nullopt, "/elsewhere/x", std::nullopt, "folder");
    const auto made = enqueue("create_folder", std::nullopt,
                              (drive / "Contacts/Jane Doe/New").string(), std::nullopt, "folder");
    process();
    EXPECT_EQ(queue_row(category).status, "failed");
    EXPECT_EQ(queue_row(category).error,
              "Rejected: 'Contacts/Jane Doe' is a category path, not a folder");
    EXPECT_EQ(queue_row(unowned).status, "pending");
    EXPECT_EQ(queue_row(outside).status, "pending");
    EXPECT_EQ(queue_row(made).status, "completed");
    EXPECT_TRUE(*db->find_sync_state_by_path("Contacts\\Jane Doe\\New"));
}

// Strips the root, given with or without a final separator, and turns backslashes into slashes.
// Nothing is answered for the root itself, an empty path or an absolute path elsewhere; a path
// that is already relative is only normalised. "/home/u/Drive2/x" starts with the root's 13
// characters, but the next one is "2" and not a separator, so it lies outside.
TEST(DriveRelativePath, Cases) {
    struct Case {
        const char* path;
        const char* root;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/home/u/Drive/Contacts/Jane/a.pdf", "/home/u/Drive/", "Contacts/Jane/a.pdf"},
        {"C:\\Drive\\Contacts\\Jane\\a.pdf", "C:\\Drive\\", "Contacts/Jane/a.pdf"},
        {"/home/u/Drive", "/home/u/Drive", std::nullopt},
        {"/home/u/Drive/", "/home/u/Drive", std::nullopt},
        {"D:\\other\\a.pdf", "C:\\Drive\\", std::nullopt},
        {"/other/a.pdf", "/home/u/Drive", std::nullopt},
        {"Contacts\\a.pdf", "/home/u/Drive", "Contacts/a.pdf"},
        // The root must end at a separator.
        {"/home/u/Drive2/x", "/home/u/Drive", std::nullopt},
        {"", "/home/u/Drive", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drive_relative_path(c.path, c.root), c.expected) << c.path;
    }
}

}  // namespace
}  // namespace quorvy::sync_test
