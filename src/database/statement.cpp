/*
 * Prepares, binds, steps and reads SQLite statements, turning each SQLite failure into a DbError
 * that carries the message, the code and the database file. A Statement is prepared, bound,
 * stepped and then read while its current row lasts; its destructor either finalizes it or resets
 * it for a cache, depending on how it was made. Column reads check the storage class first, so a
 * value of another type is an error and not a silent conversion.
 */
#include "database/statement.h"

#include <fmt/format.h>

#include <limits>

namespace quorvy::db {
namespace {

// These words go into the message of wrong_type; the default branch stands for SQLITE_NULL.
const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

std::string database_file(sqlite3* connection) {
    // "" for a database in memory or a temporary one.
    const char* name = connection ? sqlite3_db_filename(connection, "main") : nullptr;
    return name ? name : "";
}

// Must be called right after the failure, since a later call on the same connection can replace
// the message and code that SQLite holds.
DbError last_error(sqlite3* connection) {
    return DbError::sqlite(sqlite3_errmsg(connection), sqlite3_extended_errcode(connection),
                           database_file(connection));
}

// Only the first statement in `sql` is compiled; the text after it is not run.
DbResult<void> execute(sqlite3* connection, std::string_view sql) {
    auto stmt = Statement::prepare(connection, sql);
    if (!stmt) return make_unexpected(stmt.error());
    auto changed = stmt->run();
    if (!changed) return make_unexpected(changed.error());
    return {};
}

DbError rollback_after(sqlite3* connection, DbError error) {
    // SQLite ends the transaction itself on some errors, such as a full disk. Autocommit is then
    // on again, and a ROLLBACK would only fail.
    if (sqlite3_get_autocommit(connection) == 0) (void)execute(connection, "ROLLBACK");
    return error;
}

DbResult<Statement> Statement::prepare(sqlite3* connection, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along, so the view does not have to end in a null character.
    const int rc =
        sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return make_unexpected(last_error(connection));
    }
    // SQLite reports success with no statement for text that is empty or only a comment; stepping
    // that would fail later with a less clear error.
    if (stmt == nullptr) {
        return make_unexpected(
            DbError::sqlite("empty statement", SQLITE_MISUSE, database_file(connection)));
    }
    return Statement(stmt, true);
}

Statement Statement::borrow(sqlite3_stmt* cached) {
    return Statement(cached, false);
}

// The source gives up its pointer, so its destructor does nothing and the statement is not
// finalized or reset twice.
Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), owned_(other.owned_) {
    other.stmt_ = nullptr;
}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        // Reset comes first because a statement that is still running cannot take new bindings and
        // can keep its read transaction open. It leaves bindings in place, so they are cleared
        // separately, and the next user does not inherit old values.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

DbResult<void> Statement::check_bind(int rc) const {
    if (rc == SQLITE_OK) return {};
    return make_unexpected(last_error(sqlite3_db_handle(stmt_)));
}

DbResult<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
    // statement is stepped.
    return check_bind(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
    if (!text) return check_bind(sqlite3_bind_null(stmt_, index));
    return bind(index, std::string_view(*text));
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

DbResult<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    if (!value) return check_bind(sqlite3_bind_null(stmt_, index));
    return bind(index, *value);
}

DbResult<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return make_unexpected(last_error(sqlite3_db_handle(stmt_)));
}

// Rows are stepped over and discarded. The count is the connection's last INSERT, UPDATE or DELETE
// count, so it has meaning only for those statements; after a CREATE it is still the number from
// an earlier one.
DbResult<std::int64_t> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return make_unexpected(row.error());
        if (!*row) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

// The type must be read before any conversion of the column, as text() and int64() do by checking
// first.
DbError Statement::wrong_type(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return DbError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                       storage_class_name(sqlite3_column_type(stmt_, column)),
                                       column, name ? name : "?"),
                           SQLITE_MISMATCH, database_file(sqlite3_db_handle(stmt_)));
}

DbResult<std::string> Statement::text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
        return make_unexpected(wrong_type(column));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked for after sqlite3_column_text, so that the size belongs to the text just returned.
    // Building the string with it keeps null characters inside the value.
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(data, static_cast<std::size_t>(size));
}

DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
    return text(column).map([](std::string s) { return std::optional<std::string>(std::move(s)); });
}

// No conversion takes place: a REAL 3.0 or a text "3" is refused as a wrong type.
DbResult<std::int64_t> Statement::int64(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
        return make_unexpected(wrong_type(column));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DbResult<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>{};
    return int64(column).map([](std::int64_t v) { return std::optional<std::int64_t>(v); });
}

// Reads the full 64 bits first, so that 2147483648, one above the largest 32-bit value, becomes a
// SQLITE_RANGE error and does not wrap to a negative number.
DbResult<std::int32_t> Statement::int32(int column) const {
    auto value = int64(column);
    if (!value) return make_unexpected(value.error());
    if (*value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return make_unexpected(
            DbError::sqlite(fmt::format("Integral value out of range at index: {}", column),
                            SQLITE_RANGE, database_file(sqlite3_db_handle(stmt_))));
    }
    return static_cast<std::int32_t>(*value);
}

}  // namespace quorvy::db
