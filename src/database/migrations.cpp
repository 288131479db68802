#include "database/migrations.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "database/statement.h"
#include "platform/default_folders.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

struct Migration {
    std::string_view name;
    std::vector<std::string_view> statements;
};

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> all{
        {"001_initial",
         {
             "CREATE TABLE IF NOT EXISTS sync_state ( id TEXT PRIMARY KEY, type TEXT NOT NULL, "
             "account_id TEXT NOT NULL, contact_id TEXT, company_id TEXT, parent_id TEXT, name "
             "TEXT NOT NULL, local_path TEXT, remote_updated_at TEXT, local_updated_at TEXT, size "
             "INTEGER, mime_type TEXT, visibility TEXT, is_downloaded INTEGER DEFAULT 0, "
             "sync_status TEXT DEFAULT 'synced', last_synced_at TEXT, metadata_json TEXT )",
             "CREATE INDEX IF NOT EXISTS idx_sync_state_status ON sync_state(sync_status)",
             "CREATE INDEX IF NOT EXISTS idx_sync_state_local_path ON sync_state(local_path)",
             "CREATE INDEX IF NOT EXISTS idx_sync_state_local_path_lower ON "
             "sync_state(lower(local_path))",
             "CREATE TABLE IF NOT EXISTS change_queue ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "operation TEXT NOT NULL, entity_type TEXT NOT NULL, entity_id TEXT, local_path "
             "TEXT, payload_json TEXT, status TEXT DEFAULT 'pending', error TEXT, retry_count "
             "INTEGER DEFAULT 0, created_at TEXT DEFAULT CURRENT_TIMESTAMP, processed_at TEXT, "
             "origin TEXT DEFAULT 'local' )",
             "CREATE INDEX IF NOT EXISTS idx_change_queue_status ON change_queue(status)",
             "CREATE TABLE IF NOT EXISTS settings ( key TEXT PRIMARY KEY, value TEXT )",
             "CREATE TABLE IF NOT EXISTS file_locks ( file_id TEXT PRIMARY KEY, locked_by TEXT, "
             "locked_by_name TEXT, locked_at TEXT, expires_at TEXT, is_mine INTEGER DEFAULT 0 )",
         }},
        {"002_pinned_files",
         {
             "CREATE TABLE IF NOT EXISTS pinned_files ( file_id TEXT PRIMARY KEY, pinned_at TEXT "
             "DEFAULT CURRENT_TIMESTAMP )",
         }},
        {"003_change_queue_origin",
         {
             "ALTER TABLE change_queue ADD COLUMN origin TEXT DEFAULT 'local'",
         }},
        {"004_local_path_lower_index",
         {
             "CREATE INDEX IF NOT EXISTS idx_sync_state_local_path_lower ON "
             "sync_state(lower(local_path))",
         }},
    };
    return all;
}

constexpr std::string_view kOriginMigration = "003_change_queue_origin";

// Whether `sql` yields a row.
template <class... Args>
DbResult<bool> has_row(sqlite3* connection, std::string_view sql, const Args&... args) {
    auto stmt = db::prepare_bound(connection, sql, args...);
    if (!stmt) return make_unexpected(stmt.error());
    return stmt->step();
}

// Tables created by the first migration already carry origin; ALTER would fail on them with
// "duplicate column name", so the column is added only where it is really missing. Any other
// failure must stop the run, or the migration would be recorded without its column.
DbResult<bool> change_queue_has_origin(sqlite3* connection) {
    return has_row(connection,
                   "SELECT 1 FROM pragma_table_info('change_queue') WHERE name = 'origin'");
}

DbResult<void> apply(sqlite3* connection, const Migration& migration) {
    bool skip_statements = false;
    if (migration.name == kOriginMigration) {
        auto has_origin = change_queue_has_origin(connection);
        if (!has_origin) return make_unexpected(has_origin.error());
        skip_statements = *has_origin;
    }
    if (!skip_statements) {
        for (std::string_view sql : migration.statements) {
            if (auto done = db::execute(connection, sql); !done) return done;
        }
    }
    return db::run_statement(connection, "INSERT INTO _migrations (name) VALUES (?1)",
                             migration.name)
        .map([](std::int64_t) {});
}

constexpr auto migrations_log = target_logger<"quorvy_desktop_lib::database::migrations">;

}  // namespace

// A database that a newer version of the program has migrated opens all the same (its tables
// still hold what this version reads), but whatever the newer version changed is not known here.
void warn_of_unknown_migrations(Database& db) {
    std::lock_guard lock(db.mutex_);
    auto recorded =
        db::query_rows<std::string>(db.connection_, "SELECT name FROM _migrations ORDER BY id",
                                    [](const db::Statement& s) { return s.text(0); });
    if (!recorded) return;  // the name column may hold anything; the check is only a notice
    std::vector<std::string> unknown;
    for (const std::string& name : *recorded) {
        const bool known =
            std::any_of(migrations().begin(), migrations().end(),
                        [&](const Migration& migration) { return migration.name == name; });
        if (!known) unknown.push_back(name);
    }
    if (unknown.empty()) return;
    migrations_log()->warn(
        "Database {} was migrated by a newer version of the program; migrations unknown to this "
        "version: {}",
        db::database_file(db.connection_), fmt::join(unknown, ", "));
}

DbResult<void> run_migrations(Database& db) {
    const auto& log = migrations_log();
    {
        std::lock_guard lock(db.mutex_);
        auto created = db::execute(db.connection_,
                                   "CREATE TABLE IF NOT EXISTS _migrations ( id INTEGER PRIMARY "
                                   "KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, applied_at TEXT "
                                   "DEFAULT CURRENT_TIMESTAMP )");
        if (!created) return created;
    }
    for (const Migration& migration : migrations()) {
        DbResult<bool> applied;
        {
            std::lock_guard lock(db.mutex_);
            applied = has_row(db.connection_, "SELECT 1 FROM _migrations WHERE name = ?1",
                              migration.name);
        }
        if (!applied) return make_unexpected(applied.error());
        if (*applied) continue;

        log->info("Running migration: {}", migration.name);
        std::lock_guard lock(db.mutex_);
        if (auto done = apply(db.connection_, migration); !done) return done;
    }
    warn_of_unknown_migrations(db);
    return {};
}

// The recorded migrations and their names are a fixed list that every version of the program
// shares, so an index added or dropped later is handled here instead of under a new migration
// name. The local-change pipeline looks change_queue up by path for every file event; without
// this index each lookup reads every pending row, and a burst of new files grows quadratically.
// sync_state keeps only indexes that a query of the store uses (tests/database checks each with
// EXPLAIN QUERY PLAN): no query selects by account or by parent, so those two indexes only cost
// a write per row and their pages in memory; a database made by an earlier version loses them.
DbResult<void> create_lookup_indexes(Database& db) {
    std::lock_guard lock(db.mutex_);
    for (std::string_view sql : {
             "CREATE INDEX IF NOT EXISTS idx_change_queue_local_path ON change_queue(local_path)",
             "DROP INDEX IF EXISTS idx_sync_state_account",
             "DROP INDEX IF EXISTS idx_sync_state_parent",
         }) {
        if (auto done = db::execute(db.connection_, sql); !done) return done;
    }
    return {};
}

DbResult<void> seed_default_settings(Database& db) {
    const std::array<std::pair<std::string_view, std::string>, 6> defaults{{
        {"drive_folder_path", platform::default_drive_folder()},
        {"sync_interval_seconds", "30"},
        {"max_cache_size_mb", "5000"},
        {"auto_start", "true"},
        {"conflict_resolution", "ask"},
        {"download_on_open", "true"},
    }};
    std::lock_guard lock(db.mutex_);
    for (const auto& [key, value] : defaults) {
        auto inserted = db::run_statement(
            db.connection_, "INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)", key,
            value);
        if (!inserted) return make_unexpected(inserted.error());
    }
    return {};
}

}  // namespace quorvy
