#pragma once
// Records of the local database: sync_state rows, change_queue rows and their value sets.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy {

// One row of sync_state: the local mirror of a remote file, folder or category folder.
struct SyncState {
    std::string id;
    std::string type;  // "file", "folder" or "category"
    std::string account_id;
    std::optional<std::string> contact_id;
    std::optional<std::string> company_id;
    std::optional<std::string> parent_id;
    std::string name;
    std::optional<std::string> local_path;  // drive-relative, "\" separators
    std::optional<std::string> remote_updated_at;
    std::optional<std::string> local_updated_at;
    std::optional<std::int64_t> size;
    std::optional<std::string> mime_type;
    std::optional<std::string> visibility;
    bool is_downloaded = false;
    std::string sync_status = "synced";  // "synced", "modified", "conflict", "pending_download"
    std::optional<std::string> last_synced_at;
    std::optional<std::string> metadata_json;

    bool operator==(const SyncState&) const = default;
};

// One record of a pulled change as it is stored: its row written or deleted, and its activity
// entry (a completed change_queue row of origin "remote").
struct RemoteChangeWrite {
    std::optional<SyncState> upsert;
    std::optional<std::string> delete_id;
    std::string operation;
    std::string entity_type;
    std::string entity_id;
    std::optional<std::string> local_path;
    // For an upsert of a row read earlier: called inside the batch's transaction with the row
    // as stored at that moment, so that the columns which other writers own (the watcher, the
    // file callbacks, the commands) are taken from it and a change made since the read is kept.
    // When that row is gone by then, nothing is upserted (the activity entry is still written).
    std::function<void(const SyncState& stored, SyncState& row)> keep_from_stored;
};

// The column list every SELECT of SyncState rows uses; the row mapper reads by this order.
inline constexpr std::string_view SYNC_STATE_COLUMNS =
    "id, type, account_id, contact_id, company_id, parent_id, name, local_path, "
    "remote_updated_at, local_updated_at, size, mime_type, visibility, is_downloaded, "
    "sync_status, last_synced_at, metadata_json";

// The contact and company that own a drive path.
struct OwnerPair {
    std::optional<std::string> contact_id;
    std::optional<std::string> company_id;

    bool operator==(const OwnerPair&) const = default;
};

enum class ChangeOperation {
    Upload,
    Update,
    Delete,
    Move,
    Rename,
    Download,
    CreateFolder,
    DeleteFolder,
    MoveFolder,
    RenameFolder,
};

enum class ChangeStatus { Pending, Processing, Completed, Failed };

// Exact, case-sensitive parse; every unknown text reads as Update.
ChangeOperation parse_change_operation(std::string_view text);
// Exact, case-sensitive parse; every unknown text reads as Pending.
ChangeStatus parse_change_status(std::string_view text);
// The stored texts: "upload", "create_folder", ...; "pending", "processing", ...
std::string_view to_text(ChangeOperation op);
std::string_view to_text(ChangeStatus status);

// One row of change_queue: a queued local change or an activity record.
struct ChangeQueueEntry {
    std::int64_t id = 0;
    ChangeOperation operation = ChangeOperation::Update;
    bool is_folder = false;  // entity_type is exactly "folder"
    std::optional<std::string> entity_id;
    std::optional<std::string> local_path;
    ChangeStatus status = ChangeStatus::Pending;
    std::optional<std::string> payload_json;
    std::optional<std::string> error;
    std::int32_t retry_count = 0;
    std::string created_at;  // SQLite's CURRENT_TIMESTAMP text
    std::optional<std::string> processed_at;
    bool is_remote = false;  // origin is exactly "remote"

    bool operator==(const ChangeQueueEntry&) const = default;
};

// The column list every SELECT of ChangeQueueEntry rows uses.
inline constexpr std::string_view CHANGE_QUEUE_COLUMNS =
    "id, operation, entity_type, entity_id, local_path, status, payload_json, error, "
    "retry_count, created_at, processed_at, origin";

// A queued change whose retry_count reached this is never put back to pending.
inline constexpr int CHANGE_RETRY_LIMIT = 3;

}  // namespace quorvy
