#include "database/schema_check.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "database/statement.h"

namespace quorvy {
namespace {

struct TableColumns {
    std::string_view table;
    std::vector<std::string_view> columns;
};

// Built on the first call and kept from then on. A column added here must also be created by a
// migration, or opening fails on every database without it.
const std::array<TableColumns, 5>& expected_schema() {
    static const std::array<TableColumns, 5> schema{{
        {"sync_state",
         {"id", "type", "account_id", "contact_id", "company_id", "parent_id", "name", "local_path",
          "remote_updated_at", "local_updated_at", "size", "mime_type", "visibility",
          "is_downloaded", "sync_status", "last_synced_at", "metadata_json"}},
        {"change_queue",
         {"id", "operation", "entity_type", "entity_id", "local_path", "payload_json", "status",
          "error", "retry_count", "created_at", "processed_at", "origin"}},
        {"settings", {"key", "value"}},
        {"file_locks",
         {"file_id", "locked_by", "locked_by_name", "locked_at", "expires_at", "is_mine"}},
        {"pinned_files", {"file_id", "pinned_at"}},
    }};
    return schema;
}

DbResult<std::set<std::string>> columns_of(sqlite3* connection, std::string_view table) {
    // The table names are the fixed ones above, never outside input.
    auto stmt = db::Statement::prepare(connection, fmt::format("PRAGMA table_info({})", table));
    if (!stmt) return make_unexpected(stmt.error());
    std::set<std::string> names;
    for (;;) {
        auto row = stmt->step();
        if (!row) return make_unexpected(row.error());
        if (!*row) break;
        // Column 0 of table_info is the column's position; column 1 is its name.
        auto name = stmt->text(1);
        if (!name) return make_unexpected(name.error());
        names.insert(std::move(*name));
    }
    return names;
}

}  // namespace

DbResult<void> check_schema(sqlite3* connection, const std::string& file) {
    for (const auto& [table, columns] : expected_schema()) {
        auto present = columns_of(connection, table);
        if (!present) return make_unexpected(present.error());
        // A table has at least one column, so an empty set means that the table is absent.
        if (present->empty()) {
            return make_unexpected(DbError::sqlite(
                fmt::format("the database has no table {}: it is damaged or not this program's",
                            table),
                SQLITE_CORRUPT, file));
        }
        for (const auto column : columns) {
            // A change_queue without origin, for example, stops here with an error naming both.
            // SQLite reported no failure itself, so the SQLITE_CORRUPT code is supplied by this
            // check.
            if (present->count(std::string(column)) == 0) {
                return make_unexpected(DbError::sqlite(
                    fmt::format("the database's table {} has no column {}: it is damaged or not "
                                "this program's",
                                table, column),
                    SQLITE_CORRUPT, file));
            }
        }
    }
    return {};
}

}  // namespace quorvy
