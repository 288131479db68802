/*
 * Checks how the change queue is stored, listed and worked off, and how the enum texts map to and
 * from their enumerators. Tests act through the Database under test (db) and look at the stored
 * columns through raw, a second connection to the same file. Raw also plants rows or states that
 * the queue methods are not used to create. The fixture's clock moves only when a test advances
 * it, so processed_at can be compared as exact text. Each TEST_F gets its own database file, so
 * row counts cover just what that test inserted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_support.h"

namespace quorvy::test {
namespace {

using ::testing::ElementsAre;

class ChangeQueueStore : public DbTest {
  protected:
    // Only the operation and the path vary; the entity type is always "file", and entity id and
    // payload stay empty. A test that needs another entity type calls enqueue_change itself.
    std::int64_t enqueue(const std::string& op, std::optional<std::string> path = std::nullopt) {
        return db->enqueue_change(op, "file", std::nullopt, std::move(path), std::nullopt).value();
    }
    // The column text is spliced into the SELECT, so an expression such as "status || '|' ||
    // error" works too. In SQL, || with a NULL operand yields NULL, so one NULL column turns the
    // whole cell into "NULL"; a missing row reads the same.
    std::string cell(std::int64_t id, const std::string& column) {
        return raw.text("SELECT " + column + " FROM change_queue WHERE id = " + std::to_string(id))
            .value_or("NULL");
    }
    // Keeps the order of list_pending_changes, so an ElementsAre on the result checks the order as
    // well as the membership.
    std::vector<std::int64_t> pending_ids() {
        std::vector<std::int64_t> out;
        const auto pending = db->list_pending_changes().value();
        for (const auto& e : pending) out.push_back(e.id);
        return out;
    }
};

TEST(ChangeEnums, TextsRoundTrip) {
    // The enumerators are listed by hand; a new one is covered only once it is added here.
    for (auto op : {ChangeOperation::Upload, ChangeOperation::Update, ChangeOperation::Delete,
                    ChangeOperation::Move, ChangeOperation::Rename, ChangeOperation::Download,
                    ChangeOperation::CreateFolder, ChangeOperation::DeleteFolder,
                    ChangeOperation::MoveFolder, ChangeOperation::RenameFolder}) {
        EXPECT_EQ(parse_change_operation(to_text(op)), op) << to_text(op);
    }
    for (auto st : {ChangeStatus::Pending, ChangeStatus::Processing, ChangeStatus::Completed,
                    ChangeStatus::Failed}) {
        EXPECT_EQ(parse_change_status(to_text(st)), st) << to_text(st);
    }
    // A round trip passes with any matching pair of texts, so one text is pinned literally.
    EXPECT_EQ(to_text(ChangeOperation::CreateFolder), "create_folder");
    // Unknown texts, case variants included, fall back.
    EXPECT_EQ(parse_change_operation("archive"), ChangeOperation::Update);
    // Matching is case-sensitive: "Upload" becomes Update, the fallback, and not Upload.
    EXPECT_EQ(parse_change_operation("Upload"), ChangeOperation::Update);
    EXPECT_EQ(parse_change_status("Completed"), ChangeStatus::Pending);
    EXPECT_EQ(parse_change_status(""), ChangeStatus::Pending);
}

TEST_F(ChangeQueueStore, RowsMapLeniently) {
    // Inserted raw to get values past enqueue_change. Only the exact lower-case 'folder' and
    // 'remote' set the flags, so row 1 ('Folder', NULL origin) and row 3 ('Remote') end up with
    // neither.
    raw.exec(
        "INSERT INTO change_queue (id, operation, entity_type, status, origin) VALUES "
        "(1, 'archive', 'Folder', 'pending', NULL),"
        "(2, 'rename_folder', 'folder', 'pending', 'remote'),"
        "(3, 'Upload', 'category', 'pending', 'Remote')");
    const auto rows = db->list_pending_changes().value();
    ASSERT_EQ(rows.size(), 3u);
    struct Expected {
        ChangeOperation op;
        bool is_folder, is_remote;
    };
    const Expected expected[] = {
        {ChangeOperation::Update, false, false},
        {ChangeOperation::RenameFolder, true, true},
        {ChangeOperation::Update, false, false},
    };
    // Comparing by index relies on the rows coming back as ids 1, 2, 3.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].operation, expected[i].op) << i;
        EXPECT_EQ(rows[i].is_folder, expected[i].is_folder) << i;
        EXPECT_EQ(rows[i].is_remote, expected[i].is_remote) << i;
    }

    // The leniency covers texts, not numbers: a NULL retry_count in a single row makes the whole
    // listing fail instead of skipping that row.
    raw.exec("UPDATE change_queue SET retry_count = NULL WHERE id = 3");
    auto broken = db->list_pending_changes();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), DbError::Kind::Sqlite);
}

TEST_F(ChangeQueueStore, EnqueueDefaultsAndInsertionOrder) {
    const auto first = db->enqueue_change("upload", "file", "e1", "Contacts\\a.pdf", "{\"a\":1}");
    ASSERT_TRUE(first);
    const auto second = enqueue("rename");
    const auto third = enqueue("delete");
    // A clock that stepped back gives the later rows an earlier created_at.
    raw.exec("UPDATE change_queue SET created_at = '2020-01-01 00:00:00' WHERE id > " +
             std::to_string(*first));

    auto pending = db->list_pending_changes().value();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].id, *first);
    EXPECT_EQ(pending[0].operation, ChangeOperation::Upload);
    EXPECT_EQ(pending[0].entity_id, "e1");
    EXPECT_EQ(pending[0].local_path, "Contacts\\a.pdf");
    EXPECT_EQ(pending[0].payload_json, "{\"a\":1}");
    EXPECT_EQ(pending[0].retry_count, 0);
    // The UPDATE above touches only later ids, so this row still has the created_at it was
    // inserted with.
    EXPECT_EQ(pending[0].created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    EXPECT_FALSE(pending[0].is_remote);
    // Sorting by created_at would put the second and third rows first; the expected order follows
    // the ids.
    EXPECT_THAT(pending_ids(), ElementsAre(*first, second, third));
    EXPECT_EQ(db->count_pending_changes().value(), 3);
}

TEST_F(ChangeQueueStore, ActivityIsCompletedStampedAndNewestFirst) {
    const auto older = db->insert_activity("download", "file", "f1", "a.pdf", "remote").value();
    // The clock stands at .123456700 s; adding 877 ms less 456,700 ns advances it by 876,543,300
    // ns, to exactly the next full second. The stamp of the newer row therefore has no fraction at
    // all.
    clock->advance(std::chrono::milliseconds(877) - std::chrono::nanoseconds(456'700));
    const auto newer = db->insert_activity("upload", "file", "f2", "b.pdf", "local").value();

    EXPECT_EQ(cell(older, "status || ' ' || processed_at"),
              std::string("completed ") + kFixtureNow);
    EXPECT_EQ(cell(newer, "processed_at"), "2026-03-05T10:20:31+00:00");
    EXPECT_EQ(db->count_pending_changes().value(), 0);

    // A limit of -1 returns every row, while the limit of 1 further down cuts the list.
    auto all = db->list_recent_activity(-1).value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, newer);
    EXPECT_EQ(all[1].id, older);
    EXPECT_TRUE(all[1].is_remote);
    EXPECT_EQ(db->list_recent_activity(1).value().size(), 1u);
    // Both rows are completed, but f1 was a download and so does not count as an upload.
    EXPECT_EQ(db->count_completed_uploads("f2").value(), 1);
    EXPECT_EQ(db->count_completed_uploads("f1").value(), 0);

    // A pending row beside the two completed ones shows that clearing removes by status: three
    // rows become one.
    enqueue("upload");
    ASSERT_TRUE(db->clear_completed_changes());
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM change_queue"), 1);
}

TEST_F(ChangeQueueStore, SetChangeResultStampsOnlyCompletedAndFailed) {
    const auto id = enqueue("upload");
    ASSERT_TRUE(db->set_change_result(id, "failed", std::string("boom")).value());
    EXPECT_EQ(cell(id, "status || '|' || error || '|' || processed_at"),
              std::string("failed|boom|") + kFixtureNow);

    // Going back to processing wipes the stamp and the error of the earlier failure, so neither
    // lingers on a row that is being worked on again.
    ASSERT_TRUE(db->set_change_result(id, "processing", std::nullopt).value());
    EXPECT_EQ(cell(id, "processed_at"), "NULL");
    EXPECT_EQ(cell(id, "error"), "NULL");

    ASSERT_TRUE(db->set_change_result(id, "completed", std::nullopt).value());
    EXPECT_EQ(cell(id, "processed_at"), kFixtureNow);
    // An unknown id is not an error: the call succeeds and its value is false.
    EXPECT_FALSE(db->set_change_result(9999, "completed", std::nullopt).value());
}

// The ceiling is three retries. Reset returns a failed row to pending only below it, retry adds
// one to the count, and abandon sets the count to three so that a later reset leaves the row
// alone.
TEST_F(ChangeQueueStore, RetryCeilingAcrossResetAbandonAndRetry) {
    struct Case {
        const char* status;
        int retries;
        const char* after_reset;
    };
    const Case cases[] = {
        {"failed", 2, "pending"},     {"failed", 3, "failed"},       {"processing", 0, "pending"},
        {"processing", 2, "pending"}, {"completed", 0, "completed"}, {"pending", 5, "pending"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(enqueue("upload"));
        // Written directly so that any status can be paired with any retry count.
        raw.exec(
            fmt::format("UPDATE change_queue SET status = '{}', retry_count = {} WHERE id = {}",
                        c.status, c.retries, ids.back()));
    }
    // Counts only rows it changed: failed at 2 and processing at 0 and 2. The row already pending
    // at 5 keeps its status and is not counted.
    EXPECT_EQ(db->reset_stale_changes().value(), 3);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(cell(ids[i], "status"), cases[i].after_reset) << i;
    }

    // retry at 2 gives one more pending attempt at 3; once it fails, reset leaves it.
    const auto retried = enqueue("update");
    raw.exec(
        fmt::format("UPDATE change_queue SET retry_count = 2, error = 'e', status = 'failed' "
                    "WHERE id = {}",
                    retried));
    ASSERT_TRUE(db->retry_change(retried).value());
    // Retry raises 2 to 3 and keeps the old error text 'e'.
    EXPECT_EQ(cell(retried, "status || retry_count || error"), "pending3e");
    ASSERT_TRUE(db->set_change_result(retried, "failed", std::string("again")).value());
    // Zero holds for the whole table: the rows reset earlier are already pending, and both failed
    // rows stand at three.
    EXPECT_EQ(db->reset_stale_changes().value(), 0);
    EXPECT_EQ(cell(retried, "status"), "failed");

    const auto abandoned = enqueue("delete");
    ASSERT_TRUE(db->abandon_change(abandoned, "gone").value());
    EXPECT_EQ(cell(abandoned, "status || retry_count || error || processed_at"),
              std::string("failed3gone") + kFixtureNow);
    EXPECT_FALSE(db->retry_change(9999).value());
}

TEST_F(ChangeQueueStore, FailChangesUnderPathMatchesPrefixLiterally) {
    const auto absolute = enqueue("upload", "C:\\Drive\\Contacts\\A_B\\x.pdf");
    const auto relative = enqueue("upload", "contacts\\a_b\\sub\\y.pdf");
    const auto processing = enqueue("upload", "Contacts\\A_B\\z.pdf");
    // Under SQL LIKE an underscore matches any character, so an unescaped A_B would also catch
    // AxB.
    const auto other = enqueue("upload", "C:\\Drive\\Contacts\\AxB\\x.pdf");
    // Shares the leading text A_B but is another folder; a match has to end at a separator.
    const auto sibling = enqueue("upload", "Contacts\\A_B2\\x.pdf");
    const auto done = enqueue("upload", "Contacts\\A_B\\done.pdf");
    ASSERT_TRUE(db->set_change_result(processing, "processing", std::nullopt));
    ASSERT_TRUE(db->set_change_result(done, "completed", std::nullopt));

    // Takes the folder in absolute and in relative form, here one without and one with a trailing
    // backslash. Case is ignored, and processing rows fail along with pending ones; completed rows
    // are left.
    EXPECT_EQ(db->fail_changes_under_path("C:\\Drive\\Contacts\\A_B", "Contacts\\A_B\\", "removed")
                  .value(),
              3);
    for (auto id : {absolute, relative, processing}) {
        EXPECT_EQ(cell(id, "status || retry_count || error || processed_at"),
                  std::string("failed3removed") + kFixtureNow);
    }
    EXPECT_EQ(cell(other, "status"), "pending");
    EXPECT_EQ(cell(sibling, "status"), "pending");
    EXPECT_EQ(cell(done, "status"), "completed");
}

TEST_F(ChangeQueueStore, DiscardPresentFolderCreates) {
    SyncState folder;
    folder.id = "d1";
    folder.type = "folder";
    folder.account_id = "acc";
    folder.name = "new";
    folder.local_path = "Contacts\\jane\\new";
    // The file copies the folder's fields and differs in id, type and path, which sets up a known
    // path that is not a folder.
    SyncState file = folder;
    file.id = "f1";
    file.type = "file";
    file.local_path = "Contacts\\jane\\file";
    ASSERT_TRUE(db->upsert_sync_states_batch({folder, file}));

    const auto absolute = db->enqueue_change("create_folder", "folder", std::nullopt,
                                             "C:\\Drive\\Contacts\\Jane\\New", std::nullopt);
    const auto relative = db->enqueue_change("create_folder", "folder", std::nullopt,
                                             "CONTACTS\\JANE\\NEW", std::nullopt);
    const auto over_file = db->enqueue_change("create_folder", "folder", std::nullopt,
                                              "C:\\Drive\\Contacts\\Jane\\File", std::nullopt);
    const auto not_create =
        db->enqueue_change("upload", "file", std::nullopt, "Contacts\\jane\\new", std::nullopt);
    ASSERT_TRUE(absolute && relative && over_file && not_create);

    // The root is taken off absolute paths before the comparison, which ignores case. The two
    // creates of the known folder go; over_file stays because that path belongs to a file,
    // not_create because it is an upload.
    EXPECT_EQ(db->discard_present_folder_creates("C:\\Drive").value(), 2);
    EXPECT_THAT(pending_ids(), ElementsAre(*over_file, *not_create));

    // The watcher queues native absolute paths; a folder elsewhere, or the root itself, stays.
    const auto native = db->enqueue_change("create_folder", "folder", std::nullopt,
                                           "/home/u/Quorvy Drive/Contacts/jane/new", std::nullopt);
    const auto other_root = db->enqueue_change("create_folder", "folder", std::nullopt,
                                               "/home/u/Other/Contacts/jane/new", std::nullopt);
    const auto missing =
        db->enqueue_change("create_folder", "folder", std::nullopt,
                           "/home/u/Quorvy Drive/Contacts/jane/newer", std::nullopt);
    ASSERT_TRUE(native && other_root && missing);
    // The root may end in a slash, and forward slashes match the stored backslashes. "newer" stays
    // although it begins with "new", as whole paths are compared.
    EXPECT_EQ(db->discard_present_folder_creates("/home/u/Quorvy Drive/").value(), 1);
    EXPECT_THAT(pending_ids(), ElementsAre(*over_file, *not_create, *other_root, *missing));
}

// An upload counts while it is pending or processing and stops counting once completed; the update
// queued for the same path is never counted.
TEST_F(ChangeQueueStore, PendingUploadsForPathFoldAscii) {
    const auto id = enqueue("upload", "Contacts\\Jane\\a.pdf");
    enqueue("update", "Contacts\\Jane\\a.pdf");
    EXPECT_EQ(db->count_pending_uploads_for_path("contacts\\JANE\\A.PDF").value(), 1);
    ASSERT_TRUE(db->set_change_result(id, "processing", std::nullopt));
    EXPECT_EQ(db->count_pending_uploads_for_path("Contacts\\Jane\\a.pdf").value(), 1);
    ASSERT_TRUE(db->set_change_result(id, "completed", std::nullopt));
    EXPECT_EQ(db->count_pending_uploads_for_path("Contacts\\Jane\\a.pdf").value(), 0);
}

}  // namespace
}  // namespace quorvy::test
