#pragma once
// The local database: one SQLite connection behind a mutex. Every method takes the mutex, runs
// one statement (or one transaction where noted) and releases it, so all methods are
// thread-safe; a write batch keeps the mutex across many calls of one thread. Failures come back
// as DbError.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/db_error.h"
#include "database/models.h"
#include "utils/clock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvy {

namespace db {
class Statement;
}

class Database;

// How long a statement waits for another process's lock on the file before it fails.
inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

// Opens (creating the file and its folder when missing), migrates and seeds the database. Time
// stamps come from `clock` (null: the system clock).
DbResult<std::shared_ptr<Database>> open_database(
    const std::filesystem::path& path,
    std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT,
    std::shared_ptr<const Clock> clock = nullptr);

// `text` with a "\" put before every "\", "%" and "_", for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

class Database {
  public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // ---- sync_state ----
    DbResult<std::optional<SyncState>> get_sync_state(std::string_view id);
    // Path equality folding only A-Z, as SQLite's lower() does.
    DbResult<std::optional<SyncState>> find_sync_state_by_path(std::string_view local_path);
    // The row whose path is exactly `local_path`: Linux names are case-sensitive, so a row that
    // differs only in case is another file.
    DbResult<std::optional<SyncState>> find_sync_state_by_exact_path(std::string_view local_path);
    // Every row whose path begins with `prefix` (exactly: Linux names are case-sensitive); pass
    // a folder's path with its trailing "\" to get only what lies below it. No defined order.
    DbResult<std::vector<SyncState>> find_descendants_by_path(std::string_view prefix);
    DbResult<std::vector<SyncState>> list_file_states();  // ordered by name
    // The files a person sees in the drive's list: not "modified" nor "deleted", whose name
    // holds `search` (ASCII letter case aside) when one is given, ordered by name, at most
    // `limit` of them. Only these rows are read, however large the drive.
    DbResult<std::vector<SyncState>> list_listed_files(std::optional<std::string_view> search,
                                                       std::uint32_t limit);
    DbResult<std::vector<SyncState>> list_folder_states();
    DbResult<std::vector<SyncState>> list_category_states();
    DbResult<std::vector<SyncState>> list_by_sync_status(std::string_view status);  // by name
    // Files and folders; category rows are not counted.
    DbResult<std::int64_t> count_tracked_items();
    // The owner of the first row at `local_path` or below it (exact paths) that has a contact or
    // a company.
    DbResult<std::optional<OwnerPair>> find_path_owner(std::string_view local_path);
    // The number of distinct contacts whose category rows name exactly `folder`.
    DbResult<std::int64_t> count_category_owners(std::string_view folder);
    // Accepts "/" or "\" separators; the row at the exact path first, then find_path_owner. Fails
    // (with a text) when the database fails, or when the path lies in a contact folder that the
    // category rows of two or more contacts name: such a folder has no single owner, and a
    // guess could send a file to the wrong client.
    Result<std::optional<OwnerPair>, std::string> owner_for_path(std::string_view local_path);

    // Replaces the whole row with the same id.
    DbResult<void> upsert_sync_state(const SyncState& state);
    // All records in one transaction: either every row is stored or none.
    DbResult<void> upsert_sync_states_batch(const std::vector<SyncState>& states);
    // Read-modify-write of one row: `change` edits the row as stored and the whole row is written
    // back, in one BEGIN IMMEDIATE transaction under the connection's lock, so no other writer
    // (another thread, or another process on the same file) comes between the read and the
    // write and concurrent changes of one row cannot undo each other. `change` runs under the
    // lock: it must not call this Database. Answers the row as written, or none (`change` not
    // called) when there is no row with that id; the id itself never changes.
    DbResult<std::optional<SyncState>> update_sync_state(
        std::string_view id, const std::function<void(SyncState&)>& change);
    // The three updates answer whether a row changed.
    DbResult<bool> update_local_path(std::string_view id, const std::optional<std::string>& path);
    DbResult<bool> update_sync_status(std::string_view id, std::string_view status);
    DbResult<bool> set_visibility(std::string_view id, std::string_view visibility);
    // Moves every path that begins with `old_prefix` (literal and exact) under `new_prefix`;
    // answers the number of changed rows. Callers pass both prefixes with a trailing "\".
    DbResult<std::int64_t> rewrite_path_prefix(std::string_view old_prefix,
                                               std::string_view new_prefix);
    DbResult<bool> delete_sync_state(std::string_view id);  // whether a row was deleted
    // Every write of the batch and its activity entry in one transaction: all or none. Upserts
    // with keep_from_stored read their row again inside that transaction.
    DbResult<void> store_remote_changes(const std::vector<RemoteChangeWrite>& writes);

    // ---- change_queue ----
    // Queues a local change (status pending, origin "local"); answers the new row id.
    DbResult<std::int64_t> enqueue_change(std::string_view operation, std::string_view entity_type,
                                          const std::optional<std::string>& entity_id,
                                          const std::optional<std::string>& local_path,
                                          const std::optional<std::string>& payload_json);
    // Writes a completed activity record stamped now; answers the new row id.
    DbResult<std::int64_t> insert_activity(std::string_view operation, std::string_view entity_type,
                                           const std::optional<std::string>& entity_id,
                                           const std::optional<std::string>& local_path,
                                           std::string_view origin);
    // Sets status and error; processed_at becomes now for "completed" and "failed", NULL
    // otherwise. Answers whether a row changed.
    DbResult<bool> set_change_result(std::int64_t id, std::string_view status,
                                     const std::optional<std::string>& error);
    // Replaces the row's payload_json; answers whether a row changed. Kept apart from the status so
    // that a step the row must remember across a restart is on disk before the step is taken.
    DbResult<bool> set_change_payload(std::int64_t id, const std::optional<std::string>& payload);
    // Processing and failed rows below the retry limit go back to pending; answers the count.
    DbResult<std::int64_t> reset_stale_changes();
    // Fails the row for good (retry_count set to the limit).
    DbResult<bool> abandon_change(std::int64_t id, std::string_view error);
    // Raises retry_count by one and puts the row back to pending.
    DbResult<bool> retry_change(std::int64_t id);
    // Fails the pending and processing rows below either prefix (a "\" is appended unless the
    // prefix ends in "\" or, for a native absolute path, "/"); answers the total count. Stops at
    // the first failure.
    DbResult<std::int64_t> fail_changes_under_path(std::string_view first_prefix,
                                                   std::string_view second_prefix,
                                                   std::string_view error);
    // Drops pending create_folder rows whose folder sync_state already knows; answers the count.
    DbResult<std::int64_t> discard_present_folder_creates(std::string_view drive_root);
    // Clears the history: deletes the completed rows and the given-up (failed) ones, which
    // the status report shows until then.
    DbResult<void> clear_completed_changes();
    // Deletes the pending "update" rows of one file (its local edit is no longer to be sent);
    // answers the count.
    DbResult<std::int64_t> drop_pending_updates(std::string_view entity_id);
    // Moves the absolute local paths of pending and processing rows from below `old_root` to
    // below `new_root` (native paths, "/" separators; compared exactly, case-sensitive), so
    // that a queued change survives a move of the drive folder. Answers the count.
    DbResult<std::int64_t> rewrite_queued_root(std::string_view old_root,
                                               std::string_view new_root);
    // One transaction: stores `setting_value` as drive_folder_path and moves the queued rows
    // from `old_root` to `new_root` as rewrite_queued_root does; answers the rewritten count.
    DbResult<std::int64_t> store_moved_drive_folder(std::string_view setting_value,
                                                    std::string_view old_root,
                                                    std::string_view new_root);
    // Processing rows that already used up their retries become failed (run at open, since
    // nothing else would ever move them). Answers the count.
    DbResult<std::int64_t> fail_stuck_processing_changes();

    DbResult<std::vector<ChangeQueueEntry>> list_pending_changes();  // in insertion order
    // Completed rows, newest processed_at first; a negative limit means all.
    DbResult<std::vector<ChangeQueueEntry>> list_recent_activity(std::int64_t limit);
    DbResult<std::int64_t> count_pending_changes();
    // Deletes the given-up (failed) rows of this operation on the same entity id or the same
    // local path (exact): a later change of that kind has gone through. Answers the count.
    DbResult<std::int64_t> drop_superseded_failures(std::string_view operation,
                                                    const std::optional<std::string>& entity_id,
                                                    const std::optional<std::string>& local_path);
    // Given-up (failed) rows, oldest processed_at first; a negative limit means all.
    DbResult<std::vector<ChangeQueueEntry>> list_failed_changes(std::int64_t limit);
    // Pending or processing uploads at this path (A-Z folded).
    DbResult<std::int64_t> count_pending_uploads_for_path(std::string_view local_path);
    // The same at exactly this path (case-sensitive).
    DbResult<std::int64_t> count_pending_uploads_for_exact_path(std::string_view local_path);
    DbResult<std::int64_t> count_completed_uploads(std::string_view entity_id);

    // ---- settings, pins, locks ----
    DbResult<std::optional<std::string>> get_setting(std::string_view key);
    DbResult<void> set_setting(std::string_view key, std::string_view value);
    DbResult<void> delete_setting(std::string_view key);
    // get_setting / set_setting with the failure as its display text, for command code.
    Result<std::optional<std::string>, std::string> load_setting(std::string_view key);
    Result<void, std::string> save_setting(std::string_view key, std::string_view value);
    // The stored value, or `fallback` when the row is missing or the read fails.
    std::string get_setting_or(std::string_view key, std::string_view fallback);
    // True only for the stored texts "1" and "true"; false for anything else and on failure.
    bool get_setting_flag(std::string_view key);

    DbResult<void> pin_file_row(std::string_view file_id);    // pinning twice is no error
    DbResult<void> unpin_file_row(std::string_view file_id);  // nor is unpinning twice
    DbResult<bool> is_pinned(std::string_view file_id);
    DbResult<std::unordered_set<std::string>> list_pinned_ids();
    DbResult<void> delete_file_lock(std::string_view file_id);

    // One transaction: empties sync_state, change_queue, file_locks and pinned_files and drops
    // the settings user_info and last_synced_at. On failure nothing of it stays applied.
    DbResult<void> clear_all_sync_data();

    // ---- write batches ----
    // Many calls from one thread as one write transaction: while the batch lives the connection
    // belongs to that thread (other threads' calls wait), its own calls go on as usual, and
    // end() commits them all at once instead of one commit per write. A method that runs a
    // transaction of its own runs it as a savepoint of the batch. A batch begun inside another
    // one joins it; when the transaction cannot begin, the calls run one by one.
    class WriteBatch {
      public:
        WriteBatch(WriteBatch&& other) noexcept
            : lock_(std::move(other.lock_)),
              connection_(std::exchange(other.connection_, nullptr)) {}
        WriteBatch& operator=(WriteBatch&&) = delete;
        // Ends the batch as end() does, dropping a failure.
        ~WriteBatch();
        // Commits and gives the connection back; a failed commit rolls every write of the batch
        // back and is returned. Further calls do nothing.
        DbResult<void> end();

      private:
        friend class Database;
        explicit WriteBatch(Database& db);

        std::unique_lock<std::recursive_mutex> lock_;
        sqlite3* connection_ = nullptr;  // set while this batch's transaction is open
    };
    WriteBatch begin_write_batch();

  private:
    Database(sqlite3* connection, std::shared_ptr<const Clock> clock);

    // The clock's "now" as stored in time stamp columns.
    std::string now_text() const;

    friend DbResult<std::shared_ptr<Database>> open_database(const std::filesystem::path& path,
                                                             std::chrono::milliseconds,
                                                             std::shared_ptr<const Clock>);
    friend DbResult<void> run_migrations(Database& db);
    friend void warn_of_unknown_migrations(Database& db);
    friend DbResult<void> create_lookup_indexes(Database& db);
    friend DbResult<void> seed_default_settings(Database& db);

    // The statement of `sql`, prepared on its first use and kept for later calls: preparing
    // costs more than running a lookup by key, and some callers run one per record. Given back
    // reset, with its bindings cleared, when the returned object goes. The caller holds mutex_
    // and never holds two at once for the same text.
    DbResult<db::Statement> reused(std::string_view sql);

    // Recursive so that a write batch can hold it across the calls of its thread.
    std::recursive_mutex mutex_;
    sqlite3* connection_;
    std::shared_ptr<const Clock> clock_;
    // Prepared statements by their text; finalized by ~Database.
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace quorvy
