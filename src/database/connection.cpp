#include "database/connection.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "database/migrations.h"
#include "database/schema_check.h"
#include "database/statement.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto logger = target_logger<"quorvy_desktop_lib::database">;

}  // namespace

DbResult<std::shared_ptr<Database>> open_database(const std::filesystem::path& path,
                                                  std::chrono::milliseconds busy_timeout,
                                                  std::shared_ptr<const Clock> clock) {
    if (path.has_parent_path()) {
        // A failure here shows up as the open's own error.
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }

    sqlite3* connection = nullptr;
    // The program's own mutex serialises every use of the connection, hence NOMUTEX.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &connection, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError error = connection != nullptr
                            ? db::last_error(connection)
                            : DbError::sqlite(sqlite3_errstr(rc), rc, path.string());
        if (error.file().empty())
            error = DbError::sqlite(error.message(), error.code(), path.string());
        sqlite3_close(connection);
        return make_unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(connection, 1);
    sqlite3_busy_timeout(connection, static_cast<int>(busy_timeout.count()));
    if (sqlite3_exec(connection, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        DbError error = db::last_error(connection);
        sqlite3_close(connection);
        return make_unexpected(std::move(error));
    }

    // Write-ahead logging: a commit appends to the log instead of going through a rollback
    // journal, and with synchronous NORMAL it waits for no flush to disk of its own (the
    // checkpoints flush). A killed program loses nothing it committed; a power cut may lose the
    // last commits but never damages the file. Where the file system cannot share the log's
    // index (no shared memory), the journal stays as it was.
    if (sqlite3_exec(connection, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        logger()->warn("Write-ahead logging unavailable for {}: {}", path.string(),
                       sqlite3_errmsg(connection));
    }

    std::shared_ptr<Database> db(new Database(connection, std::move(clock)));
    if (auto migrated = run_migrations(*db); !migrated) return make_unexpected(migrated.error());
    if (auto checked = check_schema(db->connection_, path.string()); !checked) {
        return make_unexpected(checked.error());
    }
    if (auto indexed = create_lookup_indexes(*db); !indexed)
        return make_unexpected(indexed.error());
    if (auto seeded = seed_default_settings(*db); !seeded) return make_unexpected(seeded.error());
    if (auto failed = db->fail_stuck_processing_changes(); !failed) {
        return make_unexpected(failed.error());
    }
    return db;
}

Database::Database(sqlite3* connection, std::shared_ptr<const Clock> clock)
    : connection_(connection),
      clock_(clock ? std::move(clock) : std::make_shared<const SystemClock>()) {}

Database::WriteBatch::WriteBatch(Database& db) : lock_(db.mutex_) {
    // Inside an open transaction (a batch of this thread), the calls simply join it.
    if (sqlite3_get_autocommit(db.connection_) == 0) return;
    if (auto begun = db::execute(db.connection_, "BEGIN IMMEDIATE"); !begun) {
        logger()->warn("Write batch runs without a transaction: {}", begun.error().to_string());
        return;
    }
    connection_ = db.connection_;
}

Database::WriteBatch::~WriteBatch() {
    (void)end();
}

DbResult<void> Database::WriteBatch::end() {
    sqlite3* connection = std::exchange(connection_, nullptr);
    DbResult<void> done;
    // A failure that made SQLite roll back by itself leaves no transaction to commit; the
    // writes before it are gone, and that is reported.
    if (connection != nullptr && sqlite3_get_autocommit(connection) != 0) {
        done = make_unexpected(DbError::sqlite("the write batch was rolled back", SQLITE_ABORT,
                                               db::database_file(connection)));
    } else if (connection != nullptr) {
        if (auto committed = db::execute(connection, "COMMIT"); !committed) {
            done = make_unexpected(db::rollback_after(connection, committed.error()));
        }
    }
    if (lock_.owns_lock()) lock_.unlock();
    return done;
}

Database::WriteBatch Database::begin_write_batch() {
    return WriteBatch(*this);
}

Database::~Database() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(connection_);
}

DbResult<db::Statement> Database::reused(std::string_view sql) {
    const std::string key(sql);
    if (auto it = statements_.find(key); it != statements_.end())
        return db::Statement::borrow(it->second);
    auto prepared = db::Statement::prepare(connection_, sql);
    if (!prepared) return make_unexpected(prepared.error());
    sqlite3_stmt* stmt = prepared->release();
    statements_.emplace(key, stmt);
    return db::Statement::borrow(stmt);
}

}  // namespace quorvy
