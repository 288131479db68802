// Database methods on change_queue: the queue of local changes and the activity history.
#include <fmt/format.h>

#include "database/connection.h"
#include "database/statement.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/time_format.h"

namespace quorvy {
namespace {

constexpr auto logger = target_logger<"quorvy_desktop_lib::database">;

// Maps one row selected with CHANGE_QUEUE_COLUMNS, by position.
DbResult<ChangeQueueEntry> read_change(const db::Statement& s) {
    // The columns are taken strictly in the order of CHANGE_QUEUE_COLUMNS, so a column added or
    // moved there needs the same change here. The outcome is checked once after the last column,
    // before the texts are turned into enumeration values.
    ChangeQueueEntry e;
    std::string operation, entity_type, status;
    std::optional<std::string> origin;
    db::ColumnReader read(s);
    read.int64(e.id);
    read.text(operation);
    read.text(entity_type);
    read.optional_text(e.entity_id);
    read.optional_text(e.local_path);
    read.text(status);
    read.optional_text(e.payload_json);
    read.optional_text(e.error);
    read.int32(e.retry_count);
    read.text(e.created_at);
    read.optional_text(e.processed_at);
    read.optional_text(origin);
    if (!read.result()) return make_unexpected(read.result().error());
    e.operation = parse_change_operation(operation);
    e.is_folder = entity_type == "folder";
    e.status = parse_change_status(status);
    // A row without an origin counts as local, because an empty optional is not equal to "remote".
    e.is_remote = origin == "remote";
    return e;
}

// The caller must still hold mutex_: SQLite keeps one last row id for the connection, and another
// thread's insert would replace it. The insert is an argument, so it has run before this body asks
// for the id.
DbResult<std::int64_t> inserted_id(sqlite3* connection, DbResult<std::int64_t> changed) {
    if (!changed) return changed;
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(connection));
}

// Lets an update of an unknown id succeed with false, which callers can tell from a database
// error.
auto row_changed = [](std::int64_t n) { return n > 0; };

}  // namespace

// The processed_at stamps written below come from here in one UTC format, which matters because
// the activity and failure lists sort by that column.
std::string Database::now_text() const {
    return format_rfc3339_utc(clock_->now());
}

// Names neither status, retry count nor creation time, so these come from the table's own column
// defaults. The origin is fixed as 'local'; remote activity goes through insert_activity.
DbResult<std::int64_t> Database::enqueue_change(std::string_view operation,
                                                std::string_view entity_type,
                                                const std::optional<std::string>& entity_id,
                                                const std::optional<std::string>& local_path,
                                                const std::optional<std::string>& payload_json) {
    std::lock_guard lock(mutex_);
    return inserted_id(connection_, db::run_statement(connection_,
                                                      "INSERT INTO change_queue (operation, "
                                                      "entity_type, entity_id, local_path, "
                                                      "payload_json, origin) VALUES (?1, ?2, ?3, "
                                                      "?4, ?5, 'local')",
                                                      operation, entity_type, entity_id, local_path,
                                                      payload_json));
}

// Writes a history row that is 'completed' from the start, so list_pending_changes does not return
// it and it never waits for processing.
DbResult<std::int64_t> Database::insert_activity(std::string_view operation,
                                                 std::string_view entity_type,
                                                 const std::optional<std::string>& entity_id,
                                                 const std::optional<std::string>& local_path,
                                                 std::string_view origin) {
    const std::string now = now_text();
    std::lock_guard lock(mutex_);
    return inserted_id(
        connection_, db::run_statement(connection_,
                                       "INSERT INTO change_queue (operation, "
                                       "entity_type, entity_id, local_path, "
                                       "status, processed_at, origin) VALUES (?1, "
                                       "?2, ?3, ?4, 'completed', ?5, ?6)",
                                       operation, entity_type, entity_id, local_path, now, origin));
}

DbResult<bool> Database::set_change_result(std::int64_t id, std::string_view status,
                                           const std::optional<std::string>& error) {
    // Stays empty for a status that is not final, and the update then clears an earlier stamp. The
    // error is overwritten in the same way, so a call without one removes the old text.
    std::optional<std::string> processed_at;
    if (status == "completed" || status == "failed") processed_at = now_text();
    std::lock_guard lock(mutex_);
    return db::run_statement(
               connection_,
               "UPDATE change_queue SET status = ?2, error = ?3, processed_at = ?4 WHERE id = ?1",
               id, status, error, processed_at)
        .map(row_changed);
}

DbResult<bool> Database::set_change_payload(std::int64_t id,
                                            const std::optional<std::string>& payload) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_, "UPDATE change_queue SET payload_json = ?2 WHERE id = ?1",
                             id, payload)
        .map(row_changed);
}

// Puts interrupted and failed changes back in the queue while they have attempts left: a count of
// 2 goes back, a count of 3 stays. The count itself is not raised here. The inner block releases
// the lock before the log is written.
DbResult<std::int64_t> Database::reset_stale_changes() {
    DbResult<std::int64_t> reset;
    {
        std::lock_guard lock(mutex_);
        reset = db::run_statement(connection_,
                                  "UPDATE change_queue SET status = 'pending' WHERE status IN "
                                  "('processing', 'failed') AND retry_count < 3");
    }
    if (reset && *reset > 0) {
        logger()->info("Reset {} stale change_queue entries back to pending", *reset);
    }
    return reset;
}

// Sets the count to 3 along with the status, because reset_stale_changes would otherwise return
// the row to the queue. A failure stored through set_change_result keeps its count and can still
// come back.
DbResult<bool> Database::abandon_change(std::int64_t id, std::string_view error) {
    const std::string now = now_text();
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_,
                             "UPDATE change_queue SET status = 'failed', error = ?2, processed_at "
                             "= ?3, retry_count = 3 WHERE id = ?1",
                             id, error, now)
        .map(row_changed);
}

// Raises the count without testing a limit: a row at 2 becomes pending with 3. If it is then left
// in processing, reset_stale_changes passes it over and fail_stuck_processing_changes ends it.
DbResult<bool> Database::retry_change(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return db::run_statement(
               connection_,
               "UPDATE change_queue SET retry_count = retry_count + 1, status = 'pending' WHERE "
               "id = ?1",
               id)
        .map(row_changed);
}

// Gives up the open changes below a folder, whose path may be queued in two forms, one for each
// prefix. The count of 3 keeps them from being reset later. The folder's own row is not matched,
// since the pattern needs a separator after the name.
DbResult<std::int64_t> Database::fail_changes_under_path(std::string_view first_prefix,
                                                         std::string_view second_prefix,
                                                         std::string_view error) {
    std::int64_t total = 0;
    for (std::string_view prefix : {first_prefix, second_prefix}) {
        std::string folder(prefix);
        // A native absolute prefix ends in "/"; a stored relative one gets its "\\".
        if (folder.empty() || (folder.back() != '\\' && folder.back() != '/'))
            folder.push_back('\\');
        // The closing separator keeps "Docs" from matching "Docs2\a.txt", and the escaping keeps a
        // "_" or "%" in a folder name from acting as a wildcard. An empty prefix becomes a single
        // "\", so it does not match every path.
        const std::string pattern = escape_like(folder) + "%";
        const std::string now = now_text();
        // Taken once for each prefix, so the two updates are separate: if the second fails, the
        // changes of the first remain although the caller gets an error.
        std::lock_guard lock(mutex_);
        auto changed = db::run_statement(
            connection_,
            "UPDATE change_queue SET status = 'failed', error = ?2, processed_at = ?3, "
            "retry_count = 3 WHERE status IN ('pending', 'processing') AND local_path LIKE ?1 "
            "ESCAPE '\\'",
            pattern, error, now);
        if (!changed) return changed;
        // A row that fits both prefixes is counted once, because the first update has already made
        // it 'failed' and the second takes only open rows.
        total += *changed;
    }
    return total;
}

// Removes waiting folder creations whose folder sync_state already lists. With the root
// "/data/Drive" (11 characters) the row "/data/Drive/Docs/A" matches on its first 12, is cut from
// character 13 to "Docs/A" and compared as "docs\a". A creation already in processing is left
// alone.
DbResult<std::int64_t> Database::discard_present_folder_creates(std::string_view drive_root) {
    // Queued paths are absolute native paths (the watcher's, "/" separators) or drive-relative
    // ones; both are compared as drive-relative paths with "\\" separators, like the rows.
    std::string root(drive_root);
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    DbResult<std::int64_t> discarded;
    {
        std::lock_guard lock(mutex_);
        discarded = db::run_statement(
            connection_,
            "DELETE FROM change_queue WHERE status = 'pending' AND operation = 'create_folder' "
            "AND local_path IS NOT NULL AND lower(replace(CASE WHEN substr(local_path, 1, "
            "length(?1) + 1) IN (?1 || '/', ?1 || '\\') THEN substr(local_path, length(?1) + 2) "
            "ELSE local_path END, '/', '\\')) IN ( SELECT lower(local_path) FROM sync_state "
            "WHERE type IN ('folder', 'category') AND local_path IS NOT NULL )",
            root);
    }
    if (discarded && *discarded > 0) {
        logger()->info("Discarded {} queued folder create(s) already present on the server",
                       *discarded);
    }
    return discarded;
}

// Takes failed rows along with completed ones and drops the count. Pending and processing rows
// stay, so clearing the history loses no waiting work.
DbResult<void> Database::clear_completed_changes() {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_,
                             "DELETE FROM change_queue WHERE status IN ('completed', 'failed')")
        .map([](std::int64_t) {});
}

// The counterpart of reset_stale_changes: that one takes processing rows below 3 attempts, this
// one those at 3 or more. The error column is left untouched, so a text from an earlier attempt
// survives.
DbResult<std::int64_t> Database::fail_stuck_processing_changes() {
    const std::string now = now_text();
    DbResult<std::int64_t> failed;
    {
        std::lock_guard lock(mutex_);
        failed = db::run_statement(connection_,
                                   "UPDATE change_queue SET status = 'failed', processed_at = ?1 "
                                   "WHERE status = 'processing' AND retry_count >= 3",
                                   now);
    }
    if (failed && *failed > 0) {
        logger()->info("Failed {} change_queue entries left processing after their last retry",
                       *failed);
    }
    return failed;
}

DbResult<std::vector<ChangeQueueEntry>> Database::list_pending_changes() {
    std::lock_guard lock(mutex_);
    // The id is the insertion order; created_at has one-second steps and follows the wall
    // clock, which can go backwards.
    return db::query_rows<ChangeQueueEntry>(
        connection_,
        fmt::format("SELECT {} FROM change_queue WHERE status = 'pending' ORDER BY id ASC",
                    CHANGE_QUEUE_COLUMNS),
        read_change);
}

// The sort comes before the limit, so the newest completed rows are kept. Failed rows are not
// included; list_failed_changes returns those.
DbResult<std::vector<ChangeQueueEntry>> Database::list_recent_activity(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    return db::query_rows<ChangeQueueEntry>(
        connection_,
        fmt::format("SELECT {} FROM change_queue WHERE status = 'completed' ORDER BY processed_at "
                    "DESC LIMIT ?1",
                    CHANGE_QUEUE_COLUMNS),
        read_change, limit);
}

// Deletes old failures of the same operation that match by id or by path, so a failure stored
// before the item had an id is still found by its path. With neither given, nothing is deleted.
DbResult<std::int64_t> Database::drop_superseded_failures(
    std::string_view operation, const std::optional<std::string>& entity_id,
    const std::optional<std::string>& local_path) {
    std::lock_guard lock(mutex_);
    return db::run_statement(connection_,
                             "DELETE FROM change_queue WHERE status = 'failed' AND operation = ?1 "
                             "AND ((?2 IS NOT NULL AND entity_id = ?2) OR (?3 IS NOT NULL AND "
                             "local_path = ?3))",
                             operation, entity_id, local_path);
}

// Oldest first, the reverse of the activity list, with the id deciding between rows of equal time
// so that the limit cuts at a stable place.
DbResult<std::vector<ChangeQueueEntry>> Database::list_failed_changes(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    return db::query_rows<ChangeQueueEntry>(
        connection_,
        fmt::format("SELECT {} FROM change_queue WHERE status = 'failed' ORDER BY processed_at "
                    "ASC, id ASC LIMIT ?1",
                    CHANGE_QUEUE_COLUMNS),
        read_change, limit);
}

DbResult<std::int64_t> Database::count_pending_changes() {
    std::lock_guard lock(mutex_);
    return db::query_count(connection_,
                           "SELECT COUNT(*) FROM change_queue WHERE status = 'pending'");
}

// Counts uploads being processed too, as they are not finished yet. "Docs\A.txt" also finds
// "docs\a.txt"; SQLite's built-in lower() folds only ASCII letters, so accented capitals still
// differ.
DbResult<std::int64_t> Database::count_pending_uploads_for_path(std::string_view local_path) {
    std::lock_guard lock(mutex_);
    return db::query_count(connection_,
                           "SELECT COUNT(*) FROM change_queue WHERE lower(local_path) = "
                           "lower(?1) AND operation = 'upload' AND status IN ('pending', "
                           "'processing')",
                           local_path);
}

// Keeps "A.txt" and "a.txt" apart, for callers to whom paths that differ only in case are
// different files.
DbResult<std::int64_t> Database::count_pending_uploads_for_exact_path(std::string_view local_path) {
    std::lock_guard lock(mutex_);
    return db::query_count(connection_,
                           "SELECT COUNT(*) FROM change_queue WHERE local_path = ?1 AND operation "
                           "= 'upload' AND status IN ('pending', 'processing')",
                           local_path);
}

// Counts what the history still holds: clear_completed_changes deletes these rows, so 0 does not
// prove that the item was never uploaded. Uploads recorded by insert_activity count as well.
DbResult<std::int64_t> Database::count_completed_uploads(std::string_view entity_id) {
    std::lock_guard lock(mutex_);
    return db::query_count(connection_,
                           "SELECT COUNT(*) FROM change_queue WHERE entity_id = ?1 AND operation "
                           "= 'upload' AND status = 'completed'",
                           entity_id);
}

}  // namespace quorvy
