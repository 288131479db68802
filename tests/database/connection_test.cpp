/*
 * Checks what opening a database does to its file: creating schema and default settings, running
 * migrations, repairing rows, and refusing files it cannot use. Tests named OpenDatabase get an
 * open database from the fixture, while the others open a path of their own, often after shaping
 * the file through a raw connection. Most then look at the file from outside, through that raw
 * connection, which sees only committed data. Sharing one connection between threads and grouping
 * writes in a batch are covered as well.
 */
#include "database/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "database/migrations.h"
#include "db_test_support.h"
#include "keyring/log_capture.h"
#include "platform/default_folders.h"

namespace quorvy::test {
namespace {

using ::testing::ElementsAre;

// What sqlite_master holds for each object after a first start (SQLite drops "IF NOT EXISTS").
const std::map<std::string, std::string> kExpectedSchema = {
    {"_migrations",
     "CREATE TABLE _migrations ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
     "applied_at TEXT DEFAULT CURRENT_TIMESTAMP )"},
    {"sync_state",
     "CREATE TABLE sync_state ( id TEXT PRIMARY KEY, type TEXT NOT NULL, account_id TEXT NOT "
     "NULL, contact_id TEXT, company_id TEXT, parent_id TEXT, name TEXT NOT NULL, local_path TEXT, "
     "remote_updated_at TEXT, local_updated_at TEXT, size INTEGER, mime_type TEXT, visibility "
     "TEXT, is_downloaded INTEGER DEFAULT 0, sync_status TEXT DEFAULT 'synced', last_synced_at "
     "TEXT, metadata_json TEXT )"},
    {"idx_sync_state_status", "CREATE INDEX idx_sync_state_status ON sync_state(sync_status)"},
    {"idx_sync_state_local_path",
     "CREATE INDEX idx_sync_state_local_path ON sync_state(local_path)"},
    {"idx_sync_state_local_path_lower",
     "CREATE INDEX idx_sync_state_local_path_lower ON sync_state(lower(local_path))"},
    {"change_queue",
     "CREATE TABLE change_queue ( id INTEGER PRIMARY KEY AUTOINCREMENT, operation TEXT NOT NULL, "
     "entity_type TEXT NOT NULL, entity_id TEXT, local_path TEXT, payload_json TEXT, status TEXT "
     "DEFAULT 'pending', error TEXT, retry_count INTEGER DEFAULT 0, created_at TEXT DEFAULT "
     "CURRENT_TIMESTAMP, processed_at TEXT, origin TEXT DEFAULT 'local' )"},
    {"idx_change_queue_status", "CREATE INDEX idx_change_queue_status ON change_queue(status)"},
    {"idx_change_queue_local_path",
     "CREATE INDEX idx_change_queue_local_path ON change_queue(local_path)"},
    {"settings", "CREATE TABLE settings ( key TEXT PRIMARY KEY, value TEXT )"},
    {"file_locks",
     "CREATE TABLE file_locks ( file_id TEXT PRIMARY KEY, locked_by TEXT, locked_by_name TEXT, "
     "locked_at TEXT, expires_at TEXT, is_mine INTEGER DEFAULT 0 )"},
    {"pinned_files",
     "CREATE TABLE pinned_files ( file_id TEXT PRIMARY KEY, pinned_at TEXT DEFAULT "
     "CURRENT_TIMESTAMP )"},
};

// Ordering by id gives the order in which the migrations were recorded, so callers check the
// sequence as well as the names.
std::vector<std::string> migration_names(const RawDb& raw) {
    return raw.column("SELECT name FROM _migrations ORDER BY id");
}

using OpenDatabase = DbTest;

TEST_F(OpenDatabase, NewFileGetsExactSchemaMigrationsAndDefaults) {
    std::map<std::string, std::string> schema;
    // The stored SQL is compared as text, so even a changed column order or spacing in a CREATE
    // statement fails here. The loop finds missing or altered objects; the count after it finds
    // extra ones.
    for (const auto& [name, sql] : kExpectedSchema) {
        auto stored = raw.text("SELECT sql FROM sqlite_master WHERE name = '" + name + "'");
        ASSERT_TRUE(stored) << name;
        EXPECT_EQ(*stored, sql);
    }
    // Nothing beyond the expected objects (the AUTOINCREMENT bookkeeping and the automatic
    // indexes of primary keys and UNIQUE aside).
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE sql IS NOT NULL AND name NOT IN "
                        "('sqlite_sequence')"),
              static_cast<std::int64_t>(kExpectedSchema.size()));

    EXPECT_THAT(migration_names(raw),
                ElementsAre("001_initial", "002_pinned_files", "003_change_queue_origin",
                            "004_local_path_lower_index"));
    // The journal mode is stored in the file; every later connection finds the log.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");

    const std::map<std::string, std::string> defaults = {
        {"drive_folder_path", platform::default_drive_folder()},
        {"sync_interval_seconds", "30"},
        {"max_cache_size_mb", "5000"},
        {"auto_start", "true"},
        {"conflict_resolution", "ask"},
        {"download_on_open", "true"},
    };
    // The loop below proves each default is there; this count proves there is no seventh.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM settings"), 6);
    for (const auto& [key, value] : defaults) {
        EXPECT_EQ(db->get_setting(key).value(), value) << key;
    }
}

TEST_F(OpenDatabase, ReopenKeepsChangedSettingsRestoresDeletedDefaultsAddsNoMigrations) {
    ASSERT_TRUE(db->set_setting("sync_interval_seconds", "60"));
    ASSERT_TRUE(db->delete_setting("drive_folder_path"));
    // Drops the fixture's reference so that the next open starts on a new connection, as after a
    // restart.
    db.reset();

    auto reopened = open_database(path);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    // Defaults fill in only missing keys: the changed "60" is not put back to "30", while the
    // deleted folder path returns.
    EXPECT_EQ((*reopened)->get_setting("sync_interval_seconds").value(), "60");
    EXPECT_EQ((*reopened)->get_setting("drive_folder_path").value(),
              platform::default_drive_folder());
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM _migrations"), 4);
}

// A killed process leaves the database file and its write-ahead log behind, never closed; every
// commit made before the kill must be in them.
TEST_F(OpenDatabase, CommitsSurviveAConnectionThatWasNeverClosed) {
    ASSERT_TRUE(db->enqueue_change("upload", "file", std::nullopt, "/drive/a.txt", std::nullopt));
    ASSERT_TRUE(db->set_setting("sync_interval_seconds", "60"));
    const auto left = dir.path() / "left";
    std::filesystem::create_directory(left);
    // The db connection stays open during the copy, since closing the last connection would make
    // SQLite move the log into the main file and delete it. The -shm file is not copied because
    // SQLite rebuilds it from the log.
    for (const char* suffix : {"", "-wal"}) {
        // SQLite finds the log by the database's own name plus "-wal", so both copies must share
        // the base name.
        std::filesystem::copy_file(path.string() + suffix, left.string() + "/quorvy.db" + suffix);
    }

    auto reopened = open_database(left / "quorvy.db");
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ((*reopened)->count_pending_uploads_for_exact_path("/drive/a.txt").value(), 1);
    EXPECT_EQ((*reopened)->get_setting("sync_interval_seconds").value(), "60");
}

TEST_F(OpenDatabase, CreatesMissingParentFolders) {
    // Neither "a" nor "b" exists yet, so more than one level has to be created.
    const auto nested = dir.path() / "a" / "b" / "quorvy.db";
    auto opened = open_database(nested);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(nested));
}

// The connection is opened without SQLite's own mutex; the Database's lock must serialise
// every caller.
TEST_F(OpenDatabase, ConcurrentCallersShareOneConnection) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Every thread uses its own paths and its own settings key, so the totals can be predicted
        // whatever the interleaving. A failed ASSERT returns only from this lambda, and the other
        // threads are still joined.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string path = fmt::format("t{}\\f{}", t, i);
                ASSERT_TRUE(db->enqueue_change("upload", "file", std::nullopt, path, std::nullopt));
                ASSERT_TRUE(db->count_pending_uploads_for_path(path));
                ASSERT_TRUE(db->set_setting(fmt::format("k{}", t), std::to_string(i)));
            }
        });
    }
    // All threads must have finished before the counts below mean anything.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(db->count_pending_changes().value(), kThreads * kEach);
    // 4 threads times 50 rows gives 200; equal total and distinct counts show that no row was lost
    // or written twice.
    EXPECT_EQ(raw.count("SELECT COUNT(DISTINCT local_path) FROM change_queue"), kThreads * kEach);
    // Only thread 0 writes k0, counting from 0 to 49, so the last value is "49".
    EXPECT_EQ(db->get_setting("k0").value(), std::to_string(kEach - 1));
}

// A write batch holds its writes until end(); a method with a transaction of its own runs inside
// it as a savepoint, so that its failure undoes its own writes and nothing of the batch's.
TEST_F(OpenDatabase, AWriteBatchCommitsAtItsEndAndNestsTransactionsAsSavepoints) {
    // Makes one chosen id fail inside SQLite, halfway through a store method. It is created before
    // the batch starts, because SQLite allows one writer at a time and the batch's first write
    // would shut this connection out.
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON sync_state WHEN NEW.id = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    SyncState kept;
    kept.id = "kept";
    kept.type = "file";
    kept.account_id = "acct";
    kept.name = "kept.txt";
    SyncState undone = kept;
    undone.id = "undone";
    SyncState refused = kept;
    refused.id = "refused";

    auto batch = db->begin_write_batch();
    ASSERT_TRUE(db->enqueue_change("upload", "file", std::nullopt, "/drive/a.txt", std::nullopt));
    // "undone" is inserted first and then "refused" aborts. Rolling back to the savepoint removes
    // "undone" as well, while the change queued above stays in the batch.
    EXPECT_FALSE(db->upsert_sync_states_batch({undone, refused}));
    // A failed method leaves the batch usable, so later writes still join it.
    ASSERT_TRUE(db->upsert_sync_states_batch({kept}));
    {
        auto joined = db->begin_write_batch();  // joins: its end commits nothing
        ASSERT_TRUE(joined.end());
    }
    // Raw is a separate connection and sees only committed rows: zero here shows that neither the
    // nested transactions nor the joined batch has committed anything.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM change_queue"), 0);
    ASSERT_TRUE(batch.end());
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM change_queue"), 1);
    // "kept" alone: the failed call left nothing behind, and the batch's end did not bring
    // "undone" back.
    EXPECT_THAT(raw.column("SELECT id FROM sync_state"), ElementsAre("kept"));
    // The connection is free again for other threads.
    std::thread other([this] { EXPECT_TRUE(db->count_pending_changes()); });
    other.join();
}

TEST(OpenDatabaseErrors, BusyFileFailsAfterTheTimeoutWithSqliteText) {
    TempDir dir;
    const auto path = dir.path() / "quorvy.db";
    // A short busy timeout keeps the test quick, as the write below has to wait it out in full.
    auto opened = open_database(path, std::chrono::milliseconds(50));
    ASSERT_TRUE(opened) << opened.error().to_string();

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // Holds the write lock from a second connection until the ROLLBACK, so the store's write
    // cannot get in.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The result is only stored here and checked after the other connection is closed, so a
    // failing assertion cannot leave the lock held.
    auto written = (*opened)->set_setting("auto_start", "false");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), sqlite_text("database is locked", path));
    // The timeout did not spoil the connection: the same write succeeds once the lock is gone.
    EXPECT_TRUE((*opened)->set_setting("auto_start", "false"));
}

TEST(OpenDatabaseErrors, NonDatabaseFileFailsWithSqliteTextNamingTheFile) {
    TempDir dir;
    const auto path = dir.path() / "quorvy.db";
    // The file needs wrong content, since SQLite accepts an empty one as a new database. The
    // stream is a temporary, closed at the end of this statement, so the bytes are on file before
    // the open.
    std::ofstream(path) << std::string(4096, 'x');
    auto opened = open_database(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), DbError::Kind::Sqlite);
    EXPECT_EQ(opened.error().file(), path.string());
    EXPECT_EQ(opened.error().to_string(), sqlite_text("file is not a database", path));
    // Formatting the error through fmt must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", opened.error()), opened.error().to_string());

    // A folder where the file should be: the open itself fails, and says where.
    const auto folder = dir.path() / "folder.db";
    std::filesystem::create_directory(folder);
    auto not_a_file = open_database(folder);
    ASSERT_FALSE(not_a_file);
    // Only the path is looked for in the message; its wording is left open.
    EXPECT_NE(not_a_file.error().to_string().find(folder.string()), std::string::npos)
        << not_a_file.error().to_string();
}

// A file whose migrations are recorded but whose tables or columns are gone is refused at open,
// naming the file and what is missing, instead of failing later in the middle of a sync.
TEST(OpenDatabaseErrors, MissingTablesOrColumnsAreRefusedNamingTheFile) {
    struct Case {
        const char* damage;
        const char* missing;
    };
    // The expected texts name the table or column and differ from SQLite's own "no such table", so
    // they show that the schema is checked at open and not by a statement that happens to fail.
    for (const Case& c : {
             Case{"DROP TABLE change_queue", "the database has no table change_queue"},
             Case{"DROP TABLE sync_state", "the database has no table sync_state"},
             Case{"DROP TABLE settings", "the database has no table settings"},
             Case{"ALTER TABLE file_locks DROP COLUMN expires_at",
                  "the database's table file_locks has no column expires_at"},
         }) {
        SCOPED_TRACE(c.damage);
        // A new folder for every case, so that one case's damage does not carry over into the
        // next.
        TempDir dir;
        const auto path = dir.path() / "quorvy.db";
        // Creates a complete file; the result is dropped at the end of the statement, so no
        // connection of the store is open while the damage is done.
        ASSERT_TRUE(open_database(path));
        // The _migrations rows stay in place, so the next open regards every migration as applied
        // and does not recreate what was removed.
        RawDb(path).exec(c.damage);
        auto reopened = open_database(path);
        ASSERT_FALSE(reopened);
        EXPECT_EQ(reopened.error().file(), path.string());
        EXPECT_NE(reopened.error().to_string().find(c.missing), std::string::npos)
            << reopened.error().to_string();
    }
}

// A database from before the origin column: 001 and 002 recorded, change_queue without origin.
void write_legacy_schema(const RawDb& raw, const std::string& change_queue_ddl) {
    // Recording 001 and 002 makes the next open run only 003 and 004. The caller supplies
    // change_queue, since its shape decides how 003 ends: a real table gains the column, a view
    // makes the step fail.
    raw.exec(
        "CREATE TABLE _migrations ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
        "UNIQUE, applied_at TEXT DEFAULT CURRENT_TIMESTAMP );"
        "INSERT INTO _migrations (name) VALUES ('001_initial'), ('002_pinned_files');"
        "CREATE TABLE sync_state ( id TEXT PRIMARY KEY, type TEXT NOT NULL, account_id TEXT NOT "
        "NULL, contact_id TEXT, company_id TEXT, parent_id TEXT, name TEXT NOT NULL, local_path "
        "TEXT, remote_updated_at TEXT, local_updated_at TEXT, size INTEGER, mime_type TEXT, "
        "visibility TEXT, is_downloaded INTEGER DEFAULT 0, sync_status TEXT DEFAULT 'synced', "
        "last_synced_at TEXT, metadata_json TEXT );"
        "CREATE TABLE settings ( key TEXT PRIMARY KEY, value TEXT );"
        "CREATE TABLE file_locks ( file_id TEXT PRIMARY KEY, locked_by TEXT, locked_by_name TEXT, "
        "locked_at TEXT, expires_at TEXT, is_mine INTEGER DEFAULT 0 );"
        "CREATE TABLE pinned_files ( file_id TEXT PRIMARY KEY, pinned_at TEXT );" +
        change_queue_ddl);
}

TEST(Migrations, LegacyChangeQueueGainsOriginAndLowerIndex) {
    TempDir dir;
    const auto path = dir.path() / "quorvy.db";
    RawDb raw(path);
    write_legacy_schema(
        raw,
        "CREATE TABLE change_queue ( id INTEGER PRIMARY KEY AUTOINCREMENT, operation TEXT NOT "
        "NULL, entity_type TEXT NOT NULL, entity_id TEXT, local_path TEXT, payload_json TEXT, "
        "status TEXT DEFAULT 'pending', error TEXT, retry_count INTEGER DEFAULT 0, created_at TEXT "
        "DEFAULT CURRENT_TIMESTAMP, processed_at TEXT );"
        "INSERT INTO change_queue (operation, entity_type) VALUES ('upload', 'file');");

    auto opened = open_database(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The row was there before the column; adding a column with a default gives existing rows that
    // value too, so old changes count as local.
    EXPECT_EQ(raw.text("SELECT origin FROM change_queue"), "local");
    // The legacy schema has neither index, so both must come from the upgrade.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                        "('idx_sync_state_local_path_lower', 'idx_change_queue_local_path')"),
              2);
    EXPECT_THAT(migration_names(raw),
                ElementsAre("001_initial", "002_pinned_files", "003_change_queue_origin",
                            "004_local_path_lower_index"));
    auto pending = (*opened)->list_pending_changes();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_FALSE((*pending)[0].is_remote);
}

// Any failure of 003 other than an origin column that already exists must stop the start and
// leave 003 unrecorded, so that it is tried again instead of leaving the queue without origin.
TEST(Migrations, OriginMigrationFailureIsReturnedAndNotRecorded) {
    TempDir dir;
    const auto path = dir.path() / "quorvy.db";
    RawDb raw(path);
    // A view can be queried like a table but cannot take a new column, which makes 003 fail for a
    // reason other than a duplicate column.
    write_legacy_schema(raw,
                        "CREATE TABLE cq_base ( id INTEGER, operation TEXT );"
                        "CREATE VIEW change_queue AS SELECT id, operation FROM cq_base;");

    auto opened = open_database(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), sqlite_text("Cannot add a column to a view", path));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM _migrations WHERE name = '003_change_queue_origin'"),
              0);
}

// A newer version may have added migrations of its own: the file still opens, with a warning
// that names it and them; a database this version fully knows opens without one.
TEST(Migrations, UnknownMigrationsAreNamedInAWarning) {
    TempDir dir;
    const auto path = dir.path() / "quorvy.db";
    RawDb raw(path);
    {
        // The inner scope ends this capture before the second one starts. Opening twice covers
        // both a file being created and one whose migrations are already complete.
        quorvy::testing::LogCapture logs;
        ASSERT_TRUE(open_database(path));
        ASSERT_TRUE(open_database(path));
        for (const auto& line : logs.lines())
            EXPECT_LT(line.level, spdlog::level::warn) << line.text;
    }
    // Two names, so that the warning is also checked for listing them in order, joined by a comma.
    raw.exec("INSERT INTO _migrations (name) VALUES ('005_future_table'), ('006_more')");
    quorvy::testing::LogCapture logs;
    auto opened = open_database(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_TRUE(logs.contains(
        spdlog::level::warn,
        "Database " + path.string() +
            " was migrated by a newer version of the program; migrations unknown to this "
            "version: 005_future_table, 006_more"));
}

TEST(Migrations, ProcessingRowsOutOfRetriesBecomeFailedAtOpen) {
    TempDir dir;
    const auto path = dir.path() / "quorvy.db";
    RawDb raw(path);
    // Opened once just to create the tables; the rows are planted afterwards so that the second
    // open finds them.
    ASSERT_TRUE(open_database(path));
    // Row 1 is processing at the ceiling of three retries, row 2 is processing one below it, and
    // row 3 is at the ceiling but pending.
    raw.exec(
        "INSERT INTO change_queue (id, operation, entity_type, status, retry_count) VALUES "
        "(1, 'upload', 'file', 'processing', 3), (2, 'upload', 'file', 'processing', 2), "
        "(3, 'upload', 'file', 'pending', 3)");

    // The same second as the fixture's clock but without a fraction, so the expected stamp ends in
    // "10:20:30+00:00".
    auto clock = std::make_shared<ManualClock>(SystemTime(std::chrono::seconds(1'772'706'030)));
    // The clock is handed to the open itself because the repair, and its stamp, happen during
    // opening.
    auto reopened = open_database(path, DEFAULT_BUSY_TIMEOUT, clock);
    ASSERT_TRUE(reopened) << reopened.error().to_string();

    // Only row 1 meets both conditions, processing and out of retries. Row 2 still has a retry
    // left and stays as it is, and row 3 shows that the count alone does not fail a pending row.
    EXPECT_EQ(raw.text("SELECT status || ' ' || processed_at FROM change_queue WHERE id = 1"),
              "failed 2026-03-05T10:20:30+00:00");
    EXPECT_EQ(raw.text("SELECT status FROM change_queue WHERE id = 2"), "processing");
    EXPECT_EQ(raw.text("SELECT status FROM change_queue WHERE id = 3"), "pending");
}

}  // namespace
}  // namespace quorvy::test
