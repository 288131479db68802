#pragma once
// The offline change-queue processor: turns each pending change_queue row (written by the
// local-change pipeline) into the matching server calls, records the outcome in sync_state,
// and moves the row to completed, back to pending for a retry, or to failed. Completed rows
// stay as the activity history. Runs once per sync cycle, inside the run's exclusion.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "services/api_types.h"
#include "services/transfer_client.h"
#include "sync/sync_error.h"
#include "utils/result.h"

namespace quorvy {

class ApiClient;
class Clock;
class Database;
class ParentResolver;
struct ChangeQueueEntry;

// The path of `local_path` relative to `drive_root` with "/" separators, or none when it lies
// outside the drive. Both may use "/" or "\"; the root must be followed by a separator (a root
// /a/Drive does not contain /a/Drive2/x). A path that is not absolute is taken as relative
// already. The root itself and an empty result are none.
std::optional<std::string> drive_relative_path(std::string_view local_path,
                                               std::string_view drive_root);

class OfflineQueueProcessor {
  public:
    OfflineQueueProcessor(Database& db, ApiClient& api, const Clock& clock,
                          TransferSettings transfer = {});

    // Processes every row pending when the call starts; answers how many were completed. Fails
    // only when the pending rows cannot be listed. Rows of a file whose sync_state row is
    // "conflict" are held back (left pending, untouched) until the conflict is resolved.
    Result<std::uint32_t, SyncError> process_offline_queue(const std::filesystem::path& drive_root);

  private:
    Result<void, SyncError> handle(const ChangeQueueEntry& row, ParentResolver& resolver,
                                   const std::filesystem::path& drive_root);
    Result<void, SyncError> upload_new_file(const ChangeQueueEntry& row, ParentResolver& resolver,
                                            const std::filesystem::path& drive_root);
    Result<void, SyncError> update_file(const ChangeQueueEntry& row,
                                        const std::filesystem::path& drive_root);
    Result<void, SyncError> delete_file(const ChangeQueueEntry& row);
    Result<void, SyncError> delete_folder(const ChangeQueueEntry& row);
    Result<void, SyncError> rename(const ChangeQueueEntry& row, bool folder);
    Result<void, SyncError> move(const ChangeQueueEntry& row, bool folder);
    Result<void, SyncError> create_folder(const ChangeQueueEntry& row, ParentResolver& resolver,
                                          const std::filesystem::path& drive_root);
    bool held_by_conflict(const ChangeQueueEntry& row);
    // The server's file that a recorded upload intent confirmed, looked up in the snapshot
    // (same folder, name and size); none when the confirmation never took effect.
    Result<std::optional<RemoteFile>, SyncError> find_confirmed_upload(
        const nlohmann::json& intent);

    Database& db_;
    ApiClient& api_;
    const Clock& clock_;
    TransferSettings transfer_;
};

}  // namespace quorvy
