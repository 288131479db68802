// Database methods on settings, pinned_files and file_locks, and the local-data wipe.
#include <sqlite3.h>

#include "database/connection.h"
#include "database/statement.h"

namespace quorvy {

// Three outcomes: an error, success holding none when the key has no row, or success holding the
// text. The value column allows NULL, and a NULL there is an error, because text() accepts only
// the text storage class.
DbResult<std::optional<std::string>> Database::get_setting(std::string_view key) {
    std::lock_guard lock(mutex_);
    return db::query_first<std::string>(
        connection_, "SELECT value FROM settings WHERE key = ?1",
        [](const db::Statement& s) { return s.text(0); }, key);
}

// The key is the primary key, so REPLACE removes an existing row and inserts the new one; the
// number of changed rows is dropped.
DbResult<void> Database::set_setting(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_,
                             "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key,
                             value)
        .map([](std::int64_t) {});
}

// Deleting a key that has no row succeeds too.
DbResult<void> Database::delete_setting(std::string_view key) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, "DELETE FROM settings WHERE key = ?1", key)
        .map([](std::int64_t) {});
}

// Takes no lock itself: get_setting does. Only the error type changes, from DbError to its text.
Result<std::optional<std::string>, std::string> Database::load_setting(std::string_view key) {
    return get_setting(key).map_error([](const DbError& e) { return e.to_string(); });
}

Result<void, std::string> Database::save_setting(std::string_view key, std::string_view value) {
    return set_setting(key, value).map_error([](const DbError& e) { return e.to_string(); });
}

// The fallback covers both a missing key and a failed read, so a caller cannot tell them apart. A
// stored empty text counts as a value and is returned.
std::string Database::get_setting_or(std::string_view key, std::string_view fallback) {
    auto value = get_setting(key);
    if (value && *value) return **value;
    return std::string(fallback);
}

// Only the exact texts "1" and "true" count as set; "True", a missing key and a failed read all
// give false.
bool Database::get_setting_flag(std::string_view key) {
    auto value = get_setting(key);
    return value && *value && (**value == "1" || **value == "true");
}

// IGNORE leaves the row of a file already pinned alone, so pinned_at keeps the time of the first
// pin.
DbResult<void> Database::pin_file_row(std::string_view file_id) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_,
                             "INSERT OR IGNORE INTO pinned_files (file_id) VALUES (?1)", file_id)
        .map([](std::int64_t) {});
}

DbResult<void> Database::unpin_file_row(std::string_view file_id) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, "DELETE FROM pinned_files WHERE file_id = ?1", file_id)
        .map([](std::int64_t) {});
}

// The mapper ignores the column: the presence of a row is the answer, and a failed query stays an
// error instead of reading as not pinned.
DbResult<bool> Database::is_pinned(std::string_view file_id) {
    std::lock_guard lock(mutex_);
    return db::query_first<bool>(
               connection_, "SELECT 1 FROM pinned_files WHERE file_id = ?1",
               [](const db::Statement&) { return DbResult<bool>(true); }, file_id)
        .map([](const std::optional<bool>& row) { return row.has_value(); });
}

DbResult<std::unordered_set<std::string>> Database::list_pinned_ids() {
    std::lock_guard lock(mutex_);
    return db::query_rows<std::string>(connection_, "SELECT file_id FROM pinned_files",
                                       [](const db::Statement& s) { return s.text(0); })
        .map([](std::vector<std::string> ids) {
            // The vector is a temporary owned by this lambda, so its strings are moved into the
            // set, not copied.
            return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()),
                                                   std::make_move_iterator(ids.end()));
        });
}

DbResult<void> Database::delete_file_lock(std::string_view file_id) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, "DELETE FROM file_locks WHERE file_id = ?1", file_id)
        .map([](std::int64_t) {});
}

// Empties four tables and removes two keys from settings; other settings, such as
// drive_folder_path, survive.
DbResult<void> Database::clear_all_sync_data() {
    static constexpr std::string_view kDeletes[] = {
        "DELETE FROM sync_state",
        "DELETE FROM change_queue",
        "DELETE FROM file_locks",
        "DELETE FROM pinned_files",
        "DELETE FROM settings WHERE key IN ('user_info', 'last_synced_at')",
    };
    std::lock_guard lock(mutex_);
    // All deletes take effect or none do. DEFERRED takes the write lock only at the first delete,
    // and inside a transaction already open the deletes run as a savepoint of it.
    return db::in_transaction(connection_, "BEGIN DEFERRED", [&]() -> DbResult<void> {
        for (std::string_view sql : kDeletes) {
            if (auto done = db::execute(connection_, sql); !done) return done;
        }
        return {};
    });
}

}  // namespace quorvy
