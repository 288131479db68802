// Database methods on sync_state.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "database/connection.h"
#include "database/statement.h"

namespace quorvy {
namespace {

constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO sync_state (id, type, account_id, contact_id, company_id, parent_id, "
    "name, local_path, remote_updated_at, local_updated_at, size, mime_type, visibility, "
    "is_downloaded, sync_status, last_synced_at, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

constexpr std::string_view kDeleteByIdSql = "DELETE FROM sync_state WHERE id = ?1";

constexpr std::string_view kRemoteActivitySql =
    "INSERT INTO change_queue (operation, entity_type, entity_id, local_path, status, "
    "processed_at, origin) VALUES (?1, ?2, ?3, ?4, 'completed', ?5, 'remote')";

const std::string& select_by_id_sql() {
    static const std::string sql =
        fmt::format("SELECT {} FROM sync_state WHERE id = ?1", SYNC_STATE_COLUMNS);
    return sql;
}

// Maps one row selected with SYNC_STATE_COLUMNS, by position.
DbResult<SyncState> read_sync_state(const db::Statement& s) {
    SyncState st;
    db::ColumnReader read(s);
    read.text(st.id);
    read.text(st.type);
    read.text(st.account_id);
    read.optional_text(st.contact_id);
    read.optional_text(st.company_id);
    read.optional_text(st.parent_id);
    read.text(st.name);
    read.optional_text(st.local_path);
    read.optional_text(st.remote_updated_at);
    read.optional_text(st.local_updated_at);
    read.optional_int64(st.size);
    read.optional_text(st.mime_type);
    read.optional_text(st.visibility);
    std::int32_t downloaded = 0;
    read.int32(downloaded);
    st.is_downloaded = downloaded == 1;
    read.text(st.sync_status);
    read.optional_text(st.last_synced_at);
    read.optional_text(st.metadata_json);
    if (!read.result()) return make_unexpected(read.result().error());
    return st;
}

DbResult<void> bind_sync_state(db::Statement& stmt, const SyncState& st) {
    return stmt.bind_all(st.id, st.type, st.account_id, st.contact_id, st.company_id, st.parent_id,
                         st.name, st.local_path, st.remote_updated_at, st.local_updated_at, st.size,
                         st.mime_type, st.visibility, st.is_downloaded, st.sync_status,
                         st.last_synced_at, st.metadata_json);
}

DbResult<OwnerPair> read_owner(const db::Statement& s) {
    OwnerPair owner;
    db::ColumnReader read(s);
    read.optional_text(owner.contact_id);
    read.optional_text(owner.company_id);
    if (!read.result()) return make_unexpected(read.result().error());
    return owner;
}

// The row with `id` as stored now, or none. `select` is the statement of one row by id.
DbResult<std::optional<SyncState>> stored_row(db::Statement& select, const std::string& id) {
    if (auto bound = select.bind_all(id); !bound) return make_unexpected(bound.error());
    std::optional<SyncState> row;
    auto found = select.step();
    if (found && *found) {
        auto stored = read_sync_state(select);
        if (!stored) {
            select.reset();
            return make_unexpected(stored.error());
        }
        row = std::move(*stored);
    }
    select.reset();
    if (!found) return make_unexpected(found.error());
    return row;
}

// The UPDATE that turns the row `stored` into `row` (bound as bind_sync_state binds it). A
// column that has an index of its own is set only when its value changes: setting it rewrites
// its index entries even when the value stays, and a pulled page mostly changes sizes and
// times. The other columns are always set.
std::string update_in_place_sql(const SyncState& stored, const SyncState& row) {
    std::string sql =
        "UPDATE sync_state SET type = ?2, contact_id = ?4, company_id = ?5, name = ?7, "
        "remote_updated_at = ?9, local_updated_at = ?10, size = ?11, mime_type = ?12, "
        "visibility = ?13, is_downloaded = ?14, last_synced_at = ?16, metadata_json = ?17";
    if (row.account_id != stored.account_id) sql += ", account_id = ?3";
    if (row.parent_id != stored.parent_id) sql += ", parent_id = ?6";
    if (row.local_path != stored.local_path) sql += ", local_path = ?8";
    if (row.sync_status != stored.sync_status) sql += ", sync_status = ?15";
    sql += " WHERE id = ?1";
    return sql;
}

bool has_owner(const SyncState& st) {
    return st.contact_id || st.company_id;
}

}  // namespace

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

DbResult<std::optional<SyncState>> Database::get_sync_state(std::string_view id) {
    std::lock_guard lock(mutex_);
    // Asked once per record of a pulled page: the statement is kept, not prepared each time.
    auto select = reused(select_by_id_sql());
    if (!select) return make_unexpected(select.error());
    if (auto bound = select->bind_all(id); !bound) return make_unexpected(bound.error());
    auto found = select->step();
    if (!found) return make_unexpected(found.error());
    if (!*found) return std::optional<SyncState>{};
    auto row = read_sync_state(*select);
    if (!row) return make_unexpected(row.error());
    return std::optional<SyncState>(std::move(*row));
}

DbResult<std::optional<SyncState>> Database::find_sync_state_by_path(std::string_view local_path) {
    std::lock_guard lock(mutex_);
    return db::query_first<SyncState>(
        connection_,
        fmt::format("SELECT {} FROM sync_state WHERE lower(local_path) = lower(?1)",
                    SYNC_STATE_COLUMNS),
        read_sync_state, local_path);
}

DbResult<std::optional<SyncState>> Database::find_sync_state_by_exact_path(
    std::string_view local_path) {
    std::lock_guard lock(mutex_);
    return db::query_first<SyncState>(
        connection_,
        fmt::format("SELECT {} FROM sync_state WHERE local_path = ?1", SYNC_STATE_COLUMNS),
        read_sync_state, local_path);
}

DbResult<std::vector<SyncState>> Database::find_descendants_by_path(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return db::query_rows<SyncState>(
        connection_,
        fmt::format("SELECT {} FROM sync_state WHERE substr(local_path, 1, length(?1)) = ?1",
                    SYNC_STATE_COLUMNS),
        read_sync_state, prefix);
}

DbResult<std::vector<SyncState>> Database::list_file_states() {
    std::lock_guard lock(mutex_);
    return db::query_rows<SyncState>(
        connection_,
        fmt::format("SELECT {} FROM sync_state WHERE type = 'file' ORDER BY name",
                    SYNC_STATE_COLUMNS),
        read_sync_state);
}

DbResult<std::vector<SyncState>> Database::list_listed_files(std::optional<std::string_view> search,
                                                             std::uint32_t limit) {
    std::lock_guard lock(mutex_);
    return db::query_rows<SyncState>(
        connection_,
        fmt::format("SELECT {} FROM sync_state WHERE type = 'file' AND coalesce(sync_status, '') "
                    "NOT IN ('modified', 'deleted') AND instr(lower(name), lower(?1)) > 0 "
                    "ORDER BY name LIMIT ?2",
                    SYNC_STATE_COLUMNS),
        read_sync_state, std::string(search.value_or("")), static_cast<std::int64_t>(limit));
}

DbResult<std::vector<SyncState>> Database::list_folder_states() {
    std::lock_guard lock(mutex_);
    return db::query_rows<SyncState>(
        connection_,
        fmt::format("SELECT {} FROM sync_state WHERE type = 'folder'", SYNC_STATE_COLUMNS),
        read_sync_state);
}

DbResult<std::vector<SyncState>> Database::list_category_states() {
    std::lock_guard lock(mutex_);
    return db::query_rows<SyncState>(
        connection_,
        fmt::format("SELECT {} FROM sync_state WHERE type = 'category'", SYNC_STATE_COLUMNS),
        read_sync_state);
}

DbResult<std::vector<SyncState>> Database::list_by_sync_status(std::string_view status) {
    std::lock_guard lock(mutex_);
    return db::query_rows<SyncState>(
        connection_,
        fmt::format("SELECT {} FROM sync_state WHERE sync_status = ?1 ORDER BY name",
                    SYNC_STATE_COLUMNS),
        read_sync_state, status);
}

DbResult<std::int64_t> Database::count_tracked_items() {
    std::lock_guard lock(mutex_);
    return db::query_count(connection_,
                           "SELECT COUNT(*) FROM sync_state WHERE type IN ('file', 'folder')");
}

DbResult<std::optional<OwnerPair>> Database::find_path_owner(std::string_view local_path) {
    std::lock_guard lock(mutex_);
    // "Below the path" is the range of paths from the path with "\\" up to the path with "]"
    // (the next character), found through the index on local_path. Names are case-sensitive: a
    // folder whose name differs only in case is another folder. The local-change pipeline asks
    // this for new files in folders that have no row yet, which a burst copied into the drive
    // is full of.
    const std::string path(local_path);
    return db::query_first<OwnerPair>(
        connection_,
        "SELECT contact_id, company_id FROM sync_state WHERE (local_path = ?1 OR (local_path >= "
        "?2 AND local_path < ?3)) AND (contact_id IS NOT NULL OR company_id IS NOT NULL) LIMIT 1",
        read_owner, path, path + "\\", path + "]");
}

DbResult<std::int64_t> Database::count_category_owners(std::string_view folder) {
    std::lock_guard lock(mutex_);
    return db::query_count(connection_,
                           "SELECT COUNT(DISTINCT contact_id) FROM sync_state WHERE type = "
                           "'category' AND local_path = ?1",
                           folder);
}

Result<std::optional<OwnerPair>, std::string> Database::owner_for_path(
    std::string_view local_path) {
    std::string path(local_path);
    std::replace(path.begin(), path.end(), '/', '\\');
    // The contact folder the path lies in: its first two components below Contacts.
    const auto first = path.find('\\');
    if (first != std::string::npos && path.compare(0, first, "Contacts") == 0) {
        const auto second = path.find('\\', first + 1);
        const std::string folder = path.substr(0, second);
        auto owners = count_category_owners(folder);
        if (!owners) return make_unexpected(owners.error().to_string());
        if (*owners > 1)
            return make_unexpected(
                fmt::format("Ambiguous owner: {} is shared by {} contacts", folder, *owners));
    }
    auto row = find_sync_state_by_exact_path(path);
    if (!row) return make_unexpected(row.error().to_string());
    if (*row && has_owner(**row)) return OwnerPair{(*row)->contact_id, (*row)->company_id};
    auto owner = find_path_owner(path);
    if (!owner) return make_unexpected(owner.error().to_string());
    return *owner;
}

DbResult<void> Database::upsert_sync_state(const SyncState& state) {
    std::lock_guard lock(mutex_);
    auto stmt = db::Statement::prepare(connection_, kUpsertSql);
    if (!stmt) return make_unexpected(stmt.error());
    if (auto bound = bind_sync_state(*stmt, state); !bound) return bound;
    return stmt->run().map([](std::int64_t) {});
}

DbResult<void> Database::upsert_sync_states_batch(const std::vector<SyncState>& states) {
    std::lock_guard lock(mutex_);
    return db::in_transaction(connection_, "BEGIN", [&]() -> DbResult<void> {
        // Goes back to the cache (reset, bindings cleared) before COMMIT or ROLLBACK.
        auto stmt = reused(kUpsertSql);
        if (!stmt) return make_unexpected(stmt.error());
        for (const SyncState& state : states) {
            if (auto bound = bind_sync_state(*stmt, state); !bound) return bound;
            if (auto done = stmt->run(); !done) return make_unexpected(done.error());
            stmt->reset();
        }
        return {};
    });
}

DbResult<std::optional<SyncState>> Database::update_sync_state(
    std::string_view id, const std::function<void(SyncState&)>& change) {
    std::lock_guard lock(mutex_);
    std::optional<SyncState> row;
    // IMMEDIATE takes the file's write lock before the read, so that another connection (a
    // second process) cannot write the row between this read and this write either.
    auto done = db::in_transaction(connection_, "BEGIN IMMEDIATE", [&]() -> DbResult<void> {
        auto read = db::query_first<SyncState>(
            connection_, fmt::format("SELECT {} FROM sync_state WHERE id = ?1", SYNC_STATE_COLUMNS),
            read_sync_state, id);
        if (!read) return make_unexpected(read.error());
        if (!*read) return {};
        row = std::move(*read);
        change(*row);
        row->id = std::string(id);  // the row stays the one that was read
        auto stmt = db::prepare_bound(connection_, kUpsertSql);
        if (!stmt) return make_unexpected(stmt.error());
        if (auto bound = bind_sync_state(*stmt, *row); !bound) return bound;
        return stmt->run().map([](std::int64_t) {});
    });
    if (!done) return make_unexpected(done.error());
    return row;
}

DbResult<bool> Database::update_local_path(std::string_view id,
                                           const std::optional<std::string>& path) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, "UPDATE sync_state SET local_path = ?2 WHERE id = ?1", id,
                             path)
        .map([](std::int64_t n) { return n > 0; });
}

DbResult<bool> Database::update_sync_status(std::string_view id, std::string_view status) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, "UPDATE sync_state SET sync_status = ?2 WHERE id = ?1",
                             id, status)
        .map([](std::int64_t n) { return n > 0; });
}

DbResult<bool> Database::set_visibility(std::string_view id, std::string_view visibility) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, "UPDATE sync_state SET visibility = ?2 WHERE id = ?1", id,
                             visibility)
        .map([](std::int64_t n) { return n > 0; });
}

DbResult<std::int64_t> Database::rewrite_path_prefix(std::string_view old_prefix,
                                                     std::string_view new_prefix) {
    std::lock_guard lock(mutex_);
    // length() and substr() count characters of TEXT, so a multi-byte letter in the old prefix
    // does not shift the cut. The prefix matches exactly: a sibling folder whose name differs
    // only in letter case is another folder and keeps its rows.
    return db::run_statement(connection_,
                             "UPDATE sync_state SET local_path = ?2 || substr(local_path, "
                             "length(?1) + 1) WHERE substr(local_path, 1, length(?1)) = ?1",
                             old_prefix, new_prefix);
}

DbResult<bool> Database::delete_sync_state(std::string_view id) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, "DELETE FROM sync_state WHERE id = ?1", id)
        .map([](std::int64_t n) { return n > 0; });
}

DbResult<void> Database::store_remote_changes(const std::vector<RemoteChangeWrite>& writes) {
    const std::string now = now_text();
    std::lock_guard lock(mutex_);
    return db::in_transaction(connection_, "BEGIN IMMEDIATE", [&]() -> DbResult<void> {
        // Prepared once for every batch of every delta; each goes back to the cache (reset,
        // bindings cleared) before COMMIT or ROLLBACK.
        auto upsert = reused(kUpsertSql);
        if (!upsert) return make_unexpected(upsert.error());
        // Rows read before the batch are read again here, under the write lock, so that nothing
        // written since that read is undone by this write.
        auto select = reused(select_by_id_sql());
        if (!select) return make_unexpected(select.error());
        auto remove = reused(kDeleteByIdSql);
        if (!remove) return make_unexpected(remove.error());
        auto activity = reused(kRemoteActivitySql);
        if (!activity) return make_unexpected(activity.error());
        for (const RemoteChangeWrite& write : writes) {
            if (write.upsert && !write.keep_from_stored) {
                if (auto bound = bind_sync_state(*upsert, *write.upsert); !bound) return bound;
                if (auto done = upsert->run(); !done) return make_unexpected(done.error());
                upsert->reset();
            } else if (write.upsert) {
                // A row read earlier: what keep_from_stored takes from the row as stored now
                // is kept; when that row is gone, nothing is written.
                auto stored = stored_row(*select, write.upsert->id);
                if (!stored) return make_unexpected(stored.error());
                if (*stored) {
                    SyncState row = *write.upsert;
                    write.keep_from_stored(**stored, row);
                    row.id = write.upsert->id;
                    auto update = reused(update_in_place_sql(**stored, row));
                    if (!update) return make_unexpected(update.error());
                    if (auto bound = bind_sync_state(*update, row); !bound) return bound;
                    if (auto done = update->run(); !done) return make_unexpected(done.error());
                }
            }
            if (write.delete_id) {
                if (auto bound = remove->bind_all(*write.delete_id); !bound) return bound;
                if (auto done = remove->run(); !done) return make_unexpected(done.error());
                remove->reset();
            }
            if (auto bound = activity->bind_all(write.operation, write.entity_type, write.entity_id,
                                                write.local_path, now);
                !bound)
                return bound;
            if (auto done = activity->run(); !done) return make_unexpected(done.error());
            activity->reset();
        }
        return {};
    });
}

}  // namespace quorvy
